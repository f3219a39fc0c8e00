#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How well the two streams keep one timeline: a click train played by one stream into both the
speaker and the microphone's feed (the same instants in both), while the default speaker and
microphone switch every SWITCH seconds and the server restarts every RESTART seconds (0:
never). Each click is found in both streams by its sample index (counted from the stream's
start, silence and gaps included); per WINDOW seconds the table gives the largest distance
between the two streams' indices of one click, and the largest drift of a stream's clicks
against the clock: the player's clicks are SPACING apart on the sink's clock (on the private
session's null sinks, the monotonic clock), so each stream's clicks should keep one phase
until a restart starts a new player. Where the graph itself skipped cycles (a loaded machine)
the player falls behind with it; --timeline says those stretches (dropout), and they are
allowed for in its column; without it nothing says where they were.

Usage: timeline.py HARKWELL SECONDS WINDOW SWITCH RESTART DIR
(DIR: the private session of tools/private-pipewire.sh, started; run from the project root)
With TIMELINE_DETAIL=FILE, the clicks of --timeline's run that stand more than 5 ms apart go
to FILE, each with the last messages each stream said before it, and so do the clicks more
than 5 ms off the clock.
Runs Harkwell with and without --timeline side by side on the same clicks; prints a Markdown
table row per window, then a summary line per mode.
"""
import bisect
import json
import math
import os
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, "bench/pipewire")
import soak  # noqa: E402
from soak import PAIRS  # noqa: E402

SPACING = 0.5  # seconds between clicks
RATE = 48000
THRESHOLD = 6000  # a click's peak is about 20000; the resampler spreads it over a few samples
REFRACTORY = 4000  # samples: one click, however it rings


def sh(command, check=True):
    return subprocess.run(["bash", "-c", command], check=check, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL).returncode


def clicks_forever(out):
    """Writes the click train to out as 16-bit stereo at 48 kHz, paced by the reader."""
    import math
    period = int(SPACING * RATE)
    burst = [int(20000 * math.sin(2 * math.pi * 4000 * i / RATE)) for i in range(48)]
    # A WAV header whose data never ends: pw-cat reads the stream through libsndfile.
    header = b"RIFF" + struct.pack("<I", 0xFFFFFFFF) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 2, RATE, RATE * 4, 4, 16) + b"data" + struct.pack("<I", 0xFFFFFFFF)
    try:
        out.write(header)
    except (BrokenPipeError, ValueError):
        return
    block = bytearray(period * 4)
    for i, x in enumerate(burst):
        struct.pack_into("<hh", block, (period // 2 + i) * 4, x, x)
    try:
        while True:
            out.write(block)
            out.flush()
    except (BrokenPipeError, ValueError):
        pass


class Session(soak.Session):
    """The soak's second speaker and microphone, switches and restarts; one player of clicks
    linked to every speaker and microphone feed instead of the soak's speech."""

    def __init__(self, directory):
        super().__init__(directory, None, None)
        self.player = None

    def players(self):
        """One stream, re-parented away from this process (Harkwell leaves its host's family
        out), fed the click train."""
        self.stop()
        # setsid -f forks: the player is no child of this process (nor of Harkwell's host).
        self.player = subprocess.Popen(
            ["setsid", "-f", "pw-cat", "--playback", "--target", "0", "-P",
             "{ node.name=harkwell-clicks }", "-"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        threading.Thread(target=clicks_forever, args=(self.player.stdin,), daemon=True).start()
        sh("for i in $(seq 50); do pw-link -o | grep -q harkwell-clicks:output_FR && exit 0; "
           "sleep 0.1; done; exit 1")
        for speaker, _, mic_input in PAIRS:
            for side in ("FL", "FR"):
                sh("pw-link harkwell-clicks:output_%s %s:playback_%s" % (side, speaker, side),
                   check=False)
            sh("pw-link harkwell-clicks:output_FR %s:playback_MONO" % mic_input, check=False)

    def stop(self):
        sh("pkill -f 'node.name=harkwell-click[s]' || true")
        if self.player:
            try:
                self.player.stdin.close()
            except BrokenPipeError:  # the player is gone, with clicks still buffered for it
                pass
            self.player.wait()
            self.player = None


class Reader:
    """Harkwell's output: each source's sample count, its clicks' indices, control messages."""

    def __init__(self, proc):
        self.proc = proc
        self.lock = threading.Lock()
        self.count = {"mic": 0, "system": 0}
        self.clicks = {"mic": [], "system": []}  # (index, arrival)
        self.last = {"mic": -REFRACTORY, "system": -REFRACTORY}
        self.messages = []
        self.restarts = []  # each source's length once a restart was over
        self.paused = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        out = self.proc.stdout
        while True:
            while self.paused.is_set():
                time.sleep(0.05)
            head = out.read(5)
            if len(head) < 5:
                return
            tag, size = head[0], struct.unpack(">I", head[1:])[0]
            payload = out.read(size)
            now = time.monotonic()
            if tag == 1:
                with self.lock:
                    self.messages.append((now, json.loads(payload)))
                continue
            source = "mic" if tag == 2 else "system"
            samples = struct.unpack("<%dh" % (size // 2), payload)
            with self.lock:
                base = self.count[source]
                for i, x in enumerate(samples):
                    if (x > THRESHOLD or x < -THRESHOLD) and \
                            base + i - self.last[source] > REFRACTORY:
                        self.clicks[source].append((base + i, now))
                        self.last[source] = base + i
                self.count[source] += len(samples)


def analyse(reader, start, seconds, window, detail=None):
    """Per window: clicks paired, the largest mic - system offset and the largest drift
    against the clock (ms); and the gaps said, by source and reason."""
    half = SPACING * 16000 / 2
    mic, system = reader.clicks["mic"], reader.clicks["system"]
    restarts = reader.restarts
    # Each click of one stream with the nearest of the other's, when each is the other's
    # nearest: a stray sound in one stream (a player's start) pairs with nothing.
    def nearest(clicks, index):
        k = bisect.bisect_left(clicks, (index,))
        near = [c for c in clicks[max(0, k - 1):k + 1] if abs(c[0] - index) < half]
        return min(near, key=lambda c: abs(c[0] - index))[0] if near else None

    pairs = []
    for index, arrival in system:
        m = nearest(mic, index)
        if m is not None and nearest(system, m) == index:
            pairs.append((arrival, index, m))

    # Segments by position in the stream: where each source stood once the new player played
    # (audio from before a restart may come out after it: a converter holds its last
    # milliseconds until the next input). With --timeline the stream says where: the end of
    # each server_restart gap. Without it, each source's length once the restart was over; a
    # click of the old player still on its way then counts in the new segment.
    said = {source: sorted(m["at"] + m["samples"] for _, m in reader.messages
                           if m.get("type") == "gap" and m["source"] == source and
                           m["reason"] == "server_restart")
            for source in ("mic", "system")}

    def segment(source, index):
        if said[source]:
            return sum(1 for at in said[source] if at <= index)
        return sum(1 for r in restarts if r[source] <= index)

    # Against the clock: the player's clicks are a spacing apart on the sink's clock, so on
    # the timeline a stream's clicks keep one phase (index modulo the spacing) for as long as
    # one player plays. Each click's distance from its segment's typical phase (a restart
    # starts a new player, at a phase of its own; a stray click cannot move the reference).
    period = SPACING * 16000

    def wrap(x):
        return (x + period / 2) % period - period / 2

    # Where the graph itself skipped cycles (said as dropouts, with --timeline only), the player
    # is late by as much as the stream: its clicks are expected that much later.
    def skipped(source, index):
        return sum(m["samples"] for _, m in reader.messages
                   if m.get("type") == "gap" and m["source"] == source and
                   m["reason"] in ("dropout", "start") and 0 < m["at"] < index)

    def clock_offsets(source, clicks):
        segments = {}
        for index, arrival in clicks:
            part = segment(source, index)
            index -= skipped(source, index)
            segments.setdefault(part, []).append((index, arrival))
        offsets = []
        for members in segments.values():
            phases = [i % period for i, _ in members]
            ref = min(phases, key=lambda r: sum(abs(wrap(p - r)) for p in phases))
            offsets += [(a, wrap(i - ref) / 16.0, i) for i, a in members]
        return offsets

    # Only clicks heard in both streams: a pop of a player starting is in one of them.
    clock = {"mic": clock_offsets("mic", [(m, a) for a, _, m in pairs]),
             "system": clock_offsets("system", [(s, a) for a, s, _ in pairs])}
    rows = []
    for w in range(int(seconds // window) + 1):
        lo, hi = start + w * window, start + (w + 1) * window
        inside = [p for p in pairs if lo <= p[0] < hi]
        if not inside:
            continue
        offset = max(abs(m - s) for _, s, m in inside) / 16.0
        drift = max((abs(o) for k in clock for a, o, _ in clock[k] if lo <= a < hi),
                    default=float("nan"))
        rows.append((w, len(inside), offset, drift))
    if detail:
        # Every click more than 5 ms off between the streams, with the last messages said in
        # each stream before it: what to look at when a window misses its goal.
        with open(detail, "w") as f:
            for arrival, s, m in pairs:
                if abs(m - s) <= 80:
                    continue
                f.write("at %.1f s: system %d, mic %d, mic - system %.1f ms\n"
                        % (arrival - start, s, m, (m - s) / 16.0))
                for source, index in (("system", s), ("mic", m)):
                    before = [msg for _, msg in reader.messages
                              if msg.get("source") == source and msg.get("at", -1) <= index]
                    for msg in before[-2:]:
                        f.write("    %s\n" % json.dumps(msg))
            # And every click more than 5 ms off the clock.
            for source in ("system", "mic"):
                for arrival, off, index in clock[source]:
                    if abs(off) <= 5:
                        continue
                    f.write("at %.1f s: %s click %d (dropouts allowed for) %.1f ms off the clock\n"
                            % (arrival - start, source, index, off))
                    before = [msg for _, msg in reader.messages
                              if msg.get("source") == source and
                              msg.get("at", -1) <= index + skipped(source, index)]
                    for msg in before[-3:]:
                        f.write("    %s\n" % json.dumps(msg))
    gaps = {}
    for _, m in reader.messages:
        if m.get("type") == "gap":
            key = (m["source"], m["reason"])
            gaps[key] = gaps.get(key, 0) + 1
    return rows, gaps, len(pairs)


def main():
    harkwell, seconds, window, switch_every, restart_every, directory = sys.argv[1:7]
    seconds, window = float(seconds), float(window)
    switch_every, restart_every = float(switch_every), float(restart_every)
    session = Session(directory)
    session.devices_and_players()
    time.sleep(1.0)
    # Both modes at once, on the same clicks, switches and restarts.
    # TIMELINE_STDERR=file keeps what the --timeline run says on standard error.
    log = os.environ.get("TIMELINE_STDERR")
    errs = {True: open(log, "w") if log else subprocess.DEVNULL, False: subprocess.DEVNULL}
    procs = {mode: subprocess.Popen([harkwell] + (["--timeline"] if mode else []),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=errs[mode]) for mode in (True, False)}
    readers = {mode: Reader(p) for mode, p in procs.items()}
    start = time.monotonic()
    next_switch = switch_every if switch_every > 0 else float("inf")
    next_restart = restart_every if restart_every > 0 else float("inf")
    while time.monotonic() - start < seconds:
        time.sleep(0.1)
        elapsed = time.monotonic() - start
        if elapsed >= next_restart and elapsed < seconds - 10:
            session.restart()
            time.sleep(0.1)  # the new player's first click comes 0.25 s in
            for r in readers.values():
                with r.lock:
                    r.restarts.append(dict(r.count))
            next_restart += restart_every
            next_switch = max(next_switch, elapsed + 1)
        elif elapsed >= next_switch:
            session.switch()
            next_switch += switch_every
    time.sleep(1.0)
    status = {}
    for mode, p in procs.items():
        p.stdin.close()
        status[mode] = p.wait(timeout=20)
    if log:
        errs[True].close()
    session.stop()
    time.sleep(0.2)
    played = int(seconds / SPACING)

    if os.environ.get("TIMELINE_DUMP"):
        # What the analysis works from, to look at again without another run.
        import pickle
        with open(os.environ["TIMELINE_DUMP"], "wb") as f:
            pickle.dump({"start": start, "seconds": seconds, "window": window,
                         "readers": {mode: {"clicks": r.clicks, "messages": r.messages,
                                            "restarts": r.restarts}
                                     for mode, r in readers.items()}}, f)
    results = {mode: analyse(r, start, seconds, window,
                             os.environ.get("TIMELINE_DETAIL") if mode else None)
               for mode, r in readers.items()}
    print("| minutes | with --timeline: mic − system, ms | against the clock, ms | "
          "without: mic − system, ms | against the clock, ms |")
    print("|---|---|---|---|---|")
    with_rows = {w: r for w, *r in results[True][0]}
    without_rows = {w: r for w, *r in results[False][0]}
    for w in sorted(set(with_rows) | set(without_rows)):
        cells = []
        for rows in (with_rows, without_rows):
            if w in rows:
                _, offset, drift = rows[w]
                cells += ["%.1f" % offset, "–" if math.isnan(drift) else "%.1f" % drift]
            else:
                cells += ["–", "–"]
        print("| %g–%g | %s |" % (w * window / 60, (w + 1) * window / 60, " | ".join(cells)))
    print()
    for mode in (True, False):
        rows, gaps, paired = results[mode]
        print("%s --timeline: %d of %d clicks found in both streams; largest offset %.1f ms "
              "between them, %.1f ms against the clock; gaps said: %s; exit %d"
              % ("with" if mode else "without", paired, played,
                 max((r[2] for r in rows), default=0.0),
                 max((r[3] for r in rows if not math.isnan(r[3])), default=0.0),
                 ", ".join("%s %s ×%d" % (s, r, n) for (s, r), n in sorted(gaps.items()))
                 or "none", status[mode]))


if __name__ == "__main__":
    main()
