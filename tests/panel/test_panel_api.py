"""tolvar-panel's JSON API against tolvar-boardsim: readings, commands, refusals of bad input
(with nothing sent to the board), the Host, Origin and token checks, and the live feed."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from boardsim import TIMEOUT, PrivateSimulator  # noqa: E402
from panel_fixture import PANEL, EventStream, Panel, wait_until  # noqa: E402

BOARDSIM = os.environ["TOLVAR_BOARDSIM"]
TOKEN = "s3cret-token-for-the-panel-tests"


class PanelTestCase(unittest.TestCase):
    panel_args = ()

    def setUp(self):
        self.sim = PrivateSimulator(BOARDSIM)
        self.addCleanup(self.sim.stop)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.sim.runtime)
        self.env.pop("TOLVAR_PANEL_TOKEN", None)
        self.panel = Panel(self.env, *self.panel_args)
        self.addCleanup(self.panel.stop)

    def status(self, unit):
        return self.sim.send("status", str(unit))

    def unit(self, number):
        return self.panel.ok("GET", "/api/units/%d" % number)


class ReadingsAndCommandsTest(PanelTestCase):
    def test_units_show_what_the_boards_read(self):
        self.sim.send("inputs", "1", "0x8001")
        self.sim.send("count", "1", "0", "42")
        both = self.panel.ok("GET", "/api/units")
        self.assertEqual([u["unit"] for u in both["units"]], [1, 2])
        self.assertFalse(both["upgradeAllowed"])
        one = both["units"][0]
        self.assertEqual((one["state"], one["stateText"]), ("present", "present"))
        self.assertEqual((one["din"], one["dinHex"], one["dinBits"]),
                         (0x8001, "0x8001", "1000000000000001"))
        self.assertEqual((one["dout"], one["doutHex"]), (0, "0x00"))
        self.assertEqual(one["counters"][0]["value"], 42)
        self.assertEqual(one["firmware"], {"version": "1.1.0", "detail": "2026-12-18"})
        # What the board does not report is unknown until set from this panel.
        self.assertIsNone(one["default"])
        self.assertEqual(one["counters"][1],
                         {"counter": 1, "value": 0, "running": None, "edge": None,
                          "debounce": None})
        self.assertEqual(self.unit(2)["din"], 0)

    def test_outputs_and_default_reach_the_board(self):
        answer = self.panel.ok("PUT", "/api/units/1/dout", {"value": "0xA5"})
        self.assertEqual((answer["dout"], answer["doutBits"]), (0xA5, "10100101"))
        self.assertIn("outputs 0xA5", self.status(1))
        self.assertEqual(self.panel.ok("PUT", "/api/units/1/dout/1", {"on": True})["dout"], 0xA7)
        self.assertEqual(self.panel.ok("PUT", "/api/units/1/dout/7", {"on": False})["dout"], 0x27)
        self.assertIn("outputs 0x27", self.status(1))
        self.panel.ok("PUT", "/api/units/2/dout", {"value": 200})
        self.assertIn("outputs 0xC8", self.status(2))
        self.assertIn("outputs 0x27", self.status(1))
        answer = self.panel.ok("PUT", "/api/units/1/default", {"value": "0b00001111"})
        self.assertEqual((answer["default"], answer["defaultHex"]), (15, "0x0F"))
        self.assertIn("default 0x0F", self.status(1))
        self.assertEqual(self.unit(1)["default"], 15)

    def test_counter_actions_reach_the_board_and_are_shown_as_set(self):
        base = "/api/units/1/counters/0/"
        self.panel.ok("POST", base + "start")
        self.sim.send("pulse", "1", "0", "3")
        self.assertEqual(self.unit(1)["counters"][0]["value"], 3)
        self.panel.ok("POST", base + "edge-both")
        self.sim.send("pulse", "1", "0")
        self.panel.ok("POST", base + "debounce-on")
        counter = self.panel.ok("POST", base + "stop")["counters"][0]
        self.assertEqual(counter, {"counter": 0, "value": 5, "running": False, "edge": "both",
                                   "debounce": True})
        self.assertIn("counter0 5 stopped both debounce-on", self.status(1))
        self.assertEqual(self.panel.ok("POST", base + "reset", {})["counters"][0]["value"], 0)
        for action, shown in [("edge-falling", ("edge", "falling")),
                              ("edge-rising", ("edge", "rising")),
                              ("debounce-off", ("debounce", False)),
                              ("restart", ("running", True))]:
            counter = self.panel.ok("POST", base + action)["counters"][0]
            self.assertEqual(counter[shown[0]], shown[1], action)
        self.assertIn("counter0 0 running rising debounce-off", self.status(1))
        self.assertIn("counter1 0 stopped rising debounce-off", self.status(1))

    def test_page_is_served_from_the_program(self):
        status, page, headers = self.panel.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn('<script src="panel.js">', page)
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        for path, kind in [("/panel.js", "text/javascript"), ("/panel.css", "text/css")]:
            status, body, headers = self.panel.request("GET", path)
            self.assertEqual(status, 200, path)
            self.assertTrue(headers["Content-Type"].startswith(kind), path)
            self.assertGreater(len(body), 100)


class RefusalsTest(PanelTestCase):
    def test_bad_input_is_refused_and_nothing_is_sent(self):
        # Outputs, default and counters in a state that any stray command would change.
        self.panel.ok("PUT", "/api/units/1/dout", {"value": 0x5A})
        self.panel.ok("PUT", "/api/units/1/default", {"value": 0x3C})
        before = self.status(1)
        # A body is a JSON value, or (text, content type) sent as it is.
        json_text = "application/json"
        cases = [
            ("PUT", "/api/units/1/dout", {"value": 256}, 400, "above 255"),
            ("PUT", "/api/units/1/dout", {"value": -1}, 400, "below 0"),
            ("PUT", "/api/units/1/dout", {"value": 1.5}, 400, "whole number"),
            ("PUT", "/api/units/1/dout", {"value": True}, 400, "whole number"),
            ("PUT", "/api/units/1/dout", {"value": "0x1G"}, 400, "not a byte"),
            ("PUT", "/api/units/1/dout", {"value": "256"}, 400, "not a byte"),
            ("PUT", "/api/units/1/dout", {}, 400, 'needs "value"'),
            ("PUT", "/api/units/1/dout", ('{"value": ', json_text), 400, "not valid JSON"),
            ("PUT", "/api/units/1/dout", ("[90]", json_text), 400, "JSON object"),
            ("PUT", "/api/units/1/dout", ('{"value": 1}', "text/plain"), 415, "application/json"),
            ("PUT", "/api/units/1/dout", ('{"value": "%s"}' % ("1" * 5000), json_text), 413,
             "HTTP 413"),
            ("PUT", "/api/units/3/dout", {"value": 1}, 404, "unit '3'"),
            ("PUT", "/api/units/0/dout", {"value": 1}, 404, "units 1 and 2"),
            ("GET", "/api/units/3", None, 404, "unit '3'"),
            ("GET", "/api/units/%FF", None, 404, "unit '\ufffd'"),
            ("PUT", "/api/units/1/dout", ('{"value": 1e400}', json_text), 400, "out of range"),
            ("PUT", "/api/units/1/dout/8", {"on": True}, 404, "bits are 0 to 7"),
            ("PUT", "/api/units/1/dout/3", {"on": "yes"}, 400, "true or false"),
            ("PUT", "/api/units/1/default", {"value": 300}, 400, "above 255"),
            ("POST", "/api/units/1/counters/2/reset", {}, 404, "counter '2'"),
            ("POST", "/api/units/1/counters/0/explode", {}, 404, "no counter action"),
            ("POST", "/api/units/1/counters/0/reset", ("{", json_text), 400, "not valid JSON"),
            ("POST", "/api/units/1/upgrade", {"confirm": True}, 403, "--allow-upgrade"),
            ("DELETE", "/api/units/1/dout", None, 405, "takes PUT"),
            ("GET", "/api/units/1/dout", None, 405, "takes PUT"),
            ("GET", "/api/nothing", None, 404, "no /api/nothing"),
        ]
        for method, path, body, expected, fragment in cases:
            with self.subTest(method=method, path=path, body=str(body)[:40]):
                if isinstance(body, tuple):
                    status, answer, _ = self.panel.request(method, path, None,
                                                           {"Content-Type": body[1]}, body[0])
                else:
                    status, answer, _ = self.panel.request(method, path, body)
                self.assertEqual(status, expected, answer)
                self.assertIn(fragment, answer["error"])
        self.assertEqual(self.status(1), before)

    def test_bodiless_post_is_told_what_it_lacks(self):
        status, answer, _ = self.panel.request("POST", "/api/units/1/counters/0/start")
        self.assertEqual(status, 400)
        self.assertIn("Content-Length", answer["error"])
        self.assertIn("counter0 0 stopped", self.status(1))

    def test_foreign_host_and_origin_are_refused(self):
        port = self.panel.port
        self.panel.ok("PUT", "/api/units/1/dout", {"value": 0x11})
        own = "http://127.0.0.1:%d" % port
        cases = [
            ({"Host": "evil.example:%d" % port}, 403, "is not an address of this panel"),
            ({"Host": "127.0.0.1:%d" % (port + 1)}, 403, "is not an address"),
            ({"Host": "127.0.0.1"}, 403, "is not an address"),
            ({"Host": None}, 400, "no Host"),
            ({"Host": "\xff\xfe:%d" % port}, 403, "is not an address"),
            ({"Origin": "http://evil.example"}, 403, "are refused"),
            ({"Origin": "http://127.0.0.1:%d.evil.example" % port}, 403, "are refused"),
            ({"Origin": "https://127.0.0.1:%d" % port}, 403, "are refused"),
            ({"Origin": "null"}, 403, "are refused"),
            ({"Origin": own + "/path"}, 403, "are refused"),
            ({"Host": "localhost:%d" % port, "Origin": "http://localhost:%d" % port}, 200, None),
            ({"Origin": own}, 200, None),
        ]
        for headers, expected, fragment in cases:
            with self.subTest(headers=headers):
                status, answer, _ = self.panel.request("PUT", "/api/units/1/dout",
                                                       {"value": 0xEE}, headers)
                self.assertEqual(status, expected, answer)
                if fragment:
                    self.assertIn(fragment, answer["error"])
                    self.assertIn("outputs 0x11", self.status(1))
                else:
                    self.assertIn("outputs 0xEE", self.status(1))
                    self.panel.ok("PUT", "/api/units/1/dout", {"value": 0x11})
        # The live feed and the page are guarded alike.
        foreign = {"Host": "evil.example:%d" % port}
        self.assertEqual(self.panel.request("GET", "/", headers=foreign)[0], 403)
        stream = EventStream(self.panel, foreign)
        self.assertEqual(stream.status, 403)
        stream.close()


class BoardStatesTest(PanelTestCase):
    def test_unplugged_unit_is_not_found_and_comes_back(self):
        self.assertEqual(self.unit(2)["state"], "present")
        self.sim.send("unplug", "2")
        gone = wait_until(lambda: self.unit(2)["state"] == "not-found")
        self.assertTrue(gone, self.unit(2))
        shown = self.unit(2)
        self.assertEqual(shown["stateText"], "not found")
        self.assertIsNone(shown["din"])
        status, answer, _ = self.panel.request("PUT", "/api/units/2/dout", {"value": 1})
        self.assertEqual(status, 503)
        self.assertIn("not found", answer["error"])
        self.assertEqual(self.unit(1)["state"], "present")  # the other unit carries on
        self.sim.send("plug", "2")
        self.assertTrue(wait_until(lambda: self.unit(2)["state"] == "present"))
        self.panel.ok("PUT", "/api/units/2/dout", {"value": 3})
        self.assertIn("outputs 0x03", self.status(2))

    def test_unit_held_by_another_program_is_in_use(self):
        self.unit(1)  # this panel holds unit 1 from now on
        other = Panel(self.env)
        try:
            held = other.ok("GET", "/api/units/1")
            self.assertEqual((held["state"], held["stateText"]),
                             ("in-use", "in use by another program"))
            self.assertEqual(other.ok("GET", "/api/units/2")["state"], "present")
            status, answer, _ = other.request("PUT", "/api/units/1/dout", {"value": 9})
            self.assertEqual(status, 503)
            self.assertIn("in use by another program", answer["error"])
        finally:
            other.stop()
        self.assertIn("outputs 0x00", self.status(1))

    def test_board_answering_with_errors(self):
        self.sim.send("answer", "1", "error")
        shown = wait_until(lambda: self.unit(1).get("readError"))
        self.assertIn("ResultBadReply", shown)
        self.assertEqual(self.unit(1)["state"], "present")
        status, answer, _ = self.panel.request("PUT", "/api/units/1/dout", {"value": 1})
        self.assertEqual(status, 502)
        self.assertIn("answered with an error", answer["error"])


class LiveFeedTest(PanelTestCase):
    def readings(self):
        return self.unit(1)["readings"]

    def test_feed_follows_the_inputs(self):
        stream = EventStream(self.panel)
        try:
            self.assertEqual(stream.status, 200)
            first = stream.next()
            self.assertEqual([u["unit"] for u in first["units"]], [1, 2])
            self.sim.send("inputs", "1", "0x8001")
            event = stream.until(lambda e: e["units"][0]["din"] == 0x8001)
            self.assertEqual(event["units"][0]["din"], 0x8001)
            self.sim.send("pulse", "2", "1", "1")  # counter stopped: nothing counted
            self.panel.ok("POST", "/api/units/2/counters/1/start")
            self.sim.send("pulse", "2", "1", "4")
            event = stream.until(lambda e: e["units"][1]["counters"][1]["value"] == 4)
            self.assertEqual(event["units"][1]["counters"][1]["value"], 4)
            self.assertTrue(event["units"][1]["counters"][1]["running"])
        finally:
            stream.close()

    def test_boards_are_read_only_while_a_page_listens(self):
        # With no page open, only requests read the board: one reading each.
        start = self.readings()
        time.sleep(0.5)
        self.assertEqual(self.readings(), start + 1)
        stream = EventStream(self.panel)
        for _ in range(5):
            stream.next()
        self.assertGreater(self.readings(), start + 5)
        stream.close()
        # Once the server notices the page is gone, the readings stop.
        def quiet():
            first = self.readings()
            time.sleep(0.3)
            return self.readings() == first + 1
        self.assertTrue(wait_until(quiet))


class UpgradeTest(PanelTestCase):
    panel_args = ("--allow-upgrade",)

    def test_upgrade_needs_the_flag_and_a_confirmation(self):
        self.assertTrue(self.panel.ok("GET", "/api/units")["upgradeAllowed"])
        for body in (None, {}, {"confirm": False}, {"confirm": "yes"}):
            status, answer, _ = self.panel.request("POST", "/api/units/1/upgrade", body,
                                                   raw="" if body is None else None)
            self.assertEqual(status, 400, body)
            self.assertIn('"confirm": true', answer["error"])
        self.assertIn("upgrade no", self.status(1))
        self.panel.ok("POST", "/api/units/1/upgrade", {"confirm": True})
        self.assertIn("upgrade requested", self.status(1))
        self.assertIn("upgrade no", self.status(2))


class OptionsAndTokenTest(unittest.TestCase):
    def setUp(self):
        self.sim = PrivateSimulator(BOARDSIM)
        self.addCleanup(self.sim.stop)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.sim.runtime)
        self.env.pop("TOLVAR_PANEL_TOKEN", None)
        self.files = tempfile.mkdtemp(prefix="panel-token-")
        self.addCleanup(shutil.rmtree, self.files, True)

    def refused_start(self, args, env=None):
        result = subprocess.run([PANEL, *args], env=env or self.env, capture_output=True,
                                text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        return result.stderr

    def token_file(self, text, mode):
        path = os.path.join(self.files, "token")
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, mode)
        return path

    def test_unsafe_starts_are_refused(self):
        self.assertIn("give a token",
                      self.refused_start(["--listen", "0.0.0.0:0"]))
        self.assertIn("never taken from the command line",
                      self.refused_start(["--token", TOKEN]))
        self.assertIn("chmod 600", self.refused_start(
            ["--listen", "0.0.0.0:0", "--token-file", self.token_file(TOKEN + "\n", 0o644)]))
        self.assertIn("shorter than 16", self.refused_start(
            ["--token-file", self.token_file("short\n", 0o600)]))
        self.assertIn("shorter than 16", self.refused_start(
            ["--listen", "0.0.0.0:0"], dict(self.env, TOLVAR_PANEL_TOKEN="short")))
        for listen in ("127.0.0.1", "::1:80", "127.0.0.1:99999", "127.0.0.1:x"):
            self.assertIn("ADDR:PORT", self.refused_start(["--listen", listen]), listen)
        self.assertIn("unknown option", self.refused_start(["--bogus"]))

    def check_token(self, panel):
        """Every request needs the token; the page's address can carry it once."""
        cases = [
            ({}, 401, "needs its token"),
            ({"Authorization": "Bearer wrong-token-of-the-same-sort"}, 401, "wrong"),
            ({"Authorization": "Bearer " + TOKEN[:-1]}, 401, "wrong"),
            ({"Cookie": "tolvar_panel_token=" + TOKEN + "x"}, 401, "wrong"),
            ({"Authorization": "Bearer " + TOKEN}, 200, None),
            ({"Cookie": "other=1; tolvar_panel_token=" + TOKEN}, 200, None),
        ]
        for headers, expected, fragment in cases:
            with self.subTest(headers=headers):
                status, answer, _ = panel.request("PUT", "/api/units/1/dout", {"value": 0x42},
                                                  headers)
                self.assertEqual(status, expected, answer)
                if fragment:
                    self.assertIn(fragment, answer["error"])
                    self.assertIn("outputs 0x00", self.sim.send("status", "1"))
                else:
                    self.assertIn("outputs 0x42", self.sim.send("status", "1"))
                    panel.ok("PUT", "/api/units/1/dout", {"value": 0},
                             {"Authorization": "Bearer " + TOKEN})
        self.assertEqual(panel.request("GET", "/api/units")[0], 401)
        self.assertEqual(panel.request("GET", "/api/units?token=" + TOKEN)[0], 401)
        self.assertEqual(panel.request("GET", "/?token=nope-nope-nope-nope")[0], 401)
        status, _, headers = panel.request("GET", "/?token=" + TOKEN)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        cookie = headers["Set-Cookie"]
        self.assertTrue(cookie.startswith("tolvar_panel_token=" + TOKEN + ";"), cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        stream = EventStream(panel)
        self.assertEqual(stream.status, 401)
        stream.close()

    def test_any_address_with_a_token_from_the_environment(self):
        panel = Panel(dict(self.env, TOLVAR_PANEL_TOKEN=TOKEN), "--listen", "0.0.0.0:0")
        try:
            self.assertIn("every address", panel.banner[-1])
            self.assertIn("need the token", "".join(panel.banner))
            self.check_token(panel)
            # Any address literal names this machine; a name still has to be allowed.
            bearer = "Bearer " + TOKEN
            for host, expected in (("10.1.2.3:%d" % panel.port, 200),
                                   ("[fe80::1]:%d" % panel.port, 200),
                                   ("panel.example:%d" % panel.port, 403)):
                status, _, _ = panel.request("GET", "/api/units",
                                             headers={"Host": host, "Authorization": bearer})
                self.assertEqual(status, expected, host)
        finally:
            panel.stop()

    def test_token_file_and_allowed_names_on_loopback(self):
        path = self.token_file("  " + TOKEN + "  \nignored\n", 0o600)
        panel = Panel(self.env, "--token-file", path, "--allow-host", "panel.example")
        try:
            self.check_token(panel)
            bearer = {"Authorization": "Bearer " + TOKEN}
            for host, expected in (("panel.example:%d" % panel.port, 200),
                                   ("PANEL.example:%d" % panel.port, 200),
                                   ("10.1.2.3:%d" % panel.port, 403)):
                status, _, _ = panel.request("GET", "/api/units",
                                             headers=dict(bearer, Host=host))
                self.assertEqual(status, expected, host)
        finally:
            panel.stop()

    def test_stops_cleanly_on_a_signal(self):
        panel = Panel(self.env)
        panel.ok("GET", "/api/units/1")
        stream = EventStream(panel)
        stream.next()
        panel.process.terminate()
        self.assertEqual(panel.process.wait(timeout=TIMEOUT), 0)
        self.assertIn("stopped", panel.stop())
        stream.close()
        # The port is free again for another program.
        result = subprocess.run([os.environ["TOLVARCTL"], "info"], env=self.env,
                                capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
