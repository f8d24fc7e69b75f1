"""The web app's API through the real program on the simulated DJ software:
pairing with the PIN from the status endpoint, event-stream tickets and the
stream itself, the playback and library endpoints with their errors, continuous
play on a window of three items, and 500 event streams held open at once."""

import json
import os
import selectors
import socket
import time
import unittest

from bridgeproc import Bridge

WEB_APP = "http://localhost:5050"
VERSION = "0.5.25"


def pair(b, name="Venue laptop", origin=WEB_APP):
    """Pairs as the web app would, reading the PIN the DJ sees on the status page."""
    status, begun = b.json("POST", "/v1/pair", {"name": name}, origin=origin)
    assert status == 200, (status, begun)
    status, st = b.json("GET", "/internal/status")
    assert status == 200, status
    pin = next(p["pin"] for p in st["pending"] if p["pairId"] == begun["pairId"])
    status, done = b.json("POST", "/v1/pair/confirm", {"pairId": begun["pairId"], "pin": pin}, origin=origin)
    assert status == 200, (status, done)
    return done["token"]


def ticket(b, token, origin=WEB_APP):
    status, body = b.json("POST", "/v1/events/ticket", token=token, origin=origin)
    assert status == 200, (status, body)
    return body["ticket"]


class EventStream:
    """One /v1/events connection: the answer's head, then server-sent events
    decoded from the chunked body. Feed it bytes (feed) or let it read (next)."""

    def __init__(self, port, ticket_value, origin=WEB_APP, timeout=15, blocking=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        headers = "GET /v1/events?ticket=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (ticket_value, port)
        if origin:
            headers += "Origin: %s\r\n" % origin
        self.sock.sendall((headers + "\r\n").encode())
        self.raw = b""
        self.text = b""
        self.frames = []
        self.ended = False
        while b"\r\n\r\n" not in self.raw:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("no answer")
            self.raw += chunk
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.body = b""
        if self.headers.get("transfer-encoding", "").lower() != "chunked":
            n = int(self.headers.get("content-length", "0"))
            while len(self.raw) < n:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.raw += chunk
            self.body, self.ended = self.raw[:n], True
        else:
            self._decode()
        if not blocking:
            self.sock.setblocking(False)

    def _decode(self):
        while True:
            end = self.raw.find(b"\r\n")
            if end < 0:
                return
            size = int(self.raw[:end].split(b";")[0], 16)
            if size == 0:
                self.ended = True
                return
            if len(self.raw) < end + 2 + size + 2:
                return
            self.text += self.raw[end + 2:end + 2 + size]
            self.raw = self.raw[end + 2 + size + 2:]
            while b"\n\n" in self.text:
                frame, self.text = self.text.split(b"\n\n", 1)
                self.frames.append(frame.decode() + "\n\n")

    def feed(self, data):
        self.raw += data
        self._decode()

    def next(self):
        """The next frame as (event, data dict, raw text); None when the stream ended."""
        while not self.frames:
            if self.ended:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                self.ended = True
                return None
            self.feed(chunk)
        raw = self.frames.pop(0)
        lines = raw[:-2].split("\n")
        assert len(lines) == 2 and lines[0].startswith("event: ") and lines[1].startswith("data: "), raw
        return lines[0][7:], json.loads(lines[1][6:]), raw

    def until(self, event_type):
        seen = []
        while True:
            f = self.next()
            if f is None:
                raise AssertionError("stream ended before %s; saw %s" % (event_type, [s[0] for s in seen]))
            seen.append(f)
            if f[0] == event_type:
                return seen

    def close(self):
        self.sock.close()


def answer(port, ticket_value, origin=WEB_APP):
    """Opens a stream and closes it again: its status, and the JSON body of a refusal."""
    s = EventStream(port, ticket_value, origin)
    try:
        return s.status, (json.loads(s.body) if s.body else None)
    finally:
        s.close()


def proc_status(pid):
    """Threads and resident memory (KiB) of a process, from /proc."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Threads", "VmRSS"):
                out[k] = int(v.split()[0])
    return out


class Api(unittest.TestCase):
    def setUp(self):
        self.b = Bridge().start()
        self.token = pair(self.b)

    def tearDown(self):
        self.b.cleanup()

    def call(self, method, path, body=None, **kw):
        kw.setdefault("token", self.token)
        kw.setdefault("origin", WEB_APP)
        return self.b.json(method, path, body, **kw)

    def mapping(self, title):
        status, found = self.call("POST", "/v1/tracks/search", {"title": title})
        self.assertEqual(status, 200)
        return found["results"][0]["mapping"]

    def test_stream_shows_a_load_and_a_play_live(self):
        mapping = self.mapping("Lantern Creek")
        s = EventStream(self.b.port, ticket(self.b, self.token))
        self.assertEqual(s.status, 200)
        self.assertEqual(s.headers["content-type"], "text/event-stream")
        self.assertEqual(s.headers["cache-control"], "no-cache")
        self.assertEqual(s.headers["access-control-allow-origin"], WEB_APP)
        event, data, raw = s.next()
        self.assertEqual(event, "HEARTBEAT")
        self.assertEqual(set(data), {"type", "ts", "bridgeVersion", "message"})
        self.assertEqual((data["type"], data["bridgeVersion"], data["message"]), ("HEARTBEAT", VERSION, "connected"))
        self.assertRegex(data["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
        self.assertEqual(raw, "event: HEARTBEAT\ndata: %s\n\n" % json.dumps(data, separators=(",", ":")))

        status, res = self.call("POST", "/v1/decks/load",
                                {"commandId": "load-1", "mapping": mapping,
                                 "venuePlaylistItemId": "item-1"})
        self.assertEqual((status, res), (200, {"commandId": "load-1", "status": "ok", "deck": "A"}))
        status, res = self.call("POST", "/v1/decks/play", {"commandId": "play-1", "deck": "A"})
        self.assertEqual((status, res["status"]), (200, "ok"))

        frames = s.until("ACTIVE_DECK_CHANGED")
        self.assertEqual([(e, d.get("deck"), d.get("correlationId")) for e, d, _ in frames],
                         [("TRACK_LOADED", "A", "load-1"), ("TRACK_STARTED", "A", "play-1"),
                          ("TRACK_AUDIBLE", "A", "play-1"), ("ACTIVE_DECK_CHANGED", "A", None)])
        loaded = frames[0][1]
        self.assertEqual((loaded["track"]["title"], loaded["venuePlaylistItemId"], loaded["state"]),
                         ("Lantern Creek", "item-1", "Loaded"))
        for e, d, _ in frames:
            self.assertEqual((d["type"], d["adapter"], d["bridgeVersion"]), (e, "mock", VERSION))
        s.close()

    def test_tickets_are_single_use_and_bound_to_their_origin(self):
        no_ticket = {"error": "unauthorized", "message": "missing or expired event ticket"}
        other_origin = {"error": "forbidden_origin", "message": "ticket was issued to a different origin"}

        p = self.b.port
        t = ticket(self.b, self.token)
        self.assertEqual(answer(p, t), (200, None))
        self.assertEqual(answer(p, t), (401, no_ticket))
        self.assertEqual(answer(p, ""), (401, no_ticket))

        # A ticket bound to the web app is used up by a request from elsewhere.
        t = ticket(self.b, self.token)
        self.assertEqual(answer(p, t, origin=None), (403, other_origin))
        self.assertEqual(answer(p, t), (401, no_ticket))
        # A foreign page is refused before its ticket is even looked at.
        t = ticket(self.b, self.token)
        self.assertEqual(answer(p, t, origin="https://evil.example"),
                         (403, {"error": "forbidden_origin", "message": "origin not allowed"}))
        self.assertEqual(answer(p, t), (200, None))
        # A local program without Origin, both times; and normalised origins.
        t = ticket(self.b, self.token, origin=None)
        self.assertEqual(answer(p, t, origin=None), (200, None))
        t = ticket(self.b, self.token, origin=WEB_APP + "/")
        self.assertEqual(answer(p, t, origin="HTTP://LOCALHOST:5050"), (200, None))

    def test_a_ticket_expires_after_thirty_seconds(self):
        t = ticket(self.b, self.token)
        time.sleep(31)
        self.assertEqual(answer(self.b.port, t),
                         (401, {"error": "unauthorized", "message": "missing or expired event ticket"}))

    def test_endpoints_main_paths_and_errors(self):
        c = self.call
        status, adapters = c("GET", "/v1/adapters")
        self.assertEqual((status, adapters["active"]), (200, "mock"))
        self.assertIn("mock", adapters["adapters"])
        self.assertEqual(adapters["adapters"], sorted(adapters["adapters"]))
        status, caps = c("GET", "/v1/capabilities")
        self.assertEqual((status, caps["adapter"], caps["connected"], caps["exactTrackLoad"]), (200, "mock", True, True))
        status, st = c("GET", "/v1/state")
        self.assertEqual((status, sorted(st["decks"]), st["continuous"]["mode"]), (200, ["A", "B"], "off"))
        status, found = c("POST", "/v1/tracks/search", {"title": "Ambiguous Song"})
        self.assertEqual((status, found["ambiguous"], len(found["results"]) >= 2), (200, True, True))
        status, found = c("POST", "/v1/tracks/search", {"title": "Harbor Stomp", "artist": "Velvet Switchyard"})
        self.assertEqual((status, found["ambiguous"], found["results"][0]["track"]["title"]),
                         (200, False, "Harbor Stomp"))

        unsupported = [
            ("GET", "/v1/library/tracks", None, "this DJ software can't list its library"),
            ("GET", "/v1/sideview/list", None, "this DJ software has no sideview lists"),
            ("POST", "/v1/karaoke/rotation", {"rows": []}, "this DJ software has no karaoke list to fill"),
            ("POST", "/v1/queue/replace", {"paths": []}, "this DJ software has no native play queue"),
            ("GET", "/v1/automix", None, "this DJ software has no automix mode"),
            ("PUT", "/v1/automix", None, "this DJ software has no automix mode"),
            ("POST", "/v1/playback/continuous/prepare", {"window": []},
             "this DJ software does not need a queue file \u2014 Bellwick loads its tracks directly"),
        ]
        for method, path, body, message in unsupported:
            self.assertEqual(c(method, path, body), (409, {"error": "unsupported", "message": message}), path)
        self.assertEqual(c("GET", "/v1/sideview/list?name=history"),
                         (400, {"error": "bad_request", "message": "unknown sideview list"}))

        errors = [
            ("POST", "/v1/adapter/select", {"name": "serato"}, 404,
             {"error": "unknown_adapter", "message": "no such adapter: serato"}),
            ("GET", "/v1/decks/play", None, 405, {"error": "method_not_allowed", "message": "POST required"}),
            ("POST", "/v1/state", {}, 405, {"error": "method_not_allowed", "message": "GET required"}),
            ("POST", "/v1/decks/load", "not json", 400, {"error": "bad_request", "message": "invalid JSON body"}),
            ("POST", "/v1/decks/speed", {"deck": "A", "percent": "fast"}, 400,
             {"error": "bad_request", "message": "invalid JSON body"}),
        ]
        for method, path, body, code, answer in errors:
            self.assertEqual(c(method, path, body), (code, answer), path)
        self.assertEqual(c("GET", "/v1/state", token="0" * 64),
                         (401, {"error": "unauthorized", "message": "pairing token missing or revoked"}))
        self.assertEqual(c("GET", "/v1/state", origin="https://evil.example"),
                         (403, {"error": "forbidden_origin", "message": "origin not allowed"}))
        status, headers, _ = self.b.request("OPTIONS", "/v1/decks/load", origin=WEB_APP, headers={
            "Access-Control-Request-Method": "POST", "Access-Control-Request-Private-Network": "true"})
        self.assertEqual((status, headers.get("access-control-allow-private-network")), (204, "true"))

        status, sel = c("POST", "/v1/adapter/select", {"name": "mock"})
        self.assertEqual((status, sel["active"], sel["capabilities"]["connected"]), (200, "mock", True))

        # Resolve and verify answer and publish.
        good = self.mapping("Sawdust Shuffle")
        good["venueSongId"] = "song-7"
        s = EventStream(self.b.port, ticket(self.b, self.token))
        s.next()
        status, res = c("POST", "/v1/tracks/resolve", {"mapping": good})
        self.assertEqual((status, res["mapping"]["status"], res["mapping"]["venueSongId"]), (200, "valid", "song-7"))
        gone = dict(good, filePath="C:\\Music\\gone.mp3", venueSongId="song-8")
        self.assertEqual(c("POST", "/v1/tracks/verify-mapping", {"mapping": gone}), (200, {"status": "missing"}))
        self.assertEqual(c("POST", "/v1/tracks/verify-mapping", {"mapping": good}), (200, {"status": "valid"}))
        e1, d1, _ = s.next()
        e2, d2, _ = s.next()
        self.assertEqual((e1, d1["venueSongId"], d1["message"]), ("TRACK_RESOLVED", "song-7", "valid"))
        self.assertEqual((e2, d2["venueSongId"], d2["reason"]), ("TRACK_MAPPING_INVALID", "song-8", "missing"))

        # Deck commands answer the manager's result.
        ok = lambda cid, deck="A": (200, {"commandId": cid, "status": "ok", "deck": deck})
        self.assertEqual(c("POST", "/v1/playback/play-one", {"commandId": "one", "mapping": good}), ok("one"))
        self.assertEqual(c("POST", "/v1/decks/speed", {"commandId": "sp", "deck": "A", "percent": 2.5}), ok("sp"))
        self.assertEqual(c("POST", "/v1/decks/pause", {"commandId": "pa", "deck": "A"}), ok("pa"))
        self.assertEqual(c("POST", "/v1/decks/rewind", {"commandId": "rw", "deck": "A"}), ok("rw"))
        self.assertEqual(c("POST", "/v1/decks/unload", {"commandId": "ul", "deck": "A"}), ok("ul"))
        status, res = c("POST", "/v1/decks/play", {"commandId": "bad", "deck": "Z"})
        self.assertEqual((status, res["status"], res["reason"]), (200, "error", "BAD_DECK"))
        self.assertEqual(c("POST", "/v1/decks/pause", {"commandId": "one", "deck": "B"}), ok("one"))  # stored answer
        self.assertEqual(c("POST", "/v1/playback/auto-load/enable"), (200, {"autoLoad": True}))
        self.assertTrue(c("GET", "/v1/state")[1]["autoLoad"])
        self.assertEqual(c("POST", "/v1/playback/auto-load/disable"), (200, {"autoLoad": False}))
        s.close()

    def test_continuous_play_on_a_window_of_three(self):
        titles = ["Lantern Creek", "Sawdust Shuffle", "Harbor Stomp"]
        window = [{"venuePlaylistItemId": "i%d" % (i + 1), "venueSongId": "s%d" % (i + 1),
                   "mapping": self.mapping(t), "playable": True} for i, t in enumerate(titles)]
        s = EventStream(self.b.port, ticket(self.b, self.token))
        s.next()
        status, res = self.call("POST", "/v1/playback/continuous/start", {"commandId": "go", "window": window})
        self.assertEqual((status, res), (200, {"commandId": "go", "status": "ok", "deck": "A"}))

        status, st = self.call("GET", "/v1/state")
        self.assertEqual(st["continuous"]["mode"], "running")
        self.assertEqual([w["venuePlaylistItemId"] for w in st["continuous"]["window"]], ["i1", "i2", "i3"])
        self.assertEqual((st["decks"]["A"]["state"], st["decks"]["A"]["venuePlaylistItemId"]), ("Audible", "i1"))
        # The next item waits, loaded, on the other deck.
        self.assertEqual((st["decks"]["B"]["state"], st["decks"]["B"]["venuePlaylistItemId"]), ("Loaded", "i2"))

        frames = []
        while sum(1 for e, _, _ in frames if e == "TRACK_LOADED") < 2:  # the item playing now, then the next one
            frames.append(s.next())
        started = [d for e, d, _ in frames if e == "CONTINUOUS_PLAY_STARTED"]
        self.assertEqual([d["data"]["windowSize"] for d in started], [3])
        played = [(e, d.get("deck"), d.get("venuePlaylistItemId")) for e, d, _ in frames
                  if e in ("TRACK_LOADED", "TRACK_STARTED")]
        self.assertEqual(played, [("TRACK_LOADED", "A", "i1"), ("TRACK_STARTED", "A", "i1"),
                                  ("TRACK_LOADED", "B", "i2")])

        # A new window reaches the engine; stop after the current track, then stop.
        self.assertEqual(self.call("POST", "/v1/queue/sync", {"commandId": "w2", "window": window[:2]}),
                         (200, {"commandId": "w2", "status": "ok"}))
        self.assertEqual(len(self.call("GET", "/v1/state")[1]["continuous"]["window"]), 2)
        self.assertEqual(self.call("POST", "/v1/playback/continuous/stop-after-current"), (200, {"status": "ok"}))
        self.assertEqual(self.call("GET", "/v1/state")[1]["continuous"]["mode"], "stopAfterCurrent")
        self.assertEqual(self.call("POST", "/v1/playback/continuous/stop"), (200, {"status": "ok"}))
        self.assertEqual(self.call("GET", "/v1/state")[1]["continuous"]["mode"], "off")
        stopped = s.until("CONTINUOUS_PLAY_STOPPED")[-1]
        self.assertEqual(stopped[1]["bridgeVersion"], VERSION)
        s.close()


class ManyStreams(unittest.TestCase):
    STREAMS = 500

    def test_500_open_streams_all_receive_every_event(self):
        with Bridge() as b:
            # A token's bucket holds 40 requests: enough tokens for a ticket per stream.
            tokens = [pair(b, "venue %d" % i) for i in range(self.STREAMS // 35 + 1)]
            subscribers = b.json("GET", "/internal/status")[1]["subscribers"]  # the playback log's
            before = proc_status(b.proc.pid)

            sel = selectors.DefaultSelector()
            streams = []
            for i in range(self.STREAMS):
                s = EventStream(b.port, ticket(b, tokens[i // 35]), blocking=False)
                assert s.status == 200, s.status
                streams.append(s)
                sel.register(s.sock, selectors.EVENT_READ, s)
            # One more client that never reads anything.
            silent = EventStream(b.port, ticket(b, tokens[-1]))

            def pump(done):
                deadline = time.monotonic() + 60
                while not all(done(s) for s in streams):
                    self.assertLess(time.monotonic(), deadline, "streams stopped receiving")
                    for key, _ in sel.select(timeout=1):
                        s = key.data
                        try:
                            data = s.sock.recv(1 << 16)
                        except BlockingIOError:
                            continue
                        self.assertTrue(data, "a stream ended")
                        s.feed(data)

            pump(lambda s: len(s.frames) >= 1)
            self.assertTrue(all(f.startswith("event: HEARTBEAT\n") for s in streams for f in s.frames[:1]))
            opened = proc_status(b.proc.pid)

            # Events a few commands cause, received by every stream in the same order.
            status, found = b.json("POST", "/v1/tracks/search", {"title": "Lantern Creek"}, token=tokens[-1])
            mapping = found["results"][0]["mapping"]
            commands = [("/v1/decks/load", {"commandId": "l1", "mapping": mapping, "deck": "A"}),
                        ("/v1/decks/play", {"commandId": "p1", "deck": "A"}),
                        ("/v1/decks/pause", {"commandId": "s1", "deck": "A"}),
                        ("/v1/decks/unload", {"commandId": "u1", "deck": "A"})]
            for path, body in commands:
                self.assertEqual(b.json("POST", path, body, token=tokens[-1])[0], 200)
            pump(lambda s: any(f.startswith("event: TRACK_UNLOADED") for f in s.frames))
            expected = [f.split("\n")[0] for f in streams[0].frames[1:]]
            self.assertEqual(expected, ["event: TRACK_SEARCH_RESULTS", "event: TRACK_LOADED", "event: TRACK_STARTED", "event: TRACK_AUDIBLE",
                                        "event: ACTIVE_DECK_CHANGED", "event: TRACK_STOPPED",
                                        "event: TRACK_UNLOADED"])
            for s in streams:
                self.assertEqual(s.frames[1:], streams[0].frames[1:])
            during = proc_status(b.proc.pid)

            # The program's threads do not grow with the streams; memory stays bounded.
            self.assertEqual(opened["Threads"], before["Threads"])
            self.assertEqual(during["Threads"], before["Threads"])
            per_stream_kib = (opened["VmRSS"] - before["VmRSS"]) / self.STREAMS
            self.assertLess(per_stream_kib, 256, (before, opened))
            print("\n500 streams: threads %d -> %d, VmRSS %d -> %d KiB (%.1f KiB per stream)" % (
                before["Threads"], opened["Threads"], before["VmRSS"], opened["VmRSS"], per_stream_kib))

            for s in streams:
                s.close()
            silent.close()
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                _, st = b.json("GET", "/internal/status")
                if st["subscribers"] == subscribers:
                    break
                time.sleep(0.05)
            self.assertEqual(st["subscribers"], subscribers)


if __name__ == "__main__":
    unittest.main()
