#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs the
# whole CTest suite, in the normal build and again under ASan+UBSan.
# Set VANTIRO_SKIP_SANITIZERS=1 to run the normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

echo "== normal build"
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

if [ "${VANTIRO_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
  scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTIRO_SANITIZE=address
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$jobs" --timeout 600)
fi
