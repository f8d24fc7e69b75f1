#!/usr/bin/env python3
"""The Mixxx mode end to end: the real program on the Mixxx adapter, a socket cable
served by build/midi-cable, and the Mixxx stand-in running the project's own mapping
script (node tools/mixxx_standin/mixxx-standin.js).

Measures, in one run:
  1. the delay from a control change in the stand-in (the DJ presses play or pause on
     deck 1) to the event (TRACK_STARTED / TRACK_STOPPED) on the Bridge's event
     stream, median and 99th percentile over --changes changes made at random moments;
     against two baselines from the same changes: the stand-in's own delay from the
     change to the deck frame it puts on the cable (the mapping sends changed decks on
     its 100 ms tick, which no Bridge can beat), and a /v1/health round trip;
  2. the Bridge's CPU (utime + stime from /proc/PID/stat) while four decks play and
     the crossfader sweeps (every deck changes on every tick: the most frames the
     mapping sends) for --seconds, against the idle Bridge (nothing playing; the
     mapping's 500 ms refresh only) for the same time.

    python3 bench/mixxx_bench.py [--changes 100] [--seconds 60]

Needs build/bellwick-bridge and build/midi-cable (scripts/build.sh bellwick-bridge
midi-cable), node and the sqlite3 program.
"""

import argparse
import datetime
import http.client
import json
import os
import random
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
BUILD = os.environ.get("BRIDGE_BUILD_DIR") or os.path.join(ROOT, "build")
os.environ.setdefault("BRIDGE_BIN", os.path.join(BUILD, "bellwick-bridge"))
os.environ.setdefault("BRIDGE_BUILD_DIR", BUILD)

from bridgeproc import Bridge  # noqa: E402
from test_api import EventStream, pair, ticket  # noqa: E402
from test_mixxx import MixxxRig  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def cpu_seconds(pid):
    """User plus system CPU time of a process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def iso_seconds(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def health_round_trip(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    t0 = time.perf_counter()
    conn.request("GET", "/v1/health")
    conn.getresponse().read()
    dt = time.perf_counter() - t0
    conn.close()
    return dt


def frame_out_at(rig, since, playing):
    """When the stand-in put deck 1's first frame showing playing (or not) on the cable."""
    for f in rig.frames():
        if f["dir"] != "out" or f["what"] != "MIXXX_DECK" or f["dropped"]:
            continue
        b = [int(x, 16) for x in f["hex"].split()]
        at = iso_seconds(f["at"])
        # Millisecond stamps: a frame stamped in the change's own millisecond counts.
        if b[6] == 1 and at >= since - 0.001 and bool(b[7] & 0x02) == playing:
            return at
    return None


def measure_delays(rig, b, s, changes):
    to_event, to_frame, health = [], [], []
    playing = False
    for _ in range(changes):
        time.sleep(random.uniform(0.02, 0.15))  # a random moment within the mapping's tick
        playing = not playing
        want = "TRACK_STARTED" if playing else "TRACK_STOPPED"
        t0 = time.time()
        rig.control("play" if playing else "pause", deck=1)
        while True:
            e, d, _ = s.next()
            if e == want and d.get("deck") == "1":
                break
        to_event.append(time.time() - t0)
        out = frame_out_at(rig, t0, playing)
        if out is not None:
            to_frame.append(max(0.0, out - t0))
        health.append(health_round_trip(b.port))
    return to_event, to_frame, health


def drain(s, counter, stop):
    while not stop.is_set():
        try:
            if s.next() is None:
                return
            counter[0] += 1
        except OSError:
            return


