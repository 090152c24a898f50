# SPDX-License-Identifier: MIT
"""tolvar-fleetsim for tests and benchmarks: the simulated machines on a broker, their control
lines on standard input, what they print kept line by line, and a clean stop."""
import os
import re
import signal
import subprocess
import threading
import time

from boardsim import TIMEOUT

FLEETSIM = os.environ.get("TOLVAR_FLEETSIM", "")


class FleetSim:
    """tolvar-fleetsim with --control and the given options (a dict of option: value, a value
    True for a flag); started once every machine has published in full ("ready N")."""

    def __init__(self, port, machines, ready_timeout=TIMEOUT, program=None, **options):
        args = [program or FLEETSIM, "--host", "127.0.0.1", "--port", str(port),
                "--machines", str(machines), "--control"]
        for name, value in options.items():
            flag = "--" + name.replace("_", "-")
            args += [flag] if value is True else [flag, str(value)]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            self.wait_line(r"^ready %d$" % machines, timeout=ready_timeout)
        except AssertionError:
            self.stop()
            raise

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def mark(self):
        with self.changed:
            return len(self.lines)

    def wait_line(self, pattern, since=0, timeout=TIMEOUT):
        """The first line after since matching pattern (a match object); fails after timeout."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines[since:]:
                    found = expression.search(line)
                    if found:
                        return found
                since = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("tolvar-fleetsim printed no line like %r within %d s; "
                                         "it printed %s, and on standard error %s" %
                                         (pattern, timeout, self.lines[-10:],
                                          self.errors()))
                self.changed.wait(min(left, 1))

    def errors(self):
        return "(still running)" if self.process.poll() is None else self.process.stderr.read()

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self):
        """Stops it as a signal does; its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=TIMEOUT)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass
        return self.process.returncode
