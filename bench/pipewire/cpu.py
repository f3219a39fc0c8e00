#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""CPU time and wake-ups of Harkwell against the tools a host would otherwise run, on one
private PipeWire (started by run.sh, which exports its environment).

For each number of players (0, 1, 8, 32 by default) the players start outside this script's
family, so that the tap captures them, and keep playing while the recorders take turns:
  - Harkwell: system audio and the microphone, 16 kHz mono s16 frames on standard output;
  - pw-record x2: the default sink's monitor and the microphone, 16 kHz mono s16;
  - parec x2: the same through pipewire-pulse, whose own CPU in the window is counted with them.
One at a time, in an order that rotates every round; each recorder's standard output goes
into a pipe read by `cat >/dev/null`. Before a Harkwell window counts, pw-dump must show every
player linked into Harkwell's tap.

CPU is the kernel's run time of every thread of the measured processes (/proc/PID/task/*/
schedstat, in nanoseconds); wake-ups are their voluntary context switches.

Usage: cpu.py HARKWELL [--players 0,1,8,32] [--rounds N] [--seconds N]
Prints one line per window and a Markdown table at the end.
"""
import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

WARMUP = 2.0


def counters(pids):
    """(run time in s, voluntary context switches) of every thread of pids, so far."""
    run, switches = 0, 0
    for pid in pids:
        for task in glob.glob("/proc/%d/task/*" % pid):
            try:
                with open(task + "/schedstat") as f:
                    run += int(f.read().split()[0])
                with open(task + "/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            switches += int(line.split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
    return run / 1e9, switches


def session_pid(name):
    with open(os.path.join(os.environ["HARKWELL_BENCH_DIR"], name + ".pid")) as f:
        return int(f.read())


class Players:
    """Players that do not descend from this script: setsid -f forks before it execs."""

    def __init__(self, count, wav, workdir):
        self.pidfiles = []
        for i in range(count):
            pidfile = os.path.join(workdir, "player-%d.pid" % i)
            subprocess.run(["setsid", "-f", "sh", "-c", 'echo $$ > "$0"; exec pw-play "$1"',
                            pidfile, wav], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            self.pidfiles.append(pidfile)

    def stop(self):
        for pidfile in self.pidfiles:
            try:
                with open(pidfile) as f:
                    os.kill(int(f.read()), 15)
            except (FileNotFoundError, ValueError, ProcessLookupError):
                pass


def players_linked_to(harkwell_pid):
    """How many playback streams are linked into Harkwell's tap (or its mixing stages)."""
    objects = json.loads(subprocess.run(["pw-dump"], capture_output=True, text=True).stdout)
    nodes = {o["id"]: o["info"].get("props", {}) for o in objects
             if o.get("type") == "PipeWire:Interface:Node" and o.get("info")}
    names = ("harkwell-tap-%d" % harkwell_pid, "harkwell-mix-%d-" % harkwell_pid)
    ours = {i for i, p in nodes.items() if p.get("harkwell.role") in ("tap", "mix")
            and str(p.get("node.name", "")).startswith(names)}
    linked = set()
    for o in objects:
        if o.get("type") != "PipeWire:Interface:Link" or not o.get("info"):
            continue
        info = o["info"]
        out = info.get("output-node-id")
        if info.get("input-node-id") in ours and out not in ours:
            if nodes.get(out, {}).get("media.class") == "Stream/Output/Audio":
                linked.add(out)
    return len(linked)


def recorders(kind, harkwell):
    speaker = os.environ["HARKWELL_TEST_SPEAKER"]
    mic = os.environ["HARKWELL_TEST_MIC"]
    # The same node latency as Harkwell's streams ask for (1024 frames at 48 kHz).
    if kind == "harkwell":
        return [[harkwell]]
    if kind == "pw-record":
        common = ["--rate", "16000", "--channels", "1", "--format", "s16",
                  "--latency", "21333us"]
        return [["pw-record", "--target", speaker, "-P", "stream.capture.sink=true"] + common
                + ["-"], ["pw-record", "--target", mic] + common + ["-"]]
    common = ["--rate=16000", "--channels=1", "--format=s16le", "--latency-msec=20", "--raw"]
    return [["parec", "--device=%s.monitor" % speaker] + common,
            ["parec", "--device=%s" % mic] + common]


