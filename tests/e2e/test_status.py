"""The status page and the internal endpoints of the real program: the page's
nonce and headers, the status object, the own-origin guard, the endpoints that
wait for the settings store, and the configuration status."""

import json
import os
import re
import time
import unittest

from bridgeproc import Bridge, free_port

WEB_APP = "http://localhost:5050"

STATUS_KEYS = {
    "bridgeVersion", "bridgeApiVersion", "configDir", "configLoaded", "configError", "configPath",
    "logFile", "logError", "logDropped", "adapter", "connected", "activeDeck", "autoLoad", "continuous",
    "decks", "activePairings", "pending", "port", "subscribers",
}


def nonces(page, policy):
    in_page = re.findall(r'nonce="([^"]*)"', page)
    in_policy = re.findall(r"'nonce-([^']*)'", policy)
    return in_page, in_policy


class StatusPage(unittest.TestCase):
    def test_page_carries_a_fresh_nonce_in_its_policy_and_markup(self):
        with Bridge() as b:
            seen = set()
            for method in ("GET", "GET", "POST"):
                status, headers, raw = b.request(method, "/")
                self.assertEqual(status, 200)
                page = raw.decode()
                policy = headers["content-security-policy"]
                in_page, in_policy = nonces(page, policy)
                self.assertEqual(len(in_page), 2)  # the style and the script element
                self.assertEqual(len(set(in_page + in_policy)), 1)
                nonce = in_page[0]
                self.assertRegex(nonce, r"^[0-9a-f]{64}$")
                self.assertEqual(
                    policy,
                    "default-src 'none'; script-src 'nonce-%s'; style-src 'nonce-%s'; connect-src 'self'; "
                    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'" % (nonce, nonce))
                self.assertNotIn("{{nonce}}", page)
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                self.assertEqual(headers["referrer-policy"], "no-referrer")
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertIn("Bellwick Playback Bridge", page)
                seen.add(nonce)
            self.assertEqual(len(seen), 3)

    def test_other_paths_are_not_the_page(self):
        with Bridge() as b:
            for path in ("/index.html", "/status", "/internal"):
                status, headers, raw = b.request("GET", path)
                self.assertEqual((status, raw), (404, b"404 page not found\n"), path)
                self.assertTrue(headers["content-type"].startswith("text/plain"))


class InternalEndpoints(unittest.TestCase):
    def test_status_object(self):
        with Bridge() as b:
            pair_id = b.json("POST", "/v1/pair", {"name": "Venue laptop"}, origin=WEB_APP)[1]["pairId"]
            status, st = b.json("GET", "/internal/status")
            self.assertEqual(status, 200)
            self.assertEqual(set(st), STATUS_KEYS)
            self.assertEqual(st["bridgeVersion"], "0.5.25")
            self.assertEqual(st["bridgeApiVersion"], "1")
            self.assertEqual(st["configDir"], b.dir)
            self.assertEqual(st["configPath"], os.path.join(b.dir, "config.json"))
            self.assertEqual((st["configLoaded"], st["configError"]), (True, ""))
            self.assertEqual(st["logFile"], os.path.join(b.dir, "bridge.log"))
            self.assertEqual((st["logError"], st["logDropped"]), ("", 0))
            self.assertEqual((st["adapter"], st["connected"], st["autoLoad"]), ("mock", True, False))
            self.assertEqual((st["activeDeck"], st["continuous"]), ("", "off"))
            empty = {"state": "Empty", "onAir": False, "manual": False, "track": ""}
            self.assertEqual(st["decks"], {"A": empty, "B": empty})
            self.assertEqual(st["activePairings"], 0)
            self.assertEqual(st["port"], b.port)
            self.assertGreaterEqual(st["subscribers"], 1)  # the playback log
            [pending] = st["pending"]
            self.assertEqual(set(pending), {"pairId", "pin", "name", "origin", "expiresIn"})
            self.assertEqual((pending["pairId"], pending["name"], pending["origin"]),
                             (pair_id, "Venue laptop", WEB_APP))
            self.assertRegex(pending["pin"], r"^[0-9]{6}$")
            self.assertIn(pending["expiresIn"], (119, 120))

    def test_pending_requests_latest_expiry_first(self):
        with Bridge() as b:
            ids = []
            for name in ("first", "second", "third"):
                ids.append(b.json("POST", "/v1/pair", {"name": name}, origin=WEB_APP)[1]["pairId"])
                time.sleep(0.01)  # distinct expiry times
            _, st = b.json("GET", "/internal/status")
            self.assertEqual([p["pairId"] for p in st["pending"]], ids[::-1])

    def test_a_loaded_deck_shows_title_and_artist(self):
        with Bridge() as b:
            origin = WEB_APP
            pair_id = b.json("POST", "/v1/pair", {"name": "x"}, origin=origin)[1]["pairId"]
            pin = b.json("GET", "/internal/status")[1]["pending"][0]["pin"]
            token = b.json("POST", "/v1/pair/confirm", {"pairId": pair_id, "pin": pin}, origin=origin)[1]["token"]
            _, found = b.json("POST", "/v1/tracks/search", {"title": "Lantern Creek"}, token=token, origin=origin)
            mapping = found["results"][0]["mapping"]
            status, res = b.json("POST", "/v1/decks/load", {"commandId": "load-1", "mapping": mapping, "deck": "A"},
                                 token=token, origin=origin)
            self.assertEqual((status, res["status"]), (200, "ok"))
            _, st = b.json("GET", "/internal/status")
            self.assertEqual(st["decks"]["A"]["track"], "Lantern Creek \u2014 The Tin Pilots")
            self.assertEqual(st["decks"]["A"]["state"], "Loaded")
            self.assertEqual(st["decks"]["B"]["track"], "")

    def test_own_origin_only(self):
        with Bridge() as b:
            p = b.port
            for origin in (None, "http://127.0.0.1:%d" % p, "http://localhost:%d" % p, "https://127.0.0.1:%d" % p,
                           "http://[::1]:%d" % p):
                status, headers, _ = b.request("GET", "/internal/status", origin=origin)
                self.assertEqual(status, 200, origin)
                self.assertNotIn("access-control-allow-origin", headers)
            forbidden = {"error": "forbidden", "message": "internal endpoint"}
            for origin in (WEB_APP, "http://127.0.0.1:%d" % (p + 1), "https://app.bellwick.com", "null"):
                for method, path in (("GET", "/internal/status"), ("GET", "/internal/settings"),
                                     ("POST", "/internal/mixxx/mapping"), ("POST", "/internal/tls/trust")):
                    self.assertEqual(b.json(method, path, origin=origin), (403, forbidden), (origin, path))

    def test_settings_endpoints(self):
        bad_type = {"error": "bad_content_type", "message": "send application/json"}
        cases = [
            ("PUT", "/internal/settings", None, None, 405, {"error": "method_not_allowed", "message": "GET or POST"}),
            ("POST", "/internal/settings", '{"logPlayback": false}', "text/plain", 415, bad_type),
            ("POST", "/internal/settings", "{", "application/json", 400,
             {"error": "bad_request", "message": "could not read those settings"}),
            ("POST", "/internal/settings", '{"midiChannel": 17}', "application/json", 400,
             {"error": "invalid", "message": "the MIDI channel must be between 1 and 16"}),
            ("GET", "/internal/mixxx/mapping", None, None, 405,
             {"error": "method_not_allowed", "message": "POST required"}),
            ("POST", "/internal/tls/trust", None, None, 501,
             {"error": "unavailable",
              "message": "this build cannot trust the CA \u2014 only Safari on macOS needs it"}),
            ("GET", "/internal/tls/trust", None, None, 405, {"error": "method_not_allowed", "message": "POST required"}),
        ]
        with Bridge() as b:
            for method, path, body, ctype, status, answer in cases:
                headers = {"Content-Type": ctype} if ctype else None
                got_status, _, raw = b.request(method, path, body, headers=headers)
                self.assertEqual((got_status, json.loads(raw)), (status, answer), (method, path, body))
            status, settings = b.json("GET", "/internal/settings")
            self.assertEqual(status, 200)
            self.assertEqual(settings["activeAdapter"], "mock")
            self.assertIn("mock", settings["adapters"])
            self.assertTrue(settings["logPlayback"])
            # An update answers with the fresh settings and is saved at once.
            status, settings = b.json("POST", "/internal/settings", {"logPlayback": False})
            self.assertEqual((status, settings["logPlayback"]), (200, False))
            with open(os.path.join(b.dir, "config.json")) as f:
                self.assertFalse(json.load(f)["logPlayback"])

    def test_configuration_status_follows_a_late_file(self):
        port = free_port()
        b = Bridge(write_config=False, port=port, args=("-headless", "-port", str(port), "-adapter", "mock"))
        try:
            b.start(wait=False)
            b.wait_healthy(timeout=30)  # a missing file is looked for during 5 s first
            _, st = b.json("GET", "/internal/status")
            self.assertFalse(st["configLoaded"])
            self.assertIn("no such file", st["configError"].lower())
            with open(os.path.join(b.dir, "config.json"), "w") as f:
                json.dump({"port": port, "activeAdapter": "mock"}, f)
            # The late-configuration task looks every 5 s.
            deadline = time.time() + 30
            while time.time() < deadline:
                _, st = b.json("GET", "/internal/status")
                if st["configLoaded"]:
                    break
                time.sleep(0.2)
            self.assertEqual((st["configLoaded"], st["configError"]), (True, ""))
        finally:
            b.cleanup()


if __name__ == "__main__":
    unittest.main()
