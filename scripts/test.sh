#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs the whole test suite:
# a normal build (warnings as errors), AddressSanitizer + UndefinedBehaviorSanitizer,
# and ThreadSanitizer for the concurrency tests. Prints the time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/bellwick-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# A fresh checkout in another folder reuses what earlier builds compiled (the build
# folder is not part of what debug information is cached under).
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
jobs="${BRIDGE_JOBS:-$(nproc)}"

# Builds of this tree never run side by side.
lock() { flock "${BRIDGE_BUILD_LOCK:-/tmp/bellwick-build.lock}" "$@"; }

stage() {
  local name=$1; shift
  local t0=$SECONDS
  echo "== $name"
  "$@"
  echo "== $name took $((SECONDS - t0)) s"
}

configure() { # dir, extra cmake args
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DBRIDGE_WERROR=ON "$@" >/dev/null
}

stage "build (normal)" lock bash -c "$(declare -f configure); configure build && cmake --build build -j $jobs"
stage "tests (normal)" ctest --test-dir build --output-on-failure -j "$jobs"

# The Windows program: cross-built, its unit tests and end-to-end tests run under Wine.
stage "windows (build, unit tests and end-to-end under Wine)" bash scripts/windows-test.sh

# Clang checks the lock annotations; an unoptimised build, compiled and linked only.
stage "build (clang-19, lock analysis)" lock bash -c "$(declare -f configure); configure build-clang -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug '-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0' -DBRIDGE_BENCH=OFF && cmake --build build-clang -j $jobs"

stage "build (address+undefined)" lock bash -c "$(declare -f configure); configure build-asan '-DBRIDGE_SANITIZE=address;undefined' -DBRIDGE_BENCH=OFF && cmake --build build-asan -j $jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "tests (address+undefined)" ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "build (thread)" lock bash -c "$(declare -f configure); configure build-tsan -DBRIDGE_SANITIZE=thread -DBRIDGE_BENCH=OFF && cmake --build build-tsan -j $jobs"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
stage "tests (thread)" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency
stage "fuzz (SQLite reader, VirtualDJ database reader, djay TSAF decoder, queue playlist reader)" bash scripts/fuzz.sh 20000
