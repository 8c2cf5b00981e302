#!/usr/bin/env bash
# scripts/power-cut-sweep.sh [options] N
# scripts/power-cut-sweep.sh [options] --sample
#
# Power cuts over a whole update. The demo package goes on a fresh card next to an
# older resource set; one uninterrupted run from a fresh device state gives the
# reference. Then, for each cut point, a fresh copy of the card and a fresh state
# run with --power-cut-at T (the flash page being erased or programmed at T is left
# indeterminate), and the same card and state run again to the end. The final
# flash image, co-processor slots and card must equal the reference's byte for byte.
#
#   N         N cut points spread evenly over the reference run's virtual time
#   --sample  one point in the middle of each of the firmware write, the radio-stack
#             transfer, the co-processor firmware installation and the resource
#             unpacking stages (what the test suite runs)
#   --at T    one cut point at T seconds (may be repeated)
#
# Options: --build DIR (a built tree, default build/), or each tool on its own:
# --sim FILE, --pack FILE, --demo-inputs FILE. --keep keeps the work directory.
# The work directory is PENDRIX_SWEEP_DIR or a fresh temporary one; it is removed
# at the end unless a point failed or --keep is given.
# Exit status: 0 every point converged, 1 a point did not (named on standard error),
# 2 a usage error or a tool that failed before the sweep.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build="$root/build"
sim="" pack="" demo="" keep=0 count="" sample=0
points=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --sim) sim="$2"; shift 2 ;;
    --pack) pack="$2"; shift 2 ;;
    --demo-inputs) demo="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --sample) sample=1; shift ;;
    --at) points+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) count="$1"; shift ;;
    *) echo "power-cut-sweep: unknown argument $1" >&2; exit 2 ;;
  esac
done
sim="${sim:-$build/sim/app/pendrix-sim}"
pack="${pack:-$build/tools/pack/pendrix-pack}"
demo="${demo:-$build/tools/pack/pendrix-demo-inputs}"
for tool in "$sim" "$pack" "$demo"; do
  [ -x "$tool" ] || { echo "power-cut-sweep: $tool is not built" >&2; exit 2; }
done
if [ -z "$count" ] && [ "$sample" = 0 ] && [ ${#points[@]} = 0 ]; then
  echo "power-cut-sweep: give N, --sample or --at T" >&2
  exit 2
fi

work="${PENDRIX_SWEEP_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/power-cut-sweep.XXXXXX")}"
mkdir -p "$work"
echo "== Work directory $work"

# The card with the demo package and the older resource set, as every run starts.
"$demo" --out "$work/inputs" --card "$work/card0" >/dev/null
target="$("$sim" --version | awk '/^hardware target:/ {print $3}')"
"$pack" build --out "$work/package" --target "$target" --name demo \
  --firmware "$work/inputs/firmware.bin" --address 0x08000000 \
  --radio "$work/inputs/radio.rps" --coproc-fw "$work/inputs/coproc.rps" \
  --resources "$work/inputs/resources" >/dev/null
"$pack" install --card "$work/card0" "$work/package" --session all >/dev/null

# One run: run DIR [sim options...]; the exit status in $status.
run() {
  local dir="$1"; shift
  status=0
  "$sim" --card "$dir/card" --state "$dir/state" --quiet --report "$dir/report.json" "$@" \
    >>"$dir/out.txt" 2>>"$dir/err.txt" || status=$?
}
fresh() {
  rm -rf "$1"
  mkdir -p "$1"
  cp -a "$work/card0" "$1/card"
}
# A number from the report (the first "KEY": N line).
report_number() {
  awk -v key="\"$2\":" '$1 == key { gsub(/[,]/, "", $2); print $2; exit }' "$1"
}

echo "== Reference run without a cut"
fresh "$work/ref"
run "$work/ref"
if [ "$status" != 0 ]; then
  echo "power-cut-sweep: the reference run ended with status $status" >&2
  cat "$work/ref/err.txt" >&2
  exit 2
fi
total_ms="$(report_number "$work/ref/report.json" virtual_ms)"
echo "   $total_ms ms of device time"

if [ "$sample" = 1 ]; then
  # The middle of stages 3 (flash write), 5 (radio stack transfer), 8 (co-processor
  # firmware installation) and 11 (resource unpacking), from the reference's report.
  while read -r point; do points+=("$point"); done < <(awk '
    $1 == "\"stage\":" { gsub(/,/, "", $2); stage = $2 }
    $1 == "\"start_virtual_ms\":" { gsub(/,/, "", $2); start = $2 }
    $1 == "\"end_virtual_ms\":" {
      gsub(/,/, "", $2)
      if (stage == 3 || stage == 5 || stage == 8 || stage == 11) printf "%.6f\n", (start + $2) / 2000.0
    }' "$work/ref/report.json")
fi
if [ -n "$count" ]; then
  for i in $(seq 1 "$count"); do
    points+=("$(awk -v t="$total_ms" -v i="$i" -v n="$count" 'BEGIN { printf "%.6f", t * i / (n + 1) / 1000.0 }')")
  done
fi

failed=0
for point in "${points[@]}"; do
  dir="$work/cut-$point"
  fresh "$dir"
  run "$dir" --power-cut-at "$point"
  cut_status=$status
  stage="$(report_number "$dir/report.json" stage)"
  run "$dir"
  problems=()
  [ "$cut_status" = 5 ] || problems+=("the cut run ended with status $cut_status, not 5 (power cut)")
  [ "$status" = 0 ] || problems+=("the rerun ended with status $status")
  cmp -s "$work/ref/state/flash.bin" "$dir/state/flash.bin" || problems+=("flash.bin differs")
  diff -r "$work/ref/state/coproc" "$dir/state/coproc" >/dev/null || problems+=("co-processor slots differ")
  diff -r --no-dereference "$work/ref/card" "$dir/card" >"$dir/card.diff" 2>&1 || problems+=("card differs (card.diff)")
  if [ ${#problems[@]} = 0 ]; then
    echo "   cut at ${point} s (stage $stage): converged"
    [ "$keep" = 1 ] || rm -rf "$dir"
  else
    failed=1
    for problem in "${problems[@]}"; do
      echo "power-cut-sweep: cut at ${point} s (stage $stage): $problem ($dir)" >&2
    done
  fi
done

if [ "$failed" = 0 ]; then
  echo "== All ${#points[@]} cut points converged"
  [ "$keep" = 1 ] || [ -n "${PENDRIX_SWEEP_DIR:-}" ] || rm -rf "$work"
  exit 0
fi
echo "== Some cut points did not converge; kept in $work" >&2
exit 1
