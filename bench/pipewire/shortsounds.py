#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Short sounds coming and going beside a continuous one: a player of a 100 ms sound started
every EVERY seconds for SECONDS (notifications, clicks, a chat application), while another
application plays a steady 1 kHz tone. Each short sound's stream is linked into Harkwell's tap
when it starts and unlinked when it ends. Counts the breaks in the tone in Harkwell's system
audio, and in pw-record's recording of the speaker's monitor over the same seconds (the
server's own mix, which no tap link touches), with the gaps Harkwell said (--timeline).

A break: a place where the tone does not repeat itself one period (16 samples at 16 kHz)
later, within 30% of its peak; places less than 25 ms apart are one break (a lost cycle filled
with silence, as --timeline does, is one break, not two).

Usage: shortsounds.py HARKWELL SECONDS EVERY DIR   (DIR: a started private session, from the
project root). Prints one Markdown row.
"""
import math
import os
import struct
import subprocess
import sys
import threading
import time
import wave

sys.path.insert(0, "bench/pipewire")
from capture import Capture, pcm  # noqa: E402

PERIOD = 16  # samples of 1 kHz at 16 kHz


def write_wav(path, seconds, frequency, amplitude):
    frames = int(seconds * 48000)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        data = bytearray()
        for i in range(frames):
            x = int(amplitude * 32767 * math.sin(2 * math.pi * frequency * i / 48000))
            data += struct.pack("<hh", x, x)
        w.writeframes(bytes(data))


def breaks(samples):
    peak = max((abs(x) for x in samples[:16000]), default=0)
    if peak == 0:
        return 0
    count, last = 0, -10**9
    for i in range(PERIOD, len(samples)):
        if abs(samples[i] - samples[i - PERIOD]) > 0.3 * peak:
            if i - last > 400:
                count += 1
            last = i
    return count


def detached(command):
    subprocess.run(["bash", "-c", "setsid -f %s </dev/null >/dev/null 2>&1" % command],
                   check=True)


def main():
    harkwell, seconds, every, directory = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), \
        sys.argv[4]
    tone, blip = os.path.join(directory, "tone.wav"), os.path.join(directory, "blip.wav")
    write_wav(tone, seconds + 15, 1000, 0.5)
    write_wav(blip, 0.1, 3000, 0.0)  # silent: only its links count, not its sound
    detached("pw-play %s" % tone)
    time.sleep(1.0)
    recorder = subprocess.Popen(
        ["pw-record", "--target", "harkwell-test-speaker", "-P", "{ stream.capture.sink=true }",
         "--rate", "16000", "--channels", "1", "--format", "s16", "-"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    monitor = []  # (arrival, bytes)

    def read_monitor():
        while True:
            data = recorder.stdout.read1(4096)
            if not data:
                return
            monitor.append((time.monotonic(), data))
    threading.Thread(target=read_monitor, daemon=True).start()
    cap = Capture(harkwell, keep_samples=True, args=["--timeline"])
    time.sleep(3.0)
    start = time.monotonic()
    started = 0
    while time.monotonic() - start < seconds:
        detached("pw-play %s" % blip)
        started += 1
        time.sleep(max(0.0, start + started * every - time.monotonic()))
    end = time.monotonic()
    time.sleep(1.0)
    status = cap.finish()
    recorder.terminate()
    recorder.wait()

    with cap.lock:
        system = pcm(b"".join(p for t, p in cap.frames[3] if start <= t < end))
        gaps = [m for t, m in cap.control if start <= t < end + 1.0 and
                m.get("type") == "gap" and m.get("source") == "system"]
    recorded = pcm(b"".join(d for t, d in monitor if start <= t < end))
    if max(system, default=0) < 8000 or max(recorded, default=0) < 8000:
        sys.exit("shortsounds: the tone did not come through (peaks %d and %d)"
                 % (max(system, default=0), max(recorded, default=0)))
    print("| %.0f s | %d | %d | %d | %s | %d |" % (
        end - start, started, breaks(system), breaks(recorded),
        ", ".join("%s %d" % (m["reason"], m["samples"]) for m in gaps) or "none", status))


if __name__ == "__main__":
    main()
