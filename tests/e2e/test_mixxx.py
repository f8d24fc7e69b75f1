"""The real program on the Mixxx adapter, over a socket cable served by
build/midi-cable, against the Mixxx stand-in running the project's own mapping
script: the hello, deck frames, a track the DJ loads identified in a Mixxx library
database written by the sqlite3 program, play, pause, cue, eject and tempo from the
web app's API confirmed by the deck state, the watchdog's stopped-responding and
responding-again events, and a deck heard only in the headphones that ends
without TRACK_ENDED."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from bridgeproc import Bridge, free_port
from test_api import EventStream, pair, ticket, WEB_APP

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("BRIDGE_BUILD_DIR") or os.path.join(ROOT, "build")
CABLE = os.path.join(BUILD, "midi-cable")
STANDIN = os.path.join(ROOT, "tools", "mixxx_standin", "mixxx-standin.js")
NODE = shutil.which("node")
SQLITE3 = shutil.which("sqlite3")

# Mixxx's own tables (the columns the Bridge reads and their neighbours).
MIXXX_TABLES = """
CREATE TABLE track_locations (
        id INTEGER PRIMARY KEY AUTOINCREMENT, location varchar(512) UNIQUE, filename varchar(512),
        directory varchar(512), filesize INTEGER, fs_deleted INTEGER, needs_verification INTEGER);
CREATE TABLE library (
        id INTEGER primary key AUTOINCREMENT, artist varchar(64), title varchar(64), album varchar(64),
        year varchar(16), genre varchar(64), tracknumber varchar(3),
        location integer REFERENCES track_locations(location), comment varchar(256), url varchar(256),
        duration float, bitrate integer, samplerate integer, cuepoint integer, bpm float, wavesummaryhex blob,
        channels integer, datetime_added DEFAULT CURRENT_TIMESTAMP, mixxx_deleted integer, played integer,
        header_parsed integer DEFAULT 0, filetype varchar(8) DEFAULT "?", replaygain float DEFAULT 0,
        timesplayed integer DEFAULT 0, rating integer DEFAULT 0, key varchar(8) DEFAULT "");