def window(kind, harkwell, seconds, expected_players):
    procs, readers = [], []
    for argv in recorders(kind, harkwell):
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        readers.append(subprocess.Popen(["cat"], stdin=p.stdout, stdout=subprocess.DEVNULL))
        p.stdout.close()
        procs.append(p)
    time.sleep(WARMUP)
    if kind == "harkwell":
        for _ in range(50):
            linked = players_linked_to(procs[0].pid)
            if linked == expected_players:
                break
            time.sleep(0.2)
        else:
            sys.exit("cpu: %d of %d players linked to the tap" % (linked, expected_players))
    pids = [p.pid for p in procs]
    extra = [session_pid("pulse")] if kind == "parec" else []
    daemon = [session_pid("pipewire")]
    r0, w0 = counters(pids)
    x0, _ = counters(extra)
    d0, _ = counters(daemon)
    t0 = time.monotonic()
    time.sleep(seconds)
    r1, w1 = counters(pids)
    x1, _ = counters(extra)
    d1, _ = counters(daemon)
    elapsed = time.monotonic() - t0
    for p in procs:
        if kind == "harkwell":
            p.stdin.close()
        else:
            p.terminate()
    for p in procs + readers:
        p.wait(timeout=15)
    per_minute = 60.0 / elapsed
    return {"cpu": (r1 - r0 + x1 - x0) * per_minute, "own": (r1 - r0) * per_minute,
            "daemon": (d1 - d0) * per_minute, "wakeups": (w1 - w0) / elapsed}


def spread(values):
    return "%.2f / %.2f / %.2f" % (min(values), statistics.median(values), max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harkwell")
    ap.add_argument("--players", default="0,1,8,32")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=10.0)
    args = ap.parse_args()
    kinds = ["harkwell", "pw-record", "parec"]
    counts = [int(c) for c in args.players.split(",")]
    workdir = tempfile.mkdtemp(prefix="hkw-cpu-")
    block = args.rounds * len(kinds) * (args.seconds + WARMUP + 1.5) + 10
    # Each player's tone is quiet, so that 32 of them do not clip the mix.
    wav = os.path.join(workdir, "player.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth",
                    str(int(block)), "sine", "440", "vol", "0.02"], check=True)
    mic = os.path.join(workdir, "mic.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", mic, "synth",
                    str(int(block * len(counts))), "sine", "1000", "vol", "0.5"], check=True)
    feed = subprocess.Popen(["pw-play", "--target", os.environ["HARKWELL_TEST_MIC_INPUT"], mic],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rows = []
    try:
        for count in counts:
            players = Players(count, wav, workdir)
            time.sleep(1.0)
            results = {k: [] for k in kinds}
            try:
                for r in range(args.rounds):
                    order = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
                    for kind in order:
                        m = window(kind, args.harkwell, args.seconds, count)
                        results[kind].append(m)
                        print("players %d round %d %-9s cpu %.3f s/min (own %.3f) daemon "
                              "%.3f s/min wakeups %.0f/s" % (count, r, kind, m["cpu"], m["own"],
                                                              m["daemon"], m["wakeups"]),
                              file=sys.stderr, flush=True)
            finally:
                players.stop()
            time.sleep(1.0)
            rows.append((count, results))
    finally:
        feed.terminate()
        feed.wait()

    print("| players | Harkwell s/min | pw-record x2 s/min | parec x2 + pipewire-pulse s/min "
          "| Harkwell / pw-record x2 | Harkwell / parec x2 | wake-ups/s: Harkwell, pw-record "
          "x2, parec x2 | daemon s/min: with Harkwell, pw-record, parec |")
    print("|---|---|---|---|---|---|---|---|")
    for count, res in rows:
        h, w, p = (res[k] for k in kinds)
        med = lambda ms, key: statistics.median(m[key] for m in ms)  # noqa: E731
        rw = [a["cpu"] / b["cpu"] for a, b in zip(h, w)]
        rp = [a["cpu"] / b["cpu"] for a, b in zip(h, p)]
        print("| %d | %.3f | %.3f | %.3f | %s | %s | %.0f, %.0f, %.0f | %.3f, %.3f, %.3f |" % (
            count, med(h, "cpu"), med(w, "cpu"), med(p, "cpu"), spread(rw), spread(rp),
            med(h, "wakeups"), med(w, "wakeups"), med(p, "wakeups"),
            med(h, "daemon"), med(w, "daemon"), med(p, "daemon")))


if __name__ == "__main__":
    main()
