#!/usr/bin/env bash
# Builds the given targets in build/ (or $BUILD_DIR: build-asan, build-tsan) under
# the shared build lock (build-clang: the clang-19 lock-analysis build), so that two builds never run at once.
# Usage: scripts/build.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${BUILD_DIR:-build}"
extra=()
case "$dir" in
  build-asan) extra=("-DBRIDGE_SANITIZE=address;undefined" -DBRIDGE_BENCH=OFF) ;;
  build-tsan) extra=(-DBRIDGE_SANITIZE=thread -DBRIDGE_BENCH=OFF) ;;
  build-clang) extra=(-DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug '-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0' -DBRIDGE_BENCH=OFF) ;;
esac
export CCACHE_BASEDIR="$PWD"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/bellwick-ccache}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
targets=()
for t in "$@"; do targets+=(--target "$t"); done
exec 9>"${BRIDGE_BUILD_LOCK:-/tmp/bellwick-build.lock}"
flock 9
# Configure every time (cheap) so new module folders are picked up.
cmake -S . -B "$dir" -G Ninja -DBRIDGE_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$dir" -j 2 "${targets[@]}"
