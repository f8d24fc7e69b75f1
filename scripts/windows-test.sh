#!/usr/bin/env bash
# Builds the Windows program and its unit test programs (scripts/windows-build.sh,
# under the shared build lock) and runs them under Wine, headless, in one Wine
# session: every unit test .exe, then the end-to-end tests (tests/e2e: pairing,
# event stream, load and play, continuous play) against bellwick-bridge.exe
# -headless serving on loopback. Unit test programs that do not run under Wine are
# named with the reason. Prints the time of each step.
# Usage: scripts/windows-test.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build-windows
build=true
[ "${1:-}" = "--no-build" ] && build=false

step() {
  local name=$1; shift
  local t0=$SECONDS
  echo "== windows: $name"
  "$@"
  echo "== windows: $name took $((SECONDS - t0)) s"
}

$build && step "build" bash scripts/windows-build.sh --no-smoke

# Wine: the 64-bit loader and server, installed outside PATH by Debian's wine64.
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

# Wine folders for the tests, kept between runs (each made once, ~20 s); no display,
# no Mono or Gecko installers, no debug chatter. Programs that make windows (the
# tray) run in a second folder with Wine's null display driver: with a display
# driver, Wine answers a program it cannot start (a test probing for python3)
# with a message box that waits for a click.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
plainPrefix="$root/$dir/wine"
desktopPrefix="$root/$dir/wine-desktop"
windowed=" test_tray_platform "
export WINEPREFIX="$plainPrefix"
# Temporary files on the same drive (Z:) as the working folder and the sources, so
# that tests which relate paths to the working folder find one root.
tmp="$root/$dir/wine-tmp"
wintmp="Z:$(echo "$tmp" | tr / '\\')"

prepare() { # prefix, display driver (empty: none)
  export WINEPREFIX=$1
  # A new Wine folder: its first start sets up the system.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    "$wineserver" -w
  fi
  # One server for every program below; stopped (this Wine folder's only) at the end.
  "$wineserver" -p 2>/dev/null || true  # (already running: fine)
  if ! grep -qF "\"TEMP\"=str(2):\"${wintmp//\\/\\\\}\"" "$WINEPREFIX/user.reg" 2>/dev/null; then
    for v in TEMP TMP; do
      "$wine" reg add 'HKCU\Environment' /v "$v" /t REG_EXPAND_SZ /d "$wintmp" /f >/dev/null
    done
  fi
  if [ -n "$2" ] && ! grep -qF "\"Graphics\"=\"$2\"" "$WINEPREFIX/user.reg" 2>/dev/null; then
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$2" /f >/dev/null
    "$wineserver" -k 2>/dev/null || true  # the desktop starts afresh with the driver
    "$wineserver" -p 2>/dev/null || true
  elif [ -z "$2" ] && grep -qF '"Graphics"=' "$WINEPREFIX/user.reg" 2>/dev/null; then
    "$wine" reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -p 2>/dev/null || true
  fi
}
session() {
  mkdir -p "$tmp"
  prepare "$desktopPrefix" null
  prepare "$plainPrefix" ""
}
stopWine() {
  local p
  for p in "$plainPrefix" "$desktopPrefix"; do WINEPREFIX=$p "$wineserver" -k 2>/dev/null || true; done
}
trap stopWine EXIT
step "wine session" session

# Unit test programs not run under Wine, and why (not built for Windows).
declare -A notRun=(
  [test_sqlitero]="its fixtures and oracle are the sqlite3 library, which the Windows build does not have"
  [test_djaylib]="writes its fixture databases with the sqlite3 program, a Linux program"
  [test_mixxx_library]="writes its fixture databases with the sqlite3 program (and waits for it with POSIX calls)"
  [test_mixxx_adapter]="needs the sqlite3 program and socket cables (Unix sockets)"
  [test_adapter_midi]="drives the adapter over socket cables (Unix sockets) and the sqlite3 library"
  [test_server_http]="its client is written on POSIX sockets; the server is driven end to end under Wine below"
  [test_server_api]="its clients are written on POSIX sockets; the same routes are driven end to end under Wine below"
  [test_adapter_virtualdj]="its VirtualDJ stand-in client is written on POSIX sockets"
  [test_server_unit]="its fixtures use POSIX calls (mkdtemp, setenv)"
  [test_mixxx_protocol]="its fixtures use POSIX calls (mkdtemp, setenv, umask) and POSIX error texts"
  [test_djaymap]="checks Linux home-folder paths (/home/..., /proc/self)"
  [test_log]="checks standard error over a POSIX pipe"
)
for t in $(printf '%s\n' "${!notRun[@]}" | sort); do echo "   not run under Wine: $t: ${notRun[$t]}"; done

mapfile -t tests < <(bash scripts/windows-build.sh --list-tests)
failed=()
unit() {
  local t s rc
  for t in "${tests[@]}"; do
    if [ ! -f "$dir/$t.exe" ]; then
      echo "   $t: not built"
      failed+=("$t")
      continue
    fi
    s=$SECONDS
    rc=0
    local prefix=$plainPrefix
    [[ $windowed == *" $t "* ]] && prefix=$desktopPrefix
    # (Into a file, not a pipe: Wine's own background programs keep what they inherit open.)
    (cd "$dir" && WINEPREFIX=$prefix BRIDGE_SOURCE_DIR="$root" timeout 600 "$wine" "./$t.exe" --gtest_brief=1) \
      >"$tmp/$t.log" 2>&1 || rc=$?
    sed -i 's/\r$//' "$tmp/$t.log"
    local summary
    summary=$(grep -E '^\[  (PASSED|FAILED|SKIPPED) ' "$tmp/$t.log" | grep -v '^\[  FAILED  \] [A-Z].*\.' | tr '\n' ' ' || true)
    if [ "$rc" -eq 0 ]; then
      echo "   $t: ok ($((SECONDS - s)) s) $summary"
      # Each skipped test and its reason.
      grep -A1 ': Skipped$' "$tmp/$t.log" | grep -v -e '^--$' -e ': Skipped$' | sed 's/^/      skipped: /' || true
    else
      echo "   $t: FAILED with $rc ($((SECONDS - s)) s)"
      sed 's/^/      /' "$tmp/$t.log" | tail -n 60
      failed+=("$t")
    fi
  done
}
step "unit tests under Wine" unit

e2e() {
  (cd tests/e2e && BRIDGE_WINE="$wine" BRIDGE_BIN="$root/$dir/bellwick-bridge.exe" PYTHONDONTWRITEBYTECODE=1 \
    python3 "$root/scripts/windows-e2e.py" test_pairing test_api) || failed+=("end-to-end")
}
step "end-to-end tests against bellwick-bridge.exe under Wine" e2e

if [ ${#failed[@]} -gt 0 ]; then
  echo "windows: failed: ${failed[*]}" >&2
  exit 1
fi
echo "windows: every test passed"
