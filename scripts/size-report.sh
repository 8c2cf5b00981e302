#!/usr/bin/env bash
# scripts/size-report.sh [BUILD_DIR]: the figures of the device build (preset
# cortex-m33, default build-m33/): text, data and bss of every firmware library
# and in total (arm-none-eabi-size), the RAM image of the linked updater against the
# device's RAM, and what the link leaves for a device port to supply. Exit status 1
# when the image does not fit or the link needs something no device port would supply.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-m33}"
elf="$build/pendrix-m33.elf"
size=arm-none-eabi-size
nm=arm-none-eabi-nm
[ -f "$elf" ] || { echo "no $elf: cmake --preset cortex-m33 && cmake --build --preset cortex-m33"; exit 2; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
ram_origin="$(cache PENDRIX_DEVICE_RAM_ORIGIN)"
ram_size="$(cache PENDRIX_DEVICE_RAM_SIZE)"
reset_stack="$(cache PENDRIX_DEVICE_RESET_STACK)"
heap_size="$(cache PENDRIX_HEAP_SIZE)"

echo "Firmware libraries (arm-none-eabi-size, every object of the archive; bytes):"
printf '  %-28s %9s %7s %8s\n' library text data bss
total_text=0 total_data=0 total_bss=0
while IFS= read -r archive; do
  name="$(basename "$archive" .a)"; name="${name#lib}"
  read -r t d b < <($size -t "$archive" | awk 'END {print $1, $2, $3}')
  printf '  %-28s %9d %7d %8d\n' "$name" "$t" "$d" "$b"
  total_text=$((total_text + t)); total_data=$((total_data + d)); total_bss=$((total_bss + b))
done < <(find "$build" -name '*.a' -not -path '*/CMakeFiles/*' | sort)
printf '  %-28s %9d %7d %8d\n' "all libraries" "$total_text" "$total_data" "$total_bss"
echo "  (kivo_core's bss holds the heap region, $heap_size bytes)"

read -r text data bss < <($size "$elf" | awk 'NR == 2 {print $1, $2, $3}')
heap_hex="$($nm -S "$elf" | awk '$4 ~ /kivo_hal_memory_heap/ {print $2}')"
heap_symbol=$((16#${heap_hex:-0}))
other_bss=$((bss - heap_symbol))
image=$((text + data + bss))
need=$((image + reset_stack))
echo
echo "Updater image (pendrix-m33.elf: the firmware's main and all it reaches, unused code dropped):"
printf '  %-44s %9d\n' "code and constants (text)" "$text"
printf '  %-44s %9d\n' "initialised data (data)" "$data"
printf '  %-44s %9d\n' "zero-initialised data without the heap" "$other_bss"
printf '  %-44s %9d\n' "heap region" "$heap_symbol"
printf '  %-44s %9d\n' "reset stack (interrupts, start-up)" "$reset_stack"
printf '  %-44s %9d  (%d KiB)\n' "RAM needed" "$need" $((need / 1024))
printf '  %-44s %9d  (%d KiB at %s)\n' "RAM of the device (STM32U5A9 main SRAM)" "$ram_size" $((ram_size / 1024)) "$ram_origin"
printf '  %-44s %9d\n' "left" $((ram_size - need))
if [ -f "$build/stack-table.md" ]; then
  stacks="$(awk -F'|' '$2 !~ /Thread|---|interrupts/ && NF > 4 {gsub(/ /, "", $4); s += $4} END {print s + 0}' "$build/stack-table.md")"
  printf '  %-44s %9d\n' "of the heap: the stacks the threads declare" "$stacks"
fi
displays=0
for lib in front_display back_display gui gui_modules pixa pixa_addons; do
  a="$(find "$build" -name "lib$lib.a" | head -n 1)"
  [ -n "$a" ] && displays=$((displays + $($size -t "$a" | awk 'END {print $3}')))
done
printf '  %-44s %9d\n' "static buffers of the displays and the GUI" "$displays"
echo "  (the GUI's draw buffers and the services' objects come from the heap at start)"

echo
echo "Undefined in the image (a device port supplies them):"
status=0
$nm -u "$elf" | awk '{print $2}' | sort > "$build/device-undefined.txt"
declare -A kernel_api=()
while IFS= read -r f; do kernel_api["$f"]=1; done < <(grep -oE '\b[a-zA-Z_][a-zA-Z0-9_]*\s*\(' "$root/lib/kivo/rtos/rtos.h" | tr -d '( ' | sort -u)
declare -A groups=()
while IFS= read -r sym; do
  if [ -n "${kernel_api[$sym]:-}" ]; then g="kernel (kivo/rtos/rtos.h)"
  elif [[ "$sym" == board_* ]]; then g="chip registers (kivo_hal/board)"
  elif [[ "$sym" == storage_ext_* ]]; then g="card back-end (storage_ext.h)"
  elif [[ "$sym" == cJSON_* ]]; then g="cJSON (no arm-none-eabi build in Debian)"
  elif [[ "$sym" =~ ^(inflate|deflate|crc32|adler32|zlib|gz) ]]; then g="zlib (no arm-none-eabi build in Debian)"
  elif [[ "$sym" =~ ^_(close|exit|fstat|getpid|isatty|kill|lseek|read|sbrk|write|open|gettimeofday)$ ]]; then
    g="C library system calls"
  else g="UNEXPECTED"; status=1
  fi
  groups["$g"]+=" $sym"
done < "$build/device-undefined.txt"
for g in "${!groups[@]}"; do
  n=$(set -- ${groups[$g]}; echo $#)
  echo "  $g: $n"
  if [ "$g" != "kernel (kivo/rtos/rtos.h)" ] && [ "$g" != "chip registers (kivo_hal/board)" ]; then
    echo "   ${groups[$g]}" | fold -s -w 88 | sed 's/^/   /'
  fi
done
echo "  (the full list: $build/device-undefined.txt)"

if [ "$need" -gt "$ram_size" ]; then
  echo "The updater image does not fit the device's RAM"
  status=1
fi
[ "$status" -eq 0 ] || echo "FAILED"
exit "$status"
