# SPDX-License-Identifier: MIT
"""A board reached through tolvard, which owns the boards and shares them among programs: each
operation is one request on the service's socket, and its answer raises what the library would
have raised for the same board."""
from __future__ import annotations

import threading
import time
import weakref
from typing import Any, Iterator, List, NamedTuple, Optional, Set, Tuple

from . import library as lib
from .board import Board, FirmwareVersion
from .errors import (RESULT_BAD_REPLY, RESULT_COMM_ERROR, RESULT_NAMES, RESULT_OK, Busy,
                     InvalidHandle, NoService, QueueFull, ServiceError, ServiceLost,
                     ServiceRefused, check_result, open_error)
from .service_link import ANSWER_TIMEOUT, Message, ServiceLink, checked_seconds, connect

# The service's words for the counter actions, by the library's action codes.
COUNTER_ACTION_WORDS = {
    lib.COUNTER_RESET: "reset",
    lib.COUNTER_START: "start",
    lib.COUNTER_STOP: "stop",
    lib.COUNTER_RESTART: "restart",
    lib.COUNTER_EDGE_RISING: "edge rising",
    lib.COUNTER_EDGE_FALLING: "edge falling",
    lib.COUNTER_EDGE_BOTH: "edge both",
    lib.COUNTER_DEBOUNCE_ENABLE: "debounce on",
    lib.COUNTER_DEBOUNCE_DISABLE: "debounce off",
}

# The service's refusals that say nothing of the board, and the unit was never asked.
_REFUSALS = ("not-permitted", "too-many-clients", "upgrade-not-allowed")
# The service's errors after which it no longer serves this connection.
_ENDINGS = ("stopping", "idle")
# The states in which a unit's port is open, whether or not its board answers.
_OPEN_STATES = ("present", "not-answering")


class Snapshot(NamedTuple):
    """A unit as the service last read it: an item of ServiceBoard.snapshots().

    `state` is "present", "not-found", "in-use", "not-answering", "open-failed" or
    "unchecked". `result` is the result code of the service's last reading: 0 when din, dout
    and counts hold it, else what the library raised (1: the board answered with an error,
    -1: it did not answer, or the unit is not present); the values are None then.
    `readings` counts the complete readings so far. `firmware` is None until the version has
    been read. `open_error` is the errno of the last failed open of the port, else 0.
    """

    unit: int
    state: str
    result: int
    readings: int
    din: Optional[int]
    dout: Optional[int]
    counts: Optional[Tuple[int, int]]
    firmware: Optional[FirmwareVersion]
    open_error: int


def _whole(value: Any) -> Optional[int]:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) else None


def snapshot_of(unit: Any, prefix: str, path: str) -> Snapshot:
    """The unit as the service gives it (the JSON every program shows a unit in)."""
    if not isinstance(unit, dict) or _whole(unit.get("unit")) is None or \
            not isinstance(unit.get("state"), str):
        raise ServiceError("%sthe service at %s answered with what is not a unit"
                           % (prefix, path), "bad-answer", path)
    counters = unit.get("counters")
    counts: List[Optional[int]] = [None, None]
    if isinstance(counters, list) and len(counters) == 2:
        counts = [_whole(c.get("value")) if isinstance(c, dict) else None for c in counters]
    din, dout = _whole(unit.get("din")), _whole(unit.get("dout"))
    state = unit["state"]
    if state != "present":
        result = RESULT_COMM_ERROR
    elif din is not None and dout is not None and None not in counts:
        result = RESULT_OK
    else:
        # "ResultBadReply: the board answered with an error, ..."
        said = _text(unit.get("readError")) or ""
        result = RESULT_NAMES.get(said.split(":", 1)[0], RESULT_COMM_ERROR)
        if result == RESULT_OK:
            result = RESULT_COMM_ERROR
    firmware = unit.get("firmware")
    version = _text(firmware.get("version")) if isinstance(firmware, dict) else None
    detail = _text(firmware.get("detail")) if isinstance(firmware, dict) else None
    held = result == RESULT_OK
    return Snapshot(
        unit=unit["unit"], state=state, result=result,
        readings=_whole(unit.get("readings")) or 0,
        din=din if held else None, dout=dout if held else None,
        counts=(counts[0], counts[1]) if held and counts[0] is not None and
        counts[1] is not None else None,
        firmware=FirmwareVersion(version, detail or "") if version is not None else None,
        open_error=_whole(unit.get("openError")) or 0)


