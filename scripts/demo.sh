#!/usr/bin/env bash
# The main job: builds the project, generates the demo inputs (a ~1 MiB firmware
# image, a ~1.5 MiB radio stack, a ~600 KiB co-processor firmware and a few hundred
# resource files), prepares a card that holds an older resource set with its
# Manifest, builds and installs the update package, and boots the simulated device,
# which installs the update and restarts, showing it on both displays (the two
# spinner animations of its Success screen are made here from generated frames and
# travel in the resource set). Ends with the run's summary and where the pictures
# of both displays are; the exit status is pendrix-sim's (0: the update succeeded).
# On a terminal the displays are also drawn live above the log.
#
# Extra arguments go to pendrix-sim (e.g. --realtime, --coproc-fault fail).
# Everything is written below demo-out/ (PENDRIX_DEMO_DIR to choose another place).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-deps.sh
scripts/build.sh build

sim=build/sim/app/pendrix-sim
pack=build/tools/pack/pendrix-pack
out="${PENDRIX_DEMO_DIR:-$root/demo-out}"
rm -rf "$out"
mkdir -p "$out/card"

echo "== Demo inputs and a card with the previous resource set ($out)"
build/tools/pack/pendrix-demo-inputs --out "$out/inputs" --card "$out/card"

echo "== Spinner animations for the Success screen"
animations="$out/inputs/resources/apps_assets/shared/animations"
mkdir -p "$animations"
build/tools/anim/pendrix-anim make --frames "$out/inputs/spinner_back" --fps 12 \
  --out "$animations/spinner_back_16x16.anim"
build/tools/anim/pendrix-anim make --frames "$out/inputs/spinner_front" --fps 12 \
  --out "$animations/spinner_front_8x8.anim"

# The package is built for the hardware target this updater build runs on.
target="$("$sim" --version | awk '/^hardware target:/ {print $3}')"

echo "== Update package for hardware target $target"
"$pack" build --out "$out/package" --target "$target" --name demo \
  --firmware "$out/inputs/firmware.bin" --address 0x08000000 \
  --radio "$out/inputs/radio.rps" --coproc-fw "$out/inputs/coproc.rps" \
  --resources "$out/inputs/resources"

echo "== Installing it on the card"
"$pack" install --card "$out/card" "$out/package" --session all
"$pack" check --card "$out/card"

echo "== Booting the simulated device"
view=()
if [ -t 1 ]; then view=(--view); fi
status=0
"$sim" --card "$out/card" --state "$out/state" --report "$out/report.json" \
  --screens "$out/screens" "${view[@]}" "$@" || status=$?
echo "== Pictures of both displays in $out/screens:"
echo "   back-final.png, front-final.png (the last screens), back-sheet.png, front-sheet.png"
echo "   (the whole run at a glance) and one PNG per change, named by the device time"
exit "$status"
