#!/usr/bin/env bash
# Builds the plug-in's objects with clang and -Wthread-safety as errors, so
# that every GUARDED_BY / REQUIRES annotation is checked by the compiler.
# Usage: scripts/check-locks.sh   (build tree: build-locks/)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh clang

dir=build-locks
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVANTIRO_BUILD_TESTS=OFF \
  -DVANTIRO_THREAD_SAFETY_ANALYSIS=ON > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" --target VantiroAuthorizationObjects -j "$(nproc)"
echo "lock annotations: checked"