class _Links:
    """The connections a board holds: one for its requests, one for each snapshots() under
    way. Closed together, exactly once."""

    def __init__(self, link: ServiceLink) -> None:
        self._lock = threading.Lock()
        self.requests: Optional[ServiceLink] = link  # replaced under the board's talk lock
        self._streams: Set[ServiceLink] = set()
        self._closed = False

    def add_stream(self, link: ServiceLink) -> bool:
        """False, keeping nothing, once the board is closed."""
        with self._lock:
            if not self._closed:
                self._streams.add(link)
            return not self._closed

    def remove_stream(self, link: ServiceLink) -> None:
        with self._lock:
            self._streams.discard(link)
        link.close()

    def close(self) -> None:
        with self._lock:
            self._closed = True
            requests, self.requests = self.requests, None
            streams = list(self._streams)
        if requests is not None:
            requests.close()
        for stream in streams:
            stream.shutdown()  # a thread waiting for its next snapshot wakes at once


class ServiceBoard(Board):
    """A board reached through tolvard. It shares the board with the service's other clients:
    the service holds the port, reads the board while anybody needs it and applies the units'
    commands one at a time in arrival order. A reading is the service's latest, taken at most
    its interval before (50 ms unless configured).

    Every request waits at most `timeout` seconds for its answer; a call that another thread's
    request keeps waiting that long raises Busy, a full command queue in the service
    QueueFull (a Busy too), a service that stops answering ServiceLost (a CommError too).
    A connection the service closed while the board was idle is made again at the next call.
    """

    def __init__(self, unit: int, link: ServiceLink, timeout: float,
                 connect_timeout: float) -> None:
        super().__init__(unit)
        self._path = link.path
        self._timeout = timeout
        self._connect_timeout = connect_timeout
        self._links = _Links(link)
        self._talk = threading.Lock()  # one request at a time on the connection
        self._closer = weakref.finalize(self, self._links.close)

    @property
    def via(self) -> str:
        return "service"

    @property
    def socket(self) -> str:
        """The path of the service's socket."""
        return self._path

    def _connect(self, deadline: float, prefix: str) -> ServiceLink:
        """A new connection to the service, for a board that is open already."""
        try:
            link, greeting = connect(self._path, max(min(self._connect_timeout,
                                                         deadline - time.monotonic()), 0.001))
        except NoService as gone:
            raise ServiceLost(prefix + str(gone), "service-lost", self._path) from None
        except ServiceRefused as refused:
            raise ServiceRefused(prefix + str(refused), refused.name, self._path,
                                 refused.code) from None
        if self._unit not in greeting.units:
            link.close()
            raise ServiceLost("%sthe service at %s does not serve unit %d any more"
                              % (prefix, self._path, self._unit), "not-served", self._path)
        return link

    def _exchange(self, request: Message, deadline: float, prefix: str) -> Message:
        link = self._links.requests
        if link is None or link.dropped():
            # Closed by the service while nothing was asked of it: a new one loses nothing.
            if link is not None:
                link.close()
            link = self._connect(deadline, prefix)
            self._links.requests = link
        return link.request(request, deadline, self._timeout, prefix)

    def _ask(self, request: Message, what: str) -> Any:
        """The result of request for this unit, or the exception its error maps to."""
        prefix = self._doing(what) + ": "
        deadline = time.monotonic() + self._timeout
        if not self._talk.acquire(timeout=self._timeout):
            raise Busy("%sanother thread's request to the service took the connection for "
                       "%g s; nothing was sent" % (prefix, self._timeout))
        try:
            answer = self._exchange(dict(request, unit=self._unit), deadline, prefix)
        finally:
            self._talk.release()
        return self._result(answer, what)

    def _result(self, answer: Message, what: str) -> Any:
        doing = self._doing(what)
        prefix = doing + ": "
        if "result" in answer:
            return answer["result"]
        error = answer.get("error")
        if not isinstance(error, dict):
            raise ServiceError("%sthe service at %s answered with neither a result nor an error"
                               % (prefix, self._path), "bad-answer", self._path)
        name = str(error.get("name", ""))
        code = _whole(error.get("code"))
        if name == "board-failed":
            result = _whole(error.get("result"))
            check_result(RESULT_COMM_ERROR if not result else result, doing)
        if name == "unit-unavailable":  # lost since it was last read: nothing was sent
            check_result(RESULT_COMM_ERROR, doing)
        said = "%sthe service at %s: %s" % (prefix, self._path, error.get("message", name))
        if name == "queue-full":
            raise QueueFull(said, name, self._path, code)
        if name in _REFUSALS:
            raise ServiceRefused(said, name, self._path, code)
        if name in _ENDINGS:
            raise ServiceLost(said, name, self._path, code)
        raise ServiceError(said, name or "service-error", self._path, code)

    def _read(self, what: str) -> Snapshot:
        prefix = self._doing(what) + ": "
        snapshot = snapshot_of(self._ask({"op": "get"}, what), prefix, self._path)
        check_result(snapshot.result, self._doing(what))
        return snapshot

    def _get_dout(self, what: str) -> int:
        dout = self._read(what).dout
        assert dout is not None  # a reading that holds values
        return dout

    def _set_dout(self, value: int, what: str) -> None:
        self._ask({"op": "set-dout", "value": value}, what)

    def _set_dout_default(self, value: int, what: str) -> None:
        self._ask({"op": "set-default", "value": value}, what)

    def _get_din(self, what: str) -> int:
        din = self._read(what).din
        assert din is not None
        return din

    def _get_count(self, counter: int, what: str) -> int:
        counts = self._read(what).counts
        assert counts is not None
        return counts[counter]

    def _set_counter(self, counter: int, action: int, what: str) -> None:
        self._ask({"op": "counter", "counter": counter,
                   "action": COUNTER_ACTION_WORDS[action]}, what)

    def _get_firmware(self, what: str) -> FirmwareVersion:
        firmware = self._read(what).firmware
        if firmware is None:  # the board answered, but would not give its version
            check_result(RESULT_BAD_REPLY, self._doing(what))
        assert firmware is not None
        return firmware

    def _upgrade(self, what: str) -> None:
        self._ask({"op": "upgrade"}, what)

    def snapshots(self, timeout: float = ANSWER_TIMEOUT) -> Iterator[Snapshot]:
        """The unit as the service sees it: first where it stands, then each change, while the
        service reads the board at its interval. Each step waits at most `timeout` seconds for
        a change; when none comes in that time the iteration ends (iterate again to go on).
        Raises ServiceLost when the service goes, InvalidHandle once the board is closed. The
        subscription has a connection of its own, ended with the iteration."""
        timeout = checked_seconds(timeout, "snapshots")
        if self.closed:
            raise InvalidHandle("%s: the board is closed" % self._doing("watching the unit"))
        return self._follow(timeout)

    def _follow(self, timeout: float) -> Iterator[Snapshot]:
        what = "watching the unit"
        prefix = self._doing(what) + ": "
        with self._using(what):
            link = self._connect(time.monotonic() + self._connect_timeout, prefix)
        if not self._links.add_stream(link):
            link.close()
            raise InvalidHandle("%sthe board is closed" % prefix)
        try:
            answer = link.request({"op": "subscribe", "unit": self._unit},
                                  time.monotonic() + self._timeout, self._timeout, prefix)
            self._result(answer, what)
            while True:
                try:
                    event = link.next_event(time.monotonic() + timeout, prefix)
                except ServiceLost:
                    if self.closed:
                        break
                    raise
                if self.closed:
                    break
                if event is None:
                    return
                unit = event.get("unit")
                if isinstance(unit, dict) and unit.get("unit") == self._unit:
                    yield snapshot_of(unit, prefix, self._path)
        finally:
            self._links.remove_stream(link)
        raise InvalidHandle("%sthe board is closed" % prefix)


def open_through_service(unit: int, link: ServiceLink, timeout: float,
                         connect_timeout: float) -> ServiceBoard:
    """The board of unit (served by the service at the other end of link) as the service finds
    it now: raises what the library's open would raise when the service cannot open the port."""
    board = ServiceBoard(unit, link, timeout, connect_timeout)
    try:
        with board._using("opening"):
            snapshot = snapshot_of(board._ask({"op": "get"}, "opening"), "unit %d, opening: "
                                   % unit, link.path)
    except BaseException:
        board.close()
        raise
    if snapshot.state not in _OPEN_STATES:
        board.close()
        raise open_error(unit, snapshot.open_error)
    return board
