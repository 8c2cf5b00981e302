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
#   --image SIZE  the card is a card image of SIZE (e.g. 1G) partitioned and formatted
#             as the device does, holding the same files; after each cut its two
#             partitions must pass fsck.exfat -n, or fsck.exfat -y must repair them
#             without changing any file the image held at the cut (what a file
#             system check may do: free clusters no file owns, mend counts and
#             flags). With --sample the points are those where the card is written:
#             the middle of the resource clean-up (files, then folders) and a third
#             and two thirds into the unpacking.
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
sim="" pack="" demo="" keep=0 count="" sample=0 image=""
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
    --image) image="$2"; shift 2 ;;
    -h|--help) sed -n '2,33p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
if [ -z "$image" ]; then
  "$pack" install --card "$work/card0" "$work/package" --session all >/dev/null
else
  command -v fsck.exfat >/dev/null || { echo "power-cut-sweep: fsck.exfat is missing (exfatprogs)" >&2; exit 2; }
  "$pack" card format --card-image "$work/card0.img" --size "$image" >/dev/null
  for part in bkp ext; do
    if [ -d "$work/card0/$part" ]; then
      "$pack" card put --card-image "$work/card0.img" "$work/card0/$part" "/$part" >/dev/null
    fi
  done
  "$pack" install --card-image "$work/card0.img" "$work/package" --session all >/dev/null
fi

