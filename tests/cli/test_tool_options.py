# SPDX-License-Identifier: MIT
"""The command lines of the programs beside tolvard (tolvar-boardsim), run as programs: the
help, the version, values given as --opt=value, and a usage error said once with its hint.
tolvard's own command line and the files it reads are tested with the service (tests/service,
tests/panel, tests/mqtt)."""
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from boardsim import TIMEOUT, private_runtime  # noqa: E402

BOARDSIM = os.environ["TOLVAR_BOARDSIM"]
VERSION = os.environ["TOLVAR_VERSION"]
PROGRAMS = {"tolvar-boardsim": BOARDSIM}


class Started:
    """A program expected to keep running; its standard output read on a thread, so a line can
    be waited for with a bound."""

    def __init__(self, command, env):
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, start):
        """The first line beginning with start; None when the program ended first."""
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=TIMEOUT)
            except queue.Empty:
                raise AssertionError("no %r within %d s: %r" % (start, TIMEOUT, seen))
            if line is None:
                return None
            seen.append(line)
            if line.startswith(start):
                return line

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait(timeout=TIMEOUT)
        self.process.stdout.close()
        return status


class ToolOptionsTest(unittest.TestCase):
    def setUp(self):
        self.runtime = private_runtime("tolvar-opts-")
        self.addCleanup(shutil.rmtree, self.runtime, True)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)

    def run_program(self, name, *args):
        """Runs a program expected to end by itself; ending it after TIMEOUT fails the test."""
        try:
            return subprocess.run([PROGRAMS[name], *args], env=self.env, capture_output=True,
                                  text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            self.fail("%s %s did not end within %d s" % (name, " ".join(args), TIMEOUT))

    def start(self, name, *args):
        started = Started([PROGRAMS[name], *args], self.env)
        self.addCleanup(started.stop)
        return started

    def test_help_and_version(self):
        for name in PROGRAMS:
            for flag in ("-h", "--help"):
                with self.subTest(program=name, flag=flag):
                    result = self.run_program(name, flag)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(result.stdout.startswith("usage: " + name + " "),
                                    result.stdout)
                    self.assertIn("--version", result.stdout)
                    self.assertEqual(result.stderr, "")
            with self.subTest(program=name, flag="--version"):
                result = self.run_program(name, "--version")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "%s %s\n" % (name, VERSION), ""))

    def test_a_usage_error_is_said_once_with_its_hint(self):
        cases = [  # program, arguments, the message; every value given as --opt=value
            ("tolvar-boardsim", ["--unit=3"], "--unit takes 1, 2 or both, not '3'"),
            ("tolvar-boardsim", ["-u", "3"], "--unit takes 1, 2 or both, not '3'"),
            ("tolvar-boardsim", ["--control-idle=0"], "--control-idle takes seconds"),
            ("tolvar-boardsim", ["--bogus"], "unknown option '--bogus'"),
            ("tolvar-boardsim", ["send", "/tmp/x"], "send takes a SOCKET and a COMMAND"),
            ("tolvar-boardsim", ["units", "3"], "units takes no argument '3'"),
        ]
        for name, args, message in cases:
            with self.subTest(program=name, args=args):
                result = self.run_program(name, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 2, result.stderr)
                self.assertTrue(lines[0].startswith(name + ": "), result.stderr)
                self.assertIn(message, lines[0])
                self.assertEqual(lines[1], "Try '%s --help'." % name)

    def test_values_given_as_opt_equals_value_are_taken(self):
        sim = self.start("tolvar-boardsim", "--unit=2", "--control-idle=5", "-n")
        self.assertTrue(sim.wait_for("unit 2 /dev/pts/"))
        self.assertEqual(sim.wait_for("ready"), "ready\n")  # not announced
        self.assertEqual(sim.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
