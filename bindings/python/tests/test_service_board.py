# SPDX-License-Identifier: MIT
"""The way to a board through tolvard, with the real service and the real simulator: which way
tolvar.open takes, the service's refusals, a service that is killed, silent or closes the
connection, and the snapshots of a subscription."""
import errno
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import tolvar
from boardsim import system_user, wait_until
from conftest import ROOT, SERVICE_CONFIG, Client, Service

WAIT = 30  # seconds: the bound of every wait on another thread or process
SYSTEM_SOCKET = "/run/tolvar/tolvard.sock"
SOURCE = os.path.join(ROOT, "bindings", "python", "src")


def start(sim, config=SERVICE_CONFIG, args=(), socket_path=None):
    return Service(sim.runtime, sim.env, config, args, socket_path=socket_path)


@pytest.fixture
def services(sim):
    """Starts services as a test asks for them, and stops every one after it."""
    started = []

    def start_one(config=SERVICE_CONFIG, args=(), socket_path=None):
        started.append(start(sim, config, args, socket_path))
        return started[-1]
    yield start_one
    for service in started:
        service.stop()


@pytest.mark.parametrize("call,error", [
    (lambda: tolvar.open(1, via=1), TypeError),
    (lambda: tolvar.open(1, via="servce"), tolvar.InvalidArgument),
    (lambda: tolvar.open(1, via="Service"), tolvar.InvalidArgument),
    (lambda: tolvar.open(1, socket=3), TypeError),
    (lambda: tolvar.open(1, socket=""), tolvar.InvalidArgument),
    (lambda: tolvar.open(1, timeout=0), tolvar.InvalidArgument),
    (lambda: tolvar.open(1, timeout=-1.5), tolvar.InvalidArgument),
    (lambda: tolvar.open(1, timeout=None), TypeError),
    (lambda: tolvar.open(1, timeout=True), TypeError),
    (lambda: tolvar.open(1, connect_timeout="5"), TypeError),
    (lambda: tolvar.open(1, connect_timeout=10 ** 9), tolvar.InvalidArgument),
    (lambda: tolvar.open(3, via="service"), tolvar.InvalidArgument),
])
def test_open_refuses_bad_arguments_before_looking_for_the_service(sim, call, error):
    # Something that takes connections where the service would be: a refused argument must
    # not even connect to it.
    os.makedirs(os.path.join(sim.runtime, "tolvar"), exist_ok=True)
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.bind(os.path.join(sim.runtime, "tolvar", "tolvard.sock"))
    peer.listen(4)
    try:
        with pytest.raises(error) as raised:
            call()
        assert not isinstance(raised.value, tolvar.ServiceError)
        peer.setblocking(False)
        with pytest.raises(BlockingIOError):
            peer.accept()
    finally:
        peer.close()


def test_auto_takes_the_service_when_it_answers_else_the_library(sim, services):
    with tolvar.open(1) as board:
        assert (board.via, type(board)) == ("direct", tolvar.DirectBoard)
    service = services()
    with tolvar.open(1) as board:
        assert (board.via, type(board)) == ("service", tolvar.ServiceBoard)
        assert board.socket == service.socket
        board.dout = 0x3C
        # The service holds the port now: the library, asked for it, finds it in use.
        with pytest.raises(tolvar.PortInUse):
            tolvar.open(1, via="direct")
        assert board.dout == 0x3C
    assert "outputs 0x3C" in sim.send("status", "1")


def test_two_boards_of_one_unit_share_it_through_the_service(sim, services):
    services()
    with tolvar.open(1, via="service") as first, tolvar.open(1, via="service") as second:
        first.dout = 0x81
        assert second.dout == 0x81
        second.counters[0].start()
        sim.send("pulse", "1", "0", "2")
        assert wait_until(lambda: first.counters[0].value == 2)


def test_the_service_required_when_none_answers(sim):
    with pytest.raises(tolvar.NoService) as raised:
        tolvar.open(1, via="service")
    assert (raised.value.name, raised.value.socket) == ("no-service", SYSTEM_SOCKET)
    assert raised.value.last_error == errno.ENOENT
    assert str(raised.value) == ("no service answers at %s (No such file or directory)"
                                 % SYSTEM_SOCKET)
    assert isinstance(raised.value, tolvar.OpenError)
    elsewhere = os.path.join(sim.runtime, "none.sock")
    with pytest.raises(tolvar.NoService) as raised:
        tolvar.open(1, via="service", socket=elsewhere)
    assert elsewhere in str(raised.value)


