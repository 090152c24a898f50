# SPDX-License-Identifier: MIT
"""tolvarctl through tolvard: the real program, the real service and the real simulator. Each
verb prints the same and ends the same through the service as through the library."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
from service_fixture import (TIMEOUT, TOLVARCTL, Service, ServiceTestCase,  # noqa: E402
                             private_runtime, remove, wait_until)
from boardsim import system_user  # noqa: E402

USER = "tolvar-ctl-test"

# One sequence of verbs, run from the same board state both ways; the first line sets the
# outputs, so what follows does not hang on what came before.
SEQUENCE = [
    ("dout", "set", "0x5a"),
    ("dout", "get"),
    ("dout", "bit", "1"),
    ("dout", "bit", "0", "set"),
    ("dout", "bit", "1", "toggle"),
    ("dout", "bit", "3", "clear"),
    ("dout", "get"),
    ("dout", "default", "0x0f"),
    ("din",),
    ("din", "bit", "0"),
    ("din", "bit", "15"),
    ("counter", "get", "0"),
    ("counter", "edge", "rising", "1"),
    ("counter", "reset", "0"),
    ("counter", "get", "1"),
    ("info",),
    ("-u", "2", "info"),
    ("list",),
    ("dout", "set", "300"),
]


class ServiceRouteTest(ServiceTestCase):
    def start(self, config="[service]\ninterval = 10\n"):
        self.service = Service(self.runtime, self.env, config)
        return self.service


    def run_sequence(self, route):
        results = []
        for args in SEQUENCE:
            for form in ((), ("--json",)):
                result = self.ctl(route, *form, *args)
                results.append((form + args, result.returncode, result.stdout, result.stderr))
        return results

    def test_each_verb_prints_and_ends_the_same_both_ways(self):
        self.simulator.send("inputs", "1", "0x8001")
        self.start()
        through = self.run_sequence("--service")
        self.assertEqual(self.service.stop(), 0)
        self.service = None
        direct = self.run_sequence("--direct")
        for (args, code, out, err), (_, direct_code, direct_out, direct_err) in zip(through,
                                                                                   direct):
            with self.subTest(args=args):
                self.assertEqual((code, out, err), (direct_code, direct_out, direct_err))
        # Not all alike: the table covers successes and a usage error.
        self.assertIn(0, [code for _, code, _, _ in through])
        self.assertIn(2, [code for _, code, _, _ in through])

    def test_a_board_that_does_not_answer_fails_the_same_both_ways(self):
        self.simulator.send("answer", "1", "silent")
        cases = [("info",), ("--json", "dout", "get"), ("dout", "set", "1"), ("list", "-u", "1")]
        self.start()
        through = [self.ctl("--service", *args) for args in cases]
        self.service.stop()
        self.service = None
        for args, result in zip(cases, through):
            with self.subTest(args=args):
                direct = self.ctl("--direct", *args)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (direct.returncode, direct.stdout, direct.stderr))
        self.assertEqual(through[0].returncode, 1)

    def test_while_the_service_holds_the_board_plain_info_goes_through_it(self):
        self.start()
        self.client().result({"op": "get", "unit": 1})  # the service has the port open
        plain = self.ctl("-v", "info")
        self.assertEqual(plain.returncode, 0, plain.stderr)
        self.assertTrue(plain.stdout.startswith("unit 1\nversion "), plain.stdout)
        self.assertIn("through tolvard at %s" % self.service.socket, plain.stderr)

        direct = self.ctl("-v", "--direct", "--json", "info")
        self.assertEqual(direct.returncode, 3)
        self.assertEqual(json.loads(direct.stdout)["error"]["name"], "in-use")
        self.assertIn("in use", direct.stderr)
        self.assertIn("directly through the library (--direct)", direct.stderr)

    def test_without_a_service(self):
        required = self.ctl("--service", "--json", "info")
        self.assertEqual(required.returncode, 3)
        self.assertEqual(json.loads(required.stdout)["error"]["name"], "no-service")
        self.assertIn("no service answers at %s" % "/run/tolvar/tolvard.sock", required.stderr)

        fallback = self.ctl("-v", "info")
        self.assertEqual(fallback.returncode, 0, fallback.stderr)
        self.assertIn("directly through the library: no service answers", fallback.stderr)

        elsewhere = os.path.join(self.runtime, "none.sock")
        named = self.ctl("--service", "--socket", elsewhere, "info")
        self.assertEqual(named.returncode, 3)
        self.assertIn(elsewhere, named.stderr)

    def test_a_socket_named_on_the_command_line_is_used(self):
        other = os.path.join(self.runtime, "elsewhere.sock")
        self.service = Service(self.runtime, self.env, "[local]\nsocket = \"%s\"\n" % other,
                               socket_path=other)
        self.client().result({"op": "get", "unit": 1})
        self.assertEqual(self.ctl("--service", "info").returncode, 3)  # not at the default
        named = self.ctl("-v", "--socket", other, "info")
        self.assertEqual(named.returncode, 0, named.stderr)
        self.assertIn("through tolvard at %s" % other, named.stderr)

    def test_a_change_through_tolvarctl_is_seen_by_another_client(self):
        self.start()
        watcher = self.client()
        self.assertEqual(watcher.result({"op": "subscribe", "unit": 1}), {"subscribed": [1]})
        self.assertEqual(self.ctl("dout", "set", "0x33").returncode, 0)
        self.assertEqual(watcher.event_where(lambda unit: unit["dout"] == 0x33)["dout"], 0x33)
        self.assertEqual(self.ctl("dout", "bit", "7", "set").returncode, 0)
        self.assertEqual(watcher.event_where(lambda unit: unit["dout"] == 0xB3)["dout"], 0xB3)

    def test_din_watch_follows_the_service(self):
        self.start()
        watch = subprocess.Popen([TOLVARCTL, "--service", "--json", "din", "--watch", "--count",
                                  "1", "--bits", "3"], env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            first = json.loads(watch.stdout.readline())
            self.assertEqual(first["din"], 0)
            # Once the watch has subscribed, the change comes as an event.
            self.assertTrue(wait_until(lambda: self.service.status(1)["subscribers"] >= 1))
            self.simulator.send("inputs", "1", "0x0008")
            out, err = watch.communicate(timeout=TIMEOUT)
        finally:
            if watch.poll() is None:
                watch.kill()
                watch.communicate()
        self.assertEqual(watch.returncode, 0, err)
        change = json.loads(out.splitlines()[0])
        self.assertEqual((change["din"], change["rising"], change["falling"]), (8, [3], []))

    def test_a_refused_upgrade_is_a_failure_of_the_operation(self):
        self.start()
        refused = self.ctl("--json", "fw", "upgrade", "--yes")
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(json.loads(refused.stdout)["error"]["name"], "upgrade-not-allowed")
        self.assertNotIn("upgrade requested", self.simulator.send("status", "1"))


@unittest.skipUnless(os.geteuid() == 0, "needs root, to run tolvarctl as another user")
class RefusedUserTest(unittest.TestCase):
    """A service that answers and refuses the user is reported, not passed by."""

    def setUp(self):
        self.user = system_user(USER)
        self.runtime = private_runtime()
        # tolvarctl, its library and the socket where the other user can reach them.
        self.public = tempfile.mkdtemp(prefix="tolvarctl-public-")
        os.chmod(self.public, 0o755)
        for source, name in ((TOLVARCTL, "tolvarctl"),
                             (os.environ["TOLVAR_LIBRARY"], os.environ["TOLVAR_SONAME"])):
            shutil.copy(source, os.path.join(self.public, name))
            os.chmod(os.path.join(self.public, name), 0o755)
        self.socket = os.path.join(self.public, "tolvard.sock")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.service = Service(self.runtime, self.env, "", ("--socket", self.socket),
                               socket_path=self.socket)

    def tearDown(self):
        self.service.stop()
        remove(self.runtime)
        remove(self.public)

    def test_not_permitted_ends_with_3_and_says_so(self):
        env = dict(os.environ, LD_LIBRARY_PATH=self.public)
        env.pop("XDG_RUNTIME_DIR", None)
        result = subprocess.run(
            [os.path.join(self.public, "tolvarctl"), "-v", "--json", "--socket", self.socket,
             "info"], env=env, capture_output=True, text=True, timeout=TIMEOUT,
            user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[])
        self.assertEqual(result.returncode, 3, result.stderr)
        error = json.loads(result.stdout)["error"]
        self.assertEqual((error["name"], error["code"]), ("not-permitted", 7))
        self.assertIn("the service at %s refused: this service serves user 0" % self.socket,
                      result.stderr)
        self.assertNotIn("directly", result.stderr)


if __name__ == "__main__":
    unittest.main()
