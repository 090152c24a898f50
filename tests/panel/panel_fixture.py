# SPDX-License-Identifier: MIT
"""tolvard's panel for tests: the real service with [panel] enabled on a free port, against the
real simulator in a private runtime directory; its address read from the service's log, its
token from the file the service keeps it in; plain HTTP requests with any headers (the token
sent unless told otherwise), and the live feed one event at a time."""
import http.client
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
from service_fixture import (TIMEOUT, TOLVARCTL, TOLVARD, Service,  # noqa: E402,F401
                             ServiceTestCase, board_lines, wait_until)

SERVING = re.compile(r"panel: serving units .* on (http://(\S+):(\d+)/)")


def panel_config(panel="", service="", listen="127.0.0.1:0"):
    """A configuration with the panel on at listen, the lines of panel added to [panel] and
    those of service to [service]."""
    return ("[service]\n%s\n[panel]\nenabled = true\nlisten = \"%s\"\n%s\n" %
            (service, listen, panel))


class Panel:
    """tolvard with the configuration text config (panel_config()) in runtime, serving once
    constructed, or RuntimeError with its log. Its token is the one it made and keeps in its
    runtime directory, or `token` when the configuration gives one; requests carry it as a
    Bearer header unless their headers say otherwise (Authorization None: none)."""

    def __init__(self, runtime, env, config=None, token=None, args=(), socket_path=None):
        self.token = token
        self.runtime = runtime
        self.service = Service(runtime, env, panel_config() if config is None else config,
                               args, socket_path=socket_path)
        self.process = self.service.process
        found = wait_until(self._serving)
        if not found:
            log = self.service.log_lines()
            self.service.stop()
            raise RuntimeError("the panel is not serving: %s" % log)
        self.url = found.group(1)
        self.port = int(found.group(3))
        self.host = "127.0.0.1:%d" % self.port
        self.token_path = os.path.join(runtime, "tolvar", "panel-%d.token" % self.port)
        if self.token is None and os.path.exists(self.token_path):
            with open(self.token_path) as kept:
                self.token = kept.read().strip()

    def _serving(self):
        for line in reversed(self.service.log_lines()):
            found = SERVING.search(line)
            if found:
                return found
        if self.process.poll() is not None:
            raise RuntimeError("tolvard ended (%s): %s" % (self.process.returncode,
                                                            self.service.log_lines()))
        return None

    def log(self):
        return "\n".join(self.service.log_lines())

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
        """Stops the service; its exit status."""
        return self.service.stop()


class PanelTestCase(ServiceTestCase):
    """A private runtime folder with both units simulated, and the panel of a service started
    there with the lines of panel_lines in [panel] and of service_lines in [service]."""

    panel_lines = ""
    service_lines = ""

    def setUp(self):
        super().setUp()
        self.panel = self.start_panel()
        self.service = self.panel.service  # stopped with the rest after the test

    def start_panel(self, panel=None, service=None, **options):
        return Panel(self.runtime, self.env,
                     panel_config(self.panel_lines if panel is None else panel,
                                  self.service_lines if service is None else service),
                     **options)

    def status(self, unit):
        """The simulated board's own account of unit."""
        return self.simulator.send("status", str(unit))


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
        self.ended = False  # the stream came to its end

    def next(self, timeout=TIMEOUT):
        """The next event's data, decoded; None when the stream ends (ended is then set), or
        when no event comes within timeout seconds (the feed says it is there every second
        meanwhile)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.response.readline()
            if not line:
                self.ended = True
                return None
            if line.startswith(b"data: "):
                return json.loads(line[len(b"data: "):])
        return None

    def until(self, condition):
        """Reads events until condition(event) holds or TIMEOUT passes; that event, else
        None."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            event = self.next(max(0, deadline - time.monotonic()))
            if event is None or condition(event):
                return event

    def ends(self, timeout=TIMEOUT):
        """True once the stream ends within timeout seconds; what comes before is skipped."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.response.readline():
                return True
        return False

    def close(self):
        self.response.close()
        self.connection.close()