def test_a_socket_named_is_used(sim, services):
    other = os.path.join(sim.runtime, "elsewhere.sock")
    services(SERVICE_CONFIG + "[local]\nsocket = \"%s\"\n" % other, socket_path=other)
    with pytest.raises(tolvar.NoService):
        tolvar.open(1, via="service")  # not at the default
    with tolvar.open(1, socket=other) as board:
        assert (board.via, board.socket) == ("service", other)


def test_a_unit_the_service_does_not_serve(sim, services):
    services("[service]\nunits = [2]\n")
    with pytest.raises(tolvar.NoService) as raised:
        tolvar.open(1, via="service")
    assert raised.value.name == "not-served"
    assert "does not serve it" in str(raised.value)
    with tolvar.open(1) as direct, tolvar.open(2) as served:
        assert (direct.via, served.via) == ("direct", "service")
        assert (direct.dout, served.dout) == (0, 0)


def test_a_killed_service_fails_its_boards_and_auto_goes_direct(sim, services):
    service = services()
    board = tolvar.open(1)
    assert board.via == "service"
    board.dout = 0x24
    service.signal(signal.SIGKILL)
    service.process.wait(timeout=WAIT)
    with pytest.raises(tolvar.ServiceLost) as raised:
        board.dout
    assert raised.value.name == "service-lost"
    assert isinstance(raised.value, tolvar.CommError) and raised.value.result == -1
    assert str(raised.value).startswith("unit 1, reading the outputs: no service answers at ")
    board.close()
    # Its socket is still there, and nobody answers on it.
    with pytest.raises(tolvar.NoService) as refused:
        tolvar.open(1, via="service")
    assert refused.value.last_error == errno.ECONNREFUSED
    with tolvar.open(1) as again:
        assert again.via == "direct"
        assert again.dout == 0x24  # the board kept what was set


