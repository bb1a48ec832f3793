#!/usr/bin/env bash
# Times both commands on a node-like repository against the floor of listing
# and reading every block file once (find | xargs cat, and vune-floor, a
# small reader program, where it builds), with a warm cache.
#
#   bash bench/bench.sh [blocks]        (default 1000000)
#
# The repository is made once by vune-fixture (Datastore.NoSync on) and kept
# in $VUNE_BENCH_REPO (default build/release/bench-repo-<blocks>) for later
# runs. Each measurement is the median wall time of 3 runs after one warm-up
# run; peak memory is the largest resident set of the tool's runs.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-1000000}
BUILD=${VUNE_BUILD_DIR:-build/release}
REPO=${VUNE_BENCH_REPO:-$BUILD/bench-repo-$N}
RUNS=3

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVUNE_BENCHMARKS=ON > /dev/null
cmake --build "$BUILD" -j"$(nproc)" --target vune-inspect vune-fixture > /dev/null
TOOL="$BUILD/tool/vune-inspect"
# The small reader program (a second floor) is built with the benchmark
# programs, where the benchmark library is installed.
READER=""
if cmake --build "$BUILD" --target vune-floor > /dev/null 2>&1; then READER="$BUILD/bench/vune-floor"; fi
if [ ! -f "$REPO/config" ]; then
  rm -rf "$REPO"
  echo "making a repository of $N blocks in $REPO"
  /usr/bin/time -f "fixture: %e s, %M KiB peak" "$BUILD/fixture/vune-fixture" bench "$REPO" "$N"
fi
export VUNE_PATH="$REPO"
BLOCKS=$(find "$REPO/blocks" -type f -name '*.data' | wc -l)
DISK=$(du -sk "$REPO/blocks" | cut -f1)
echo "repository: $BLOCKS blocks, $DISK KiB of block files"

# measure NAME CMD...: prints "NAME median_seconds peak_kib"
measure() {
  local name=$1; shift
  local times=() peak=0 out
  "$@" > /dev/null  # warm-up
  for _ in $(seq $RUNS); do
    out=$( { /usr/bin/time -f "%e %M" "$@" > /dev/null; } 2>&1 | tail -1)
    times+=("${out% *}")
    local kib=${out#* }
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (RUNS + 1) / 2 ))p")
  echo "$name $median $peak"
}

floor() { cd "$REPO/blocks" && find . -type f -print0 | xargs -0 cat > /dev/null; }
export -f floor
export REPO

echo "load before: $(uptime)"
read -r _ FLOOR _ < <(measure floor bash -c floor)
READ=0
if [ -n "$READER" ]; then read -r _ READ _ < <(measure reader "$READER" "$REPO/blocks"); fi
read -r _ LOST LOST_KIB < <(measure lost-pins "$TOOL" lost-pins)
read -r _ STAT STAT_KIB < <(measure content-stat "$TOOL" content-stat)
echo "load after:  $(uptime)"

awk -v n="$BLOCKS" -v f="$FLOOR" -v r="$READ" -v l="$LOST" -v s="$STAT" -v lk="$LOST_KIB" -v sk="$STAT_KIB" 'BEGIN {
  printf "floor (find | xargs cat):  %7.2f s\n", f
  if (r > 0) printf "reader program (vune-floor): %7.2f s   lost-pins %5.2f x, content-stat %5.2f x\n", r, l / r, s / r
  printf "lost-pins:                 %7.2f s  %5.2f x floor  peak %7d KiB  %6.1f bytes/block\n", l, l / f, lk, lk * 1024 / n
  printf "content-stat:              %7.2f s  %5.2f x floor  peak %7d KiB  %6.1f bytes/block\n", s, s / f, sk, sk * 1024 / n
}'
