#!/usr/bin/env bash
# The passes that join scripts/test.sh once they are green on the whole tree: the
# sanitizer build with LeakSanitizer on, the same sanitizers with clang, a check
# that the optimised Release build (-O3) builds, and a short run of every fuzz
# target. Run after scripts/test.sh (it reuses build-asan/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-deps.sh

echo "== Sanitizer build with LeakSanitizer (build-asan/)"
scripts/build.sh build-asan -DPENDRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$(nproc)")

echo "== Clang sanitizer build (build-clang/)"
scripts/build.sh build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPENDRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-clang && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$(nproc)")

echo "== Build check: Release build (build-release/)"
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release

echo "== Fuzz smoke run: every fuzz target over its seeds and 3 s of fuzzing (build-fuzz/)"
scripts/fuzz.sh --smoke 3