"""
# (id, title, artist, path, duration, bpm)
LIBRARY = [
    (1, "Blue Monday", "New Order", "/music/blue-monday.mp3", 210.5, 130.0),
    (2, "Heard Nowhere", "The Previews", "/music/heard-nowhere.mp3", 150.2, 100.0),
    (3, "Far Away", "Someone", "/music/far-away.mp3", 400.0, 90.0),
]


def write_library(path):
    sql = [MIXXX_TABLES, "BEGIN;"]
    for tid, title, artist, fpath, duration, bpm in LIBRARY:
        sql.append("INSERT INTO track_locations (id, location, filename, directory, filesize, fs_deleted, "
                   "needs_verification) VALUES (%d, '%s', '%s', '/music', 4194304, 0, 0);"
                   % (tid + 100, fpath, os.path.basename(fpath)))
        sql.append("INSERT INTO library (id, artist, title, album, location, duration, bpm, mixxx_deleted, played) "
                   "VALUES (%d, '%s', '%s', 'Album', %d, %r, %r, 0, 0);"
                   % (tid, artist, title, tid + 100, duration, bpm))
    sql.append("COMMIT;")
    subprocess.run([SQLITE3, "-batch", "-bail", path], input="\n".join(sql), text=True, check=True,
                   capture_output=True)


def wait_for(pred, timeout=15, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("%s never held" % what)


class MixxxRig:
    """A socket cable served by build/midi-cable and the Mixxx stand-in on it."""

    def __init__(self):
        # Short: a socket path has room for about 100 bytes.
        self.dir = tempfile.mkdtemp(prefix="bwmx-", dir="/tmp")
        self.cables = os.path.join(self.dir, "cables")
        self.db = os.path.join(self.dir, "mixxxdb.sqlite")
        write_library(self.db)
        self.cable = subprocess.Popen([CABLE, self.cables, "Bellwick"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(os.path.join(self.cables, "Bellwick.sock")), what="the cable")
        self.cport = free_port()
        self.standin = subprocess.Popen(
            [NODE, STANDIN, "--cables", self.cables, "--cable", "Bellwick", "--control-port", str(self.cport),
             "--decks", "4"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.standin.stdout.readline()  # the control port is open
        wait_for(lambda: self.state()["script"]["running"], what="the mapping script")

    def control(self, action, **params):
        q = urllib.parse.urlencode(params)
        with urllib.request.urlopen("http://127.0.0.1:%d/standin/%s?%s" % (self.cport, action, q), timeout=5) as r:
            return r.read()

    def state(self):
        return json.loads(self.control("state"))

    def frames(self):
        return json.loads(self.control("frames", n=500))

    def close(self):
        for p in (self.standin, self.cable):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.standin.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(NODE, "node is not installed")
@unittest.skipUnless(SQLITE3, "the sqlite3 program is not installed")
@unittest.skipUnless(os.path.exists(CABLE), "midi-cable is not built")
class Mixxx(unittest.TestCase):
    def setUp(self):
        self.rig = MixxxRig()
        os.environ["BELLWICK_MIDI_CABLES"] = self.rig.cables
        self.b = None

    def tearDown(self):
        if self.b:
            self.b.cleanup()
        os.environ.pop("BELLWICK_MIDI_CABLES", None)
        self.rig.close()

    def start(self, config=None, args=("-headless",)):
        cfg = {"activeAdapter": "mixxx",
               "mixxx": {"portName": "Bellwick", "deckCount": 4, "libraryPath": self.rig.db}}
        cfg.update(config or {})
        self.b = Bridge(config=cfg, args=args)
        self.b.start()
        self.token = pair(self.b)
        return self.wait_state(lambda s: s["connected"])

    def call(self, method, path, body=None):
        return self.b.json(method, path, body, token=self.token, origin=WEB_APP)

    def command(self, verb, deck, cid, **extra):
        body = {"commandId": cid, "deck": deck}
        body.update(extra)
        status, res = self.call("POST", "/v1/decks/" + verb, body)
        self.assertEqual(status, 200, res)
        return res

    def wait_state(self, pred, timeout=15):
        last = None
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, last = self.call("GET", "/v1/state")
            if status == 200 and pred(last):
                return last
            time.sleep(0.05)
        self.fail("state never matched: %s" % json.dumps(last)[:2000])

    def stream(self):
        s = EventStream(self.b.port, ticket(self.b, self.token))
        self.addCleanup(s.close)
        return s

    def until(self, s, etype, deck=None):
        """Reads events up to the first of that type (and deck); returns it and those before."""
        seen = []
        while True:
            f = s.next()
            if f is None:
                self.fail("the stream ended before %s; saw %s" % (etype, [e for e, _, _ in seen]))
            seen.append(f)
            if f[0] == etype and (deck is None or f[1].get("deck") == deck):
                return f[1], [(e, d) for e, d, _ in seen]

    def test_hello_load_commands_and_how_plays_end(self):
        st = self.start()
        self.assertEqual(st["adapter"], "mixxx")
        self.assertEqual(sorted(st["decks"]), ["1", "2", "3", "4"])
        self.assertEqual(st["capabilities"]["software"]["edition"], "Bellwick mapping v1.0")
        self.assertTrue(st["capabilities"]["trackSearch"])
        frames = self.rig.frames()
        self.assertIn(("in", "HELLO"), [(f["dir"], f["what"]) for f in frames])
        self.assertIn(("out", "MIXXX_HELLO"), [(f["dir"], f["what"]) for f in frames])
        s = self.stream()

        # The DJ loads a track; the Bridge names it from Mixxx's library by duration and tempo.
        self.rig.control("load", deck=1, path="/elsewhere/x.mp3", title="as the stand-in calls it",
                         duration=210.5, bpm=130)
        loaded, _ = self.until(s, "TRACK_LOADED", "1")
        self.assertEqual(loaded["track"]["title"], "Blue Monday")
        self.assertEqual(loaded["track"]["artist"], "New Order")
        self.assertEqual(loaded["track"]["filePath"], "/music/blue-monday.mp3")
        self.assertEqual(loaded["track"]["durationSec"], 211)
        manual, _ = self.until(s, "MANUAL_TRACK_DETECTED", "1")
        self.assertEqual(manual["message"], "track loaded in Mixxx by the DJ")
        self.assertTrue(self.wait_state(lambda x: x["decks"]["1"]["state"] == "Loaded")["decks"]["1"]["manual"])

        # Commands from the web app, each answered once Mixxx reports the deck's new state.
        res = self.command("play", "1", "p1")
        self.assertEqual((res["status"], res["deck"]), ("ok", "1"), res)
        self.assertTrue(self.rig.state()["mixxx"]["decks"][0]["playing"])
        self.until(s, "TRACK_STARTED", "1")
        audible, _ = self.until(s, "TRACK_AUDIBLE", "1")
        self.assertEqual(audible["confidence"]["evidence"], ["trackLoaded", "play", "channelUp", "crossfaderOpen"])
        self.assertEqual(self.call("GET", "/v1/state")[1]["activeDeck"], "1")

        res = self.command("speed", "1", "t1", percent=2.5)
        self.assertEqual(res["status"], "ok", res)
        self.assertAlmostEqual(self.rig.state()["mixxx"]["decks"][0]["speedPercent"], 2.5, places=2)
        res = self.command("speed", "1", "t2", percent=9)
        self.assertEqual((res["status"], res["reason"]), ("blocked", "UNSUPPORTED"), res)
        self.assertEqual(res["message"], "Mixxx's pitch range on this deck is \u00b18%; 9.0% is out of reach")

        res = self.command("pause", "1", "p2")
        self.assertEqual(res["status"], "ok", res)
        self.until(s, "TRACK_STOPPED", "1")
        res = self.command("rewind", "1", "c1")
        self.assertEqual(res["status"], "ok", res)
        self.wait_state(lambda x: x["decks"]["1"].get("playPositionSec", 0) == 0)
        res = self.command("unload", "1", "u1")
        self.assertEqual(res["status"], "ok", res)
        self.until(s, "TRACK_UNLOADED", "1")
        self.wait_state(lambda x: x["decks"]["1"]["state"] == "Empty")
        sent = [f["what"] for f in self.rig.frames() if f["dir"] == "in"]
        for op in ("PLAY", "SPEED", "PAUSE", "CUE", "EJECT"):
            self.assertIn(op, sent)

        # A track the room heard, played to its end: TRACK_ENDED.
        self.rig.control("load", deck=1, duration=210.5, bpm=130)
        self.until(s, "TRACK_LOADED", "1")
        self.assertEqual(self.command("play", "1", "p3")["status"], "ok")
        self.until(s, "TRACK_AUDIBLE", "1")
        self.rig.control("end", deck=1)
        ended, _ = self.until(s, "TRACK_ENDED", "1")
        self.assertEqual(ended["track"]["title"], "Blue Monday")
        self.assertEqual(ended["confidence"]["level"], "medium")

        # A track previewed in the headphones only (fader down, headphone cue on), played to
        # its end: stopped, never "ended".
        self.rig.control("volume", deck=2, value=0)
        self.rig.control("pfl", deck=2, on=1)
        self.rig.control("load", deck=2, duration=150.2, bpm=100)
        loaded, _ = self.until(s, "TRACK_LOADED", "2")
        self.assertEqual(loaded["track"]["title"], "Heard Nowhere")
        self.rig.control("play", deck=2)
        self.until(s, "TRACK_STARTED", "2")
        self.wait_state(lambda x: x["decks"]["2"]["state"] == "Previewing")
        self.rig.control("end", deck=2)
        self.wait_state(lambda x: x["decks"]["2"]["state"] == "Ended")
        self.rig.control("eject", deck=2)
        _, seen = self.until(s, "TRACK_UNLOADED", "2")
        deck2 = [e for e, d in seen if d.get("deck") == "2"]
        self.assertIn("TRACK_STOPPED", deck2)
        self.assertNotIn("TRACK_ENDED", deck2)
        self.assertNotIn("TRACK_AUDIBLE", deck2)

    def test_watchdog_reports_silence_and_return_and_commands_wait_for_confirmation(self):
        self.start()
        s = self.stream()
        self.rig.control("load", deck=1, duration=400, bpm=90)
        self.until(s, "TRACK_LOADED", "1")

        # Mixxx stops answering: a play goes out but nothing confirms it.
        self.rig.control("answer", on=0)
        res = self.command("play", "1", "p1")
        self.assertEqual((res["status"], res["reason"]), ("unknown", "OUTCOME_UNKNOWN"), res)
        self.assertEqual(res["message"], "Mixxx did not report deck 1 playing")
        gone, _ = self.until(s, "ADAPTER_DISCONNECTED")
        self.assertEqual(gone["message"],
                         "Mixxx stopped responding \u2014 is it still running with the Bellwick mapping enabled?")
        self.assertFalse(self.call("GET", "/v1/state")[1]["connected"])
        res = self.command("play", "1", "p2")
        self.assertEqual((res["status"], res["reason"]), ("blocked", "NOT_CONNECTED"), res)

        self.rig.control("answer", on=1)
        back, _ = self.until(s, "ADAPTER_CONNECTED")
        self.assertEqual(back["message"], "Mixxx responding again")
        self.wait_state(lambda x: x["connected"] and x["decks"]["1"]["state"] == "Loaded")
        self.assertEqual(self.command("play", "1", "p3")["status"], "ok")

    def test_the_adapter_flag_selects_mixxx_for_one_run(self):
        st = self.start(config={"activeAdapter": "mock"}, args=("-headless", "-adapter", "mixxx"))
        self.assertEqual(st["adapter"], "mixxx")
        with open(os.path.join(self.b.dir, "config.json")) as f:
            self.assertEqual(json.load(f)["activeAdapter"], "mock")


if __name__ == "__main__":
    unittest.main()
