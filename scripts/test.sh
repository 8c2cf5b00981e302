#!/usr/bin/env bash
# Builds and runs the whole test suite, every pass a developer build (warnings are
# errors) that must be green, the quick ones first:
#   1. the normal build (build/) and its tests;
#   2. the device build for the Cortex-M33 (build-m33/): stacks, sizes, link;
#   3. the optimised Release build (build-release/, -O3) and its tests: the
#      optimiser finds other undefined behaviour and uninitialised reads;
#   4. AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer with GCC
#      (build-asan/);
#   5. the same sanitizers with clang (build-clang/);
#   6. a short run of every fuzz target (build-fuzz/, scripts/fuzz.sh --smoke).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-deps.sh
jobs="$(nproc)"
sanitizers=(env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1)

echo "== Test pass 1: normal build (build/)"
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs")

echo "== Test pass 2: device build for the Cortex-M33 (build-m33/): stacks, sizes, link"
[ -f build-m33/build.ninja ] || cmake --preset cortex-m33 -DPENDRIX_WERROR=ON >/dev/null
cmake --build build-m33 -j"$jobs"
(cd build-m33 && ctest --output-on-failure)

echo "== Test pass 3: optimised Release build (build-release/)"
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release
(cd build-release && ctest --output-on-failure -j"$jobs")

echo "== Test pass 4: sanitizer build with GCC, leaks checked (build-asan/)"
scripts/build.sh build-asan -DPENDRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && "${sanitizers[@]}" ctest --output-on-failure -j"$jobs")

echo "== Test pass 5: sanitizer build with clang, leaks checked (build-clang/)"
scripts/build.sh build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPENDRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-clang && "${sanitizers[@]}" ctest --output-on-failure -j"$jobs")

echo "== Test pass 6: fuzz smoke run, every fuzz target over its seeds and 3 s of fuzzing (build-fuzz/)"
scripts/fuzz.sh --smoke 3
