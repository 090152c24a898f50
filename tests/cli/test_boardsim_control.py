# SPDX-License-Identifier: MIT
"""tolvar-boardsim's control socket and control lines, as a careless or a hostile local user
meets them: what is at the socket's path, a second simulator, overlong lines, clients that do
not read, too many clients, too few descriptors, other users."""
import fcntl
import json
import os
import queue
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from boardsim import TIMEOUT, private_runtime, system_user, wait_until  # noqa: E402

BOARDSIM = os.environ["TOLVAR_BOARDSIM"]
MAX_LINE = 512
MAX_CLIENTS = 32
USERS = ("tolvar-simctl-a", "tolvar-simctl-b")  # made for these tests when run as root


def read(path):
    with open(path) as f:
        return f.read()


def private_dir(prefix, owner=None):
    path = private_runtime(prefix)
    if owner is not None:
        os.chown(path, owner.pw_uid, owner.pw_gid)
    return path


class Connection:
    """One control client, with a bound on every wait."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT)
        # A full backlog refuses at once rather than waiting: try again until accepted.
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                self.sock.connect(path)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        self.reader = self.sock.makefile("rb")

    def ask(self, line):
        try:
            self.sock.sendall(line.encode() + b"\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused: the reason may still be there to read
        return self.line()

    def line(self):
        try:
            return self.reader.readline().decode()
        except ConnectionResetError:
            return ""

    def close(self):
        self.reader.close()
        self.sock.close()


class Flooder(threading.Thread):
    """A client that writes commands and never reads their replies."""

    def __init__(self, path, total=1 << 20):
        super().__init__(daemon=True)
        self.connection = Connection(path)
        self.total = total
        self.sent = 0
        self.outcome = None

    def run(self):
        chunk = b"status\n" * 1024
        try:
            while self.sent < self.total:
                self.sent += self.connection.sock.send(chunk)
            self.outcome = "sent all"
        except socket.timeout:
            self.outcome = "stalled"
        except OSError:
            self.outcome = "dropped"


class Simulator:
    """tolvar-boardsim serving both units, as a given user if one is named. Unlike the shared
    one it may be refused at start, keeps its errors apart from its output, and reads its
    output as it comes, so every wait for a line is bounded."""

    def __init__(self, control, env, extra=(), user=None, umask=-1, stdin=subprocess.DEVNULL,
                 binary=BOARDSIM):
        self.control = control
        self.env = env
        args = [binary, "--unit", "both"] + (["--control", control] if control else [])
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(args + list(extra), stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=self.errors, env=env, text=True, cwd="/",
                                        umask=umask, **as_user(user))
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.banner = []

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def line(self):
        """The next line of its output; None once it has ended."""
        try:
            return self.lines.get(timeout=TIMEOUT)
        except queue.Empty:
            raise AssertionError("the simulator printed nothing for %d s" % TIMEOUT)

    def wait_ready(self):
        while True:
            line = self.line()
            if line is None:
                _, err = self.finish()
                raise RuntimeError("simulator ended early: %s %s" % (self.banner, err))
            self.banner.append(line.strip())
            if line.startswith("ready"):
                return self

    def port(self, unit):
        for line in self.banner:
            if line.startswith("unit %d " % unit):
                return line.split()[2]
        raise KeyError(unit)

    def send(self, *words, user=None, binary=BOARDSIM):
        return subprocess.run([binary, "send", self.control, *words], env=self.env, cwd="/",
                              capture_output=True, text=True, timeout=TIMEOUT, **as_user(user))

    def finish(self):
        """Waits for its end (killing it after TIMEOUT): (the output not read yet, stderr)."""
        if self.process.stdin is not None:
            self.process.stdin.close()
        note = ""
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            note = "\n(killed: did not end within %d s)" % TIMEOUT
        self.reader.join(TIMEOUT)
        out = []
        while not self.lines.empty():
            line = self.lines.get()
            if line is not None:
                out.append(line)
        self.process.stdout.close()
        self.errors.seek(0)
        err = self.errors.read() + note
        self.errors.close()
        return "".join(out), err

    def stop(self):
        if self.process.returncode is not None:
            return "", ""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.finish()


def as_user(user):
    if user is None:
        return {}
    return {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}


# The system's interpreter, which every user may run, for the helpers run as another user.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# One control line on a raw connection, as any program of that user could send it, without
# tolvar-boardsim's own checks: prints the reply, or the error the connection met.
RAW_CLIENT = r"""
import socket, sys
try:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(float(sys.argv[3]))
        sock.connect(sys.argv[1])
        try:
            sock.sendall(sys.argv[2].encode() + b"\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused and closed before the line went out: the refusal is still to read
        print(sock.makefile("rb").readline().decode(), end="")
except OSError as e:
    print(type(e).__name__, end="")
"""

# A socket planted at a path by someone who is not the simulator: answers "ok" to every line,
# as a simulator would. Prints "ready" once listening; on a line on its standard input, takes
# every connection still waiting, reads each to its end and prints what it was sent.
PLANTER = r"""
import json, os, select, socket, sys
path, timeout = sys.argv[1], float(sys.argv[2])
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
os.chmod(path, 0o666)
listener.listen(8)
listener.setblocking(False)
print("ready", flush=True)
taken, received = 0, b""

def take():
    global taken
    while True:
        try:
            connection, _ = listener.accept()
        except BlockingIOError:
            return
        taken += 1
        connection.settimeout(timeout)
        talking.append(connection)

def serve(connection):
    global received
    try:
        data = connection.recv(4096)
    except OSError:
        data = b""
    received += data
    if data.count(b"\n"):
        connection.sendall(b"ok\n" * data.count(b"\n"))
    return bool(data)

talking = []
while True:
    ready = select.select([listener, sys.stdin] + talking, [], [], timeout)[0]
    if not ready or sys.stdin in ready:
        break
    if listener in ready:
        take()
    talking = [c for c in talking if c not in ready or serve(c)]
take()
for connection in talking:
    while serve(connection):
        pass
print(json.dumps({"connections": taken, "received": received.decode("latin-1")}), flush=True)
"""


def run_simulator(control, env, extra=(), **kwargs):
    """A simulator expected to refuse to start: (exit status, stderr). One that starts after
    all is stopped again."""
    sim = Simulator(control, env, extra, **kwargs)
    while True:
        line = sim.line()
        if line is None:
            break
        if line.startswith("ready"):
            sim.process.send_signal(signal.SIGTERM)
            break
    _, err = sim.finish()
    return sim.process.returncode, err


class PrivateRuntime(unittest.TestCase):
    def setUp(self):
        self.runtime = private_dir("tolvar-simctl-")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.path = os.path.join(self.runtime, "control")
        self.sims = []
        self.connections = []

    def tearDown(self):
        for connection in self.connections:
            connection.close()
        for sim in self.sims:
            sim.stop()
        shutil.rmtree(self.runtime, ignore_errors=True)

    def start(self, path=None, **kwargs):
        sim = Simulator(path or self.path, self.env, **kwargs)
        self.sims.append(sim)
        return sim.wait_ready()

    def connect(self, path=None):
        connection = Connection(path or self.path)
        self.connections.append(connection)
        return connection


class ControlPathTest(PrivateRuntime):
    def test_only_a_stale_socket_is_replaced(self):
        def regular(path):
            with open(path, "w") as f:
                f.write("precious\n")
            return lambda: read(path) == "precious\n"

        def directory(path):
            os.mkdir(path)
            return lambda: os.path.isdir(path)

        def link(path):
            target = os.path.join(self.runtime, "target")
            regular(target)
            os.symlink(target, path)
            return lambda: os.readlink(path) == target and read(target) == "precious\n"

        def live_socket(path):
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(4)
            self.addCleanup(listener.close)

            def still_answers():
                probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                probe.connect(path)  # refused if the socket were replaced or removed
                probe.close()
                return True
            return still_answers

        deep = os.path.join(self.runtime, "d" * 60)
        os.mkdir(deep)
        cases = [("a regular file", self.path, regular, "not a socket"),
                 ("a file at a path too long for a socket", os.path.join(deep, "f" * 60),
                  regular, "bytes long"),
                 ("a directory", self.path + ".dir", directory, "not a socket"),
                 ("a symbolic link", self.path + ".link", link, "not a socket"),
                 ("a socket someone listens on", self.path + ".live", live_socket, "in use")]
        for name, path, make, why in cases:
            with self.subTest(name):
                intact = make(path)
                status, err = run_simulator(path, self.env)
                self.assertTrue(intact(), name + " was touched")
                self.assertEqual(status, 1, err)
                self.assertIn(path, err)
                self.assertIn(why, err)

        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.path + ".stale")
        stale.close()  # leaves the socket file, with nobody listening
        sim = self.start(self.path + ".stale")
        self.assertEqual(sim.send("help").returncode, 0)

    def test_a_running_simulator_keeps_its_socket(self):
        first = self.start()
        status, err = run_simulator(self.path, self.env)
        self.assertEqual(status, 1, err)
        self.assertIn("in use", err)
        self.assertEqual(first.send("status").stdout.split()[4], first.port(1))

        # Once its file is gone someone else may take the path; the first leaves that alone.
        os.unlink(self.path)
        second = self.start()
        first.stop()
        reply = second.send("status", "1")
        self.assertEqual(reply.returncode, 0, reply.stderr)
        self.assertEqual(reply.stdout.split()[4], second.port(1))
        second.stop()
        self.assertFalse(os.path.lexists(self.path))


    def test_of_simulators_started_together_one_takes_the_path(self):
        sims = [Simulator(self.path, self.env) for _ in range(6)]
        self.sims.extend(sims)
        first_lines = [sim.line() for sim in sims]
        running = [sim for sim, line in zip(sims, first_lines) if line is not None]
        self.assertEqual(len(running), 1, first_lines)
        running[0].wait_ready()
        for sim in sims:
            if sim is not running[0]:
                _, err = sim.finish()
                self.assertEqual(sim.process.returncode, 1, err)
        self.assertEqual(running[0].send("help").returncode, 0)


class ControlLineTest(PrivateRuntime):
    def test_overlong_lines_are_discarded_whole(self):
        overlong = b"0" * 768 + b" unplug 1\n"
        longest = "status 1".ljust(MAX_LINE)
        sim = self.start(stdin=subprocess.PIPE)
        client = self.connect()
        client.sock.sendall(overlong + b"status 1\n")
        self.assertTrue(client.line().startswith("error: control line longer than 512"))
        self.assertTrue(client.line().startswith("ok unit 1 port /dev/"))
        self.assertTrue(client.ask(longest).startswith("ok unit 1 port /dev/"))
        self.assertTrue(client.ask(longest + "x").startswith("error: control line longer"))

        sim.process.stdin.write(overlong.decode() + "status 1\n")
        sim.process.stdin.flush()
        self.assertTrue(sim.line().startswith("error: control line longer"))
        self.assertTrue(sim.line().startswith("ok unit 1 port /dev/"))


class ControlClientsTest(PrivateRuntime):
    def test_a_client_that_does_not_read_holds_up_nobody(self):
        sim = self.start()
        flooder = Flooder(self.path)
        self.connections.append(flooder.connection)
        flooder.start()
        reply = sim.send("status", "1")
        self.assertEqual(reply.returncode, 0, reply.stderr)
        flooder.join(2 * TIMEOUT)
        self.assertEqual(flooder.outcome, "dropped")

        # Nor does one keep the simulator from stopping when told to.
        again = Flooder(self.path)
        self.connections.append(again.connection)
        again.start()
        wait_until(lambda: again.sent >= 256 * 1024 or not again.is_alive())
        out, err = sim.stop()
        self.assertEqual(sim.process.returncode, 0, err)
        self.assertIn("stopped", out)
        self.assertIn("dropped a control client", err)

    def test_clients_beyond_the_cap_are_told_and_closed(self):
        self.start()
        clients = []
        for _ in range(MAX_CLIENTS):
            clients.append(self.connect())
            self.assertTrue(clients[-1].ask("help").startswith("ok commands"))
        extra = self.connect()
        self.assertEqual(extra.line(), "error: too many control clients (at most 32 at once)\n")
        self.assertEqual(extra.line(), "")  # and closed
        clients[0].close()
        self.connections.remove(clients[0])
        self.assertTrue(wait_until(lambda: self.connect().ask("help").startswith("ok commands")))

    def test_clients_that_complete_no_line_are_closed_after_the_idle_limit(self):
        idle_limit = 3  # seconds; a client that keeps completing lines stays however long
        self.start(extra=["--control-idle", str(idle_limit)])
        active = self.connect()
        partial = self.connect()
        partial.sock.sendall(b"unplug")  # a line never finished
        trickle = self.connect()  # a byte now and then, never a whole line
        idle = [self.connect() for _ in range(MAX_CLIENTS - 3)]
        self.assertEqual(self.connect().line(),
                         "error: too many control clients (at most 32 at once)\n")

        done = threading.Event()
        failures = []

        def keep_busy():
            while not done.is_set():
                reply = active.ask("help")
                if not reply.startswith("ok commands"):
                    failures.append(reply)
                    return
                try:
                    trickle.sock.sendall(b"x")
                except OSError:
                    pass  # closed already
                done.wait(0.05)

        busy = threading.Thread(target=keep_busy, daemon=True)
        busy.start()
        try:
            for client in [partial, trickle] + idle:
                self.assertEqual(client.line(), "error: no complete control line for %d s, "
                                                "closed\n" % idle_limit)
                self.assertEqual(client.line(), "")
        finally:
            done.set()
            busy.join(TIMEOUT)
        self.assertEqual(failures, [])
        self.assertTrue(active.ask("help").startswith("ok commands"))
        self.assertTrue(self.connect().ask("help").startswith("ok commands"))  # slots free again

    def test_out_of_descriptors_it_rests_instead_of_spinning(self):
        sim = self.start()
        pid = sim.process.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        highest = max(int(fd) for fd in os.listdir("/proc/%d/fd" % pid))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (highest + 3, hard))
        clients = [self.connect() for _ in range(8)]  # most of them wait in the backlog

        def cpu_seconds():
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        # A window to measure over, not a wait: a loop that spins burns most of it.
        before, started = cpu_seconds(), time.monotonic()
        time.sleep(2)
        used = cpu_seconds() - before
        self.assertLess(used, 0.25 * (time.monotonic() - started), "busy while out of descriptors")

        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        for client in clients:
            self.assertTrue(client.ask("help").startswith("ok commands"))
        _, err = sim.stop()
        self.assertIn("out of descriptors", err)


@unittest.skipUnless(os.geteuid() == 0, "makes the users it runs as, which needs root")
class ControlSecurityTest(unittest.TestCase):
    """The simulator runs as an ordinary user; another ordinary user tries to use it."""

    @classmethod
    def setUpClass(cls):
        cls.owner, cls.other = (system_user(name) for name in USERS)
        # A copy of the program that both users may run, whatever the build tree allows.
        cls.bin = tempfile.mkdtemp(prefix="tolvar-simctl-bin-")
        os.chmod(cls.bin, 0o755)
        cls.binary = os.path.join(cls.bin, "tolvar-boardsim")
        shutil.copy(BOARDSIM, cls.binary)
        os.chmod(cls.binary, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin, ignore_errors=True)

    def setUp(self):
        self.runtime = private_dir("tolvar-simctl-", self.owner)
        # A directory others may pass through, so only the socket's own rules keep them out.
        self.open_dir = tempfile.mkdtemp(prefix="tolvar-simctl-open-")
        os.chmod(self.open_dir, 0o755)
        os.chown(self.open_dir, self.owner.pw_uid, self.owner.pw_gid)
        self.path = os.path.join(self.open_dir, "control")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, HOME="/")
        self.sim = None

    def tearDown(self):
        if self.sim is not None:
            self.sim.stop()
        shutil.rmtree(self.runtime, ignore_errors=True)
        shutil.rmtree(self.open_dir, ignore_errors=True)

    def start(self, umask=-1):
        self.sim = Simulator(self.path, self.env, user=self.owner, umask=umask,
                             binary=self.binary).wait_ready()
        return self.sim

    def test_the_socket_is_its_owners_whatever_the_umask(self):
        self.start(umask=0)
        found = os.lstat(self.path)
        self.assertTrue(stat.S_ISSOCK(found.st_mode))
        self.assertEqual(stat.S_IMODE(found.st_mode), 0o600)
        self.assertEqual(found.st_uid, self.owner.pw_uid)
        self.assertEqual(self.raw_ask("unplug 1", self.other), "PermissionError")
        refused = self.sim.send("unplug", "1", user=self.other, binary=self.binary)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("nothing was sent", refused.stderr)

    def test_other_users_are_refused_even_through_a_loosened_mode(self):
        sim = self.start()
        os.chmod(self.path, 0o666)
        self.assertEqual(self.raw_ask("unplug 1", self.other),
                         "error: this simulator takes control lines from user %d only\n"
                         % self.owner.pw_uid)
        self.assertTrue(self.raw_ask("status 1", None).startswith("ok"))  # root is served
        reply = sim.send("status", "1", user=self.owner, binary=self.binary)
        self.assertEqual(reply.returncode, 0, reply.stderr)
        self.assertEqual(reply.stdout.split()[4], sim.port(1))  # still plugged

    def raw_ask(self, line, user):
        """line sent on a connection of user's own, past send's checks: the reply or error."""
        return subprocess.run([PYTHON, "-c", RAW_CLIENT, self.path, line, str(TIMEOUT)],
                              capture_output=True, text=True, timeout=2 * TIMEOUT, cwd="/",
                              check=True, **as_user(user)).stdout

    def test_send_says_nothing_to_a_socket_another_user_planted(self):
        # Where anyone may make files, as in /tmp: another user got to the path first.
        shared = tempfile.mkdtemp(prefix="tolvar-simctl-shared-")
        self.addCleanup(shutil.rmtree, shared, ignore_errors=True)
        os.chmod(shared, 0o1777)
        path = os.path.join(shared, "board.sock")
        planter = self.other
        # (who sends, whose the socket file is made to look, connections the planter sees,
        # what the refusal names): the file is not trusted, then the program behind it is not,
        # whoever sends (None: root).
        behind = "the program listening there runs as uid %d" % planter.pw_uid
        cases = [(self.owner, planter, 0, "the socket belongs to uid %d" % planter.pw_uid),
                 (self.owner, self.owner, 1, behind),
                 (None, None, 1, behind)]
        for sender, file_owner, connections, named in cases:
            with self.subTest(sender=sender and sender.pw_name,
                              file_owner=file_owner and file_owner.pw_name):
                fake = subprocess.Popen([PYTHON, "-c", PLANTER, path, str(TIMEOUT)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, cwd="/", **as_user(planter))
                try:
                    self.assertEqual(fake.stdout.readline(), "ready\n")
                    owner = (file_owner.pw_uid, file_owner.pw_gid) if file_owner else (0, 0)
                    os.chown(path, *owner)  # as root may
                    sent = subprocess.run([self.binary, "send", path, "inputs", "1", "0xFFFF"],
                                          env=self.env, cwd="/", capture_output=True,
                                          text=True, timeout=TIMEOUT, **as_user(sender))
                    seen, _ = fake.communicate("report\n", timeout=2 * TIMEOUT)
                finally:
                    if fake.poll() is None:
                        fake.kill()
                        fake.communicate()
                    if os.path.lexists(path):
                        os.unlink(path)
                self.assertEqual(json.loads(seen), {"connections": connections, "received": ""})
                self.assertEqual(sent.returncode, 1, sent.stdout)
                self.assertEqual(sent.stdout, "")
                self.assertIn("not sending to %s: %s" % (path, named), sent.stderr)
                self.assertIn("nothing was sent", sent.stderr)

    def test_an_announcement_directory_made_by_another_user_is_explained(self):
        directory = "/tmp/tolvar-%d" % self.owner.pw_uid
        # Other runs of these tests on this machine use the same directory: one at a time.
        with open("/tmp/tolvar-simctl-tests.lock", "w") as lock:
            def locked():
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return True
                except BlockingIOError:
                    return False
            self.assertTrue(wait_until(locked), "another run held /tmp/tolvar-simctl-tests.lock "
                                                "for %d s" % TIMEOUT)
            shutil.rmtree(directory, ignore_errors=True)
            os.mkdir(directory, 0o700)  # root's, made before the user's simulator
            try:
                env = {k: v for k, v in self.env.items() if k != "XDG_RUNTIME_DIR"}
                status, err = run_simulator(None, env, user=self.owner, binary=self.binary)
            finally:
                shutil.rmtree(directory, ignore_errors=True)
        self.assertEqual(status, 1, err)
        self.assertIn("cannot announce boards in %s: it belongs to root (uid 0)" % directory, err)
        self.assertIn("Set XDG_RUNTIME_DIR", err)
        self.assertIn("remove %s" % directory, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
