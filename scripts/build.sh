#!/usr/bin/env bash
# scripts/build.sh BUILD_DIR [cmake options...]: configures (once) and builds the tree.
# A developer build: warnings are errors (-DPENDRIX_WERROR=OFF among the options
# turns that off).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DPENDRIX_WERROR=ON "$@" >/dev/null
fi
cmake --build "$dir" -j"$(nproc)"
