#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Harkwell against the tools a host would otherwise run, on one private PipeWire at a graph
# quantum this script forces (1024 frames unless --quantum says otherwise):
#  - CPU time per minute and wake-ups per second (cpu.py): Harkwell (system audio and the
#    microphone) against pw-record x2 and parec x2 doing the same job, one at a time in
#    interleaved rounds, with 0, 1, 8 and 32 players outside Harkwell's family, every
#    recorder's output read through a pipe by the same reader;
#  - latency of system audio (latency.py): from the graph cycle that carries a sound's onset
#    (onset_probe, linked to the player) to its first sample on each recorder's output.
# Writes the tables to bench/pipewire/RESULTS.md.
#
#   bench/pipewire/run.sh [--rounds N] [--seconds N] [--players LIST] [--bursts N]
#                         [--quantum N] [--harkwell PATH]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

rounds=4
seconds=10
players=0,1,8,32
bursts=20
quantum=1024
harkwell=$root/build/release/Sources/Harkwell/Harkwell
probe=$root/build/release/bench/probe/onset_probe
usage="usage: $0 [--rounds N] [--seconds N] [--players LIST] [--bursts N] [--quantum N] [--harkwell PATH]"
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --players) players=$2; shift 2 ;;
    --bursts) bursts=$2; shift 2 ;;
    --quantum) quantum=$2; shift 2 ;;
    --harkwell) harkwell=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ -x "$harkwell" ] || { echo "bench: no Harkwell binary at $harkwell (build it, or --harkwell)" >&2; exit 1; }
[ -x "$probe" ] || { echo "bench: no onset_probe at $probe (build the project)" >&2; exit 1; }
for tool in pw-record pw-play pw-dump parec sox python3 setsid; do
  command -v $tool >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/hkw-bench-XXXXXX)
cleanup() {
  tools/private-pipewire.sh stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
eval "$(tools/private-pipewire.sh start "$dir")"
export HARKWELL_BENCH_DIR=$dir
pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null
quantum_ms=$(awk -v q="$quantum" 'BEGIN { printf "%.1f", q / 48 }')

echo "== CPU and wake-ups: $rounds rounds of ${seconds} s per recorder and player count" >&2
cpu=$(python3 bench/pipewire/cpu.py "$harkwell" --players "$players" --rounds "$rounds" \
  --seconds "$seconds")
echo "== latency: $bursts bursts" >&2
latency=$(python3 bench/pipewire/latency.py "$harkwell" "$probe" "$bursts")

cat >bench/pipewire/RESULTS.md <<MD
# Harkwell against pw-record and parec on PipeWire

Measured by \`bench/pipewire/run.sh\` on $(date -u +%Y-%m-%d) ($(nproc) cores, PipeWire $(pipewire --version | awk '/Linked/ {print $NF}'),
private session from \`tools/private-pipewire.sh\`: 48 kHz null sink, virtual microphone),
graph quantum forced to $quantum frames ($quantum_ms ms).

## CPU time and wake-ups

Each recorder ran alone for $seconds s per round, $rounds rounds in a rotating order, while the
players (outside Harkwell's family, every one of them checked linked to the tap) played a quiet
440 Hz tone to the speaker and a 1 kHz tone played into the microphone. Every recorder's output
went through a pipe to \`cat >/dev/null\`. Harkwell: system audio and the microphone, 16 kHz
mono s16 frames. pw-record x2 and parec x2: the speaker's monitor and the microphone, 16 kHz
mono s16, node latency 1024 frames (parec: --latency-msec=20); parec's figure includes
pipewire-pulse's CPU in the same windows. CPU is every thread's run time (schedstat), wake-ups
are voluntary context switches; figures are medians over the rounds, ratios min / median / max
of the rounds' ratios. The daemon's CPU is pipewire's while each recorder ran.

$cpu

## Latency of system audio

One player plays a 440 Hz burst every 2 s. onset_probe, linked to the player, gives the time of
the graph cycle that carries each burst's first sample; each recorder's latency is the arrival
of its first chunk holding the burst minus that time. All recorders ran at once.

$latency

The microphone path is not in this comparison: it hands the program 100 ms buffers (a tenth
of the input rate per buffer, as the capture path asks), so its frames come in 100 ms steps.
MD
cat bench/pipewire/RESULTS.md
