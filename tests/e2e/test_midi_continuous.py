"""Continuous play over plain MIDI, end to end: the real program on the midi adapter
with deck feedback, over socket cables served by build/midi-cable, against the MIDI
DJ-software stand-in (build/midi-standin) playing short tracks in real time. The web
app prepares the upcoming list; the Bridge writes it as the queue file; the DJ
imports that file into the stand-in and selects its first row; from then on the
Bridge loads each row through the library selection, confirmed by the stand-in's
load lights, and advances when the track on the continuous-play deck ends."""

import os
import time
import unittest

from test_api import EventStream, pair, ticket
from test_midi import MidiBase
from bridgeproc import Bridge

TRACK_SEC = 5  # long enough that the Bridge's own cue and play presses are past when it ends


class MidiContinuous(MidiBase):
    def setUp(self):
        super().setUp()
        self.serve_cables("Bellwick", "Bellwick Feedback")
        self.start_standin("--cable", "Bellwick", "--feedback-cable", "Bellwick Feedback", "--software", "serato",
                           "--decks", "2")
        self.queue_file = os.path.join(self.tmp, "queue", "app_queue.m3u")
        self.b = Bridge(config={"activeAdapter": "midi",
                                "midi": {"portName": "Bellwick", "feedbackPortName": "Bellwick Feedback",
                                         "software": "serato", "deckCount": 2, "continuousDeck": 1,
                                         "queueFile": self.queue_file}})
        self.b.start()
        self.token = pair(self.b)
        self.s = EventStream(self.b.port, ticket(self.b, self.token), timeout=60)
        self.seen = []

    def tearDown(self):
        self.s.close()
        super().tearDown()

    def item(self, title, seconds=TRACK_SEC):
        path = os.path.join(self.tmp, "music", title + ".mp3")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("audio")
        return {"venuePlaylistItemId": "item-" + title, "venueSongId": "song-" + title, "playable": True,
                "mapping": {"venueSongId": "song-" + title, "adapter": "midi", "adapterVersion": "0.1.0",
                            "filePath": path, "title": title, "artist": "The Testers", "durationSec": seconds,
                            "lastVerified": "0001-01-01T00:00:00Z", "status": "valid"}}

    def prepare(self, window):
        status, res = self.call("POST", "/v1/playback/continuous/prepare", {"commandId": "prep", "window": window})
        self.assertEqual(status, 200, res)
        return res

    def hand_over(self, window):
        """The web app prepares the list; the DJ imports the queue file and selects its first row."""
        res = self.prepare(window)
        self.assertEqual(res, {"queueFile": self.queue_file, "tracks": len(window)})
        self.control("import", path=self.queue_file)

    def start(self, command_id="start"):
        return self.command("/v1/playback/continuous/start", {"commandId": command_id, "window": []})

    def event(self, event_type, timeout=30, **match):
        """The next event of the type (and matching fields) on the stream, within the time."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            f = self.s.next()
            self.assertIsNotNone(f, "the event stream ended")
            self.seen.append(f[:2])
            if f[0] == event_type and all(f[1].get(k) == v for k, v in match.items()):
                return f[1]
        self.fail("no %s %s within %ss; saw %s" % (event_type, match, timeout, [e for e, _ in self.seen[-20:]]))

    def continuous(self):
        status, st = self.call("GET", "/v1/state")
        self.assertEqual(status, 200)
        return st["continuous"]

    def queued_titles(self):
        titles = []
        with open(self.queue_file, "rb") as f:
            for line in f.read().decode().split("\r\n"):
                if line.startswith("#EXTINF:"):
                    titles.append(line.split(" - ", 1)[1])
        return titles

    def deck_title(self, deck):
        return self.standin_deck(deck)["title"]

    def no_event(self, event_type, seconds):
        """Reads the stream for a while; fails on an event of the type."""
        self.s.sock.settimeout(0.5)
        deadline = time.time() + seconds
        try:
            while time.time() < deadline:
                try:
                    f = self.s.next()
                except OSError:
                    continue
                self.seen.append(f[:2])
                self.assertNotEqual(f[0], event_type, f[1])
        finally:
            self.s.sock.settimeout(60)

    def test_upcoming_list_plays_itself_item_after_item(self):
        window = [self.item("Alpha"), self.item("Bravo"), self.item("Charlie")]
        self.hand_over(window)
        status, caps = self.call("GET", "/v1/capabilities")
        self.assertTrue(caps["continuousQueue"])
        res = self.start()
        self.assertEqual((res["status"], res["deck"], res["message"], res["commandId"]),
                         ("ok", "1", "continuous play started", "start"))
        loaded = self.event("TRACK_LOADED", deck="1")
        self.assertEqual(loaded["message"], "confirmed by midiFeedback")
        started = self.event("CONTINUOUS_PLAY_STARTED")
        self.assertEqual(started["message"], "continuous play running from " + self.queue_file)
        self.assertEqual(started["data"], {"windowSize": 3, "deck": 1, "queueFile": self.queue_file})
        self.assertEqual(self.deck_title(1), "Alpha")
        self.assertEqual(self.queued_titles(), ["Bravo", "Charlie"])
        self.assertEqual(self.continuous()["mode"], "running")

        for title, rest in (("Bravo", ["Charlie"]), ("Charlie", [])):
            advanced = self.event("CONTINUOUS_PLAY_STARTED")
            self.assertEqual(advanced["message"], "advanced to " + title)
            self.assertEqual(advanced["data"], {"deck": 1, "title": title, "artist": "The Testers"})
            self.assertEqual(self.deck_title(1), title)
            self.assertTrue(self.standin_deck(1)["playing"])
            self.assertEqual(self.queued_titles(), rest)

        reached = self.event("STOPPING_POINT_REACHED")
        self.assertEqual((reached["reason"], reached["message"]), ("END_OF_PLAYLIST", "the queue has run out"))
        stopped = self.event("CONTINUOUS_PLAY_STOPPED")
        self.assertEqual(stopped["reason"], "END_OF_PLAYLIST")
        self.assertEqual(self.continuous()["mode"], "off")
        actions = [a for a in self.control("actions") if a.startswith(("load", "down", "cue", "play"))]
        self.assertEqual(actions, ["load 1 row 0", "cue 1", "play 1", "down 1", "load 1 row 1", "cue 1", "play 1",
                                   "down 2", "load 1 row 2", "cue 1", "play 1"])

    def test_dj_playing_again_during_the_grace_period_keeps_control(self):
        self.hand_over([self.item("Alpha"), self.item("Bravo")])
        self.assertEqual(self.start()["status"], "ok")
        self.event("CONTINUOUS_PLAY_STARTED")
        # Alpha ends; the DJ starts it again at once, within the grace period.
        self.wait_for(lambda: self.standin_deck(1)["ended"], "the end of Alpha", timeout=20)
        self.control("play", deck=1)
        self.no_event("CONTINUOUS_PLAY_STARTED", 3)
        self.assertEqual(self.deck_title(1), "Alpha")
        self.assertEqual(self.queued_titles(), ["Bravo"])
        # Its next end is followed as usual.
        advanced = self.event("CONTINUOUS_PLAY_STARTED")
        self.assertEqual(advanced["message"], "advanced to Bravo")

    def test_unconfirmed_load_stops_continuous_play_for_good(self):
        self.hand_over([self.item("Alpha"), self.item("Bravo"), self.item("Charlie")])
        self.assertEqual(self.start()["status"], "ok")
        self.event("CONTINUOUS_PLAY_STARTED")
        # From now on the DJ software does not confirm loads.
        self.control("loadlights", on=0)
        reached = self.event("STOPPING_POINT_REACHED", timeout=40)
        self.assertEqual(reached["reason"], "ADVANCE_FAILED")
        self.assertTrue(reached["message"].startswith(
            'midi: no load confirmation for "Bravo" on deck 1 after 5s, listening on midiFeedback'), reached)
        stopped = self.event("CONTINUOUS_PLAY_STOPPED")
        self.assertEqual((stopped["reason"], stopped["message"]), ("ADVANCE_FAILED", reached["message"]))
        self.assertEqual(self.continuous()["mode"], "off")
        # The queue still holds the row that was not confirmed, and nothing else happens.
        self.assertEqual(self.queued_titles(), ["Bravo", "Charlie"])
        self.assertFalse(self.standin_deck(1)["playing"])
        self.control("loadlights", on=1)
        self.control("play", deck=1)
        self.no_event("TRACK_LOADED", TRACK_SEC + 6)
        # A start without handing the queue over again is not confirmed either way: the
        # first load is unknown, never reported as refused.
        self.control("loadlights", on=0)
        res = self.start("again")
        self.assertEqual((res["status"], res["reason"]), ("unknown", "OUTCOME_UNKNOWN"))
        self.assertEqual(self.event("STOPPING_POINT_REACHED")["reason"], "LOAD_NOT_CONFIRMED")

    def test_list_prepared_during_an_advance_is_kept(self):
        self.hand_over([self.item("Alpha"), self.item("Bravo"), self.item("Charlie")])
        self.assertEqual(self.start()["status"], "ok")
        self.event("CONTINUOUS_PLAY_STARTED")
        # The next load is confirmed late; the web app sends a new list meanwhile.
        self.control("loadlights", on=1, delay=2000)
        self.wait_for(lambda: "load 1 row 1" in self.control("actions"), "the advance's load", timeout=30)
        self.prepare([self.item("Xray"), self.item("Yankee")])
        advanced = self.event("CONTINUOUS_PLAY_STARTED")
        self.assertEqual(advanced["message"], "advanced to Bravo")
        self.assertEqual(self.queued_titles(), ["Xray", "Yankee"])
        self.assertEqual([i["mapping"]["title"] for i in self.continuous()["window"]], ["Xray", "Yankee"])

    def test_stopping_another_deck_advances_nothing(self):
        self.hand_over([self.item("Alpha", 60), self.item("Bravo")])
        self.assertEqual(self.start()["status"], "ok")
        self.event("CONTINUOUS_PLAY_STARTED")
        # The DJ plays a song of their own on deck 2 to its end.
        self.control("load", deck=2, title="Own Song", path="/music/own.mp3", duration=3)
        self.control("play", deck=2)
        self.wait_deck("2", "Playing")
        self.wait_for(lambda: self.standin_deck(2)["ended"], "the end of the DJ's song", timeout=20)
        self.wait_deck("2", "Stopped")
        self.no_event("CONTINUOUS_PLAY_STARTED", 6)
        self.assertEqual(self.deck_title(2), "Own Song")
        self.assertEqual(self.deck_title(1), "Alpha")
        self.assertEqual(self.queued_titles(), ["Bravo"])
        res = self.command("/v1/playback/continuous/stop", {"commandId": "stop"})
        self.assertEqual((res["status"], res["message"]), ("ok", "continuous play stopped"))
        stopped = self.event("CONTINUOUS_PLAY_STOPPED")
        self.assertEqual(stopped["message"], "continuous play stopped (the current track keeps playing)")
        self.assertTrue(self.standin_deck(1)["playing"])


class MidiContinuousUnavailable(MidiBase):
    def test_without_feedback_continuous_play_is_refused(self):
        self.serve_cables("Bellwick")
        self.start_standin("--cable", "Bellwick", "--software", "serato", "--decks", "2")
        self.b = Bridge(config={"activeAdapter": "midi",
                                "midi": {"portName": "Bellwick", "software": "serato", "deckCount": 2}})
        self.b.start()
        self.token = pair(self.b)
        status, caps = self.call("GET", "/v1/capabilities")
        self.assertFalse(caps["continuousQueue"])
        status, res = self.call("POST", "/v1/playback/continuous/prepare", {"commandId": "p", "window": []})
        self.assertEqual(status, 409)
        self.assertEqual(res["message"], "continuous play needs to know when a track ended and when a load worked. "
                                         "Set up a feedback port and install the Bellwick mapping, then try again")


if __name__ == "__main__":
    unittest.main()
