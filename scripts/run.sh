#!/usr/bin/env bash
# Sets up a fresh machine, builds the Bridge and runs it headless on the
# simulated DJ software. Extra arguments go to the program (for example -port 17400).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BRIDGE_JOBS="${BRIDGE_JOBS:-$(nproc)}" scripts/build.sh bellwick-bridge >/dev/null
exec build/bellwick-bridge -headless -adapter mock "$@"
