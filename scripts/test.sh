#!/usr/bin/env bash
# The test command: installs what is missing, checks the lock annotations with
# clang, configures, builds and runs the
# whole CTest suite, in the normal build and again under ASan+UBSan, then the
# concurrency stress tests under ThreadSanitizer.
# Set VANTIRO_SKIP_SANITIZERS=1 to run the normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

echo "== lock annotations (clang -Wthread-safety)"
scripts/check-locks.sh

echo "== normal build"
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

if [ "${VANTIRO_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
  scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTIRO_SANITIZE=address
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$jobs" --timeout 600)

  # ThreadSanitizer: only the stress tests (unit tests over the plug-in's
  # core), which are the ones that run the plug-in from many threads at once;
  # the rest of the suite gains nothing from it and would double the time of
  # a run on a small machine.
  echo "== ThreadSanitizer build (stress tests)"
  VANTIRO_BUILD_TARGET=UnitTests scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTIRO_SANITIZE=thread
  suppressions="$(pwd)/Tests/tsan.supp"
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions" \
     ctest --output-on-failure -j "$jobs" --timeout 900 -R Stress)
fi
