#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Many playback streams at once on a private PipeWire: one client plays N silent streams beside
# a 1 kHz tone (-9.0 dBFS in system audio) from another; Harkwell records for a while. Prints
# one Markdown row a count: the tone's level per second in system audio (lowest and highest),
# Harkwell's links into its tap and stages per stream port, its CPU and its exit status.
#
#   bench/pipewire/streams.sh [--counts "60 200 1000"] [--seconds N] [--harkwell PATH]
#
# Needs the build's tests/e2e/many_streams (the client with many streams).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

counts="60 200 1000"
seconds=10
harkwell=$root/build/release/Sources/Harkwell/Harkwell
many=$root/build/release/tests/e2e/many_streams
while [ $# -gt 0 ]; do
  case $1 in
    --counts) counts=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --harkwell) harkwell=$2; shift 2 ;;
    *) echo "usage: $0 [--counts \"N ...\"] [--seconds N] [--harkwell PATH]" >&2; exit 2 ;;
  esac
done
for f in "$harkwell" "$many"; do
  [ -x "$f" ] || { echo "streams: no program at $f" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/hkw-streams-XXXXXX)
cleanup() {
  pkill -f "$many" 2>/dev/null || true
  [ -f "$dir/tone.pid" ] && kill "$(cat "$dir/tone.pid")" 2>/dev/null || true
  tools/private-pipewire.sh stop "$dir/session" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
sox -n -r 48000 -c 2 "$dir/tone.wav" synth $((seconds + 30)) sine 1000 vol 0.354

echo "| streams | tone in system audio, dBFS (lowest / highest second) | links into the tap per stream port | Harkwell CPU, s | exit |"
echo "|---|---|---|---|---|"
for n in $counts; do
  # A fresh session for each count, the tone first; the players run outside this script's
  # family, which Harkwell would leave out as its host's.
  eval "$(tools/private-pipewire.sh start "$dir/session")"
  setsid -f sh -c 'echo $$ >"$0"; exec pw-play "$1"' "$dir/tone.pid" "$dir/tone.wav"
  sleep 1
  setsid -f "$many" "$n" $((seconds + 15)) >/dev/null 2>&1
  for _ in $(seq 100); do
    [ "$(pw-cli ls Node | grep -c 'many-streams-')" -ge "$n" ] && break
    sleep 0.1
  done
  sleep 3  # the crowd's ports and first cycles
  # Standard input stays open for the run (the pipe from sleep), then ends it.
  (sleep "$seconds") | "$harkwell" >"$dir/out.bin" 2>"$dir/err.txt" &
  pid=$!
  sleep $((seconds - 2))
  links=$(pw-link -l | python3 "$root/bench/pipewire/streams.py" links)
  cpu=$(awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$pid/stat")
  status=0
  wait "$pid" || status=$?
  level=$(python3 "$root/bench/pipewire/streams.py" level "$dir/out.bin")
  echo "| $n | $level | $links | $cpu | $status |"
  pkill -f "$many" 2>/dev/null || true
  kill "$(cat "$dir/tone.pid")" 2>/dev/null || true
  tools/private-pipewire.sh stop "$dir/session" >/dev/null 2>&1 || true
done
