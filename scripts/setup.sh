#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent, and quiet when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  # clang-19 checks the lock annotations (-Wthread-safety) and builds the fuzz targets with libFuzzer.
  clang-19 libclang-rt-19-dev
  libboost1.81-dev libssl-dev nlohmann-json3-dev libpugixml-dev
  libutf8proc-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 libsqlite3-dev python3 openssl
  # MIDI on Linux: the ALSA sequencer.
  libasound2-dev
  # Stand-ins that run the project's own JavaScript (the Mixxx mapping script).
  nodejs
  # Whole-process benchmarks: wrk drives the loopback API, nginx serves the baseline.
  wrk nginx-light
  # The browser tests' browser: Debian's own chromium, never one a test tool downloads.
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "setup: done"
fi

# The browser tests' driver: playwright-core from the npm registry, exactly as
# tests/browser/package-lock.json pins it, with the machine's Node.js and npm.
# Installed again only when the lock file changes.
browser="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
stamp="$browser/node_modules/.installed-package-lock.json"
if [ -f "$browser/package-lock.json" ] && ! cmp -s "$browser/package-lock.json" "$stamp"; then
  if command -v npm >/dev/null 2>&1; then
    echo "setup: installing the browser tests' npm packages"
    (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$browser/package-lock.json" "$stamp"
  else
    echo "setup: npm not found; the browser tests cannot run" >&2
  fi
fi
