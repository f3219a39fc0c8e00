#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Short sounds coming and going beside a continuous tone, on a private PipeWire: the breaks
# they cost the tone in Harkwell's system audio against those in pw-record's recording of the
# speaker's monitor over the same seconds (see shortsounds.py). One Markdown row a round.
#
#   bench/pipewire/shortsounds.sh [--seconds 120] [--every 0.2] [--rounds 1] [--harkwell PATH]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

seconds=120
every=0.2
rounds=1
harkwell=$root/build/release/Sources/Harkwell/Harkwell
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --harkwell) harkwell=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--every S] [--rounds N] [--harkwell PATH]" >&2; exit 2 ;;
  esac
done
[ -x "$harkwell" ] || { echo "shortsounds: no program at $harkwell" >&2; exit 1; }

dir=$(mktemp -d /tmp/hkw-shortsounds-XXXXXX)
cleanup() {
  pkill -f "pw-play $dir/" 2>/dev/null || true
  tools/private-pipewire.sh stop "$dir/session" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

echo "| churn | short sounds started | breaks in Harkwell's system audio | breaks in the monitor (pw-record) | gaps Harkwell said | exit |"
echo "|---|---|---|---|---|---|"
for _ in $(seq "$rounds"); do
  eval "$(tools/private-pipewire.sh start "$dir/session")"
  python3 bench/pipewire/shortsounds.py "$harkwell" "$seconds" "$every" "$dir"
  pkill -f "pw-play $dir/" 2>/dev/null || true
  tools/private-pipewire.sh stop "$dir/session" >/dev/null 2>&1 || true
done
