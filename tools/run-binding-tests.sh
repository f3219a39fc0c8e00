#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python and Node bindings' tests against the real Harkwell on a private PipeWire.
#
#   bash tools/run-binding-tests.sh [HARKWELL]   (default: build/release's)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
harkwell=${1:-$root/build/release/Sources/Harkwell/Harkwell}
[ -x "$harkwell" ] || { echo "run-binding-tests: no Harkwell at $harkwell" >&2; exit 1; }
# The tests run in the bindings' folders: the path must not be relative.
HARKWELL_BINARY=$(realpath "$harkwell")
export HARKWELL_BINARY

dir=$(mktemp -d /tmp/hkw-bindings-XXXXXX)
trap 'tools/private-pipewire.sh stop "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
eval "$(tools/private-pipewire.sh start "$dir")"
export HARKWELL_EXPECT_AUDIO=1

echo "== Python binding"
(cd bindings/python && python3 -m unittest discover -s tests)
echo "== Node binding"
(cd bindings/node && node --test test/)

# The typings as hosts meet them: mypy --strict on a typed host, and tsc --strict (module
# nodenext) on a TypeScript host that sees the package as installed, with Node's types present
# but not added by the compiler's defaults.
echo "== typings: mypy --strict, tsc --strict"
(cd bindings/python && mypy --strict --no-incremental harkwell tests/typed_host.py)
if command -v npm >/dev/null; then
  mkdir -p "$dir/ts"
  cp bindings/node/test/types/* "$dir/ts/"
  # npm prunes what it did not install itself: the package is linked in after it.
  (cd "$dir/ts" && npm install --no-save --no-audit --no-fund --no-package-lock \
    typescript@5 @types/node@20 >/dev/null &&
    ln -s "$root/bindings/node" node_modules/harkwell && npx --no-install tsc -p .)
  echo "typings: both hosts type-check"
else
  echo "typings: SKIPPED the TypeScript host: no npm to install TypeScript with"
fi
# The packages carry the project's licence.
cmp LICENSE bindings/node/LICENSE && cmp LICENSE bindings/python/LICENSE
