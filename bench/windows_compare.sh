#!/usr/bin/env bash
# Compares the Windows program under Wine with the Linux program, in one run on
# this machine: size of the program file, start-up time to a listening API (until
# /v1/health answers), /v1/health throughput with wrk (keep-alive, 16 connections;
# the Windows figure as a ratio to the Linux one), and CPU time while idle.
# Both run headless on the simulated DJ software with the same configuration.
# Usage: bench/windows_compare.sh [seconds per load run, default 10] [idle seconds, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-10}
idle=${2:-30}
lin=build/bellwick-bridge
win=build-windows/bellwick-bridge.exe
[ -x "$lin" ] || scripts/build.sh bellwick-bridge >/dev/null
[ -f "$win" ] || bash scripts/windows-build.sh --no-smoke --program-only >/dev/null
wine=$(command -v wine64 || true); [ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true); [ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$root/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ms() { date +%s%N | cut -c1-13; }
healthy() { curl -sf "http://127.0.0.1:$1/v1/health" >/dev/null; }
cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
winPath() { echo "Z:$1" | tr / '\\'; }

# A configuration folder per run: the simulated DJ software, no playback log.
home() { # name port
  mkdir -p "$work/$1/Bellwick/Bridge"
  echo "{\"port\": $2, \"activeAdapter\": \"mock\", \"logPlayback\": false}" >"$work/$1/Bellwick/Bridge/config.json"
  echo "$work/$1"
}

# Starts the Linux program; prints its process id and its start-up time (ms).
startLinux() { # name port
  local h t0 pid; h=$(home "$1" "$2"); t0=$(ms)
  XDG_CONFIG_HOME=$h "$lin" -headless >/dev/null 2>&1 &
  pid=$!
  until healthy "$2"; do sleep 0.01; done
  echo "$pid $(( $(ms) - t0 ))"
}

# Starts the Windows program under Wine (through cmd, which sets %APPDATA%), and
# finds the program's own process by a mark in its environment.
startWindows() { # name port
  local h t0 mark pid=""; h=$(home "$1" "$2"); mark="bench-$RANDOM$RANDOM"; t0=$(ms)
  BELLWICK_E2E_INSTANCE=$mark "$wine" cmd /c "set APPDATA=$(winPath "$h")&& set LOCALAPPDATA=$(winPath "$h")&& $(winPath "$root/$win") -headless" >/dev/null 2>&1 &
  until healthy "$2"; do sleep 0.01; done
  local took=$(( $(ms) - t0 ))
  for p in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q '^Z:.*bellwick-bridge.exe' || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "BELLWICK_E2E_INSTANCE=$mark" && { pid=${p#/proc/}; break; }
  done
  echo "${pid:-0} $took"
}

stopProgram() { kill -INT "$1" 2>/dev/null || true; for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; kill -KILL "$1" 2>/dev/null || true; }

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== size of the program file"
strip -o "$work/stripped" "$lin"
lsize=$(stat -c %s "$lin"); lstrip=$(stat -c %s "$work/stripped"); wsize=$(stat -c %s "$win")
printf '   linux  %s: %d bytes (%d stripped)\n   windows %s: %d bytes (stripped, static)\n' "$lin" "$lsize" "$lstrip" "$win" "$wsize"

echo "== start-up to listening (median of 3; Wine's server already running)"
mkdir -p "$WINEPREFIX"
[ -f "$WINEPREFIX/system.reg" ] || { "$wine" wineboot --init >/dev/null 2>&1; "$wineserver" -w; }
"$wineserver" -p 2>/dev/null || true  # (already running: fine)
lt=(); wt=()
for i in 1 2 3; do
  p=$(freeport); read -r pid t < <(startLinux "l$i" "$p"); lt+=("$t"); stopProgram "$pid"
  p=$(freeport); read -r pid t < <(startWindows "w$i" "$p"); wt+=("$t"); stopProgram "$pid"
done
lstart=$(printf '%s\n' "${lt[@]}" | median); wstart=$(printf '%s\n' "${wt[@]}" | median)
echo "   linux ${lt[*]} ms -> $lstart ms; windows under Wine ${wt[*]} ms -> $wstart ms"

echo "== /v1/health throughput (wrk -t2 -c16 -d${secs}s)"
lp=$(freeport); read -r lpid _ < <(startLinux lin "$lp"); pids+=("$lpid")
wp=$(freeport); read -r wpid _ < <(startWindows win "$wp"); pids+=("$wpid")
rate() { wrk -t2 -c16 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
lr=$(rate "http://127.0.0.1:$lp/v1/health"); wr=$(rate "http://127.0.0.1:$wp/v1/health")
python3 -c "print('   linux %s requests/s; windows under Wine %s requests/s; ratio windows/linux %.2f' % ('$lr', '$wr', $wr / $lr))"

echo "== idle CPU over ${idle} s (after the load, nothing happening)"
sleep 2
hz=$(getconf CLK_TCK)
srv=$(pgrep -n -f "wineserver64 -p" || true)
l0=$(cpuTicks "$lpid"); w0=$(cpuTicks "$wpid"); s0=$([ -n "$srv" ] && cpuTicks "$srv" || echo 0)
sleep "$idle"
l1=$(cpuTicks "$lpid"); w1=$(cpuTicks "$wpid"); s1=$([ -n "$srv" ] && cpuTicks "$srv" || echo 0)
python3 - "$hz" "$idle" "$((l1 - l0))" "$((w1 - w0))" "$((s1 - s0))" <<'PY'
import sys
hz, secs, l, w, s = (float(x) for x in sys.argv[1:])
pct = lambda t: 100.0 * t / hz / secs
print("   linux %.0f ms (%.3f%% of a core); windows under Wine %.0f ms (%.3f%%), Wine's server %.0f ms (%.3f%%)"
      % (1000 * l / hz, pct(l), 1000 * w / hz, pct(w), 1000 * s / hz, pct(s)))
PY
