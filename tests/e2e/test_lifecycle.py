"""Start-up, single instance, shutdown and the command line of the real program."""

import json
import os
import signal
import socket
import stat
import subprocess
import time
import unittest

from bridgeproc import BIN, Bridge, free_port


def last_words(stderr):
    """What the program said on standard error after its copy of the log lines."""
    lines = stderr.splitlines(keepends=True)
    while lines and not lines[0].startswith("bridge: "):
        lines.pop(0)
    return "".join(lines)


class Lifecycle(unittest.TestCase):
    def test_health_and_version(self):
        with Bridge() as b:
            status, body = b.json("GET", "/v1/health")
            self.assertEqual(status, 200)
            self.assertEqual(body, {"ok": True, "bridgeVersion": "0.5.25"})
            status, _, raw = b.request("GET", "/nothing-here")
            self.assertEqual((status, raw), (404, b"404 page not found\n"))
            self.assertEqual(b.stop(), 0)
            msgs = [l["msg"] for l in b.log_lines()]
            self.assertLess(msgs.index("bridge_starting"), msgs.index("listening"))
            self.assertIn("listening", msgs)
            self.assertEqual(msgs[-2:], ["signal_received", "bridge_stopped"])

    def test_second_copy_exits_with_the_already_running_message(self):
        with Bridge() as first:
            second = Bridge(port=first.port)
            try:
                second.start(wait=False)
                rc = second.proc.wait(15)
                err = last_words(second.proc.stderr.read().decode())
                self.assertEqual(rc, 1)
                p = first.port
                self.assertEqual(
                    err,
                    "bridge: another Bellwick Bridge (v0.5.25) is already running on port %d.\n"
                    "Quit it first \u2014 tray icon \u2192 Quit, or close its console window \u2014 "
                    "then start this one again.\nIts status page: http://127.0.0.1:%d/\n" % (p, p))
            finally:
                second.cleanup()

    def test_a_port_taken_by_something_else_exits_1(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            b = Bridge(port=s.getsockname()[1])
            try:
                b.start(wait=False)
                self.assertEqual(b.proc.wait(15), 1)
                self.assertTrue(last_words(b.proc.stderr.read().decode()).startswith("bridge: "))
            finally:
                b.cleanup()

    def test_sigterm_with_a_client_holding_a_connection_open(self):
        with Bridge() as b:
            idle = socket.create_connection(("127.0.0.1", b.port))
            half = socket.create_connection(("127.0.0.1", b.port))
            half.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never finished
            t0 = time.monotonic()
            self.assertEqual(b.stop(timeout=10), 0)
            self.assertLess(time.monotonic() - t0, 6.5)
            idle.close()
            half.close()

    def test_unknown_adapter_falls_back_to_the_simulator(self):
        with Bridge(config={"activeAdapter": "serato"}) as b:
            b.stop()
            warn = [l for l in b.log_lines() if l["msg"] == "adapter_not_found_falling_back_to_mock"]
            self.assertEqual(len(warn), 1)
            self.assertEqual(warn[0]["requested"], "serato")
            self.assertEqual(warn[0]["level"], "WARN")

    def test_unreachable_virtualdj_is_retried_while_serving(self):
        # Nothing listens on the VirtualDJ port: the Bridge serves all the same.
        with Bridge(config={"activeAdapter": "virtualdj",
                            "virtualdj": {"port": free_port(), "authToken": "t"}}) as b:
            status, body = b.json("GET", "/v1/health")
            self.assertEqual(status, 200)
            b.stop()
            failed = [l for l in b.log_lines() if l["msg"] == "adapter_connect_failed"]
            self.assertEqual(len(failed), 1)
            self.assertEqual(failed[0]["adapter"], "virtualdj")
            self.assertNotIn('"t"', open(os.path.join(b.dir, "bridge.log")).read())

    def test_adapter_flag_overrides_without_saving(self):
        with Bridge(config={"activeAdapter": "serato"}, args=("-headless", "-adapter", "mock")) as b:
            b.stop()
            self.assertFalse(any(l["msg"] == "adapter_not_found_falling_back_to_mock" for l in b.log_lines()))
            with open(os.path.join(b.dir, "config.json")) as f:
                self.assertEqual(json.load(f)["activeAdapter"], "serato")

    def test_bad_command_line(self):
        r = subprocess.run([BIN, "-nonsense"], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"flag provided but not defined: -nonsense", r.stderr)
        r = subprocess.run([BIN, "-h"], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"override the loopback port", r.stderr)

    def test_damaged_config_exits_1_and_is_left_alone(self):
        b = Bridge(write_config=False)
        try:
            path = os.path.join(b.dir, "config.json")
            with open(path, "w") as f:
                f.write('{"port": ')
            b.start(wait=False)
            self.assertEqual(b.proc.wait(15), 1)
            self.assertTrue(last_words(b.proc.stderr.read().decode()).startswith("bridge: load config: "))
            with open(path) as f:
                self.assertEqual(f.read(), '{"port": ')
        finally:
            b.cleanup()

    def test_files_are_owner_only(self):
        with Bridge() as b:
            b.stop()
            self.assertEqual(stat.S_IMODE(os.stat(b.dir).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(b.dir, "bridge.log")).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()