@pytest.fixture
def silent_peer(sim):
    """A socket that takes every connection and never says a word."""
    path = os.path.join(sim.runtime, "silent.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)
    taken = []
    stop = threading.Event()

    def take():
        listener.settimeout(0.05)
        while not stop.is_set():
            try:
                taken.append(listener.accept()[0])
            except socket.timeout:
                pass
    taker = threading.Thread(target=take)
    taker.start()
    yield path
    stop.set()
    taker.join(WAIT)
    for connection in taken:
        connection.close()
    listener.close()


def test_a_silent_peer_times_out_and_auto_goes_direct(sim, silent_peer):
    began = time.monotonic()
    with pytest.raises(tolvar.NoService) as raised:
        tolvar.open(1, via="service", socket=silent_peer, connect_timeout=0.5)
    waited = time.monotonic() - began
    assert str(raised.value) == "the service at %s did not answer within 0.5 s" % silent_peer
    assert 0.5 <= waited < WAIT
    with tolvar.open(1, socket=silent_peer, connect_timeout=0.5) as board:
        assert board.via == "direct"


def test_a_service_that_stops_answering_times_out_and_is_reached_again(sim, services):
    service = services()
    board = tolvar.open(1, via="service", timeout=1, connect_timeout=1)
    board.dout = 0x11
    service.signal(signal.SIGSTOP)
    try:
        began = time.monotonic()
        with pytest.raises(tolvar.ServiceLost) as raised:
            board.dout = 0x22
        assert 1 <= time.monotonic() - began < WAIT
        assert raised.value.name == "timeout"
        assert str(raised.value) == ("unit 1, setting the outputs: the service at %s did not "
                                     "answer within 1 s" % service.socket)
        # Connecting again finds nobody greeting either, within the bound.
        with pytest.raises(tolvar.ServiceLost):
            board.dout
    finally:
        service.signal(signal.SIGCONT)
    # The late answers are left behind with the old connection.
    assert wait_until(lambda: board.dout == 0x22)
    board.dout = 0x33
    assert board.dout == 0x33
    board.close()


def test_a_board_used_from_several_threads_gets_each_answer(sim, services):
    services()
    board = tolvar.open(1, via="service", timeout=5)
    failures = []

    def work(index):
        try:
            for _ in range(20):
                board.counters[index % 2].reset()
                assert board.firmware_version == ("1.1.0", "2026-12-18")
                assert board.din == 0x1234
        except Exception as error:  # noqa: B902 (reported by the test)
            failures.append(error)
    sim.send("inputs", "1", "0x1234")
    assert wait_until(lambda: board.din == 0x1234)
    threads = [threading.Thread(target=work, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT * 4)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    board.close()


def fill_the_queue(sim, service, tries=20):
    """Keeps unit 1's command queue (depth 1) full with commands to a silent board while the
    board asks; the exception its request raised, once one found the queue full."""
    board = tolvar.open(1, via="service")
    filler = Client(service.socket)
    try:
        filler.result({"op": "get", "unit": 1})
        sim.send("answer", "1", "silent")
        for attempt in range(tries):
            ids = [filler.send({"op": "set-dout", "unit": 1, "value": i}) for i in range(4)]
            # Once one of them is refused, the queue is full this moment.
            answers = [filler.answer(ids[-1])]
            if answers[0].get("error", {}).get("name") != "queue-full":
                continue
            try:
                board.dout = 0x7E
            except tolvar.Busy as busy:
                return busy
            except tolvar.CommError:
                pass  # queued after all, and sent to the silent board
            finally:
                for number in ids[:-1]:
                    filler.answer(number)
        raise AssertionError("the queue was never found full in %d tries" % tries)
    finally:
        filler.close()
        board.close()


def test_a_full_queue_is_busy(sim, services):
    service = services("[service]\nqueue-depth = 1\n")
    busy = fill_the_queue(sim, service)
    assert type(busy) is tolvar.QueueFull
    assert isinstance(busy, tolvar.ServiceRefused)
    assert (busy.result, busy.name, busy.code) == (4, "queue-full", 5)
    assert str(busy).startswith("unit 1, setting the outputs: the service at %s: unit 1: the "
                                "command queue is full" % service.socket)


def test_an_upgrade_the_service_does_not_allow_is_refused(sim, services):
    services("")
    with tolvar.open(1, via="service") as board:
        with pytest.raises(tolvar.ServiceRefused) as raised:
            board.request_firmware_upgrade()
        assert (raised.value.name, raised.value.code) == ("upgrade-not-allowed", 6)
        assert raised.value.result is None
        assert board.dout == 0  # the board is still open
    assert "upgrade no" in sim.send("status", "1")


def test_a_service_with_every_place_taken_is_not_passed_by(sim, services):
    service = services("[local]\nmax-clients = 1\n")
    holder = Client(service.socket)
    try:
        holder.result({"op": "subscribe", "unit": 2})
        for via in ("service", "auto"):
            with pytest.raises(tolvar.ServiceRefused) as raised:
                tolvar.open(1, via=via)
            assert (raised.value.name, raised.value.code) == ("too-many-clients", 8), via
            assert "refused: too many clients (at most 1 at once)" in str(raised.value)
        # The service often closes before the greeting is written: the write fails, and
        # must not kill a process that keeps SIGPIPE's default.
        run = subprocess.run([sys.executable, "-c", REFUSED_WITH_SIGPIPE, service.socket],
                             env=dict(os.environ, PYTHONPATH=SOURCE), capture_output=True,
                             text=True, timeout=WAIT)
        assert (run.returncode, run.stdout) == (0, "refused 100\n"), run.stderr
    finally:
        holder.close()


REFUSED_WITH_SIGPIPE = r"""
import signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
import tolvar
refused = 0
for _ in range(100):
    try:
        tolvar.open(1, via="service", socket=sys.argv[1])
    except tolvar.ServiceRefused:
        refused += 1
print("refused", refused)
"""


# Run as another user, with the package copied where that user can read it.
AS_USER = r"""
import json, sys
import tolvar
for via in ("service", "auto"):
    try:
        tolvar.open(1, via=via, socket=sys.argv[1])
        print(json.dumps({"via": via, "opened": True}))
    except tolvar.ServiceRefused as refused:
        print(json.dumps({"via": via, "name": refused.name, "code": refused.code,
                          "message": str(refused)}))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to run a client as another user")
def test_a_user_the_service_does_not_serve_is_refused(sim, services):
    user = system_user("tolvar-py-test")
    public = tempfile.mkdtemp(prefix="tolvar-py-public-")
    try:
        os.chmod(public, 0o755)
        shutil.copytree(os.path.join(SOURCE, "tolvar"), os.path.join(public, "tolvar"))
        subprocess.run(["chmod", "-R", "a+rX", public], check=True)
        path = os.path.join(public, "tolvard.sock")
        services("", ("--socket", path), socket_path=path)
        env = {"PATH": os.environ.get("PATH", ""), "PYTHONPATH": public,
               "PYTHONDONTWRITEBYTECODE": "1"}
        run = subprocess.run(["/usr/bin/python3", "-c", AS_USER, path], env=env, cwd=public,
                             capture_output=True, text=True, timeout=WAIT,
                             user=user.pw_uid, group=user.pw_gid, extra_groups=[])
        assert run.returncode == 0, run.stderr
        answers = [json.loads(line) for line in run.stdout.splitlines()]
        assert [(a["via"], a.get("name"), a.get("code")) for a in answers] == [
            ("service", "not-permitted", 7), ("auto", "not-permitted", 7)]
        assert "the service at %s refused: this service serves user 0" % path in \
            answers[0]["message"]
    finally:
        shutil.rmtree(public, ignore_errors=True)


def connection_ended(board):
    """Whether the service has ended the board's connection (a line or the end is waiting)."""
    link = board._links.requests
    return link is not None and select.select([link._sock], [], [], 0)[0] != []


@pytest.mark.parametrize("config,end", [
    ("[local]\nidle = 1\n", lambda service: None),  # the idle time runs out
    ("", lambda service: service.signal(signal.SIGHUP)),  # the service starts its socket anew
])
def test_a_connection_the_service_ended_is_made_again(sim, services, config, end):
    service = services(config)
    with tolvar.open(1, via="service") as board:
        board.dout = 0x5A
        end(service)
        assert wait_until(lambda: connection_ended(board))
        assert wait_until(service.answers)  # serving again after a reload
        assert board.dout == 0x5A
        board.dout = 0xA5
    assert "outputs 0xA5" in sim.send("status", "1")


def din_or_none(board):
    try:
        return board.din
    except tolvar.TolvarError:
        return None


def test_snapshots_follow_the_unit(sim, services):
    services()
    with tolvar.open(1, via="service") as board, tolvar.open(1, via="service") as other:
        stream = board.snapshots(timeout=WAIT)
        first = next(stream)
        assert isinstance(first, tolvar.Snapshot)
        assert (first.unit, first.state, first.result, first.dout) == (1, "present", 0, 0)
        assert first.firmware == ("1.1.0", "2026-12-18")
        other.dout = 0x42
        assert next(s for s in stream if s.dout == 0x42).din == 0
        sim.send("inputs", "1", "0x8001")
        changed = next(s for s in stream if s.din == 0x8001)
        assert (changed.dout, changed.counts) == (0x42, (0, 0))
        sim.send("answer", "1", "error")
        failing = next(s for s in stream if s.result != 0)
        assert (failing.state, failing.result, failing.din) == ("present", 1, None)
        stream.close()
        sim.send("answer", "1", "normal")
        # A unit that does not change: its state at once, then the wait runs out.
        assert wait_until(lambda: din_or_none(board) == 0x8001)
        quiet = list(board.snapshots(timeout=0.5))
        assert [(s.din, s.dout) for s in quiet] == [(0x8001, 0x42)]


def test_snapshots_end_when_the_board_is_closed_or_the_service_goes(sim, services):
    service = services()
    board = tolvar.open(1, via="service")
    stream = board.snapshots(timeout=3600)
    next(stream)
    outcome = []

    def follow():
        try:
            for _ in stream:
                pass
        except tolvar.TolvarError as error:
            outcome.append(error)
    follower = threading.Thread(target=follow)
    follower.start()
    assert wait_until(lambda: service.status(1)["subscribers"] == 1)
    board.close()
    follower.join(WAIT)
    assert not follower.is_alive()
    assert [type(error) for error in outcome] == [tolvar.InvalidHandle]
    with pytest.raises(tolvar.InvalidHandle):
        board.snapshots()
    with tolvar.open(1, via="service") as other, pytest.raises(tolvar.InvalidArgument):
        other.snapshots(timeout=0)

    with tolvar.open(1, via="service") as board:
        stream = board.snapshots(timeout=3600)
        next(stream)
        service.signal(signal.SIGKILL)
        with pytest.raises(tolvar.ServiceLost):
            next(stream)
