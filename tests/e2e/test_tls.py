"""HTTPS with -tls: the certificate verifies for localhost, 127.0.0.1 and ::1
against the generated certificate authority, and for no other name."""

import http.client
import os
import socket
import ssl
import stat
import unittest

from bridgeproc import Bridge


class Tls(unittest.TestCase):
    def setUp(self):
        self.b = Bridge(args=("-headless", "-tls"))
        self.b.start(wait=False)
        self.ca = os.path.join(self.b.dir, "bellwick-bridge-ca.pem")

    def tearDown(self):
        self.b.cleanup()

    def https(self, server_hostname):
        ctx = ssl.create_default_context(cafile=self.ca)
        with socket.create_connection(("127.0.0.1", self.b.port), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname=server_hostname) as s:
                s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % self.b.port)
                data = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        return data
                    data += chunk

    def wait_tls(self):
        import time
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.b.proc.poll() is not None:
                self.fail("bridge exited: %s" % self.b.proc.stderr.read().decode())
            try:
                if os.path.exists(self.ca):
                    return self.https("localhost")
            except (OSError, ssl.SSLError):
                pass
            time.sleep(0.1)
        self.fail("HTTPS did not come up")

    def test_names_and_files(self):
        first = self.wait_tls()
        self.assertIn(b"200 OK", first)
        self.assertIn(b'"ok":true', first)
        for name in ("127.0.0.1", "::1"):
            self.assertIn(b"200 OK", self.https(name))
        for name in ("example.com", "127.0.0.2"):
            with self.assertRaises(ssl.SSLCertVerificationError):
                self.https(name)
        for f, mode in (("bellwick-bridge-ca-key.pem", 0o600), ("bridge-key.pem", 0o600),
                        ("bellwick-bridge-ca.pem", 0o644), ("bridge-cert.pem", 0o644)):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.b.dir, f)).st_mode), mode, f)

    def test_plain_http_on_the_tls_port_gets_no_answer(self):
        self.wait_tls()
        conn = http.client.HTTPConnection("127.0.0.1", self.b.port, timeout=5)
        with self.assertRaises((http.client.HTTPException, OSError)):
            conn.request("GET", "/v1/health")
            conn.getresponse()
        conn.close()


if __name__ == "__main__":
    unittest.main()
