#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the benchmarks, the
# fuzz targets (clang with its libFuzzer and sanitizer runtimes) and the format
# check (clang-format, version 14 on Debian 12) need.
# Run as root (or through sudo). Does nothing that is already done, unless
# given --always (as CI does on a clean machine): then it refreshes the package
# lists and asks apt for every package, installed or not.
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config git
  libleveldb-dev libsnappy-dev
  libprotobuf-dev protobuf-compiler
  libssl-dev libicu-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  util-linux time
  clang libclang-rt-14-dev llvm
  clang-format
)
missing=()
if [ "${1:-}" = "--always" ]; then
  missing=("${PACKAGES[@]}")
else
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
