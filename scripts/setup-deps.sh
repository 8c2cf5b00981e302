#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those that are missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config git ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcjson-dev zlib1g-dev libboost-context-dev nettle-dev libpng-dev libfreetype-dev libgif-dev
  tar gzip dfu-util gkermit python3
  zbar-tools  # zbarimg: a test reads back the QR codes the graphics library draws
  dosfstools exfatprogs mtools  # the card tests check images against fsck.fat, fsck.exfat and mcopy
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  clang libclang-rt-14-dev  # the fuzz targets and the clang sanitizer pass: clang's libFuzzer and sanitizers
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
