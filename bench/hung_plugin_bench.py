#!/usr/bin/env python3
"""The state and the status page while VirtualDJ's plugin is wedged: the real program on
the VirtualDJ adapter against the Network Control stand-in switched to "hang" (it
accepts every request and never answers).

Measures, in one run, 50 calls each of /internal/status and /v1/state (one at a time,
fresh connections) while the plugin hangs: median and 99th percentile, against
/v1/health in the same run as the baseline; and how long polling takes to report the
outage (the status page's "connected" turning false).

    python3 bench/hung_plugin_bench.py [--calls 50]

Needs build/bellwick-bridge and build/vdj-standin (scripts/build.sh bellwick-bridge vdj-standin).
"""

import argparse
import json
import os
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(__file__))
BUILD = os.environ.get("BRIDGE_BUILD_DIR") or os.path.join(ROOT, "build")
os.environ.setdefault("BRIDGE_BIN", os.path.join(BUILD, "bellwick-bridge"))

from bridgeproc import Bridge, free_port  # noqa: E402
from library_http_bench import pct, timed_get  # noqa: E402
from test_api import pair, WEB_APP  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=50)
    args = ap.parse_args()

    sport, cport = free_port(), free_port()
    standin = subprocess.Popen([os.path.join(BUILD, "vdj-standin"), "--port", str(sport), "--control-port",
                                str(cport), "--token", "bench", "--decks", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    b = None
    try:
        standin.stdout.readline()
        b = Bridge(config={"activeAdapter": "virtualdj", "logPlayback": False,
                           "virtualdj": {"host": "127.0.0.1", "port": sport, "authToken": "bench", "pollMs": 200}})
        b.start()
        token = pair(b)
        hdr = {"Authorization": "Bearer " + token, "Origin": WEB_APP}
        while not json.loads(timed_get(b.port, "/v1/state", hdr)[2]).get("connected"):
            time.sleep(0.02)

        urllib.request.urlopen("http://127.0.0.1:%d/standin/mode?value=hang" % cport, timeout=5).read()
        hung_at = time.perf_counter()
        times = {"/internal/status": [], "/v1/state": [], "/v1/health": []}
        outage = None
        for _ in range(args.calls):
            for path in times:
                dt, status, raw = timed_get(b.port, path, hdr if path == "/v1/state" else {})
                assert status == 200, (path, status, raw)
                times[path].append(dt)
                if path == "/internal/status" and outage is None and not json.loads(raw)["connected"]:
                    outage = time.perf_counter() - hung_at
        h50 = pct(times["/v1/health"], 50) * 1000
        for path, values in times.items():
            p50, p99 = pct(values, 50) * 1000, pct(values, 99) * 1000
            print("%-17s with the plugin hung: p50 %.2f ms p99 %.2f ms over %d calls; p50 ratio to /v1/health %.2f"
                  % (path, p50, p99, len(values), p50 / h50))
        while outage is None:
            if not json.loads(timed_get(b.port, "/internal/status", {})[2])["connected"]:
                outage = time.perf_counter() - hung_at
            time.sleep(0.1)
        print("outage reported on the status page after %.1f s (three failed poll passes)" % outage)
    finally:
        if b:
            b.stop()
            b.cleanup()
        standin.terminate()
        standin.wait(10)


if __name__ == "__main__":
    main()
