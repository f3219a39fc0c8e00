# SPDX-License-Identifier: MIT
"""The Python binding: its frame reader, and the real Harkwell ($HARKWELL_BINARY)."""
import asyncio
import os
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import harkwell  # noqa: E402


def frame(tag, payload):
    return bytes([tag]) + len(payload).to_bytes(4, "big") + payload


READY = b'{"type":"ready"}'
STREAM = frame(2, b"\x01\x00\xfe\xff") + frame(1, READY) + frame(3, b"")


class FrameReaderTest(unittest.TestCase):
    def read(self, data, chunk):
        reader, out = harkwell.FrameReader(), []
        for at in range(0, len(data), chunk):
            reader.feed(data[at:at + chunk])
            out += list(reader.frames())
        return reader, out

    def test_same_frames_however_the_bytes_arrive(self):
        for chunk in (1, 3, 7, len(STREAM)):
            with self.subTest(chunk=chunk):
                reader, frames = self.read(STREAM, chunk)
                self.assertEqual(frames, [(2, b"\x01\x00\xfe\xff", 0), (1, READY, 9),
                                          (3, b"", 30)])
                reader.finish()

    def test_broken_streams_say_where(self):
        cases = [("unknown tag", frame(2, b"ab") + b"\x07\0\0\0\0", 7, False),
                 ("corrupt length", b"\x03\x7f\xff\xff\xff", 0, False),
                 ("cut frame", frame(1, READY) + b"\x02\0\0\0\x04\x01", 21, True)]
        for name, data, offset, at_end in cases:
            with self.subTest(name):
                reader = harkwell.FrameReader()
                reader.feed(data)
                with self.assertRaises(harkwell.StreamError) as caught:
                    list(reader.frames())
                    if at_end:
                        reader.finish()
                self.assertEqual(caught.exception.offset, offset)

    def test_events_carry_samples_and_messages(self):
        decoder = harkwell._Decoder()
        mic = decoder.event(2, b"\x01\x00\xfe\xff", 0)
        self.assertEqual((mic.kind, list(mic.samples)), ("mic", [1, -2]))
        error = decoder.event(1, b'{"type":"error","msg":"mic_start: no"}', 0)
        self.assertEqual((error.kind, error.message), ("error", "mic_start: no"))
        self.assertEqual(decoder.event(1, b'{"type":"later"}', 0).kind, "control")
        with self.assertRaises(harkwell.StreamError):
            decoder.event(1, b"[1]", 0)

    def test_each_chunk_has_its_index_and_time_and_gaps_are_events(self):
        decoder = harkwell._Decoder()
        gap = b'{"type":"gap","source":"mic","at":0,"samples":16000,"reason":"no_device"}'
        events = [decoder.event(1, gap, 0), decoder.event(2, bytes(32000), 0),
                  decoder.event(3, bytes(640), 0), decoder.event(2, b"\x01\x00", 0),
                  decoder.event(1, b'{"type":"device","source":"mic","at":16001,"name":"USB"}',
                                0)]
        self.assertEqual([(e.kind, e.index, e.seconds) for e in events],
                         [("gap", None, None), ("mic", 0, 0.0), ("system", 0, 0.0),
                          ("mic", 16000, 1.0), ("device", None, None)])
        self.assertEqual(events[0].control["reason"], "no_device")
        self.assertEqual(events[4].control["name"], "USB")

    def test_the_timeline_is_asked_for_unless_turned_off(self):
        self.assertEqual(harkwell._arguments([], True), ["--timeline"])
        self.assertEqual(harkwell._arguments(["--timeline"], True), ["--timeline"])
        self.assertEqual(harkwell._arguments(["--x"], False), ["--x"])

    def test_echo_cancellation_is_asked_for_only_when_wanted(self):
        self.assertEqual(harkwell._arguments([], True, True), ["--timeline", "--echo-cancel"])
        self.assertEqual(harkwell._arguments(["--echo-cancel"], False, True), ["--echo-cancel"])
        self.assertEqual(harkwell._arguments([], False, False), [])


class UnrunnableBinaryTest(unittest.TestCase):
    """A wrong path or a lost exec bit is an OSError the host catches, in both interfaces."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hkw-py-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.no_exec = os.path.join(self.dir, "Harkwell")
        with open(self.no_exec, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(self.no_exec, 0o644)

    def cases(self):
        return [(os.path.join(self.dir, "missing", "Harkwell"), FileNotFoundError),
                (self.no_exec, PermissionError), (self.dir, PermissionError)]

    def test_iterator_interface_raises(self):
        for binary, error in self.cases():
            with self.subTest(binary=binary), self.assertRaises(error):
                harkwell.Harkwell(binary=binary)

    def test_async_interface_raises_at_the_first_event(self):
        async def first(binary):
            async with harkwell.capture(binary=binary) as events:
                async for _ in events:
                    break

        for binary, error in self.cases():
            with self.subTest(binary=binary), self.assertRaises(error):
                asyncio.run(first(binary))


@unittest.skipUnless(os.environ.get("HARKWELL_BINARY"), "set HARKWELL_BINARY to run Harkwell")
class LiveTest(unittest.TestCase):
    def test_ready_then_audio_then_exit_zero_after_stop(self):
        lines = []
        with harkwell.Harkwell(stderr_line=lines.append) as h:
            threading.Timer(2.0, h.stop).start()
            events = list(h)
        kinds = [e.kind for e in events]
        self.assertIn("ready", kinds)
        # With the timeline (the default) nothing comes before ready.
        self.assertTrue(all(k == "error" for k in kinds[:kinds.index("ready")]), kinds[:5])
        self.assertEqual(events[-1].kind, "exit")
        self.assertEqual(events[-1].status, 0)
        self.assertIn("[velto] shutting down", lines)
        if os.environ.get("HARKWELL_EXPECT_AUDIO"):
            system = sum(len(e.samples) for e in events if e.kind == "system")
            self.assertGreater(system, 16000, "system audio (silence at least) for 2 s")

    def test_async_iteration_stops_harkwell_when_left(self):
        async def run():
            seen = []
            async for event in harkwell.capture(stderr_line=lambda line: None):
                seen.append(event.kind)
                if event.kind == "ready":
                    break
            return seen

        self.assertEqual(asyncio.run(run())[-1], "ready")

    def test_async_with_stops_harkwell_held_in_a_variable(self):
        async def run():
            async with harkwell.capture(stderr_line=lambda line: None) as events:
                async for event in events:
                    if event.kind == "ready":
                        break
                self.assertIsNone(os.kill(events.pid, 0))  # still running after break
            return events.pid

        pid = asyncio.run(run())
        with self.assertRaises(ProcessLookupError):  # ended and reaped when the block ended
            os.kill(pid, 0)


if __name__ == "__main__":
    unittest.main()
