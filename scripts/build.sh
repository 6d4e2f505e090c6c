#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh BUILD_DIR [cmake options...]
# (VANTIRO_BUILD_TARGET=NAME builds that target only.)
# Compiles as many files at once as there are processors, but no more than the
# available memory holds (about 700 MiB per compiler). On a machine shared by
# several checkouts, at most two builds run at once (VANTIRO_BUILD_SLOTS, lock
# files in /tmp); the others wait for a slot instead of driving the machine
# into swapping or the OOM killer.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
cmake -S . -B "$dir" "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }

build() {
  local jobs available_mb by_memory
  jobs=$(nproc)
  available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null || echo 0)
  if [ "${available_mb:-0}" -gt 0 ]; then
    by_memory=$(( available_mb / 700 ))
    [ "$by_memory" -lt 1 ] && by_memory=1
    [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
  fi
  cmake --build "$dir" -j "$jobs" ${VANTIRO_BUILD_TARGET:+--target "$VANTIRO_BUILD_TARGET"}
}

slots=${VANTIRO_BUILD_SLOTS:-2}
while true; do
  for slot in $(seq 1 "$slots"); do
    exec {lock}> "/tmp/vantiro-build-slot-$slot.lock"
    if flock -n "$lock"; then
      build
      exit $?
    fi
    exec {lock}>&-
  done
  sleep 2
done
