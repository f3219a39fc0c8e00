# SPDX-License-Identifier: MIT
"""A host as typed Python users write one: `mypy --strict` must accept it (never run)."""
import array
from typing import List, Optional

import harkwell


def levels(binary: Optional[str]) -> List[int]:
    out: List[int] = []
    with harkwell.Harkwell(binary=binary, stderr_line=print) as h:
        for event in h:
            samples: Optional["array.array[int]"] = event.samples
            if samples is not None:
                out.append(max(samples, default=0))
            elif event.kind == "exit" and event.status is not None:
                out.append(event.status)
        h.stop(timeout=1.0)
    return out


async def first_error() -> Optional[str]:
    async with harkwell.capture(args=["--timeline"]) as events:
        async for event in events:
            if event.kind == "error":
                return event.message
    return None


VERSION: str = harkwell.__version__
