#!/usr/bin/env bash
# The main job: builds the project, generates the demo inputs (a ~1 MiB firmware
# image, a ~1.5 MiB radio stack, a ~600 KiB co-processor firmware and a few hundred
# resource files), prepares a card that holds an older resource set with its
# Manifest, builds and installs the update package, and boots the simulated device,
# which installs the update and restarts. Ends with the run's summary; the exit
# status is pendrix-sim's (0: the update succeeded).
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
exec "$sim" --card "$out/card" --state "$out/state" --report "$out/report.json" "$@"
