#!/usr/bin/env bash
# Fuzzing the parsers of what comes from the card and the co-processor (fuzz/).
#
#   scripts/fuzz.sh --list             the targets
#   scripts/fuzz.sh TARGET SECONDS     builds (in build-fuzz/) and fuzzes one target from its
#                                      seeds (fuzz/make-seeds.py into build-fuzz/seeds/TARGET), keeping what it finds in
#                                      build-fuzz/corpus/TARGET; crashes go to build-fuzz/artifacts/
#   scripts/fuzz.sh --smoke [SECONDS]  every target over its seeds and then SECONDS (default 3)
#                                      of fuzzing: they still build and their seeds still pass
#
# Needs clang and libFuzzer (clang, libclang-rt-14-dev). One process, one core.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${PENDRIX_FUZZ_BUILD:-build-fuzz}"

targets() {
  sed -n 's/^pendrix_fuzz_target(\([a-z_0-9]*\) .*/\1/p' fuzz/CMakeLists.txt
}

usage() {
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

configure() {
  if [ ! -f "$build/build.ninja" ]; then
    # -O1 with line tables only: quick to build, and enough for the sanitizers' reports.
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
      -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
      -DPENDRIX_FUZZ=ON >/dev/null
  fi
}

# run TARGET SECONDS: fuzzes from the seeds; status 1 on a crash, hang, leak or timeout.
run() {
  local target="$1" seconds="$2"
  local seeds="$build/seeds/$target" work="$build/corpus/$target" artifacts="$build/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  python3 fuzz/make-seeds.py "$build/seeds"
  # Archives need room for several headers and their data; the other inputs are small.
  local max_len=8192
  case "$target" in tar|tar_unpack|gzip|dfu) max_len=65536 ;; esac
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len"
    -artifact_prefix="$artifacts" -print_final_stats=1)
  if [ -f "fuzz/dict/$target.dict" ]; then options+=(-dict="fuzz/dict/$target.dict"); fi
  # The seeds come first so that they are all run even in a short smoke run.
  "$build/fuzz/fuzz_$target" "${options[@]}" "$work" "$seeds"
}

case "${1:-}" in
  --list)
    targets
    ;;
  --smoke)
    seconds="${2:-3}"
    configure
    cmake --build "$build" -j2 --target fuzz_all
    for target in $(targets); do
      echo "== fuzz $target (${seconds}s)"
      log="$build/smoke-$target.log"
      if ! run "$target" "$seconds" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "fuzz target $target failed (log: $log)" >&2
        exit 1
      fi
      grep -E "stat::number_of_executed_units|stat::average_exec_per_sec" "$log" | tr '\n' ' '; echo
    done
    ;;
  ""|-h|--help)
    usage
    ;;
  *)
    target="$1"
    seconds="${2:-}"
    if [ -z "$seconds" ] || ! targets | grep -qx "$target"; then usage; fi
    configure
    cmake --build "$build" -j2 --target "fuzz_$target"
    run "$target" "$seconds"
    ;;
esac