# One run: run DIR [sim options...]; the exit status in $status.
run() {
  local dir="$1"; shift
  local card=(--card "$dir/card")
  [ -z "$image" ] || card=(--card-image "$dir/card.img")
  status=0
  "$sim" "${card[@]}" --state "$dir/state" --quiet --report "$dir/report.json" "$@" \
    >>"$dir/out.txt" 2>>"$dir/err.txt" || status=$?
}
fresh() {
  rm -rf "$1"
  mkdir -p "$1"
  if [ -z "$image" ]; then
    cp -a "$work/card0" "$1/card"
  else
    cp --sparse=always "$work/card0.img" "$1/card.img"
  fi
}
# The files of an image's two partitions, as the card's own file system reads them:
# files IMAGE DIR puts DIR/bkp and DIR/ext.
files() {
  rm -rf "$2"
  mkdir -p "$2"
  "$pack" card get --card-image "$1" /bkp "$2/bkp" >/dev/null &&
    "$pack" card get --card-image "$1" /ext "$2/ext" >/dev/null
}
# Partition N (1 or 2) of IMAGE: its first sector and sector count from the MBR.
partition() {
  local entry=$((446 + 16 * ($2 - 1)))
  od -A n -t u4 -j $((entry + 8)) -N 8 "$1"
}
# Copies partition N of IMAGE out to OUT (sparse).
part_out() {
  local start count
  read -r start count < <(partition "$1" "$2")
  dd if="$1" of="$3" bs=1M iflag=skip_bytes,count_bytes \
    skip=$((start * 512)) count=$((count * 512)) conv=sparse status=none
}
# After the rerun: both partitions of DIR/card.img pass fsck.exfat -n.
fsck_after_rerun() {
  local dir="$1" p
  for p in 1 2; do
    part_out "$dir/card.img" "$p" "$dir/part$p.img"
    fsck.exfat -n "$dir/part$p.img" >"$dir/fsck-rerun$p.txt" 2>&1 ||
      problems+=("partition $p does not pass fsck.exfat -n after the rerun (fsck-rerun$p.txt)")
    rm -f "$dir/part$p.img"
  done
}
# After a cut: each partition of DIR/card.img passes fsck.exfat -n, or fsck.exfat -y
# repairs it and every file read from the image before the repair reads the same
# after it. Sets $fsck_result ("clean", "repaired") or adds to $problems.
check_image() {
  local dir="$1" p start count repaired=0
  for p in 1 2; do
    part_out "$dir/card.img" "$p" "$dir/part$p.img"
    if fsck.exfat -n "$dir/part$p.img" >"$dir/fsck$p.txt" 2>&1; then
      rm -f "$dir/part$p.img"
      continue
    fi
    repaired=1
    fsck.exfat -y "$dir/part$p.img" >>"$dir/fsck$p.txt" 2>&1 || true
    if ! fsck.exfat -n "$dir/part$p.img" >>"$dir/fsck$p.txt" 2>&1; then
      problems+=("partition $p is damaged and fsck.exfat -y cannot repair it (fsck$p.txt)")
    fi
  done
  fsck_result=clean
  [ "$repaired" = 1 ] || return 0
  fsck_result=repaired
  # The repaired partitions back into a copy of the image, and the files compared.
  cp --sparse=always "$dir/card.img" "$dir/repaired.img"
  for p in 1 2; do
    [ -f "$dir/part$p.img" ] || continue
    read -r start count < <(partition "$dir/card.img" "$p")
    dd if="$dir/part$p.img" of="$dir/repaired.img" bs=1M oflag=seek_bytes seek=$((start * 512)) \
      conv=notrunc,sparse status=none
    rm -f "$dir/part$p.img"
  done
  if ! files "$dir/card.img" "$dir/files-cut" || ! files "$dir/repaired.img" "$dir/files-repaired"; then
    problems+=("the image cannot be read after the cut or after its repair")
  elif ! diff -r "$dir/files-cut" "$dir/files-repaired" >"$dir/repair.diff" 2>&1; then
    problems+=("fsck.exfat -y changed files the image held at the cut (repair.diff)")
  fi
  rm -rf "$dir/repaired.img" "$dir/files-cut" "$dir/files-repaired"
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

if [ "$sample" = 1 ] && [ -n "$image" ]; then
  # Where the card is written: the middle of stages 9 (removing the old files) and 10
  # (their folders), a third and two thirds into stage 11 (unpacking).
  while read -r point; do points+=("$point"); done < <(awk '
    $1 == "\"stage\":" { gsub(/,/, "", $2); stage = $2 }
    $1 == "\"start_virtual_ms\":" { gsub(/,/, "", $2); start = $2 }
    $1 == "\"end_virtual_ms\":" {
      gsub(/,/, "", $2)
      if (stage == 9 || stage == 10) printf "%.6f\n", (start + $2) / 2000.0
      if (stage == 11) printf "%.6f\n%.6f\n", (2 * start + $2) / 3000.0, (start + 2 * $2) / 3000.0
    }' "$work/ref/report.json")
elif [ "$sample" = 1 ]; then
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
  problems=()
  fsck_result=""
  [ -z "$image" ] || check_image "$dir"
  run "$dir"
  [ "$cut_status" = 5 ] || problems+=("the cut run ended with status $cut_status, not 5 (power cut)")
  [ "$status" = 0 ] || problems+=("the rerun ended with status $status")
  cmp -s "$work/ref/state/flash.bin" "$dir/state/flash.bin" || problems+=("flash.bin differs")
  diff -r "$work/ref/state/coproc" "$dir/state/coproc" >/dev/null || problems+=("co-processor slots differ")
  if [ -z "$image" ]; then
    diff -r --no-dereference "$work/ref/card" "$dir/card" >"$dir/card.diff" 2>&1 || problems+=("card differs (card.diff)")
  else
    fsck_after_rerun "$dir"
    [ -d "$work/ref/files" ] || files "$work/ref/card.img" "$work/ref/files"
    if ! files "$dir/card.img" "$dir/files"; then
      problems+=("the image cannot be read after the rerun")
    elif ! diff -r "$work/ref/files" "$dir/files" >"$dir/card.diff" 2>&1; then
      problems+=("card differs (card.diff)")
    fi
  fi
  if [ ${#problems[@]} = 0 ]; then
    echo "   cut at ${point} s (stage $stage): converged${fsck_result:+, the image $fsck_result after the cut}"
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
