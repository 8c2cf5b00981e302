#!/usr/bin/env bash
# scripts/check-firmware-includes.sh [ROOT]: the firmware directories (lib, target,
# applications) reach the kernel through kivo/rtos/rtos.h and the chip through the
# hardware layer; none of their sources may include a header of the host platform
# (a path under sim/, or one that resolves there), include a host-only system header,
# or call the host's files, threads, process or console. Prints every offending line;
# exit status 1 when there is one.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

dirs=(lib target applications)
sources=(--include='*.c' --include='*.cpp' --include='*.h' --include='*.hpp')
found=0

# 1. Quoted includes that name sim/ or resolve under it (sim/ is an include root of
#    the host platform's code).
while IFS= read -r hit; do
  path="${hit#*\"}"
  path="${path%%\"*}"
  if [[ "$path" == sim/* || "$path" == */sim/* || -e "sim/$path" ]]; then
    rest="${hit#*:}"
    echo "${hit%%:*}:${rest%%:*}: includes the host platform's header \"$path\""
    found=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${sources[@]}" "${dirs[@]}" || true)

# 2. System headers that exist only on a host operating system. The sanitizer
#    interface is not among them: it is included only in sanitizer builds, under their
#    feature test.
host_headers='(thread|mutex|shared_mutex|condition_variable|future|chrono|filesystem|fstream|iostream|sstream|pthread\.h|semaphore\.h|unistd\.h|fcntl\.h|dirent\.h|signal\.h|termios\.h|poll\.h|dlfcn\.h|sys/[^>]*|netinet/[^>]*|arpa/[^>]*|linux/[^>]*)'
if grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<${host_headers}>" "${sources[@]}" "${dirs[@]}"; then
  found=1
fi

# 3. Calls into the host's files, threads, process and console (outside comments).
host_calls='(^|[^_[:alnum:]])(fopen|freopen|fclose|fread|fwrite|fgets|fputs|fprintf|printf|vprintf|puts|putchar|getchar|perror|getenv|system|popen|exit|pthread_[a-z_]+|std::thread|std::mutex|std::cout|std::cerr)[[:space:]]*\('
if grep -rnE "$host_calls" "${sources[@]}" "${dirs[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|\*)'; then
  found=1
fi

if [ "$found" -ne 0 ]; then
  echo "firmware sources must not use the host platform (see above)"
  exit 1
fi
echo "firmware sources include no host platform header and make no host call"
