# SPDX-License-Identifier: MIT
"""tolvar-panel for tests: started against a simulator's runtime directory on a free port,
its address and token read from what it prints, plain HTTP requests with any headers (the
token sent unless told otherwise), a clean stop."""
import http.client
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from boardsim import TIMEOUT, wait_until  # noqa: E402,F401

PANEL = os.environ.get("TOLVAR_PANEL", "")


class Panel:
    """tolvar-panel started with `args` (default: 127.0.0.1, a free port) in env; ready once
    constructed, or RuntimeError with what it printed. Its token is the one it printed, or
    `token` when it was given one; requests carry it as a Bearer header unless their headers
    say otherwise (Authorization None: none)."""

    def __init__(self, env, *args, token=None):
        self.token = token
        listen = [] if any(a == "--listen" for a in args) else ["--listen", "127.0.0.1:0"]
        self.process = subprocess.Popen([PANEL, *listen, *args], env=env, text=True,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.banner = []
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                self.process.wait(timeout=TIMEOUT)
                raise RuntimeError("tolvar-panel ended: %s" % "".join(self.banner))
            self.banner.append(line)
            made = re.search(r"open http://\S+/\?token=([0-9a-f]{64}) ", line)
            if made:
                self.token = made.group(1)
            found = re.search(r"at (http://(\S+):(\d+)/)", line)
            if found:
                self.url = found.group(1)
                self.port = int(found.group(3))
                self.host = "127.0.0.1:%d" % self.port
                return
        self.stop()
        raise RuntimeError("tolvar-panel did not start: %s" % self.banner)

    def authorization(self):
        return {"Authorization": "Bearer " + self.token} if self.token else {}

    def request(self, method, path, body=None, headers=None, raw=None, source=None):
        """(status, decoded JSON body or text, response headers). body is sent as JSON,
        raw as it is; headers replace the default Host and token; source: the client
        address to connect from."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT,
                                                source_address=(source, 0) if source else None)
        sent = dict({"Host": self.host}, **self.authorization())
        data = raw
        if body is not None:
            data = json.dumps(body)
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for name, value in sent.items():
                if value is not None:
                    connection.putheader(name, value)
            if data is not None:
                connection.putheader("Content-Length", str(len(data.encode())))
            connection.endheaders(data.encode() if data is not None else None)
            response = connection.getresponse()
            text = response.read().decode()
            try:
                content = json.loads(text)
            except ValueError:
                content = text
            return response.status, content, dict(response.getheaders())
        finally:
            connection.close()

    def ok(self, method, path, body=None, headers=None):
        """The decoded answer of a request that must succeed; a POST or PUT without a body
        sends an empty one, as a browser does."""
        raw = "" if body is None and method in ("POST", "PUT") else None
        status, content, _ = self.request(method, path, body, headers, raw)
        if status != 200:
            raise AssertionError("%s %s: %d %s" % (method, path, status, content))
        return content

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            out, _ = self.process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
        return out


class EventStream:
    """GET /api/events, read one event at a time; close() leaves the feed. headers replace
    the default Host and token (a value None: left out); source: the client address."""

    def __init__(self, panel, headers=None, source=None):
        self.connection = http.client.HTTPConnection("127.0.0.1", panel.port, timeout=TIMEOUT,
                                                      source_address=(source, 0) if source else None)
        self.connection.putrequest("GET", "/api/events", skip_host=True)
        sent = dict({"Host": panel.host}, **panel.authorization())
        for name, value in dict(sent, **(headers or {})).items():
            if value is not None:
                self.connection.putheader(name, value)
        self.connection.endheaders()
        self.response = self.connection.getresponse()
        self.status = self.response.status

    def next(self):
        """The next event's data, decoded; None when the stream ends."""
        while True:
            line = self.response.readline()
            if not line:
                return None
            if line.startswith(b"data: "):
                return json.loads(line[len(b"data: "):])

    def until(self, condition):
        """Reads events until condition(event) holds or TIMEOUT passes; the last event."""
        deadline = time.monotonic() + TIMEOUT
        event = None
        while time.monotonic() < deadline:
            event = self.next()
            if event is None or condition(event):
                return event
        return event

    def close(self):
        self.response.close()
        self.connection.close()
