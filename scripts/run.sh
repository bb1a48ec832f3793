#!/usr/bin/env bash
# Installs what is missing, builds the tool, and runs both commands.
# With VUNE_PATH set, runs them on that repository; otherwise on a sample
# repository made by the fixture writer in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${VUNE_BUILD_DIR:-build/release}
JOBS=${VUNE_JOBS:-$(nproc)}  # VUNE_JOBS: fewer build jobs on a shared machine
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVUNE_BENCHMARKS=OFF > /dev/null
cmake --build "$BUILD" -j"$JOBS" --target vune-inspect vune-fixture
TOOL="$BUILD/tool/vune-inspect"
if [ -z "${VUNE_PATH:-}" ]; then
  SAMPLE="$BUILD/sample-repo"
  rm -rf "$SAMPLE"
  "$BUILD/fixture/vune-fixture" sample "$SAMPLE"
  export VUNE_PATH="$SAMPLE"
  echo "sample repository: $SAMPLE"
fi
echo "== $TOOL lost-pins"
"$TOOL" lost-pins
echo "== $TOOL content-stat"
"$TOOL" content-stat
