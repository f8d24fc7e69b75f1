"""The real program on the VirtualDJ adapter against the Network Control
stand-in: the configured adapter connects, the web app's load and play-one arrive
as script lines, and continuous play runs a window of three items in order as the
stand-in plays each track to its end."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from bridgeproc import Bridge, free_port
from test_api import EventStream, pair, ticket, WEB_APP

BUILD = os.environ.get("BRIDGE_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
STANDIN = os.path.join(BUILD, "vdj-standin")
TRACKS = [("C:\\Music\\one.mp3", "One"), ("C:\\Music\\two.mp3", "Two"), ("C:\\Music\\three.mp3", "Three")]


@unittest.skipUnless(os.path.exists(STANDIN), "vdj-standin is not built")
class VirtualDJ(unittest.TestCase):
    def setUp(self):
        # VirtualDJ's folder: its database (the three tracks and a karaoke file) and the
        # Sideview folder where the stand-in saves its lists. No plugin settings file.
        self.local = tempfile.mkdtemp(prefix="bridge-e2e-lad-")
        vdj = os.path.join(self.local, "VirtualDJ")
        self.sideview = os.path.join(vdj, "Sideview")
        os.makedirs(self.sideview)
        with open(os.path.join(vdj, "database.xml"), "w", encoding="utf-8") as f:
            f.write("<VirtualDJ_Database Version=\"2024\">\n")
            for path, title in TRACKS:
                f.write('<Song FilePath="%s"><Tags Author="A" Title="%s"/><Infos SongLength="20"/></Song>\n'
                        % (path, title))
            f.write('<Song FilePath="C:\\Karaoke\\KX1204-07 - Holt, Brandt - Paper Moon.cdg"/>\n')
            f.write("</VirtualDJ_Database>\n")
        self.sport, self.cport = free_port(), free_port()
        self.standin = subprocess.Popen(
            [STANDIN, "--port", str(self.sport), "--control-port", str(self.cport), "--token", "e2e",
             "--decks", "2", "--speed", "10", "-sideview", self.sideview],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.standin.stdout.readline()  # "listening" line: both ports are open
        for path, title in TRACKS:
            self.control("track", path=path, title=title, artist="A", length="20")
        os.environ["LOCALAPPDATA"] = self.local
        self.b = Bridge(config={"activeAdapter": "virtualdj",
                                "virtualdj": {"host": "127.0.0.1", "port": self.sport,
                                              "authToken": "e2e", "pollMs": 50}})
        self.b.start()
        self.token = pair(self.b)

    def tearDown(self):
        self.b.cleanup()
        self.standin.terminate()
        self.standin.wait(10)
        self.standin.stdout.close()
        os.environ.pop("LOCALAPPDATA", None)
        shutil.rmtree(self.local, ignore_errors=True)

    def control(self, action, **params):
        q = urllib.parse.urlencode(params)
        with urllib.request.urlopen("http://127.0.0.1:%d/standin/%s?%s" % (self.cport, action, q), timeout=5) as r:
            return r.read()

    def received(self):
        return json.loads(self.control("received"))

    def call(self, method, path, body=None):
        return self.b.json(method, path, body, token=self.token, origin=WEB_APP)

    def mapping(self, i):
        path, title = TRACKS[i]
        return {"venueSongId": "s%d" % (i + 1), "adapter": "virtualdj", "adapterVersion": "0.1.0",
                "filePath": path, "title": title, "artist": "A", "durationSec": 20,
                "lastVerified": "0001-01-01T00:00:00Z", "status": "valid"}

    def wait_state(self, pred, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, st = self.call("GET", "/v1/state")
            if status == 200 and pred(st):
                return st
            time.sleep(0.1)
        self.fail("state never matched: %s" % st)

    def test_commands_arrive_as_script_lines_and_continuous_play_runs_in_order(self):
        st = self.wait_state(lambda s: s["connected"] and {"1", "2"} <= set(s["decks"]))
        self.assertEqual(st["adapter"], "virtualdj")
        s = EventStream(self.b.port, ticket(self.b, self.token))

        status, res = self.call("POST", "/v1/decks/load", {"commandId": "l1", "deck": "1", "mapping": self.mapping(0)})
        self.assertEqual((status, res["status"]), (200, "ok"), res)
        self.assertIn('deck 1 load "C:\\Music\\one.mp3"', " ".join(self.received()))
        loaded = [d for e, d, _ in s.until("TRACK_LOADED") if e == "TRACK_LOADED"]
        self.assertEqual(loaded[-1].get("correlationId"), "l1")

        status, res = self.call("POST", "/v1/playback/play-one",
                                {"commandId": "p1", "mapping": self.mapping(1), "venuePlaylistItemId": "x"})
        self.assertEqual((status, res["status"], res.get("deck")), (200, "ok", "2"), res)
        lines = " ".join(self.received())
        self.assertLess(lines.index('deck 2 load "C:\\Music\\two.mp3"'), lines.index("deck 2 play"))
        s.until("TRACK_AUDIBLE")

        for d in ("1", "2"):
            self.assertEqual(self.call("POST", "/v1/decks/unload", {"commandId": "u" + d, "deck": d})[0], 200)
        self.wait_state(lambda s: all(s["decks"][d]["state"] == "Empty" for d in ("1", "2")))

        window = [{"venuePlaylistItemId": "i%d" % (i + 1), "venueSongId": "s%d" % (i + 1),
                   "mapping": self.mapping(i), "playable": True} for i in range(3)]
        status, res = self.call("POST", "/v1/playback/continuous/start", {"commandId": "go", "window": window})
        self.assertEqual((status, res["status"]), (200, "ok"), res)
        started = []
        deadline = time.time() + 60
        while time.time() < deadline:
            e, d, _ = s.next()
            if e == "TRACK_STARTED" and d.get("venuePlaylistItemId"):
                started.append(d["venuePlaylistItemId"])
            if e == "STOPPING_POINT_REACHED":
                self.assertEqual(d["reason"], "END_OF_PLAYLIST")
                break
        self.assertEqual(started, ["i1", "i2", "i3"])
        loads = [l for l in self.received() if " load " in l and "Music" in l]
        order = [n for n in ("one", "two", "three") if any(n + ".mp3" in l for l in loads)]
        self.assertEqual(order, ["one", "two", "three"])
        s.close()

    def test_a_wedged_plugin_never_freezes_the_state_or_the_status_page(self):
        self.wait_state(lambda s: s["connected"])
        self.control("mode", value="hang")
        # Every request to the plugin now waits out its 4 s limit. The state, the
        # capabilities and the status page answer from what the Bridge last learned,
        # long before any of those requests could end, also several at once.
        results = []

        def ask(path, token):
            try:
                results.append((path, self.b.request("GET", path, token=token, origin=WEB_APP if token else None,
                                                     timeout=2)[0]))
            except OSError as e:
                results.append((path, repr(e)))

        calls = [("/v1/state", self.token)] * 3 + [("/v1/capabilities", self.token), ("/internal/status", None)]
        threads = [threading.Thread(target=ask, args=c) for c in calls]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(results), sorted((path, 200) for path, _ in calls))

        # Meanwhile polling reports the outage (three failed passes of up to 6 s each),
        # and the return of the plugin.
        deadline = time.time() + 60
        while time.time() < deadline:
            if not self.b.json("GET", "/internal/status", timeout=2)[1]["connected"]:
                break
            time.sleep(0.2)
        else:
            self.fail("the outage was never reported")
        self.control("mode", value="normal")
        self.wait_state(lambda s: s["connected"], timeout=30)

    def test_library_side_lists_automix_and_karaoke(self):
        self.wait_state(lambda s: s["connected"])
        # The library from VirtualDJ's own database.
        status, res = self.call("POST", "/v1/tracks/search", {"title": "two", "artist": "a"})
        self.assertEqual(status, 200, res)
        self.assertEqual(res["results"][0]["track"]["filePath"], "C:\\Music\\two.mp3")
        self.assertEqual(res["results"][0]["mapping"]["adapter"], "virtualdj")
        status, res = self.call("GET", "/v1/library/tracks")
        self.assertEqual((status, res["total"]), (200, 4), res)
        karaoke = [t for t in res["tracks"] if t["kind"] == "karaoke"][0]
        self.assertEqual((karaoke["title"], karaoke["artist"]), ("Paper Moon", "Brandt Holt"))

        # The automix list, replaced and read back from the file VirtualDJ saves.
        paths = [TRACKS[2][0], TRACKS[0][0]]
        status, res = self.call("POST", "/v1/queue/replace", {"paths": paths})
        self.assertEqual(status, 200, res)
        self.assertEqual((res["queued"], res["paths"]), (2, paths))
        status, res = self.call("GET", "/v1/sideview/list?name=automix")
        self.assertEqual(status, 200, res)
        self.assertEqual([e["title"] for e in res["list"]["entries"]], ["Three", "One"])
        status, res = self.call("POST", "/v1/queue/replace", {"paths": ['C:\\x.mp3" deck 1 play "']})
        self.assertEqual(status, 500, res)
        self.assertNotIn("deck 1 play", " ".join(self.received()))

        status, res = self.call("POST", "/v1/automix", {"on": True})
        self.assertEqual((status, res["automix"]), (200, True), res)

        # The karaoke list with its singers, then with VirtualDJ's browser elsewhere.
        rows = [{"filePath": TRACKS[0][0], "singerName": "Alice"}, {"filePath": TRACKS[1][0], "singerName": "Bob"}]
        status, res = self.call("POST", "/v1/karaoke/rotation", {"rows": rows})
        self.assertEqual((status, res), (200, {"rows": 2, "singers": 2}))
        state = json.loads(self.control("state"))
        self.assertEqual([(r["path"], r["singer"]) for r in state["karaokeList"]],
                         [(TRACKS[0][0], "Alice"), (TRACKS[1][0], "Bob")])
        self.control("browser", on="elsewhere")
        status, res = self.call("POST", "/v1/karaoke/rotation", {"rows": rows})
        self.assertEqual((status, res["rows"], res["singers"], res["partial"]), (200, 2, 0, True), res)
        self.assertIn("Click the karaoke list in VirtualDJ", res["message"])


if __name__ == "__main__":
    unittest.main()
