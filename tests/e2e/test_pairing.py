"""Pairing through the real program: PINs read from the status endpoint, the
five-attempt rule, revoked tokens, pairings kept across a restart, the
owner-only pairings file, and a log that never carries a secret."""

import json
import os
import re
import socket
import stat
import unittest

from bridgeproc import Bridge

WEB_APP = "http://localhost:5050"


def begin(b, name="Venue laptop", origin=WEB_APP):
    status, body = b.json("POST", "/v1/pair", {"name": name}, origin=origin)
    assert status == 200, (status, body)
    return body["pairId"]


def pin_of(b, pair_id):
    status, st = b.json("GET", "/internal/status")
    assert status == 200, status
    for p in st["pending"]:
        if p["pairId"] == pair_id:
            return p["pin"]
    raise AssertionError("no pending request %s" % pair_id)


def confirm(b, pair_id, pin, origin=WEB_APP):
    return b.json("POST", "/v1/pair/confirm", {"pairId": pair_id, "pin": pin}, origin=origin)


def pair(b, name="Venue laptop", origin=WEB_APP):
    pair_id = begin(b, name, origin)
    status, body = confirm(b, pair_id, pin_of(b, pair_id), origin)
    assert status == 200, (status, body)
    return body["token"], body["pairing"]


def first_event(b, ticket, origin=WEB_APP):
    """Opens the event stream with the ticket and reads until its first event."""
    with socket.create_connection(("127.0.0.1", b.port), timeout=10) as s:
        s.sendall(("GET /v1/events?ticket=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n\r\n"
                   % (ticket, b.port, origin)).encode())
        got = b""
        while b"\n\n" not in got.split(b"\r\n\r\n", 1)[-1]:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        return got


def wrong_pin(pin):
    return "%06d" % ((int(pin) + 1) % 1000000)


