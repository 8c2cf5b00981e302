#!/usr/bin/env bash
# The main job: builds the simulator and boots the simulated device.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-deps.sh
scripts/build.sh build
exec build/sim/app/pendrix-sim "$@"
