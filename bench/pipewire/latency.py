#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Latency of the system-audio path, timed from the graph cycle that carries a sound's onset.

One player (outside this script's family, so that the tap captures it) plays a tone burst
every two seconds. onset_probe, linked to the player, prints when the graph cycle that carries
each burst's first sample began (CLOCK_MONOTONIC). At the same time these recorders read the
default sink, each into this script through a pipe:
  - Harkwell: tapPCM frames (16 kHz mono s16);
  - pw-record at Harkwell's format: the sink's monitor, 16 kHz mono s16, node latency 1024
    frames;
  - pw-cat at the graph's format: the monitor, 48 kHz stereo f32, node latency 1024 frames;
  - parec --latency-msec=20: the monitor through pipewire-pulse, 16 kHz mono s16.
A recorder's latency for one burst is the arrival of the first chunk that holds the burst
minus the probe's cycle time.

Usage: latency.py HARKWELL PROBE ROUNDS
Prints one line per burst and a Markdown table of min / median / max per recorder.
"""
import math
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

RATE = 48000
LEAD = 4.0  # silence before the first burst: every recorder runs by then
PERIOD = 2.0
BURST = 0.4
PLAYER = "harkwell-bench-onsets"


class Onsets:
    """Arrival times of loud samples that follow at least half a second of quiet."""

    def __init__(self, rate, threshold):
        self.rate, self.threshold = rate, threshold
        self.quiet = 0
        self.times = []

    def see(self, samples, now):
        found = False
        for s in samples:
            if abs(s) > self.threshold:
                if self.quiet >= self.rate // 2 and not found:
                    self.times.append(now)
                    found = True
                self.quiet = 0
            else:
                self.quiet += 1


def read_frames(stream, onsets):
    buf = b""
    while True:
        chunk = stream.read1(65536)
        if not chunk:
            return
        now = time.monotonic()
        buf += chunk
        while len(buf) >= 5:
            (n,) = struct.unpack(">I", buf[1:5])
            if len(buf) < 5 + n:
                break
            if buf[0] == 3:
                onsets.see(struct.unpack("<%dh" % (n // 2), buf[5:5 + n]), now)
            buf = buf[5 + n:]


def read_raw(stream, onsets, code, size, channels):
    """Raw interleaved samples of `size` bytes each (struct code)."""
    buf = b""
    while True:
        chunk = stream.read1(65536)
        if not chunk:
            return
        now = time.monotonic()
        buf += chunk
        usable = len(buf) - len(buf) % (size * channels)
        values = struct.unpack("<%d%s" % (usable // size, code), buf[:usable])
        buf = buf[usable:]
        onsets.see(values[::channels], now)


def write_bursts(path, rounds):
    frames = bytearray(int(RATE * LEAD) * 4)
    burst = bytearray()
    for i in range(int(RATE * BURST)):
        v = int(16384 * math.sin(2 * math.pi * 440 * i / RATE))
        burst += struct.pack("<hh", v, v)
    gap = bytes(int(RATE * (PERIOD - BURST)) * 4)
    for _ in range(rounds):
        frames += burst + gap
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def main():
    harkwell, probe, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    workdir = tempfile.mkdtemp(prefix="hkw-latency-")
    wav = os.path.join(workdir, "bursts.wav")
    write_bursts(wav, rounds)
    speaker = os.environ["HARKWELL_TEST_SPEAKER"]
    pidfile = os.path.join(workdir, "player.pid")
    subprocess.run(["setsid", "-f", "sh", "-c", 'echo $$ > "$0"; exec pw-play -P "$1" "$2"',
                    pidfile, "node.name=" + PLAYER, wav], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    started = time.monotonic()
    while subprocess.run("pw-cli ls Node | grep -q '\"%s\"'" % PLAYER, shell=True).returncode:
        if time.monotonic() - started > 2:
            sys.exit("latency: the player did not appear")
        time.sleep(0.05)

    monitor = ["--target", speaker, "-P", "stream.capture.sink=true", "--latency", "1024"]
    tools = {
        "Harkwell": ([harkwell], None),
        "pw-record, 16 kHz mono s16": (["pw-record"] + monitor + [
            "--rate", "16000", "--channels", "1", "--format", "s16", "-"], ("h", 2, 1)),
        "pw-cat, 48 kHz stereo f32": (["pw-record"] + monitor + [
            "--rate", "48000", "--channels", "2", "--format", "f32", "-"], ("f", 4, 2)),
        "parec --latency-msec=20": (["parec", "--device=%s.monitor" % speaker, "--rate=16000",
                                     "--channels=1", "--format=s16le", "--latency-msec=20",
                                     "--raw"], ("h", 2, 1)),
    }
    probe_proc = subprocess.Popen([probe, PLAYER], stdout=subprocess.PIPE, text=True)
    cycles = []
    threading.Thread(target=lambda: [cycles.append(int(line.split()[1]) / 1e9)
                                     for line in probe_proc.stdout], daemon=True).start()
    procs, found = [], {}
    for name, (argv, raw) in tools.items():
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        procs.append(p)
        if raw is None:
            found[name] = Onsets(16000, 2000)
            target, extra = read_frames, ()
        else:
            code, size, channels = raw
            found[name] = Onsets(16000 if channels == 1 else RATE,
                                 2000 if code == "h" else 2000 / 32768)
            target, extra = read_raw, (code, size, channels)
        threading.Thread(target=target, args=(p.stdout, found[name]) + extra,
                         daemon=True).start()
    time.sleep(LEAD + PERIOD * rounds + 1.0 - (time.monotonic() - started))
    for p in procs:
        if p.args[0] == harkwell:
            p.stdin.close()
        else:
            p.terminate()
    for p in procs:
        p.wait(timeout=15)
    probe_proc.terminate()
    probe_proc.wait(timeout=5)
    try:
        with open(pidfile) as f:
            os.kill(int(f.read()), 15)
    except (OSError, ValueError):
        pass

    lat = {name: [] for name in tools}
    for k, cycle in enumerate(cycles):
        parts = []
        for name in tools:
            hits = [t for t in found[name].times if cycle - 0.05 <= t < cycle + 0.5]
            if hits:
                lat[name].append((hits[0] - cycle) * 1000)
                parts.append("%s %.1f" % (name.split(",")[0].split(" ")[0], lat[name][-1]))
            else:
                parts.append("%s -" % name.split(",")[0].split(" ")[0])
        print("burst %d: %s ms" % (k, ", ".join(parts)), file=sys.stderr)
    print("| recorder | bursts seen | ms after the cycle: min / median / max |")
    print("|---|---|---|")
    for name, values in lat.items():
        if values:
            print("| %s | %d of %d | %.1f / %.1f / %.1f |" % (
                name, len(values), len(cycles), min(values), statistics.median(values),
                max(values)))
        else:
            print("| %s | 0 of %d | - |" % (name, len(cycles)))


if __name__ == "__main__":
    main()
