#!/usr/bin/env python3
"""The VirtualDJ library as the web app meets it: the real program on the VirtualDJ
adapter (Network Control stand-in) with a generated library in VirtualDJ's folder,
paired as the web app pairs.

Measures, in one run:
  - the time from start to the adapter's connection (the first library load),
  - /v1/tracks/search for typical requests (title and artist, 25 results): median and
    99th percentile, against /v1/health on the same connection kind as the baseline,
  - /v1/library/tracks: the first listing, repeated listings of the unchanged library
    (time and answer size) against the same number of bytes served as a static file by
    nginx (one worker) as the baseline, and listings after the database changed,
  - the program's resident memory before and after.

    python3 bench/library_http_bench.py [--songs 100000] [--searches 200]

Needs build/bellwick-bridge and build/vdj-standin (scripts/build.sh bellwick-bridge vdj-standin).
"""

import argparse
import http.client
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
BUILD = os.environ.get("BRIDGE_BUILD_DIR") or os.path.join(ROOT, "build")
os.environ.setdefault("BRIDGE_BIN", os.path.join(BUILD, "bellwick-bridge"))

from bridgeproc import Bridge, free_port  # noqa: E402
from test_api import pair, WEB_APP  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def timed_get(port, path, headers, body=None, method="GET"):
    """One request on a fresh connection; (seconds, status, bytes). Waits out rate limiting."""
    while True:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        t0 = time.perf_counter()
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        raw = resp.read()
        dt = time.perf_counter() - t0
        conn.close()
        if resp.status == 429:
            time.sleep(float(resp.getheader("Retry-After") or 1))
            continue
        return dt, resp.status, raw


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--songs", type=int, default=100000)
    ap.add_argument("--searches", type=int, default=200)
    ap.add_argument("--listings", type=int, default=5)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="bridge-libbench-")
    os.chmod(work, 0o755)  # nginx's worker may run as another user
    procs = []
    try:
        vdj = os.path.join(work, "VirtualDJ")
        os.makedirs(os.path.join(vdj, "Sideview"))
        db = os.path.join(vdj, "database.xml")
        subprocess.check_call([sys.executable, os.path.join(ROOT, "tests", "adapters", "virtualdj", "gen_vdj_library.py"),
                               "--songs", str(args.songs), "--seed", "7", "--out", db])
        print("database.xml: %d songs, %.1f MiB" % (args.songs, os.path.getsize(db) / 2**20))

        sport = free_port()
        standin = subprocess.Popen([os.path.join(BUILD, "vdj-standin"), "--port", str(sport), "--token", "bench",
                                    "--decks", "2"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(standin)
        standin.stdout.readline()

        os.environ["LOCALAPPDATA"] = work
        b = Bridge(config={"activeAdapter": "virtualdj", "logPlayback": False,
                           "virtualdj": {"host": "127.0.0.1", "port": sport, "authToken": "bench", "pollMs": 200}})
        t0 = time.perf_counter()
        b.start()
        token = pair(b)
        hdr = {"Authorization": "Bearer " + token, "Origin": WEB_APP}
        while True:
            _, _, raw = timed_get(b.port, "/v1/state", hdr)
            if json.loads(raw).get("connected"):
                break
            time.sleep(0.02)
        print("start to connected (first library load included): %.0f ms" % ((time.perf_counter() - t0) * 1000))
        print("resident memory after connection: %.1f MiB" % (rss_kib(b.proc.pid) / 1024))

        # Typical requests: a title and an artist taken from the library itself.
        first, status, raw = timed_get(b.port, "/v1/library/tracks", hdr)
        tracks = json.loads(raw)["tracks"]
        print("/v1/library/tracks, first listing: %.0f ms" % (first * 1000))
        rnd = random.Random(7)
        queries = []
        for t in rnd.sample(tracks, min(args.searches, len(tracks))):
            queries.append(json.dumps({"title": t["title"], "artist": t["artist"], "durationSec": t.get("durationSec", 0)}))
        jh = dict(hdr, **{"Content-Type": "application/json"})
        search, health = [], []
        for q in queries:
            search.append(timed_get(b.port, "/v1/tracks/search", jh, body=q, method="POST")[0])
            health.append(timed_get(b.port, "/v1/health", {})[0])
        s50, s99 = pct(search, 50) * 1000, pct(search, 99) * 1000
        h50, h99 = pct(health, 50) * 1000, pct(health, 99) * 1000
        print("search (title+artist, 25 results): p50 %.2f ms p99 %.2f ms over %d requests" % (s50, s99, len(search)))
        print("baseline /v1/health:               p50 %.2f ms p99 %.2f ms; search/health p50 ratio %.2f"
              % (h50, h99, s50 / h50))

        # A side list of 20 songs, matched to the library's titles on every read.
        with open(os.path.join(vdj, "Sideview", "automix.vdjfolder"), "w", encoding="utf-8") as f:
            f.write("<VirtualFolder>\n")
            for i, t in enumerate(tracks[:20]):
                f.write('<song path="%s" idx="%d"/>\n' % (t["filePath"].replace("&", "&amp;").replace('"', "&quot;")
                                                         .replace("<", "&lt;"), i))
            f.write("</VirtualFolder>\n")
        side = []
        for _ in range(20):
            dt, status, raw = timed_get(b.port, "/v1/sideview/list?name=automix", hdr)
            assert status == 200, (status, raw)
            side.append(dt)
        titled = sum(1 for e in json.loads(raw)["list"]["entries"] if e.get("title"))
        print("/v1/sideview/list (20 songs, %d titled): median %.2f ms vs /v1/health %.2f ms"
              % (titled, statistics.median(side) * 1000, h50))

        listing, size = [], 0
        for _ in range(args.listings):
            dt, status, raw = timed_get(b.port, "/v1/library/tracks", hdr)
            assert status == 200, status
            listing.append(dt)
            size = len(raw)
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "tracks.json"), "wb") as f:
            f.write(raw)
        nport = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("worker_processes 1; pid %s/nginx.pid; error_log %s/nginx-error.log;\n"
                    "events { worker_connections 64; }\n"
                    "http { access_log off; server { listen 127.0.0.1:%d; root %s; } }\n" % (work, work, nport, www))
        subprocess.check_call(["nginx", "-c", conf])
        try:
            time.sleep(0.2)
            static = []
            for _ in range(args.listings):
                dt, status, got = timed_get(nport, "/tracks.json", {})
                assert status == 200 and len(got) == size, (status, len(got))
                static.append(dt)
        finally:
            subprocess.call(["nginx", "-c", conf, "-s", "stop"])
        l50, n50 = statistics.median(listing) * 1000, statistics.median(static) * 1000
        print("/v1/library/tracks, repeated on an unchanged library: median %.1f ms, answer %.1f MiB (%d tracks)"
              % (l50, size / 2**20, len(tracks)))
        print("baseline nginx static file of the same bytes: median %.1f ms; ratio %.1f" % (n50, l50 / n50))
        # The database saved again by VirtualDJ: the listing is read afresh.
        changed = []
        for i in range(3):
            st = os.stat(db)
            os.utime(db, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
            changed.append(timed_get(b.port, "/v1/library/tracks", hdr)[0])
        print("/v1/library/tracks after the database changed: median %.0f ms (first listing %.0f ms)"
              % (statistics.median(changed) * 1000, first * 1000))
        print("resident memory after the listings: %.1f MiB" % (rss_kib(b.proc.pid) / 1024))
        b.stop()
        b.cleanup()
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
