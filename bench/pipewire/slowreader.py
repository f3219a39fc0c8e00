#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A host that reads too slowly: Harkwell's standard output is read at FRACTION of the rate the
two sources write (2 x 32000 bytes a second), in pieces every 50 ms, for SECONDS. Prints one
Markdown row: the fraction, the seconds of microphone and of system audio that came out, and
each one's share of what was read.

Usage: slowreader.py HARKWELL SECONDS FRACTION [LABEL]
(run inside a private session of tools/private-pipewire.sh: its environment set)
"""
import os
import subprocess
import sys
import time

BYTES_PER_SECOND = 32000  # one source: 16000 samples of 2 bytes


def main():
    harkwell, seconds, fraction = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    label = sys.argv[4] if len(sys.argv) > 4 else os.path.basename(harkwell)
    proc = subprocess.Popen([harkwell], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out = proc.stdout.fileno()
    pending = b""
    counts = {2: 0, 3: 0}
    budget = 0.0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        time.sleep(0.05)
        budget += 2 * BYTES_PER_SECOND * fraction * 0.05
        while budget >= 1:
            piece = os.read(out, int(budget))
            if not piece:
                break
            budget -= len(piece)
            pending += piece
        # Whole frames only: one tag byte, a big-endian 32-bit length, the payload.
        while len(pending) >= 5:
            size = int.from_bytes(pending[1:5], "big")
            if len(pending) < 5 + size:
                break
            if pending[0] in counts:
                counts[pending[0]] += size
            pending = pending[5 + size:]
    proc.stdin.close()
    proc.stdout.close()
    proc.wait(timeout=10)
    mic, system = counts[2] / BYTES_PER_SECOND, counts[3] / BYTES_PER_SECOND
    total = mic + system
    print("| %s | %.2f | %.1f s | %.1f s | %.0f%% / %.0f%% |" % (
        label, fraction, mic, system, 100 * mic / total if total else 0,
        100 * system / total if total else 0))


if __name__ == "__main__":
    main()
