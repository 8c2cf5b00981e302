#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, the device build for the
# Cortex-M33 (its stack, size and link checks), then a build with AddressSanitizer
# and UndefinedBehaviorSanitizer. Every pass is a developer build (warnings are
# errors) and must be green. scripts/test-extra.sh adds the passes that are not yet
# part of this run (LeakSanitizer, clang, Release, fuzz smoke).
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
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$(nproc)")
