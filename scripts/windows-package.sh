#!/usr/bin/env bash
# Packages the Windows program (built by scripts/windows-build.sh) in dist/:
#   bellwick-bridge-VERSION-windows-x64.zip   the program and its small tools
#   bellwick-bridge-setup.exe                 the installer (Debian's nsis)
# then checks the installer under Wine: a silent install with the start-at-login
# entry, the files, the Start menu entry and the registry value in place, a silent
# removal that takes all of that away and leaves the configuration folder alone.
# Prints the time of each step.
# Usage: scripts/windows-package.sh [--no-build] [--no-check]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build-windows
build=true
check=true
for a in "$@"; do
  case "$a" in
    --no-build) build=false ;;
    --no-check) check=false ;;
    *) echo "usage: $0 [--no-build] [--no-check]" >&2; exit 2 ;;
  esac
done

step() {
  local name=$1; shift
  local t0=$SECONDS
  echo "== windows package: $name"
  "$@"
  echo "== windows package: $name took $((SECONDS - t0)) s"
}

$build && step "build" bash scripts/windows-build.sh --no-smoke --program-only

version=$(sed -n 's/^project(BellwickBridge VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
icon="$dir/src/tray/bellwick-bridge.ico"
for f in "$dir/bellwick-bridge.exe" "$dir/sqlite-dump.exe" "$icon"; do
  [ -f "$f" ] || { echo "windows package: $f is missing: run scripts/windows-build.sh" >&2; exit 1; }
done
out="$root/dist"
mkdir -p "$out"

zipUp() {
  local stage name="bellwick-bridge-$version-windows-x64"
  stage=$(mktemp -d)
  mkdir "$stage/$name"
  cp "$dir/bellwick-bridge.exe" "$dir/sqlite-dump.exe" "$stage/$name/"
  [ -f "$dir/vdj-standin.exe" ] && cp "$dir/vdj-standin.exe" "$stage/$name/"
  printf '%s\r\n' "Bellwick Playback Bridge $version for Windows 10 and 11 (64-bit)." "" \
    "Start bellwick-bridge.exe: its icon appears in the notification area; its menu opens the status page" \
    "and shows the pairing code for Bellwick. bellwick-bridge.exe -headless runs it in a console window" \
    "instead (Ctrl-C stops it). Settings, pairings and the log live in %APPDATA%\\Bellwick\\Bridge." "" \
    "sqlite-dump.exe and vdj-standin.exe are small tools for support and demos." >"$stage/$name/README.txt"
  rm -f "$out/$name.zip"
  (cd "$stage" && zip -q -r -X "$out/$name.zip" "$name")
  rm -rf "$stage"
  ls -l "$out/$name.zip" | awk '{print "   " $5 " bytes  " $9}'
}
step "zip" zipUp

installer() {
  makensis -V2 -INPUTCHARSET UTF8 "-DVERSION=$version" "-DPROGRAM=$root/$dir/bellwick-bridge.exe" \
    "-DICON=$root/$icon" "-DOUTFILE=$out/bellwick-bridge-setup.exe" scripts/windows-installer.nsi
  ls -l "$out/bellwick-bridge-setup.exe" | awk '{print "   " $5 " bytes  " $9}'
}
step "installer" installer

$check || exit 0

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

checkInstaller() {
  local prefix user prog cfg run
  prefix=$(mktemp -d /tmp/bellwick-wine-package.XXXXXX)
  export WINEPREFIX="$prefix/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
  "$wineserver" -p 2>/dev/null || true  # (already running: fine)
  "$wine" "$out/bellwick-bridge-setup.exe" /S /AUTOSTART
  user=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n1)
  prog="$user/AppData/Local/Programs/Bellwick Bridge"
  local ok=true
  for f in "$prog/bellwick-bridge.exe" "$prog/uninstall.exe" \
           "$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Bellwick Playback Bridge.lnk"; do
    if [ -f "$f" ]; then echo "   installed: ${f#$user/}"; else echo "   missing: ${f#$user/}" >&2; ok=false; fi
  done
  run=$("$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'Bellwick Bridge' 2>/dev/null | tr -d '\r' | grep -F 'Bellwick Bridge' || true)
  echo "   login entry: ${run:-none}"
  case "$run" in *'"C:\users\'*'\AppData\Local\Programs\Bellwick Bridge\bellwick-bridge.exe"'*) ;; *) ok=false ;; esac
  # The DJ's configuration, made as the Bridge makes it, must outlive the removal.
  cfg="$user/AppData/Roaming/Bellwick/Bridge"
  mkdir -p "$cfg" && echo '{"port":17321}' >"$cfg/config.json"
  "$wine" "$prog/uninstall.exe" /S
  # The uninstaller runs a copy of itself from the temporary folder and returns at once.
  for _ in $(seq 1 50); do [ -e "$prog/bellwick-bridge.exe" ] || break; sleep 0.2; done
  if [ -e "$prog" ]; then echo "   left behind: $(ls -A "$prog" | tr '\n' ' ')" >&2; ok=false; else echo "   removed: the program folder"; fi
  run=$("$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'Bellwick Bridge' 2>/dev/null | grep -F 'Bellwick Bridge' || true)
  [ -z "$run" ] && echo "   removed: the login entry" || { echo "   left behind: the login entry" >&2; ok=false; }
  [ -f "$cfg/config.json" ] && echo "   kept: the configuration folder" || { echo "   lost: the configuration" >&2; ok=false; }
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
  $ok
}
step "installer under Wine" checkInstaller
