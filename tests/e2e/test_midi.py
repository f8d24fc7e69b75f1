"""The real program on the midi adapter, over socket cables served by
build/midi-cable, against the MIDI DJ-software stand-in (build/midi-standin): the
web app plays, pauses and re-tempos decks, and sees the decks' play lights as deck
states. As Serato (note-state lights on a feedback cable of their own, no library)
the Bridge starts before the cables exist and connects once they do; as djay (LED
lights on the same cable, djay's library database kept by the stand-in) the web
app also searches the library, and learns from djay's history what djay started."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from bridgeproc import Bridge
from test_api import EventStream, pair, ticket, WEB_APP

BUILD = os.environ.get("BRIDGE_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
STANDIN = os.path.join(BUILD, "midi-standin")
CABLE = os.path.join(BUILD, "midi-cable")
SENT = "sent \u2014 this adapter has no way to see what your DJ software did with it"


@unittest.skipUnless(os.path.exists(STANDIN) and os.path.exists(CABLE), "midi-standin or midi-cable is not built")
class MidiBase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bridge-e2e-midi-")
        self.cables = os.path.join(self.tmp, "cables")
        os.environ["BELLWICK_MIDI_CABLES"] = self.cables
        self.procs = []
        self.b = None

    def tearDown(self):
        if self.b:
            self.b.cleanup()
        for p in reversed(self.procs):
            p.terminate()
            p.wait(10)
            for f in (p.stdout, p.stderr):
                if f:
                    f.close()
        os.environ.pop("BELLWICK_MIDI_CABLES", None)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def serve_cables(self, *names):
        p = subprocess.Popen([CABLE, self.cables, *names], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
        self.procs.append(p)
        for _ in names:
            self.assertIn("serving", p.stdout.readline())

    def start_standin(self, *args):
        p = subprocess.Popen([STANDIN, "--control-port", "0", *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        line = p.stdout.readline()
        self.assertIn("control on http://127.0.0.1:", line, p.stderr.read() if not line else line)
        self.cport = int(line.rsplit(":", 1)[1].split("/")[0])

    def control(self, action, **params):
        q = urllib.parse.urlencode(params)
        with urllib.request.urlopen("http://127.0.0.1:%d/standin/%s?%s" % (self.cport, action, q), timeout=5) as r:
            return json.loads(r.read())

    def standin_deck(self, n):
        return self.control("state")["decks"][n - 1]

    def call(self, method, path, body=None):
        return self.b.json(method, path, body, token=self.token, origin=WEB_APP)

    def command(self, path, body):
        status, res = self.call("POST", path, body)
        self.assertEqual(status, 200, res)
        return res

    def wait_for(self, pred, what, timeout=15):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            last = pred()
            if last:
                return last
            time.sleep(0.05)
        self.fail("%s never happened" % what)

    def deck_state(self, deck):
        status, st = self.call("GET", "/v1/state")
        self.assertEqual(status, 200)
        return st["decks"].get(deck)

    def wait_deck(self, deck, state):
        def match():
            d = self.deck_state(deck)
            return d if d and d["state"] == state else None
        return self.wait_for(match, "deck %s %s in /v1/state" % (deck, state))


class Serato(MidiBase):
    def test_note_state_lights_and_no_library(self):
        # The Bridge first: no cables yet, so it keeps trying in the background.
        self.b = Bridge(config={"activeAdapter": "midi",
                                "midi": {"portName": "Bellwick", "feedbackPortName": "Bellwick Feedback",
                                         "software": "serato", "deckCount": 2}})
        self.b.start()
        self.token = pair(self.b)
        s = EventStream(self.b.port, ticket(self.b, self.token))
        status, st = self.call("GET", "/v1/state")
        self.assertEqual((status, st["adapter"], st["connected"]), (200, "midi", False))

        self.serve_cables("Bellwick", "Bellwick Feedback")
        self.start_standin("--cable", "Bellwick", "--feedback-cable", "Bellwick Feedback", "--software", "serato",
                           "--decks", "2")
        connected = [d for e, d, _ in s.until("ADAPTER_CONNECTED") if e == "ADAPTER_CONNECTED"][-1]
        self.assertEqual(connected["adapter"], "midi")
        self.assertTrue(connected["message"].endswith(", and listening for deck feedback on Bellwick Feedback"),
                        connected["message"])

        status, caps = self.call("GET", "/v1/capabilities")
        self.assertEqual(status, 200)
        self.assertEqual(caps["software"]["name"], "Serato")
        self.assertTrue(caps["connected"] and caps["deckState"] and caps["speedControl"])
        self.assertFalse(caps["trackSearch"])
        self.assertFalse(caps["exactTrackLoad"])

        # The DJ loads a track by hand; the web app starts it.
        self.control("load", deck=1, row=0)
        res = self.command("/v1/decks/play", {"commandId": "p1", "deck": "1"})
        self.assertEqual((res["status"], res["message"], res["deck"]), ("ok", SENT, "1"))
        deck = self.wait_deck("1", "Playing")
        self.assertEqual(deck["confidence"], {"level": "low", "evidence": ["midiFeedback"]})
        self.assertTrue(self.standin_deck(1)["playing"])

        # Re-tempo: the pitch control moves, and the state shows what was sent.
        res = self.command("/v1/decks/speed", {"commandId": "sp1", "deck": "1", "percent": 4})
        self.assertEqual(res["status"], "ok")
        self.wait_for(lambda: abs(self.standin_deck(1)["pitchPercent"] - 4) < 0.1, "the pitch fader at +4%")
        self.assertEqual(self.deck_state("1")["speedPercent"], 4)
        res = self.command("/v1/decks/speed", {"commandId": "sp2", "deck": "1", "percent": 9})
        self.assertEqual((res["status"], res["reason"]), ("blocked", "UNSUPPORTED"))
        self.assertEqual(res["message"], "the configured pitch range is \u00b18%; 9.0% is out of reach")

        res = self.command("/v1/decks/pause", {"commandId": "pa1", "deck": "1"})
        self.assertEqual(res["status"], "ok")
        self.wait_deck("1", "Stopped")
        self.assertFalse(self.standin_deck(1)["playing"])

        # The DJ's own hands show up too: deck 2 played by hand, then to its end.
        self.control("load", deck=2, row=1)
        self.control("play", deck=2)
        self.wait_deck("2", "Playing")
        self.control("end", deck=2)
        self.wait_deck("2", "Stopped")

        # No library, and no choosing of files.
        status, res = self.call("POST", "/v1/tracks/search", {"title": "Lantern Creek"})
        self.assertEqual((status, res["results"]), (200, []))
        res = self.command("/v1/decks/load", {"commandId": "l1", "deck": "1", "mapping": {
            "venueSongId": "s1", "adapter": "midi", "adapterVersion": "0.1.0", "filePath": "C:\\Music\\a.mp3",
            "title": "A", "artist": "B", "lastVerified": "0001-01-01T00:00:00Z", "status": "valid"}})
        self.assertEqual((res["status"], res["reason"]), ("blocked", "UNSUPPORTED"))
        actions = self.control("actions")
        self.assertIn("play 1", actions)
        self.assertIn("pause 1", actions)
        s.close()


class Djay(MidiBase):
    def test_led_lights_library_search_and_what_djay_started(self):
        db = os.path.join(self.tmp, "djay", "MediaLibrary.db")
        # djay's mapping answers on the port it is bound to: one cable both ways.
        self.serve_cables("Bellwick")
        self.start_standin("--cable", "Bellwick", "--software", "djay", "--decks", "2", "--djay-db", db)
        self.b = Bridge(config={"activeAdapter": "midi",
                                "midi": {"portName": "Bellwick", "feedbackPortName": "Bellwick",
                                         "software": "djay", "deckCount": 2, "libraryPath": db}})
        self.b.start()
        self.token = pair(self.b)
        s = EventStream(self.b.port, ticket(self.b, self.token))
        status, st = self.call("GET", "/v1/state")
        self.assertTrue(st["connected"])

        # The library: search, verification, the list.
        status, res = self.call("POST", "/v1/tracks/search", {"title": "Paper Moon", "artist": "Brandt Holt"})
        self.assertEqual(status, 200)
        best = res["results"][0]
        self.assertEqual(best["track"]["filePath"], "C:\\Music\\Paper Moon.mp3")
        self.assertEqual(best["mapping"]["adapter"], "midi")
        searched = [d for e, d, _ in s.until("TRACK_SEARCH_RESULTS") if e == "TRACK_SEARCH_RESULTS"][-1]
        self.assertEqual(searched["message"], "Paper Moon")
        status, res = self.call("POST", "/v1/tracks/verify-mapping", {"mapping": best["mapping"]})
        self.assertEqual((status, res["status"]), (200, "valid"))
        status, caps = self.call("GET", "/v1/capabilities")
        self.assertEqual((caps["software"]["name"], caps["trackSearch"]), ("djay Pro", True))
        status, listing = self.call("GET", "/v1/library/tracks")
        self.assertEqual(status, 200)
        self.assertEqual(len(listing["tracks"]), 5)

        # The DJ loads Paper Moon by hand: djay's history says so.
        self.control("load", deck=1, row=2)
        started = [d for e, d, _ in s.until("TRACK_STARTED") if e == "TRACK_STARTED"][-1]
        self.assertEqual(started["track"]["title"], "Paper Moon")
        self.assertEqual(started["track"]["filePath"], "C:\\Music\\Paper Moon.mp3")
        self.assertEqual(started["confidence"], {"level": "low", "evidence": ["djayLibrary"]})
        self.assertNotIn("deck", started)

        # Play: djay's play light stays on, so the deck reads as playing.
        res = self.command("/v1/decks/play", {"commandId": "p1", "deck": "1"})
        self.assertEqual((res["status"], res["message"]), ("ok", SENT))
        deck = self.wait_deck("1", "Playing")
        self.assertEqual(deck["confidence"]["evidence"], ["midiFeedback"])
        # Pressing play again would pause it (one play/pause button): the Bridge knows.
        res = self.command("/v1/decks/play", {"commandId": "p2", "deck": "1"})
        self.assertEqual((res["status"], res["message"]), ("ok", "already playing"))
        res = self.command("/v1/decks/speed", {"commandId": "sp1", "deck": "1", "percent": -2})
        self.assertEqual(res["status"], "ok")
        self.wait_for(lambda: abs(self.standin_deck(1)["pitchPercent"] + 2) < 0.1, "the pitch fader at -2%")
        self.assertTrue(self.standin_deck(1)["playing"])

        # Pause sends the toggle; the light blinks, and the deck reads as stopped.
        res = self.command("/v1/decks/pause", {"commandId": "pa1", "deck": "1"})
        self.assertEqual(res["status"], "ok")
        self.wait_deck("1", "Stopped")
        self.assertFalse(self.standin_deck(1)["playing"])
        res = self.command("/v1/decks/pause", {"commandId": "pa2", "deck": "1"})
        self.assertEqual((res["status"], res["message"]), ("ok", "already stopped"))
        res = self.command("/v1/decks/unload", {"commandId": "u1", "deck": "1"})
        self.assertEqual((res["status"], res["reason"], res["message"]),
                         ("blocked", "UNSUPPORTED", "the Bellwick djay mapping has no unload control"))
        toggles = [a for a in self.control("actions") if a.startswith("toggle 1")]
        self.assertEqual(toggles, ["toggle 1 play", "toggle 1 pause"])
        self.assertTrue(self.standin_deck(1)["loaded"])
        s.close()


if __name__ == "__main__":
    unittest.main()
