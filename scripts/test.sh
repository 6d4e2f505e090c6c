#!/usr/bin/env bash
# The test command: installs what is missing, checks the lock annotations with
# clang, configures, builds and runs the
# whole CTest suite, in the normal build and again under ASan+UBSan, runs each
# fuzzer for a few seconds, then the tests that start threads under
# ThreadSanitizer.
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

  # Each fuzzer a few seconds over its corpus (scripts/fuzz.sh fails on a crash).
  echo "== fuzzers"
  FUZZ_SECONDS="${FUZZ_SECONDS:-8}" scripts/fuzz.sh

  # ThreadSanitizer: the tests labelled "threads" (Tests/CMakeLists.txt), the
  # ones that start threads; the rest of the suite gains nothing from it and
  # would double the time of a run on a small machine.
  echo "== ThreadSanitizer build (tests labelled threads)"
  scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTIRO_SANITIZE=thread
  # Reports go to files, so that one in a server that a script started, whose
  # exit status nobody reads, still fails the run.
  suppressions="$(pwd)/Tests/tsan.supp"
  reports="$(pwd)/build-tsan/tsan-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  status=0
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions:log_path=$reports/report" \
     ctest --output-on-failure -j "$jobs" --timeout 900 -L threads) || status=$?
  if compgen -G "$reports/report*" > /dev/null; then
    echo "ThreadSanitizer reports:"
    cat "$reports"/report*
    status=1
  fi
  [ "$status" -eq 0 ] || exit "$status"
fi
