#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a plain build,
# once under AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrent
# tests once more under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=${VUNE_JOBS:-$(nproc)}  # VUNE_JOBS: fewer build and test jobs on a shared machine
OUT=${VUNE_BUILD_ROOT:-build}

run_suite() {  # name, cmake args..., then "--" and ctest args
  local name=$1; shift
  local cargs=() targs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cargs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targs=("$@")
  rm -rf "$OUT/$name"
  cmake -S . -B "$OUT/$name" "${cargs[@]}" > "$OUT/$name.configure.log"
  cmake --build "$OUT/$name" -j"$JOBS"
  echo "=== tests: $name ==="
  ctest --test-dir "$OUT/$name" --output-on-failure -j"$JOBS" "${targs[@]}" | tee "$OUT/$name.ctest.log"
}

mkdir -p "$OUT"
run_suite plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DVUNE_SANITIZE=address -DVUNE_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite tsan -DCMAKE_BUILD_TYPE=Debug -DVUNE_SANITIZE=thread -DVUNE_BENCHMARKS=OFF -- -L concurrent

echo "=== summary ==="
for name in plain asan tsan; do
  echo "$name: $(grep -E 'tests passed' "$OUT/$name.ctest.log")"
done
