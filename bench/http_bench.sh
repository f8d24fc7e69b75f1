#!/usr/bin/env bash
# Whole-process benchmark of the loopback API: wrk (keep-alive, 16 connections)
# against /v1/health of the real program, beside the same load on a static file
# served by nginx (one worker) in the same run; then the latency of authenticated
# /v1/state requests at a rate within the rate limiter, the program's resident
# memory idle and after the load, and its CPU time over an idle minute.
# Usage: bench/http_bench.sh [seconds per run, default 10] [idle seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
idle=${2:-60}
bin=build/bellwick-bridge
[ -x "$bin" ] || scripts/build.sh bellwick-bridge >/dev/null
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -n "${ngx:-}" ] && nginx -c "$work/nginx.conf" -s stop 2>/dev/null; rm -rf "$work"' EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
bport=$(freeport); nport=$(freeport)
mkdir -p "$work/Bellwick/Bridge"
echo "{\"port\": $bport, \"activeAdapter\": \"mock\", \"logPlayback\": false}" > "$work/Bellwick/Bridge/config.json"
XDG_CONFIG_HOME=$work "$bin" -headless >/dev/null 2>&1 &
bpid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$bport/v1/health" >/dev/null && break; sleep 0.1; done

# nginx: one worker, a static file of the same size as the health answer.
mkdir -p "$work/www"
curl -s "http://127.0.0.1:$bport/v1/health" > "$work/www/health.json"
cat > "$work/nginx.conf" <<NGX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
NGX
nginx -c "$work/nginx.conf"; ngx=1

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$bpid/status"; }
echo "resident memory idle: $(rss)"

run() { # name url
  local out; out=$(wrk -t2 -c16 -d"${secs}s" --latency "$2")
  local rps; rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  local p50 p99; p50=$(awk '$1=="50%" {print $2}' <<<"$out"); p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$1: $rps requests/s, p50 $p50, p99 $p99" >&2
  echo "$rps"
}
b=$(run "bridge /v1/health" "http://127.0.0.1:$bport/v1/health")
n=$(run "nginx static file " "http://127.0.0.1:$nport/health.json")
python3 -c "print('bridge/nginx rate ratio: %.2f' % ($b / $n))"
echo "resident memory after load: $(rss)"

# Authenticated /v1/state: pair through the API, read the PIN from the status endpoint.
pair=$(curl -s -X POST -H 'Origin: https://app.bellwick.com' -H 'Content-Type: application/json' -d '{"name":"bench"}' "http://127.0.0.1:$bport/v1/pair")
pid=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["pairId"])' "$pair")
pin=$(curl -s "http://127.0.0.1:$bport/internal/status" | python3 -c 'import json,sys; d=json.load(sys.stdin); print([p for p in d["pending"] if p["pairId"]==sys.argv[1]][0]["pin"])' "$pid" 2>/dev/null || true)
if [ -n "$pin" ]; then
  token=$(curl -s -X POST -H 'Origin: https://app.bellwick.com' -H 'Content-Type: application/json' -d "{\"pairId\":\"$pid\",\"pin\":\"$pin\"}" \
    "http://127.0.0.1:$bport/v1/pair/confirm" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  python3 - "$bport" "$token" <<'PY'
import http.client, sys, time
port, token = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPConnection("127.0.0.1", port)
lat = []
for i in range(200):  # 10 per second: within the limiter's rate
    t = time.perf_counter()
    conn.request("GET", "/v1/state", headers={"Authorization": "Bearer " + token})
    r = conn.getresponse(); r.read()
    assert r.status == 200, r.status
    lat.append((time.perf_counter() - t) * 1000)
    time.sleep(0.1)
lat.sort()
print("authenticated /v1/state at 10/s: p50 %.2f ms, p99 %.2f ms" % (lat[100], lat[198]))
PY
else
  echo "authenticated /v1/state: skipped (no PIN on /internal/status)"
fi

# Idle CPU: clock ticks used over the idle period with no clients.
t0=$(awk '{print $14+$15}' "/proc/$bpid/stat")
sleep "$idle"
t1=$(awk '{print $14+$15}' "/proc/$bpid/stat")
echo "idle CPU over ${idle}s: $((t1 - t0)) clock ticks ($(getconf CLK_TCK) per second)"
kill -TERM $bpid; wait $bpid || true
