#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One timeline for both streams, over a long run: a click train played into the speaker and
# the microphone's feed at the same instants, a switch of default speaker and microphone every
# minute and a server restart every ten, Harkwell with and without --timeline side by side.
# Prints, per ten minutes, the largest offset between the two streams' copies of one click
# and the largest drift of a stream's clicks against the clock (see timeline.py).
#
#   bench/pipewire/timeline.sh [--seconds 3600] [--window 600] [--switch 60] [--restart 600]
#                              [--harkwell PATH]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

seconds=3600
window=600
switch=60
restart=600
harkwell=$root/build/release/Sources/Harkwell/Harkwell
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --switch) switch=$2; shift 2 ;;
    --restart) restart=$2; shift 2 ;;
    --harkwell) harkwell=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--window N] [--switch N] [--restart N] [--harkwell PATH]" >&2
       exit 2 ;;
  esac
done
[ -x "$harkwell" ] || { echo "timeline: no program at $harkwell" >&2; exit 1; }

dir=$(mktemp -d /tmp/hkw-timeline-XXXXXX)
cleanup() {
  pkill -f 'node.name=harkwell-click[s]' 2>/dev/null || true
  pkill -f 'pw-loopbac[k] -n harkwell-soak' 2>/dev/null || true
  tools/private-pipewire.sh stop "$dir/session" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
eval "$(tools/private-pipewire.sh start "$dir/session")"
python3 bench/pipewire/timeline.py "$harkwell" "$seconds" "$window" "$switch" "$restart" \
  "$dir/session"
