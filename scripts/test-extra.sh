#!/usr/bin/env bash
# Longer runs than scripts/test.sh makes, on demand: every fuzz target for SECONDS
# (default 60) each, from its seeds and what earlier runs found (build-fuzz/corpus/),
# and the power-cut sweep over N cut points (default 40) of the demo update.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-deps.sh
seconds="${1:-60}"
cuts="${2:-40}"

echo "== Fuzzing every target for ${seconds}s (build-fuzz/)"
for target in $(scripts/fuzz.sh --list); do
  scripts/fuzz.sh "$target" "$seconds"
done

echo "== Power-cut sweep over $cuts points of the demo update (build/)"
scripts/build.sh build
scripts/power-cut-sweep.sh "$cuts"
