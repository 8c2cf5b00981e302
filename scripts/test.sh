#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, the device build for the
# Cortex-M33 (its stack, size and link checks), a build with AddressSanitizer
# (LeakSanitizer included) and UndefinedBehaviorSanitizer, the same sanitizers with
# clang, a check that an optimised Release build (-O3) builds, and a short run of
# every fuzz target. Every pass is a developer build (warnings are errors) and must
# be green.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-deps.sh

echo "== Test pass 1: normal build (build/)"
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$(nproc)")

echo "== Test pass 2: device build for the Cortex-M33 (build-m33/): stacks, sizes, link"
[ -f build-m33/build.ninja ] || cmake --preset cortex-m33 -DPENDRIX_WERROR=ON >/dev/null
cmake --build build-m33 -j"$(nproc)"
(cd build-m33 && ctest --output-on-failure)

echo "== Test pass 3: sanitizer build (build-asan/)"
scripts/build.sh build-asan -DPENDRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$(nproc)")

echo "== Test pass 4: clang sanitizer build (build-clang/)"
scripts/build.sh build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPENDRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-clang && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$(nproc)")

echo "== Build check: Release build (build-release/)"
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release

echo "== Fuzz smoke run: every fuzz target over its seeds and 3 s of fuzzing (build-fuzz/)"
scripts/fuzz.sh --smoke 3
