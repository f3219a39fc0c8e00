#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Echo cancellation in a room, side by side: Harkwell with --echo-cancel, PipeWire's own
echo canceller (module-echo-cancel, webrtc) and the raw microphone, all listening at once to
the same microphone while the same far end plays.

The room (room.py) carries what the speaker plays to the microphone DELAY ms later, GAIN dB
down, with a reverberant tail. The far end plays into PipeWire's canceller's sink, which
plays on the speaker, so both cancellers hear it; Harkwell takes its reference from the
speaker's monitor. A plain Harkwell is the raw microphone and the CPU baseline.

With a recogniser installed (words.py), read speech as the near end in double talk: the word
error rate of each output against the recording's own.

Usage: echo.py HARKWELL DIR FAR_WAV NEAR_WAV DELAY_MS GAIN_DB [SETTINGS...]
(DIR: the private session of tools/private-pipewire.sh, started; run from the project root.
Each SETTINGS is a HARKWELL_ECHO_SETTINGS value measured as one more Harkwell.)
Prints a Markdown table.
"""
import contextlib
import math
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, "bench/pipewire")
from capture import Capture, pcm  # noqa: E402
from room import Room, pipewire_canceller  # noqa: E402
import words  # noqa: E402

AEC_SOURCE = "harkwell-bench-aec-source"
AEC_SINK = "harkwell-bench-aec-sink"


class RawRecorder:
    """pw-record of one source as 16 kHz mono s16 on a pipe, each chunk with its arrival."""

    def __init__(self, target):
        self.proc = subprocess.Popen(
            ["pw-record", "--target", target, "--rate", "16000", "--channels", "1",
             "--format", "s16", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.chunks = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            data = self.proc.stdout.read1(8192)
            if not data:
                return
            with self.lock:
                self.chunks.append((time.monotonic(), data))

    def between(self, start, end):
        with self.lock:
            data = b"".join(d for t, d in self.chunks if start <= t < end)
        return pcm(data)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class HarkwellMic:
    def __init__(self, harkwell, args=(), env=None):
        self.cap = Capture(harkwell, keep_samples=True, args=args, env=env)

    def between(self, start, end):
        with self.cap.lock:
            data = b"".join(p for t, p in self.cap.frames[2] if start <= t < end)
        return pcm(data)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.cap.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.cap.finish()


def power_db(samples):
    if not samples:
        return float("nan")
    mean = sum(x * x for x in samples) / len(samples) / (32768.0 * 32768.0)
    return 10 * math.log10(mean) if mean > 0 else -200.0


def play(target, wav):
    """A player re-parented away from this process, as a desktop's players are."""
    subprocess.run(["bash", "-c", "setsid -f pw-play --target %s %s </dev/null >/dev/null 2>&1"
                    % (target, wav)], check=True)


def wait_until(t):
    time.sleep(max(0.0, t - time.monotonic()))


def measure(recorders, raw, start, end):
    base = power_db(raw.between(start, end))
    return {name: power_db(r.between(start, end)) - base for name, r in recorders.items()}


def erle_series(recorders, raw, far_start, seconds, step=0.5):
    """Per recorder: (seconds since the far end started, ERLE) for windows where it talked."""
    series = {name: [] for name in recorders}
    t = far_start
    while t + step <= far_start + seconds:
        base = power_db(raw.between(t, t + step))
        if base > -40:  # the far end talks in this window
            for name, r in recorders.items():
                series[name].append((t - far_start, base - power_db(r.between(t, t + step))))
        t += step
    return series


def converged_after(points, floor=20.0):
    """The start of the first window from which every window removes at least `floor` dB."""
    for i, (t, _) in enumerate(points):
        if all(e >= floor for _, e in points[i:]):
            return t
    return float("nan")


@contextlib.contextmanager
def room_run(directory, delay_ms, gain_db, harkwell, recorders):
    """The room and PipeWire's canceller, a plain Harkwell (the raw microphone) and the other
    recorders, settled: (raw, recorders, the time the run starts)."""
    with pipewire_canceller(directory), Room(directory, "harkwell-test-speaker", delay_ms,
                                             gain_db):
        raw = HarkwellMic(harkwell)
        recs = recorders()
        time.sleep(3.0)
        yield raw, recs, time.monotonic()


