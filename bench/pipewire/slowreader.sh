#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A host that reads too slowly: Harkwell's output read at a fraction of the rate it writes, on a
# private PipeWire. Prints one Markdown row a program and fraction: the seconds of microphone
# and of system audio that came out, and their shares. With --before PATH, that build runs
# too, in turn, under the same conditions.
#
#   bench/pipewire/slowreader.sh [--seconds 30] [--fractions "0.5 0.25"] [--rounds 2]
#                                [--harkwell PATH] [--before PATH]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

seconds=30
fractions="0.5 0.25"
rounds=2
harkwell=$root/build/release/Sources/Harkwell/Harkwell
before=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --fractions) fractions=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --harkwell) harkwell=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--fractions \"F ...\"] [--rounds N] [--harkwell PATH]" \
            "[--before PATH]" >&2
       exit 2 ;;
  esac
done
for f in "$harkwell" ${before:+"$before"}; do
  [ -x "$f" ] || { echo "slowreader: no program at $f" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/hkw-slowreader-XXXXXX)
cleanup() {
  tools/private-pipewire.sh stop "$dir/session" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
eval "$(tools/private-pipewire.sh start "$dir/session")"

echo "| program | read at | microphone | system audio | shares |"
echo "|---|---|---|---|---|"
for _ in $(seq "$rounds"); do
  for fraction in $fractions; do
    python3 bench/pipewire/slowreader.py "$harkwell" "$seconds" "$fraction" now
    if [ -n "$before" ]; then
      python3 bench/pipewire/slowreader.py "$before" "$seconds" "$fraction" before
    fi
  done
done
