#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) and runs all
# of them at once, each for VUNE_FUZZ_SECONDS seconds (default 20), on a
# scratch copy of its committed seed inputs (fuzz/corpus/<name>/), which
# therefore never grow. Prints one line per target and fails if any target
# found an input that breaks a check, crashes, leaks, runs out of memory or
# time; that input stays in the findings directory and its path is printed.
#
# VUNE_FUZZ_SECONDS: seconds per target; VUNE_FUZZ_BUILD_DIR: build directory
# (default build/fuzz); VUNE_JOBS: build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
SECONDS_EACH=${VUNE_FUZZ_SECONDS:-20}
BUILD=${VUNE_FUZZ_BUILD_DIR:-build/fuzz}
JOBS=${VUNE_JOBS:-$(nproc)}
RSS_LIMIT_MB=2048  # per target
INPUT_TIMEOUT=10   # seconds for one input

mkdir -p "$BUILD"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUNE_FUZZ=ON \
  -DVUNE_BENCHMARKS=OFF > "$BUILD/configure.log"
cmake --build "$BUILD" -j"$JOBS" --target fuzz-targets

RUN="$BUILD/run"
FINDINGS="$BUILD/findings"
rm -rf "$RUN"
mkdir -p "$RUN" "$FINDINGS"
touch "$RUN/started"  # findings newer than this are this run's
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

names=()
for dir in fuzz/corpus/*/; do
  name=$(basename "$dir")
  names+=("$name")
  mkdir -p "$RUN/$name/corpus" "$FINDINGS/$name"
  cp -R "$dir." "$RUN/$name/corpus/"
  (
    set +e
    "$BUILD/fuzz/${name}_fuzzer" -max_total_time="$SECONDS_EACH" -rss_limit_mb="$RSS_LIMIT_MB" \
      -timeout="$INPUT_TIMEOUT" -print_final_stats=1 -artifact_prefix="$FINDINGS/$name/" \
      "$RUN/$name/corpus" > "$RUN/$name/log" 2>&1
    echo $? > "$RUN/$name/status"
  ) &
done
echo "fuzzing ${#names[@]} targets for ${SECONDS_EACH}s each"
wait

echo "=== fuzz summary ==="
failed=0
for name in "${names[@]}"; do
  log="$RUN/$name/log"
  status=$(cat "$RUN/$name/status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  cov=$(sed -n 's/^#[0-9]*[[:space:]]*DONE[[:space:]]*cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
  found=$(find "$FINDINGS/$name" -type f -newer "$RUN/started" | head -1)
  if [ "$status" = 0 ] && [ -z "$found" ]; then
    printf '%-12s ok: %s runs in %ss, coverage %s\n' "$name" "${runs:-?}" "${took:-?}" "${cov:-?}"
  else
    failed=1
    printf '%-12s FAILED (status %s): %s; log %s\n' "$name" "$status" "${found:-no input kept}" "$log"
  fi
done
exit "$failed"
