#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, a build with AddressSanitizer
# (LeakSanitizer included) and UndefinedBehaviorSanitizer, and the same sanitizers
# with clang; then checks that an optimised Release build (-O3) builds. Every pass
# is a developer build (warnings are errors) and must be green.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-deps.sh

echo "== Test pass 1: normal build (build/)"
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$(nproc)")

echo "== Test pass 2: sanitizer build (build-asan/)"
scripts/build.sh build-asan -DPENDRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$(nproc)")

echo "== Test pass 3: clang sanitizer build (build-clang/)"
scripts/build.sh build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPENDRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-clang && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$(nproc)")

echo "== Build check: Release build (build-release/)"
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release
