# SPDX-License-Identifier: MIT
"""Run Harkwell from Python and read what it captures.

    from harkwell import Harkwell
    with Harkwell() as h:
        for event in h:
            if event.kind == "mic":
                feed_transcriber(event.samples, event.seconds)   # array('h'), 16 kHz mono

Harkwell runs with --timeline unless timeline=False: both sources on one clock, each chunk's
`index` and `seconds` counted from the start of capture, every loss said as a "gap" event.

Standard library only. See the host guide (docs/host-guide.md) for the protocol.
"""
import array
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from typing import (IO, Any, AsyncGenerator, Callable, Dict, Iterator, List, Optional, Sequence,
                    Tuple, TypeVar, Union)

StrPath = Union[str, "os.PathLike[str]"]
LineCallback = Callable[[str], None]
_T = TypeVar("_T")


def _piped(stream: Optional[_T]) -> _T:
    """A standard stream that was asked for as a pipe (never None then)."""
    if stream is None:
        raise RuntimeError("Harkwell's standard streams were not piped")
    return stream

__all__ = ["Harkwell", "Capture", "Event", "FrameReader", "StreamError", "capture",
           "__version__"]
__version__ = "0.1.0"

CONTROL, MIC, SYSTEM = 1, 2, 3
_KINDS = {MIC: "mic", SYSTEM: "system"}
MAX_PAYLOAD = 64 * 1024 * 1024


class StreamError(Exception):
    """The stream is broken: a byte that names no tag, a corrupt length, or a cut frame."""

    def __init__(self, message: str, offset: int) -> None:
        super().__init__(message)
        self.offset = offset


@dataclass
class Event:
    kind: str  # "mic", "system", "ready", "error", "gap", "device", "control", "exit"
    samples: Optional["array.array[int]"] = None  # mic, system: signed 16-bit, 16000 Hz, mono
    message: Optional[str] = None  # error: Harkwell's "msg"
    # ready, error, gap, device, control: the whole message (a gap's "source", "at",
    # "samples", "reason"; a device's "source", "at", "name")
    control: Optional[Dict[str, Any]] = None
    status: Optional[int] = None  # exit: the exit status (negative: killed by that signal)
    offset: int = 0  # of the frame in the stream
    # mic, system: the index of the first sample in its source, and that in seconds (since
    # capture started with the timeline; since the source's first frame without it)
    index: Optional[int] = None
    seconds: Optional[float] = None


class FrameReader:
    """Splits Harkwell's standard output into frames as bytes arrive."""

    def __init__(self, max_payload: int = MAX_PAYLOAD) -> None:
        self._buffer = bytearray()
        self._offset = 0  # stream offset of _buffer[0]
        self._max = max_payload

    def feed(self, data: bytes) -> None:
        self._buffer += data

    def frames(self) -> Iterator[Tuple[int, bytes, int]]:
        """Yields (tag, payload, offset) for each complete frame; raises StreamError."""
        start = 0
        try:
            while len(self._buffer) - start > 0:
                tag = self._buffer[start]
                if tag not in (CONTROL, MIC, SYSTEM):
                    raise StreamError("byte 0x%02X at offset %d names no frame tag"
                                      % (tag, self._offset + start), self._offset + start)
                if len(self._buffer) - start < 5:
                    break
                size = int.from_bytes(self._buffer[start + 1:start + 5], "big")
                if size > self._max:
                    raise StreamError("the frame at offset %d announces %d bytes; the length "
                                      "is corrupt" % (self._offset + start, size),
                                      self._offset + start)
                if len(self._buffer) - start < 5 + size:
                    break
                payload = bytes(self._buffer[start + 5:start + 5 + size])
                yield tag, payload, self._offset + start
                start += 5 + size
        finally:
            del self._buffer[:start]
            self._offset += start

    def finish(self) -> None:
        """The input has ended: raises StreamError when it ended inside a frame."""
        if self._buffer:
            raise StreamError("the stream ends inside the frame at offset %d (%d bytes left "
                              "over)" % (self._offset, len(self._buffer)), self._offset)