def measure_cpu(rig, pid, seconds, sweep):
    stop = threading.Event()
    sweeper = None
    if sweep:
        def move():
            x = -1.0
            step = 0.2
            while not stop.is_set():
                rig.control("crossfader", value="%.2f" % x)
                x += step
                if x > 1 or x < -1:
                    step = -step
                    x += 2 * step
                stop.wait(0.1)
        sweeper = threading.Thread(target=move)
        sweeper.start()
    sent0 = rig.state()["cable"]["counts"]["sent"]
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    sent1 = rig.state()["cable"]["counts"]["sent"]
    stop.set()
    if sweeper:
        sweeper.join()
    return (c1 - c0) / (t1 - t0) * 100, (sent1 - sent0) / (t1 - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--changes", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()

    rig = MixxxRig()
    os.environ["BELLWICK_MIDI_CABLES"] = rig.cables
    b = None
    try:
        b = Bridge(config={"activeAdapter": "mixxx",
                           "mixxx": {"portName": "Bellwick", "deckCount": 4, "libraryPath": rig.db}})
        b.start()
        token = pair(b)
        deadline = time.time() + 15
        while not b.json("GET", "/internal/status")[1]["connected"]:
            if time.time() > deadline:
                raise SystemExit("the Bridge did not connect to the stand-in")
            time.sleep(0.05)
        s = EventStream(b.port, ticket(b, token), timeout=30)

        # 1. Control change -> event on the stream.
        rig.control("load", deck=1, duration=3600, bpm=120)
        while s.next()[0] != "TRACK_LOADED":
            pass
        to_event, to_frame, health = measure_delays(rig, b, s, args.changes)
        rig.control("pause", deck=1)
        e50, e99 = pct(to_event, 50) * 1000, pct(to_event, 99) * 1000
        print("control change -> event on the stream:   p50 %6.1f ms  p99 %6.1f ms  (%d changes)"
              % (e50, e99, len(to_event)))
        if to_frame:
            f50, f99 = pct(to_frame, 50) * 1000, pct(to_frame, 99) * 1000
            print("control change -> deck frame on the cable (the stand-in's own delay, baseline): "
                  "p50 %6.1f ms  p99 %6.1f ms" % (f50, f99))
            print("the Bridge's share (event delay minus frame delay, at the median): %.1f ms; "
                  "ratio event/frame p50 %.2f" % (e50 - f50, e50 / f50 if f50 > 0 else float("inf")))
        h50, h99 = pct(health, 50) * 1000, pct(health, 99) * 1000
        print("/v1/health round trip (baseline):          p50 %6.2f ms  p99 %6.2f ms" % (h50, h99))

        # 2. CPU: idle, then four decks playing with the crossfader sweeping.
        counter = [0]
        stop = threading.Event()
        reader = threading.Thread(target=drain, args=(s, counter, stop), daemon=True)
        reader.start()
        pid = b.proc.pid
        idle_cpu, idle_rate = measure_cpu(rig, pid, args.seconds, sweep=False)
        for deck in (1, 2, 3, 4):
            rig.control("load", deck=deck, duration=3600, bpm=120)
            rig.control("play", deck=deck)
        events_before = counter[0]
        busy_cpu, busy_rate = measure_cpu(rig, pid, args.seconds, sweep=True)
        events = counter[0] - events_before
        print("Bridge CPU idle (nothing playing):            %5.2f %% of one core, %5.1f frames/s from the stand-in"
              % (idle_cpu, idle_rate))
        ratio = ("ratio to idle %.1f" % (busy_cpu / idle_cpu)) if idle_cpu > 0 else \
            "idle below one clock tick (%.0f ms) over the whole run" % (1000.0 / CLK_TCK)
        print("Bridge CPU with four decks streaming frames:  %5.2f %% of one core, %5.1f frames/s, %d events "
              "in %.0f s; %s" % (busy_cpu, busy_rate, events, args.seconds, ratio))
        if busy_rate > idle_rate:
            print("CPU per extra frame: %.1f us" % ((busy_cpu - idle_cpu) / 100 / (busy_rate - idle_rate) * 1e6))
        stop.set()
        s.close()
    finally:
        if b:
            b.cleanup()
        os.environ.pop("BELLWICK_MIDI_CABLES", None)
        rig.close()


if __name__ == "__main__":
    main()
