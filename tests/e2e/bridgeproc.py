"""Starts the real bellwick-bridge in a temporary configuration folder on a free
port and talks to it over HTTP, as the web app and the DJ's browser would.

With BRIDGE_WINE set (the Wine loader, e.g. /usr/lib/wine/wine64), BRIDGE_BIN is
the Windows program bellwick-bridge.exe and runs under Wine: its configuration
folder comes from %APPDATA%, which Wine sets from its own profile for a program
started from Linux, so the program is started through cmd with APPDATA (and
LOCALAPPDATA) naming the test's folder; signals go to the program itself (Wine
turns an interrupt into the console's Ctrl-C)."""

import http.client
import json
import os
import random
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("BRIDGE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "bellwick-bridge")
WINE = os.environ.get("BRIDGE_WINE", "")
# The first start in a fresh Wine folder sets that folder up, which takes a while.
START_TIMEOUT = 60 if WINE else 15


def windows_path(path):
    """The path as a program under Wine names it (Wine's Z: drive is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def windows_pid(marker):
    """The process id of the Windows program started with marker in its environment."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                # The program itself, not the cmd (or Wine's start) that started it.
                cmd = f.read().lower()
                if b"bellwick-bridge.exe" not in cmd or b"cmd.exe" in cmd or b"start.exe" in cmd:
                    continue
            with open("/proc/%s/environ" % name, "rb") as f:
                if b"BELLWICK_E2E_INSTANCE=" + marker.encode() in f.read().split(b"\0"):
                    return int(name)
        except OSError:
            continue
    return None


def free_port():
    """A loopback port free now, below the system's range for outgoing connections
    (32768 and up on Linux): a port from that range, freed by a Bridge that stops and
    starts again on it, can be taken meanwhile as the source port of another test's
    connection."""
    for _ in range(100):
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_quote(arg):
    """One argument of a cmd command line."""
    return '"%s"' % arg if (" " in arg or not arg) else arg


class Bridge:
    """One running program. Use as a context manager; stop() sends SIGTERM."""

    def __init__(self, config=None, args=("-headless",), home=None, write_config=True, port=None):
        self.home = home or tempfile.mkdtemp(prefix="bridge-e2e-")
        self.dir = os.path.join(self.home, "Bellwick", "Bridge")
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        self.port = port or free_port()
        if write_config:
            cfg = {"port": self.port, "activeAdapter": "mock"}
            cfg.update(config or {})
            with open(os.path.join(self.dir, "config.json"), "w") as f:
                json.dump(cfg, f)
        self.args = list(args)
        self.proc = None

    def start(self, wait=True, extra_args=()):
        env = dict(os.environ, XDG_CONFIG_HOME=self.home)
        argv = [BIN, *self.args, *extra_args]
        if WINE:
            self.marker = secrets.token_hex(8)
            env["BELLWICK_E2E_INSTANCE"] = self.marker
            local = os.path.join(self.home, "Local")
            os.makedirs(local, exist_ok=True)
            line = "set APPDATA=%s&& set LOCALAPPDATA=%s&& %s" % (
                windows_path(self.home), windows_path(local),
                " ".join(windows_quote(a) for a in [windows_path(BIN), *argv[1:]]))
            argv = [WINE, "cmd", "/c", line]
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait:
            self.wait_healthy()
        return self

    def send_signal(self, sig):
        """Sends sig to the program (under Wine: an interrupt, the console's Ctrl-C)."""
        if not WINE:
            self.proc.send_signal(sig)
            return
        deadline = time.time() + 10
        while time.time() < deadline and self.proc.poll() is None:
            pid = windows_pid(self.marker)
            if pid is not None:
                os.kill(pid, signal.SIGINT)
                return
            time.sleep(0.1)

    def wait_healthy(self, timeout=START_TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("bridge exited early: %s" % self.proc.stderr.read().decode())
            try:
                status, _, body = self.request("GET", "/v1/health")
                if status == 200:
                    return json.loads(body)
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("bridge did not become healthy")

    def request(self, method, path, body=None, headers=None, origin=None, token=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            h = dict(headers or {})
            if origin:
                h["Origin"] = origin
            if token:
                h["Authorization"] = "Bearer " + token
            if body is not None and not isinstance(body, (bytes, str)):
                body = json.dumps(body)
                h.setdefault("Content-Type", "application/json")
            conn.request(method, path, body=body, headers=h)
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def json(self, method, path, body=None, **kw):
        status, headers, raw = self.request(method, path, body, **kw)
        return status, json.loads(raw) if raw else None

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc and self.proc.poll() is None:
            self.send_signal(sig)
            try:
                if WINE:
                    # Wine now and then drops an interrupt that arrives while it is
                    # busy with the process; a repeated Ctrl-C is harmless.
                    deadline = time.time() + timeout
                    while True:
                        try:
                            self.proc.wait(min(2, max(0.1, deadline - time.time())))
                            break
                        except subprocess.TimeoutExpired:
                            if time.time() >= deadline:
                                raise
                            self.send_signal(sig)
                else:
                    self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("bridge did not stop within %ss" % timeout)
        return self.proc.returncode if self.proc else None

    def log_lines(self):
        path = os.path.join(self.dir, "bridge.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def cleanup(self):
        self.stop()
        if self.proc:
            for s in (self.proc.stdout, self.proc.stderr):
                if s:
                    s.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()