class Pairing(unittest.TestCase):
    def test_pairing_flow(self):
        with Bridge() as b:
            status, _, raw = b.request("POST", "/v1/pair", {"name": "Venue laptop"}, origin=WEB_APP)
            self.assertEqual(status, 200)
            body = json.loads(raw)
            self.assertEqual(set(body), {"pairId", "expiresIn"})
            self.assertEqual(body["expiresIn"], 120)
            self.assertRegex(body["pairId"], r"^[0-9a-f]{32}$")
            pin = pin_of(b, body["pairId"])
            self.assertRegex(pin, r"^[0-9]{6}$")
            self.assertNotIn(pin.encode(), raw)

            status, done = confirm(b, body["pairId"], pin)
            self.assertEqual(status, 200)
            self.assertRegex(done["token"], r"^[0-9a-f]{64}$")
            view = done["pairing"]
            self.assertEqual(set(view), {"id", "name", "origin", "createdAt", "lastSeenAt", "status"})
            self.assertEqual((view["name"], view["origin"], view["status"]), ("Venue laptop", WEB_APP, "ACTIVE"))

            # The request is used up; the token opens the authed routes.
            self.assertEqual(confirm(b, body["pairId"], pin)[0], 404)
            status, listed = b.json("GET", "/v1/pairings", token=done["token"], origin=WEB_APP)
            self.assertEqual(status, 200)
            self.assertEqual([p["id"] for p in listed["pairings"]], [view["id"]])
            _, st = b.json("GET", "/internal/status")
            self.assertEqual((st["activePairings"], st["pending"]), (1, []))

    def test_pairing_needs_an_allowed_origin(self):
        with Bridge() as b:
            for origin in ("https://evil.example", None):
                status, body = b.json("POST", "/v1/pair", {"name": "x"}, origin=origin)
                self.assertEqual((status, body["error"]), (403, "forbidden_origin"))
            _, st = b.json("GET", "/internal/status")
            self.assertEqual(st["pending"], [])

    def test_five_wrong_pins_end_the_request(self):
        with Bridge() as b:
            pair_id = begin(b)
            pin = pin_of(b, pair_id)
            for _ in range(4):
                self.assertEqual(confirm(b, pair_id, wrong_pin(pin)),
                                 (403, {"error": "pair_failed", "message": "incorrect PIN"}))
            self.assertEqual(confirm(b, pair_id, wrong_pin(pin)),
                             (429, {"error": "pair_failed", "message": "too many PIN attempts"}))
            self.assertEqual(confirm(b, pair_id, pin),
                             (404, {"error": "pair_failed", "message": "pair request not found or expired"}))
            _, st = b.json("GET", "/internal/status")
            self.assertEqual(st["pending"], [])

    def test_four_wrong_pins_still_let_the_right_one_pair(self):
        with Bridge() as b:
            pair_id = begin(b)
            pin = pin_of(b, pair_id)
            for _ in range(4):
                self.assertEqual(confirm(b, pair_id, wrong_pin(pin))[0], 403)
            self.assertEqual(confirm(b, pair_id, pin)[0], 200)

    def test_revoked_token_answers_401(self):
        with Bridge() as b:
            mine, my_view = pair(b, "first")
            other, _ = pair(b, "second")
            status, body = b.request("POST", "/v1/unpair", token=mine, origin=WEB_APP)[0:3:2]
            self.assertEqual((status, json.loads(body)), (200, {"revoked": True}))
            for method, path in (("GET", "/v1/pairings"), ("POST", "/v1/unpair"), ("POST", "/v1/events/ticket")):
                self.assertEqual(b.json(method, path, token=mine, origin=WEB_APP),
                                 (401, {"error": "unauthorized", "message": "pairing token missing or revoked"}),
                                 path)
            status, listed = b.json("GET", "/v1/pairings", token=other, origin=WEB_APP)
            self.assertEqual(status, 200)
            states = {p["id"]: p["status"] for p in listed["pairings"]}
            self.assertEqual(states[my_view["id"]], "REVOKED")
            _, st = b.json("GET", "/internal/status")
            self.assertEqual(st["activePairings"], 1)

    def test_pairings_survive_a_restart_and_requests_do_not(self):
        b = Bridge()
        try:
            b.start()
            kept, kept_view = pair(b, "kept")
            gone, gone_view = pair(b, "revoked")
            self.assertEqual(b.json("POST", "/v1/unpair", {"pairingId": gone_view["id"]}, token=kept,
                                    origin=WEB_APP), (200, {"revoked": True}))
            begin(b, "left open")
            self.assertEqual(b.stop(), 0)
            b.proc.stdout.close()
            b.proc.stderr.close()

            b.start()
            self.assertEqual(b.json("GET", "/v1/pairings", token=gone, origin=WEB_APP)[0], 401)
            status, listed = b.json("GET", "/v1/pairings", token=kept, origin=WEB_APP)
            self.assertEqual(status, 200)
            states = {p["id"]: (p["name"], p["status"]) for p in listed["pairings"]}
            self.assertEqual(states, {kept_view["id"]: ("kept", "ACTIVE"), gone_view["id"]: ("revoked", "REVOKED")})
            _, st = b.json("GET", "/internal/status")
            self.assertEqual((st["activePairings"], st["pending"]), (1, []))
        finally:
            b.cleanup()

    def test_pairings_file_is_owner_only_and_holds_no_token(self):
        with Bridge() as b:
            token, view = pair(b)
            path = os.path.join(b.dir, "pairings.json")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path) as f:
                text = f.read()
            self.assertNotIn(token, text)
            stored = json.loads(text)
            self.assertEqual([p["id"] for p in stored], [view["id"]])
            self.assertRegex(stored[0]["tokenHash"], r"^[0-9a-f]{64}$")

    def test_the_log_never_carries_a_token_pin_or_ticket(self):
        # Debug level, so that every line the program can write is in the file.
        with Bridge(args=("-headless", "-debug")) as b:
            secrets = []
            pair_id = begin(b, "logged")
            pin = pin_of(b, pair_id)
            secrets.append(pin)
            confirm(b, pair_id, wrong_pin(pin))
            status, done = confirm(b, pair_id, pin)
            self.assertEqual(status, 200)
            token = done["token"]
            secrets.append(token)
            status, t = b.json("POST", "/v1/events/ticket", token=token, origin=WEB_APP)
            self.assertEqual(status, 200)
            secrets.append(t["ticket"])
            # Redeem the ticket: a stream opened until its first event, then left.
            self.assertIn(b"connected", first_event(b, t["ticket"]))
            pair_id2 = begin(b, "left open")
            secrets.append(pin_of(b, pair_id2))
            b.request("POST", "/v1/unpair", token=token, origin=WEB_APP)
            b.request("GET", "/v1/pairings", token=token, origin=WEB_APP)
            self.assertEqual(b.stop(), 0)

            with open(os.path.join(b.dir, "bridge.log"), encoding="utf-8") as f:
                log = f.read()
            stderr = b.proc.stderr.read().decode()
            msgs = [json.loads(line)["msg"] for line in log.splitlines() if line.strip()]
            self.assertIn("pair_begin", msgs)
            self.assertIn("pair_confirmed", msgs)
            for secret in secrets:
                for where, text in (("bridge.log", log), ("standard error", stderr)):
                    # A PIN is six digits: look for it as a number of its own, not inside a timestamp.
                    pattern = r"(?<![0-9])%s(?![0-9])" % re.escape(secret)
                    self.assertIsNone(re.search(pattern, text), "%s carries a secret" % where)


if __name__ == "__main__":
    unittest.main()