def main():
    harkwell, directory, far_wav, near_wav = sys.argv[1:5]
    delay_ms, gain_db = float(sys.argv[5]), float(sys.argv[6])
    variants = sys.argv[7:]
    rows = {}

    def recorders_for_run():
        recs = {"Harkwell --echo-cancel": HarkwellMic(harkwell, ["--echo-cancel"])}
        for v in variants:
            recs["Harkwell --echo-cancel, " + v] = HarkwellMic(
                harkwell, ["--echo-cancel"], {"HARKWELL_ECHO_SETTINGS": v})
        recs["PipeWire module-echo-cancel"] = RawRecorder(AEC_SOURCE)
        return recs

    # Run 1: the room. The near end alone, then the far end alone, then both.
    with room_run(directory, delay_ms, gain_db, harkwell, recorders_for_run) as (raw, recs, t0):
        cpu0 = {name: r.cpu_seconds() for name, r in {"raw": raw, **recs}.items()
                if isinstance(r, HarkwellMic)}
        play("harkwell-test-mic-input", near_wav)
        wait_until(t0 + 6.0)
        alone = measure(recs, raw, t0 + 0.8, t0 + 5.8)
        far_start = t0 + 8.0
        wait_until(far_start)
        play(AEC_SINK, far_wav)
        wait_until(far_start + 6.0)
        play("harkwell-test-mic-input", near_wav)
        wait_until(far_start + 12.0)
        series = erle_series(recs, raw, far_start, 6.0)
        both = measure(recs, raw, far_start + 6.8, far_start + 11.8)
        near_level = power_db(raw.between(t0 + 0.8, t0 + 5.8))
        echo_level = power_db(raw.between(far_start + 2.0, far_start + 6.0))
        # Against the clean near end: the same words, heard alone.
        double = {name: power_db(r.between(far_start + 6.8, far_start + 11.8)) - near_level
                  for name, r in {"raw": raw, **recs}.items()}
        elapsed = time.monotonic() - t0
        cpu = {name: (r.cpu_seconds() - cpu0[name]) * 60 / elapsed
               for name, r in {"raw": raw, **recs}.items() if isinstance(r, HarkwellMic)}
        for r in [raw, *recs.values()]:
            r.stop()
        time.sleep(8.0)  # the far end ends

    # Run 2: headphones, no echo path: both ends at once; the near end's words twice, the
    # second time after the cancellers have had seconds of the far end to find no echo.
    with pipewire_canceller(directory):
        raw = HarkwellMic(harkwell)
        recs = recorders_for_run()
        time.sleep(3.0)
        t0 = time.monotonic()
        play(AEC_SINK, far_wav)
        play("harkwell-test-mic-input", near_wav)
        wait_until(t0 + 8.0)
        play("harkwell-test-mic-input", near_wav)
        wait_until(t0 + 14.0)
        transparent_early = measure(recs, raw, t0 + 0.8, t0 + 5.8)
        transparent = measure(recs, raw, t0 + 8.8, t0 + 13.8)
        for r in [raw, *recs.values()]:
            r.stop()
        time.sleep(4.0)

    # Run 3, when a recogniser is installed: read speech as the near end while the far end
    # talks throughout; the words each output carries, against those said.
    wer = {}
    if words.available():
        near_words = os.path.join(directory, "near-words.wav")
        seconds = words.make_near_end(near_words)
        far_loop = os.path.join(directory, "far-loop.wav")
        subprocess.run(["sox", far_wav, far_wav, far_wav, far_loop], check=True)
        _, said = words.script()
        wer["the recording itself, no room"] = words.error_rate(said, words.recognise(near_words))
        with room_run(directory, delay_ms, gain_db, harkwell,
                      recorders_for_run) as (raw, recs, t0):
            play(AEC_SINK, far_loop)
            wait_until(t0 + 4.0)
            play("harkwell-test-mic-input", near_words)
            wait_until(t0 + 4.0 + seconds + 1.0)
            for name, r in {"raw microphone (plain Harkwell)": raw, **recs}.items():
                out = os.path.join(directory, "heard.wav")
                words.write_wav(out, r.between(t0 + 3.5, t0 + 4.0 + seconds + 1.0))
                wer[name] = words.error_rate(said, words.recognise(out))
            for r in [raw, *recs.values()]:
                r.stop()
            subprocess.run(["pkill", "-f", "pw-pla[y] --target %s %s" % (AEC_SINK, far_loop)])
            time.sleep(2.0)

    print("Room: echo %.0f ms late, %.0f dB down, with a 50 ms tail. Near end alone %.1f dBFS, "
          "echo %.1f dBFS in the raw microphone." % (delay_ms, gain_db, near_level, echo_level))
    print()
    print("| | ERLE, far end alone (dB, 2-6 s) | removes 20 dB from (s) | near end alone (dB) "
          "| near end in double talk (dB) | no echo path, first 6 s (dB) | no echo path, later (dB) "
          "| CPU (s/min) |")
    print("|---|---|---|---|---|---|---|---|")
    print("| raw microphone (plain Harkwell) | 0.0 | - | 0.0 | %+.1f | 0.0 | 0.0 | %.2f |"
          % (double["raw"], cpu["raw"]))
    for name in recs:
        steady = [e for t, e in series[name] if t >= 2.0]
        erle = sum(steady) / len(steady) if steady else float("nan")
        print("| %s | %.1f | %.1f | %+.1f | %+.1f | %+.1f | %+.1f | %s |" % (
            name, erle, converged_after(series[name]), alone[name], double[name],
            transparent_early[name], transparent[name],
            "%.2f" % cpu[name] if name in cpu else "in the daemon"))
    if wer:
        print()
        print("Word error rate of pocketsphinx on %d words of read speech (LibriVox), the "
              "near end in double talk:" % len(words.script()[1]))
        print()
        print("| output | word error rate (%) |")
        print("|---|---|")
        for name, rate in wer.items():
            print("| %s | %.1f |" % (name, rate))
    print()
    for name in recs:
        print("%s, ERLE per half second: %s" % (
            name, " ".join("%.1f:%.0f" % p for p in series[name])))


if __name__ == "__main__":
    main()
