# SPDX-License-Identifier: MIT
"""What the library opens, tried as a user without privileges: the announcement of a simulator
that was killed, whose terminal another program now has, and a holder of the port that was
killed. Run as root, the programs run as a user of their own, created when missing."""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from boardsim import TIMEOUT, system_user  # noqa: E402

TOLVARCTL = os.environ["TOLVARCTL"]
BOARDSIM = os.environ["TOLVAR_BOARDSIM"]
LIBRARY = os.environ["TOLVAR_LIBRARY"]
SONAME = os.environ["TOLVAR_SONAME"]
USER = "tolvar-trust-test"
# The system's interpreter: the one running this test may lie where that user cannot reach.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# Holds a pseudo-terminal of its own, as a user's shell would: echo off, line editing on and a
# line typed ahead. Takes the terminal named on the command line when it can. Prints the
# terminal's name, then on each "check" line on its input what reached it since.
BYSTANDER = r"""
import fcntl, json, os, select, struct, sys, termios, time
wanted = sys.argv[1]
held = []
for _ in range(64):
    master, slave = os.openpty()
    held.append((master, slave))
    if os.ttyname(slave) == wanted:
        break
master, slave = held[-1] if os.ttyname(held[-1][1]) == wanted else held[0]
for m, s in held:
    if m != master:
        os.close(m)
        os.close(s)
settings = termios.tcgetattr(slave)
settings[3] &= ~termios.ECHO
termios.tcsetattr(slave, termios.TCSANOW, settings)
settings = termios.tcgetattr(slave)
typed = b"typed ahead\n"
os.write(master, typed)

def queued():
    return struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0\0\0\0"))[0]

deadline = time.monotonic() + 30
while queued() < len(typed) and time.monotonic() < deadline:
    select.select([], [], [], 0.01)
print(json.dumps({"port": os.ttyname(slave), "queued": queued()}), flush=True)
for line in sys.stdin:
    received = b""
    while select.select([master], [], [], 0.5)[0]:
        chunk = os.read(master, 4096)
        if not chunk:
            break
        received += chunk
    print(json.dumps({"received": received.decode("latin-1"), "queued": queued(),
                      "settings_kept": termios.tcgetattr(slave) == settings}), flush=True)
"""


def unprivileged_user():
    """(uid, gid) to run the programs as: this user, or when root a user made for this."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid()
    entry = system_user(USER)
    return entry.pw_uid, entry.pw_gid


class PortTrustTest(unittest.TestCase):
    def setUp(self):
        self.uid, self.gid = unprivileged_user()
        # The programs and the library, where that user can read them whatever the build tree's
        # permissions.
        self.stage = tempfile.mkdtemp(prefix="tolvar-trust-bin-")
        os.chmod(self.stage, 0o755)
        for source, name in ((TOLVARCTL, "tolvarctl"), (BOARDSIM, "tolvar-boardsim"),
                             (LIBRARY, SONAME)):
            shutil.copy(source, os.path.join(self.stage, name))
            os.chmod(os.path.join(self.stage, name), 0o755)
        self.runtime = tempfile.mkdtemp(prefix="tolvar-trust-run-")
        os.chown(self.runtime, self.uid, self.gid)
        os.chmod(self.runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, LD_LIBRARY_PATH=self.stage)
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.communicate(timeout=TIMEOUT)
        shutil.rmtree(self.stage, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def start(self, *args):
        options = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=self.env, cwd=self.stage, text=True)
        if os.geteuid() == 0:
            options.update(user=self.uid, group=self.gid, extra_groups=[])
        process = subprocess.Popen(list(args), **options)
        self.processes.append(process)
        return process

    def start_simulator(self):
        """A simulator of unit 1; its terminal, once it is ready."""
        process = self.start(os.path.join(self.stage, "tolvar-boardsim"), "--unit", "1")
        banner = []
        for line in process.stdout:
            banner.append(line.strip())
            if line.startswith("ready"):
                return process, banner[0].split()[2]
        raise RuntimeError("simulator not ready: %s" % banner)

    def ctl(self, *args):
        process = self.start(os.path.join(self.stage, "tolvarctl"), *args)
        out, _ = process.communicate(timeout=TIMEOUT)
        return process.returncode, out

    def announcements(self):
        return glob.glob(os.path.join(self.runtime, "tolvar", "*.board"))

    def test_announcement_of_a_killed_simulator_is_not_opened(self):
        simulator, terminal = self.start_simulator()
        simulator.send_signal(signal.SIGKILL)
        simulator.communicate(timeout=TIMEOUT)
        [stale] = self.announcements()
        # Another program of the same user takes the terminal (its number, when nobody else on
        # this machine took it first; else the stale announcement is made to name the new one).
        bystander = self.start(PYTHON, "-c", BYSTANDER, terminal)
        taken = json.loads(bystander.stdout.readline())
        self.assertEqual(taken["queued"], 12)
        sys.stderr.write("%s, the killed simulator's terminal, is now %s's\n"
                         % (terminal, "the bystander" if taken["port"] == terminal else "another"))
        if taken["port"] != terminal:
            with open(stale) as f:
                text = f.read()
            with open(stale, "w") as f:
                f.write(text.replace("port=%s\n" % terminal[5:],
                                     "port=%s\n" % taken["port"][5:]))

        def untouched():
            bystander.stdin.write("check\n")
            bystander.stdin.flush()
            return json.loads(bystander.stdout.readline())

        status, out = self.ctl("info")
        self.assertEqual((status, out), (3, "tolvarctl: unit 1: no board was found\n"))
        self.assertEqual(untouched(), {"received": "", "queued": 12, "settings_kept": True})

        # The next simulator clears what the killed one left, and is the board found.
        # It may take the same name (a unit's well-known one): what is left names its terminal.
        _, terminal = self.start_simulator()
        announced = []
        for path in self.announcements():
            with open(path) as f:
                announced += [line for line in f.read().splitlines() if line.startswith("port=")]
        self.assertEqual(announced, ["port=" + terminal[5:]])
        self.assertEqual(self.ctl("info")[0], 0)
        self.assertEqual(untouched(), {"received": "", "queued": 12, "settings_kept": True})

    def test_killed_holder_does_not_lock_others_out(self):
        self.start_simulator()
        holder = self.start(os.path.join(self.stage, "tolvarctl"), "din", "--watch",
                            "--interval", "5")
        self.assertRegex(holder.stdout.readline(), r" 0x0000 ")  # the port is open
        status, out = self.ctl("info")
        self.assertEqual(status, 3)
        self.assertIn("in use by another program", out)
        holder.send_signal(signal.SIGKILL)
        holder.communicate(timeout=TIMEOUT)
        status, out = self.ctl("info")
        self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
