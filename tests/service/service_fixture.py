# SPDX-License-Identifier: MIT
"""tolvard for tests: the real program against the real simulator, in a private runtime
directory, and clients that speak its JSON lines over the socket."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from boardsim import TIMEOUT, Simulator, private_runtime, wait_until  # noqa: E402,F401

TOLVARD = os.environ["TOLVARD"]
BOARDSIM = os.environ["TOLVAR_BOARDSIM"]
TOLVARCTL = os.environ["TOLVARCTL"]


class Client:
    """One connection to the service. Answers are matched to their request by id; the events
    of a subscription are kept apart, in order."""

    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.settimeout(TIMEOUT)
        try:
            self.socket.connect(path)
        except OSError:
            self.socket.close()
            raise
        self.buffer = b""
        self.answers = {}
        self.events = []
        self.closed = False
        self.next_id = 1

    def close(self):
        self.socket.close()

    def send_raw(self, data):
        self.socket.sendall(data)

    def send(self, request):
        """Sends request with an id of its own (unless it has one); the id."""
        if "id" not in request:
            request = dict(request, id=self.next_id)
            self.next_id += 1
        self.send_raw((json.dumps(request) + "\n").encode())
        return request["id"]

    def read_line(self):
        """The next line the service wrote, parsed; None once it closed the connection."""
        while b"\n" not in self.buffer:
            try:
                chunk = self.socket.recv(65536)
            except ConnectionResetError:  # closed by the service, with bytes still unread
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def _take(self):
        message = self.read_line()
        if message is None:
            raise EOFError("the service closed the connection")
        if "event" in message:
            self.events.append(message)
        else:
            self.answers[json.dumps(message.get("id"))] = message
        return message

    def answer(self, request_id):
        key = json.dumps(request_id)
        while key not in self.answers:
            self._take()
        return self.answers.pop(key)

    def request(self, request):
        return self.answer(self.send(request))

    def result(self, request):
        answer = self.request(request)
        if "result" not in answer:
            raise AssertionError("%s answered %s" % (request, answer))
        return answer["result"]

    def event_where(self, condition, timeout=TIMEOUT):
        """The first event (kept or still to come) whose unit satisfies condition; events
        before it are used up. AssertionError when none comes within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            while self.events:
                event = self.events.pop(0)
                if condition(event["unit"]):
                    return event["unit"]
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no such event within %d s" % timeout)
            self.socket.settimeout(left)
            try:
                self._take()
            except socket.timeout:
                raise AssertionError("no such event within %d s" % timeout) from None
            finally:
                self.socket.settimeout(TIMEOUT)


class Service:
    """tolvard with a configuration file of the given text, its socket in runtime; started and
    answering once constructed."""

    def __init__(self, runtime, env, config="", args=(), user=None, socket_path=None):
        self.runtime = runtime
        self.config = os.path.join(runtime, "tolvard.conf")
        self.socket = socket_path or os.path.join(runtime, "tolvar", "tolvard.sock")
        self.write_config(config)
        self.log = []
        self.log_lock = threading.Lock()
        options = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=env, text=True)
        if user is not None:
            options.update(user=user[0], group=user[1], extra_groups=[])
        self.process = subprocess.Popen([TOLVARD, "--config", self.config, *args], **options)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not wait_until(self.answers):
            self.stop()
            raise RuntimeError("tolvard not serving: %s" % self.log)

    def _read(self):
        for line in self.process.stderr:
            with self.log_lock:
                self.log.append(line.rstrip("\n"))

    def log_lines(self):
        with self.log_lock:
            return list(self.log)

    def write_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def answers(self):
        if self.process.poll() is not None:
            raise RuntimeError("tolvard ended (%s): %s" % (self.process.returncode,
                                                            self.log_lines()))
        try:
            client = Client(self.socket)
        except OSError:
            return False
        try:
            return client.result({"op": "hello"})
        except (EOFError, OSError):
            return False  # restarting its front-ends: not answering yet
        finally:
            client.close()

    def client(self):
        return Client(self.socket)

    def status(self, unit):
        client = self.client()
        try:
            return next(u for u in client.result({"op": "status"})["units"] if u["unit"] == unit)
        finally:
            client.close()

    def signal(self, number):
        self.process.send_signal(number)
        if number == signal.SIGSTOP:
            # The signal is only queued when kill returns: a request sent at once could still
            # be answered. Stopped, every thread of the process shows state T.
            if not wait_until(self.stopped):
                raise RuntimeError("tolvard did not stop on SIGSTOP")

    def stopped(self):
        tasks = "/proc/%d/task" % self.process.pid
        try:
            for task in os.listdir(tasks):
                with open(os.path.join(tasks, task, "stat")) as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] != "T":
                        return False
            return True
        except OSError:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=TIMEOUT)
        self.process.stderr.close()
        return self.process.returncode


def board_lines(simulator, unit, since=0):
    """The command lines the simulator received for unit since the mark."""
    prefix = "unit %d < " % unit
    return [line[len(prefix):] for line in simulator.output_since(since)
            if line.startswith(prefix)]


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


class ServiceTestCase(unittest.TestCase):
    """A private runtime folder with both units simulated (traced when trace is set), a
    service started by start(), its clients and tolvarctl, all gone again after each test."""

    trace = False

    def setUp(self):
        self.runtime = private_runtime()
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.simulator = Simulator(BOARDSIM, self.env, "both", trace=self.trace)
        self.service = None
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        if self.service:
            self.service.stop()
        self.simulator.stop()
        remove(self.runtime)

    def client(self):
        client = self.service.client()
        self.clients.append(client)
        return client

    def ctl(self, *args):
        return subprocess.run([TOLVARCTL, *args], env=self.env, capture_output=True, text=True,
                              timeout=TIMEOUT)