class _Decoder:
    """Turns frames into events, counting each source's samples."""

    def __init__(self) -> None:
        self._counts = {MIC: 0, SYSTEM: 0}

    def event(self, tag: int, payload: bytes, offset: int) -> Event:
        if tag == CONTROL:
            return _control_event(payload, offset)
        samples = array.array("h")
        samples.frombytes(payload[: len(payload) // 2 * 2])
        if sys.byteorder == "big":
            samples.byteswap()
        index = self._counts[tag]
        self._counts[tag] += len(samples)
        return Event(_KINDS[tag], samples=samples, offset=offset, index=index,
                     seconds=index / 16000.0)


def _arguments(args: Sequence[str], timeline: bool, echo_cancel: bool = False) -> List[str]:
    out = ["--timeline"] + list(args) if timeline and "--timeline" not in args else list(args)
    return out + ["--echo-cancel"] if echo_cancel and "--echo-cancel" not in out else out


def _control_event(payload: bytes, offset: int) -> Event:
    try:
        message = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        message = None
    if not isinstance(message, dict) or not isinstance(message.get("type"), str):
        raise StreamError("the control frame at offset %d is not a control message" % offset,
                          offset)
    kind = message["type"] if message["type"] in ("ready", "error", "gap", "device") else "control"
    return Event(kind, message=message.get("msg"), control=message, offset=offset)


def find_binary(binary: Optional[StrPath] = None) -> StrPath:
    """The Harkwell program: `binary`, $HARKWELL_BINARY, or Harkwell on PATH."""
    path = binary or os.environ.get("HARKWELL_BINARY") or shutil.which("Harkwell")
    if not path:
        raise FileNotFoundError("Harkwell not found: pass binary=, set HARKWELL_BINARY, or "
                                "put it on PATH")
    return path


def _log_stderr(stream: Any, on_line: LineCallback) -> None:
    for raw in stream:
        on_line(raw.decode("utf-8", "replace").rstrip("\n"))


class Harkwell:
    """Harkwell as a child process; iterate over it for events, in stream order.

    A binary that cannot be run raises OSError (FileNotFoundError, PermissionError) here.

    stderr_line: called with each diagnostic line (default: written to sys.stderr). Harkwell's
    standard error is always read, so a full pipe never stalls it.
    timeline: start Harkwell with --timeline (the default): one clock for both sources.
    echo_cancel: start Harkwell with --echo-cancel: the microphone without what the speakers
    play (off by default).
    """

    def __init__(self, binary: Optional[StrPath] = None, args: Sequence[str] = (),
                 stderr_line: Optional[LineCallback] = None, timeline: bool = True,
                 echo_cancel: bool = False) -> None:
        self._reader = FrameReader()
        self._decoder = _Decoder()
        self._proc = subprocess.Popen(
            [find_binary(binary), *_arguments(args, timeline, echo_cancel)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)  # its own group: Ctrl-C is ours
        on_line = stderr_line or (lambda line: print(line, file=sys.stderr))
        self._stderr = threading.Thread(target=_log_stderr, args=(self._proc.stderr, on_line),
                                        daemon=True)
        self._stderr.start()

    @property
    def pid(self) -> int:
        return self._proc.pid

    def __iter__(self) -> Iterator[Event]:
        out: IO[bytes] = _piped(self._proc.stdout)
        while True:
            data = out.read1(65536)  # type: ignore[attr-defined]  # a BufferedReader
            if not data:
                break
            self._reader.feed(data)
            for tag, payload, offset in self._reader.frames():
                yield self._decoder.event(tag, payload, offset)
        self._reader.finish()
        yield Event("exit", status=self._proc.wait())

    def stop(self, timeout: float = 5.0) -> int:
        """Closes Harkwell's standard input, the normal stop; SIGTERM after `timeout` s."""
        try:
            _piped(self._proc.stdin).close()
        except BrokenPipeError:
            pass
        try:
            return self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self._proc.send_signal(signal.SIGTERM)
            return self._proc.wait()

    def __enter__(self) -> "Harkwell":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
        _piped(self._proc.stdout).close()
        self._stderr.join(timeout=2)


def capture(binary: Optional[StrPath] = None, args: Sequence[str] = (),
            stderr_line: Optional[LineCallback] = None, timeline: bool = True,
            echo_cancel: bool = False) -> "Capture":
    """The same events as an async iterator. Harkwell stops when the iterator is closed: at
    the end of `async with`, by `await events.aclose()`, or once the iterator is collected
    (leaving `async for harkwell.capture()` written in the loop itself does that). An iterator
    held in a variable keeps Harkwell running after `break`: use `async with`.

        async with harkwell.capture() as events:
            async for event in events:
                ...

    A binary that cannot be run raises OSError (FileNotFoundError, PermissionError) at the
    first event.
    """
    return Capture(binary, args, stderr_line, timeline, echo_cancel)


class Capture:
    """Harkwell's events as an async iterator and an async context manager; see capture()."""

    def __init__(self, binary: Optional[StrPath] = None, args: Sequence[str] = (),
                 stderr_line: Optional[LineCallback] = None, timeline: bool = True,
                 echo_cancel: bool = False) -> None:
        self.pid: Optional[int] = None  # once Harkwell runs
        self._events = self._run(binary, _arguments(args, timeline, echo_cancel), stderr_line)

    def __aiter__(self) -> "Capture":
        return self

    async def __anext__(self) -> Event:
        return await self._events.__anext__()

    async def aclose(self) -> None:
        """Stops Harkwell (closing its standard input) and waits for it to end."""
        await self._events.aclose()

    async def __aenter__(self) -> "Capture":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    async def _run(self, binary: Optional[StrPath], args: Sequence[str],
                   stderr_line: Optional[LineCallback]) -> AsyncGenerator[Event, None]:
        proc = await asyncio.create_subprocess_exec(
            find_binary(binary), *args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        self.pid = proc.pid
        on_line = stderr_line or (lambda line: print(line, file=sys.stderr))

        async def drain_stderr() -> None:
            async for raw in _piped(proc.stderr):
                on_line(raw.decode("utf-8", "replace").rstrip("\n"))

        drainer = asyncio.ensure_future(drain_stderr())
        reader = FrameReader()
        decoder = _Decoder()
        try:
            while True:
                data = await _piped(proc.stdout).read(65536)
                if not data:
                    break
                reader.feed(data)
                for tag, payload, offset in reader.frames():
                    yield decoder.event(tag, payload, offset)
            reader.finish()
            yield Event("exit", status=await proc.wait())
        finally:
            if proc.returncode is None:
                _piped(proc.stdin).close()
                try:
                    await asyncio.wait_for(proc.wait(), 5.0)
                except asyncio.TimeoutError:
                    proc.send_signal(signal.SIGTERM)
                    await proc.wait()
            await drainer
