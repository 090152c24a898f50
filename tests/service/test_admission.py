# SPDX-License-Identifier: MIT
"""Who tolvard serves on its socket: its own user, root, and members of the configured group.
Run as root, the client runs as an ordinary user of its own, created when missing."""
import grp
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_fixture import TIMEOUT, Service, private_runtime, remove  # noqa: E402
from boardsim import system_user  # noqa: E402

USER = "tolvar-svc-test"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# Connects to the socket named and sends a request. Prints each line it gets, and then
# "closed" when the service closed the connection after the first, or "open" when a second
# request was answered as well.
CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect(sys.argv[1])
try:
    s.sendall(b'{"id": 1, "op": "hello"}\n')
except (BrokenPipeError, ConnectionResetError):
    pass  # refused and closed before the line went out: the error line is still there to read
reader = s.makefile("rb")
def line():
    try:
        return reader.readline()
    except ConnectionResetError:
        return b""
first = line()
sys.stdout.write(first.decode())
if b'"error"' in first:
    sys.stdout.write("closed\n" if line() == b"" else "open\n")
else:
    s.sendall(b'{"id": 2, "op": "hello"}\n')
    second = line()
    sys.stdout.write(second.decode() + ("open\n" if second else "closed\n"))
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root, to run a client as another user")
class AdmissionTest(unittest.TestCase):
    def setUp(self):
        self.user = system_user(USER)
        self.runtime = private_runtime()
        # The socket where the other user can reach it: only the credentials keep it out.
        self.public = tempfile.mkdtemp(prefix="tolvard-public-")
        os.chmod(self.public, 0o755)
        self.socket = os.path.join(self.public, "tolvard.sock")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.stop()
        remove(self.runtime)
        remove(self.public)

    def start(self, *args):
        self.service = Service(self.runtime, self.env, "", ("--socket", self.socket) + args,
                               socket_path=self.socket)

    def as_user(self):
        result = subprocess.run([PYTHON, "-c", CLIENT, self.socket], capture_output=True,
                                text=True, timeout=TIMEOUT, user=self.user.pw_uid,
                                group=self.user.pw_gid, extra_groups=[])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        return [json.loads(line) for line in lines[:-1]], lines[-1]

    def test_another_user_gets_one_error_line_and_is_closed(self):
        self.start()
        answers, end = self.as_user()
        self.assertEqual(end, "closed")
        [answer] = answers
        self.assertEqual(answer["error"]["name"], "not-permitted")
        self.assertEqual(answer["error"]["code"], 7)
        self.assertIn("serves user 0 and root only", answer["error"]["message"])
        self.assertTrue(any(line.startswith("<4>tolvard: refused a client of uid %d"
                                            % self.user.pw_uid)
                            for line in self.service.log_lines()))
        # The service's own user is served all the same.
        self.assertEqual(self.service.client().result({"op": "hello"})["service"], "tolvard")

    def test_a_member_of_the_group_is_served(self):
        group = grp.getgrgid(self.user.pw_gid).gr_name
        self.start("--group", group)
        answers, end = self.as_user()
        self.assertEqual(end, "open")
        self.assertEqual([a["result"]["service"] for a in answers], ["tolvard", "tolvard"])

    def test_unknown_group_refused_at_start(self):
        result = subprocess.run([os.environ["TOLVARD"], "--socket", self.socket, "--group",
                                 "no-such-group-here"], env=self.env, capture_output=True,
                                text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("group no-such-group-here does not exist", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
