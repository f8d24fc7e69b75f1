#!/usr/bin/env bash
# Builds the Windows program with MinGW-w64 in build-windows/: bellwick-bridge.exe
# (one static program, optimised as on Linux, without debug symbols), the small tools
# sqlite-dump.exe and vdj-standin.exe, and the unit test programs that build for
# Windows; then starts bellwick-bridge.exe headless on the simulated DJ software
# under Wine, in a fresh Wine folder of its own (so with a fresh %APPDATA%), waits
# until /v1/health answers on loopback, and stops it with Ctrl-C.
# Prints the time of each step.
# Usage: scripts/windows-build.sh [--no-smoke] [--program-only] [--list-tests]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
smoke=true
programOnly=false
for a in "$@"; do
  case "$a" in
    --no-smoke) smoke=false ;;
    --program-only) programOnly=true ;;
    --list-tests) listTests=true ;;
    *) echo "usage: $0 [--no-smoke] [--program-only] [--list-tests]" >&2; exit 2 ;;
  esac
done

dir=build-windows
jobs="${BRIDGE_JOBS:-2}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/bellwick-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

# The unit test programs built for Windows and run under Wine (scripts/windows-test.sh,
# which names the others and why).
tests=(
  test_util test_platform test_core_model test_core_manager test_textmatch test_adapter_mock test_app
  test_log_concurrency test_server_tickets test_vdj_library test_desktop_autostart test_midiport
  test_tray_platform test_desktop test_config test_adapter_virtualdj_unit
)

if [ "${listTests:-false}" = true ]; then
  printf '%s\n' "${tests[@]}"
  exit 0
fi

step() {
  local name=$1; shift
  local t0=$SECONDS
  echo "== windows: $name"
  "$@"
  echo "== windows: $name took $((SECONDS - t0)) s"
}

# Builds of this tree never run side by side: each build step holds the shared lock.
locked() {
  local t0=$SECONDS
  exec 9>"${BRIDGE_BUILD_LOCK:-/tmp/bellwick-build.lock}"
  flock 9
  echo "== windows: waited $((SECONDS - t0)) s for the build lock"
  "$@"
  flock -u 9
  exec 9>&-
}

step "packages" bash scripts/setup-windows.sh

prefixes=""
deps() { prefixes=$(bash scripts/windows-deps.sh | paste -sd ';'); }
step "dependencies" deps

configure() {
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    "-DBRIDGE_WINDOWS_DEPS_PREFIXES=$prefixes" -DBRIDGE_WERROR=ON -DBRIDGE_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS_RELWITHDEBINFO=-s >/dev/null
}
build() {
  local targets=(bellwick-bridge sqlite-dump vdj-standin bridge_tray_platform)
  $programOnly || targets+=("${tests[@]}")
  local args=()
  for t in "${targets[@]}"; do args+=(--target "$t"); done
  cmake --build "$dir" -j "$jobs" "${args[@]}"
}
# Configure and build under one hold of the lock, so that another build cannot slip in between.
configureAndBuild() {
  step "configure" configure
  step "build" build
}
locked configureAndBuild
ls -l "$dir"/bellwick-bridge.exe "$dir"/sqlite-dump.exe "$dir"/vdj-standin.exe | awk '{print "   " $5 " bytes  " $9}'

$smoke || exit 0

# Wine: the 64-bit loader, installed outside PATH by Debian's wine64 package.
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

smokeTest() {
  local prefix port pid log ok=false
  prefix=$(mktemp -d /tmp/bellwick-wine.XXXXXX)
  log="$prefix/bridge.out"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # A fresh Wine folder: its user profile, and so %APPDATA%, is new and thrown away
  # after. No display, no Mono or Gecko installers, no debug chatter.
  export WINEPREFIX="$prefix/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
  local t0=$SECONDS
  "$wine" "$dir/bellwick-bridge.exe" -headless -adapter mock -port "$port" </dev/null >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 240); do
    if python3 - "$port" <<'EOF' 2>/dev/null; then ok=true; break; fi
import json, sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:%s/v1/health" % sys.argv[1], timeout=2) as r:
    body = json.load(r)
    print("   /v1/health:", json.dumps(body))
    sys.exit(0 if r.status == 200 and body.get("ok") is True else 1)
EOF
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  if $ok; then
    echo "   answered after $((SECONDS - t0)) s (Wine's first start included)"
    # Ctrl-C, as the console would send it: the program logs the signal and stops.
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  fi
  local stopped=graceful
  if kill -0 "$pid" 2>/dev/null; then
    stopped=forced
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  local cfg
  cfg=$(find "$WINEPREFIX/drive_c/users" -path '*/AppData/Roaming/Bellwick/Bridge' -type d 2>/dev/null | head -n1)
  echo "   stopped: $stopped; configuration folder: ${cfg:-none}"
  if [ -n "$cfg" ] && [ -f "$cfg/bridge.log" ]; then
    grep -o '"msg":"[a-z_]*"' "$cfg/bridge.log" | tr '\n' ' ' | sed 's/^/   log: /'
    echo
  fi
  if ! $ok; then
    echo "windows: bellwick-bridge.exe did not answer /v1/health under Wine; its output:" >&2
    cat "$log" >&2
    rm -rf "$prefix"
    return 1
  fi
  rm -rf "$prefix"
}
step "smoke test under Wine" smokeTest
