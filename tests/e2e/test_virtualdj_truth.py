"""The real program on the VirtualDJ adapter against the Network Control stand-in,
as a DJ plays: a deck started with its fader down, a quick mix into the prepared
deck, a load that fails while the plugin is down and its retry, and a song replayed
from its last seconds. The stand-in's clock runs only when a test moves it."""

import json
import os
import subprocess
import time
import unittest
import urllib.parse
import urllib.request

from bridgeproc import Bridge, free_port
from test_api import EventStream, pair, ticket, WEB_APP

BUILD = os.environ.get("BRIDGE_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
STANDIN = os.path.join(BUILD, "vdj-standin")
TRACKS = [("C:\\Music\\one.mp3", "One"), ("C:\\Music\\two.mp3", "Two"), ("C:\\Music\\three.mp3", "Three")]
EM_DASH = "\u2014"


@unittest.skipUnless(os.path.exists(STANDIN), "vdj-standin is not built")
class VirtualDJTruth(unittest.TestCase):
    def setUp(self):
        self.sport, self.cport = free_port(), free_port()
        self.standin = subprocess.Popen(
            [STANDIN, "--port", str(self.sport), "--control-port", str(self.cport), "--token", "e2e",
             "--decks", "2", "--speed", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.standin.stdout.readline()
        for path, title in TRACKS:
            self.control("track", path=path, title=title, artist="A", length="200")
        self.b = Bridge(config={"activeAdapter": "virtualdj",
                                "virtualdj": {"host": "127.0.0.1", "port": self.sport,
                                              "authToken": "e2e", "pollMs": 50}})
        self.b.start()
        self.token = pair(self.b)
        self.wait_state(lambda s: s["connected"] and {"1", "2"} <= set(s["decks"]))
        self.stream = EventStream(self.b.port, ticket(self.b, self.token), timeout=30)

    def tearDown(self):
        self.stream.close()
        self.b.cleanup()
        self.standin.terminate()
        self.standin.wait(10)
        self.standin.stdout.close()

    def control(self, action, **params):
        q = urllib.parse.urlencode(params)
        with urllib.request.urlopen("http://127.0.0.1:%d/standin/%s?%s" % (self.cport, action, q), timeout=5) as r:
            return r.read()

    def call(self, method, path, body=None):
        return self.b.json(method, path, body, token=self.token, origin=WEB_APP)

    def wait_state(self, pred, timeout=15):
        deadline = time.time() + timeout
        st = None
        while time.time() < deadline:
            status, st = self.call("GET", "/v1/state")
            if status == 200 and pred(st):
                return st
            time.sleep(0.05)
        self.fail("state never matched: %s" % json.dumps(st)[:2000])

    def until(self, pred, what):
        """Events up to and including the first one pred accepts."""
        seen = []
        while True:
            f = self.stream.next()
            if f is None:
                self.fail("stream ended before %s; saw %s" % (what, [(e, d.get("deck")) for e, d, _ in seen]))
            seen.append(f)
            if pred(f[0], f[1]):
                return seen

    def item(self, i):
        path, title = TRACKS[i]
        return {"venuePlaylistItemId": "i%d" % (i + 1), "venueSongId": "s%d" % (i + 1), "playable": True,
                "mapping": {"adapter": "virtualdj", "filePath": path, "title": title, "artist": "A",
                            "durationSec": 200, "status": "valid"}}

    def start(self, n):
        status, res = self.call("POST", "/v1/playback/continuous/start",
                                {"commandId": "go", "window": [self.item(i) for i in range(n)]})
        self.assertEqual((status, res["status"], res["deck"]), (200, "ok", "1"), res)
        self.until(lambda e, d: e == "TRACK_STARTED" and d.get("venuePlaylistItemId") == "i1", "item 1 heard")
        self.wait_state(lambda s: s["decks"]["2"].get("venuePlaylistItemId") == "i2")

    def test_a_deck_started_unheard_ends_continuous_play_and_is_never_offered(self):
        self.start(3)
        self.control("volume", deck="2", value="0")  # the DJ keeps the incoming fader down
        self.control("end", deck="1")
        seen = self.until(lambda e, d: e == "ERROR", "the error")
        err = seen[-1][1]
        self.assertEqual(err["reason"], "ADVANCE_FAILED")
        self.assertEqual(err["message"], "deck 2 is playing but cannot be heard %s its channel fader or the "
                                         "crossfader is closed" % EM_DASH)
        on1 = [(e, d.get("venuePlaylistItemId")) for e, d, _ in seen
               if d.get("deck") == "1" and e in ("TRACK_ENDED", "TRACK_LOADED")]
        self.assertEqual(on1[:2], [("TRACK_ENDED", "i1"), ("TRACK_LOADED", "i3")])  # the end first
        st = self.wait_state(lambda s: s["continuous"]["mode"] == "off")
        self.assertEqual((st["decks"]["2"]["state"], st["decks"]["2"]["onAir"]), ("Playing", False))
        # A load with no deck named never lands on the deck that plays unheard.
        other = dict(self.item(0)["mapping"], filePath="C:\\Music\\four.mp3", title="Four")
        status, res = self.call("POST", "/v1/decks/load", {"commandId": "l1", "mapping": other})
        self.assertEqual(status, 200, res)
        self.assertNotEqual(res.get("deck"), "2", res)

    def test_a_quick_mix_into_the_prepared_deck_keeps_the_list_going(self):
        self.start(3)
        self.control("advance", ms="10000")
        self.control("play", deck="2")
        self.until(lambda e, d: e == "TRACK_STARTED" and d.get("deck") == "2", "deck 2 heard")
        self.control("pause", deck="1")
        seen = self.until(lambda e, d: e == "TRACK_LOADED" and d.get("venuePlaylistItemId") == "i3", "item 3 loaded")
        self.assertIn(("TRACK_STOPPED", "1"), [(e, d.get("deck")) for e, d, _ in seen])
        self.control("end", deck="2")
        seen = self.until(lambda e, d: e == "TRACK_STARTED" and d.get("venuePlaylistItemId") == "i3", "item 3 heard")
        self.assertIn(("TRACK_ENDED", "i2"), [(e, d.get("venuePlaylistItemId")) for e, d, _ in seen])

    def test_a_load_refused_while_the_plugin_is_down_is_sent_again_and_locks_nothing(self):
        status, res = self.call("POST", "/v1/decks/load", {"commandId": "a", "deck": "2",
                                                           "mapping": self.item(0)["mapping"]})
        self.assertEqual((status, res["status"]), (200, "ok"), res)
        self.control("listen", on="0")
        body = {"commandId": "b", "deck": "2", "mapping": self.item(1)["mapping"]}
        status, res = self.call("POST", "/v1/decks/load", body)
        self.assertEqual((status, res["status"], res["reason"]), (200, "error", "LOAD_FAILED"), res)
        self.control("listen", on="1")
        # The track still on deck 2 is the Bridge's, not one the DJ loaded by hand.
        st = self.wait_state(lambda s: s["connected"])
        self.assertFalse(st["decks"]["2"].get("manual", False), st["decks"]["2"])
        # The web app's retry with the same identifier reaches VirtualDJ this time.
        status, res = self.call("POST", "/v1/decks/load", body)
        self.assertEqual((status, res["status"], res.get("deck")), (200, "ok", "2"), res)
        self.wait_state(lambda s: s["decks"]["2"]["track"]["filePath"] == TRACKS[1][0])

    def test_a_song_replayed_from_its_last_seconds_and_paused_is_not_played(self):
        status, res = self.call("POST", "/v1/playback/play-one", {"commandId": "p", "venuePlaylistItemId": "x",
                                                                  "mapping": self.item(0)["mapping"]})
        self.assertEqual((status, res["status"]), (200, "ok"), res)
        self.until(lambda e, d: e == "TRACK_STARTED", "heard")
        self.control("advance", ms="198500")
        self.wait_state(lambda s: s["decks"]["1"].get("playPositionSec", 0) >= 198)
        self.control("seek", deck="1", sec="0")
        self.wait_state(lambda s: s["decks"]["1"].get("playPositionSec", 0) < 1)
        for _ in range(5):
            self.control("advance", ms="1000")
            time.sleep(0.15)
        self.control("pause", deck="1")
        seen = self.until(lambda e, d: e in ("TRACK_ENDED", "TRACK_STOPPED"), "the stop")
        self.assertEqual((seen[-1][0], seen[-1][1].get("reason")), ("TRACK_STOPPED", "pulled_early"))


if __name__ == "__main__":
    unittest.main()
