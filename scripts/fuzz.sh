#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan, coverage-instrumented
# core) in build-fuzz and runs each one that CMake defines for FUZZ_SECONDS
# (default 60) over a working corpus and its seed corpus. Fails on any crash,
# leak, timeout or sanitizer report; the offending input is kept in
# build-fuzz/artifacts/.
# Usage: scripts/fuzz.sh [target ...]   (default: every target)
#   FUZZ_SECONDS=600 scripts/fuzz.sh RequestFilterFuzzer
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
dir=build-fuzz

scripts/install-deps.sh clang libclang-rt-14-dev

echo "== fuzz build (clang, ASan+UBSan, libFuzzer)"
CC=clang CXX=clang++ VANTIRO_BUILD_TARGET=vantiro-fuzzers scripts/build.sh "$dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTIRO_SANITIZE=address -DVANTIRO_BUILD_FUZZERS=ON \
  -DVANTIRO_BUILD_TESTS=OFF

# The targets that CMake defines, each with its seed corpus.
declare -A seeds_of=()
all=()
while read -r name seeds; do
  [ -n "$name" ] || continue
  seeds_of[$name]=$seeds
  all+=("$name")
done < "$dir/fuzz-targets.txt"

if [ $# -gt 0 ]; then
  targets=("$@")
  for target in "${targets[@]}"; do
    if [ -z "${seeds_of[$target]+set}" ]; then
      echo "no fuzz target $target (known: ${all[*]})"
      exit 1
    fi
  done
else
  targets=("${all[@]}")
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

failed=()
summary=()
for target in "${targets[@]}"; do
  seeds=()
  [ -d "${seeds_of[$target]}" ] && seeds=("${seeds_of[$target]}")
  work="$dir/corpus/$target"
  artifacts="$dir/artifacts/$target/"
  log="$dir/logs/$target.log"
  tmp="$dir/tmp/$target"   # the fuzzer's temporary files, kept after a crash
  rm -rf "$tmp"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")" "$tmp"

  echo "== $target: ${seconds}s"
  # New inputs go to the working corpus; the committed seeds stay as they are.
  # -timeout covers the web service's 10 s transfer timeout with room to spare.
  started=$SECONDS
  if TMPDIR="$tmp" "$dir/Tests/Fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
       -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "${seeds[@]}" > "$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$target")
    tail -n 60 "$log"
  fi

  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  took=$((SECONDS - started))
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*' || echo "?")
  summary+=("$(printf '%-32s %-7s %10s runs %5s s  cov %s' "$target" "$status" "$runs" "$took" "$cov")")
done

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $dir/artifacts/)"
  exit 1
fi
