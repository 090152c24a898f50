# SPDX-License-Identifier: MIT
"""tolvar-boardsim for tests written in Python: a private runtime directory, the simulator
serving the boards there, its control lines, and a clean stop."""
import os
import shutil
import subprocess
import tempfile
import threading
import time

TIMEOUT = 30  # seconds, for the simulator to start, answer a control line or stop


def wait_until(condition, timeout=TIMEOUT, interval=0.02):
    """Tries condition until it returns something true or timeout seconds pass; its last
    result."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(interval)


def private_runtime(prefix="tolvar-test-"):
    """A fresh directory only this user can use, for XDG_RUNTIME_DIR. Short, so a control
    socket inside it stays within the length a socket path may have."""
    runtime = tempfile.mkdtemp(prefix=prefix)
    os.chmod(runtime, 0o700)
    return runtime


class Simulator:
    """tolvar-boardsim serving `unit` ("1", "2" or "both") in env["XDG_RUNTIME_DIR"], with its
    control socket there; started and ready once constructed. With trace, every line on the
    wire is kept: a thread drains the output, so the simulator never blocks on it."""

    def __init__(self, program, env, unit="both", trace=False):
        self.program = program
        self.env = env
        self.control = os.path.join(env["XDG_RUNTIME_DIR"], "control")
        self.process = subprocess.Popen(
            [program, "--unit", unit, "--control", self.control] + (["--trace"] if trace else []),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=env, text=True)
        self.banner = []
        self.lines = []  # with trace: what was printed after "ready"
        self.lines_lock = threading.Lock()
        self.reader = None
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                self.stop()
                raise RuntimeError("simulator ended early: %s" % self.banner)
            self.banner.append(line.strip())
            if line.startswith("ready"):
                if trace:
                    self.reader = threading.Thread(target=self._read, daemon=True)
                    self.reader.start()
                return
        self.stop()
        raise RuntimeError("simulator not ready")

    def _read(self):
        for line in self.process.stdout:
            with self.lines_lock:
                self.lines.append(line.rstrip("\n"))

    def mark(self):
        """How many traced lines there are now, for output_since."""
        with self.lines_lock:
            return len(self.lines)

    def output_since(self, mark):
        with self.lines_lock:
            return self.lines[mark:]

    def send(self, *words):
        """Sends one control line; its answer without the leading "ok"."""
        result = subprocess.run([self.program, "send", self.control, *words], env=self.env,
                                capture_output=True, text=True, timeout=TIMEOUT)
        if result.returncode != 0:
            raise RuntimeError("control %s: %s" % (words, result.stdout + result.stderr))
        return result.stdout.strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.reader:
            self.reader.join(timeout=TIMEOUT)
        self.process.stdout.close()


class PrivateSimulator(Simulator):
    """A simulator in a private runtime directory of its own, removed again by stop()."""

    def __init__(self, program, unit="both", base_env=None):
        self.runtime = private_runtime()
        env = dict(os.environ if base_env is None else base_env, XDG_RUNTIME_DIR=self.runtime)
        try:
            super().__init__(program, env, unit)
        except BaseException:
            shutil.rmtree(self.runtime, ignore_errors=True)
            raise

    def stop(self):
        super().stop()
        shutil.rmtree(self.runtime, ignore_errors=True)


def system_user(name):
    """The passwd entry of user `name`, made when missing (a system user without a home), for
    tests run as root that run programs as an ordinary user. Another test run may be making
    the same user at the same moment: its useradd then fails and a later look finds it."""
    import pwd
    useradd = shutil.which("useradd") or "/usr/sbin/useradd"
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError("cannot create user %s" % name)
        if subprocess.run([useradd, "--system", "--user-group", "--no-create-home",
                           "--shell", "/usr/sbin/nologin", name],
                          capture_output=True).returncode != 0:
            time.sleep(0.1)  # the user files were busy: look again shortly
