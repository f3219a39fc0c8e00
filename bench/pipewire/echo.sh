#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Echo cancellation in a room on a private PipeWire: Harkwell --echo-cancel side by side with
# PipeWire's own echo canceller and the raw microphone (see echo.py). Speech from espeak-ng.
#
#   bench/pipewire/echo.sh [--delay MS] [--gain DB] [--harkwell PATH] [SETTINGS...]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

delay=40
gain=10
harkwell=$root/build/release/Sources/Harkwell/Harkwell
settings=()
while [ $# -gt 0 ]; do
  case $1 in
    --delay) delay=$2; shift 2 ;;
    --gain) gain=$2; shift 2 ;;
    --harkwell) harkwell=$2; shift 2 ;;
    -*) echo "usage: $0 [--delay MS] [--gain DB] [--harkwell PATH] [SETTINGS...]" >&2; exit 2 ;;
    *) settings+=("$1"); shift ;;
  esac
done
[ -x "$harkwell" ] || { echo "echo: no program at $harkwell" >&2; exit 1; }

dir=$(mktemp -d /tmp/hkw-echo-XXXXXX)
cleanup() {
  pkill -f "pipewire -c $dir/" 2>/dev/null || true
  tools/private-pipewire.sh stop "$dir/session" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
espeak-ng -v en-us -s 150 -w "$dir/far.wav" "The quarterly numbers look good and we expect \
the shipment to arrive on Tuesday. Please send the updated figures to the whole team before \
the meeting. We will review the plan, decide on the next steps together, and meet again on \
Friday to see where we stand with the budget and the schedule."
espeak-ng -v en-gb+f3 -s 140 -w "$dir/near.wav" "I think we should wait for the final report \
before we commit to a date. Let me check with the design group tomorrow morning."
eval "$(tools/private-pipewire.sh start "$dir/session")"
python3 bench/pipewire/echo.py "$harkwell" "$dir" "$dir/far.wav" "$dir/near.wav" "$delay" \
  "$gain" ${settings[@]+"${settings[@]}"}
