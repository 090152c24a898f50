# SPDX-License-Identifier: MIT
"""A board and its two counters as a user sees them, whichever way the board is reached: the
checks of every argument, the rules of closing, and the operations in the words of both
ways (DirectBoard: the library; ServiceBoard: tolvard)."""
from __future__ import annotations

import abc
import enum
import operator
import threading
from contextlib import contextmanager
from typing import Callable, Iterator, NamedTuple, Tuple, Union

from . import library as lib
from .errors import InvalidArgument, InvalidHandle

UNITS = (1, 2)
INPUT_COUNT = 16


class Edge(str, enum.Enum):
    """The signal edges a counter counts on."""

    RISING = "rising"
    FALLING = "falling"
    BOTH = "both"


_EDGE_ACTIONS = {
    Edge.RISING: lib.COUNTER_EDGE_RISING,
    Edge.FALLING: lib.COUNTER_EDGE_FALLING,
    Edge.BOTH: lib.COUNTER_EDGE_BOTH,
}


class FirmwareVersion(NamedTuple):
    """The two fields of the board's firmware version."""

    version: str
    detail: str


def number(value: int, what: str) -> int:
    """An integer argument as an int. True and False are refused: they are ints to Python,
    but `board.dout = True` is far likelier a slip than a wish for 0x01."""
    if isinstance(value, bool):
        raise TypeError("%s takes a number, not %r" % (what, value))
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s takes a number, not %r" % (what, value)) from None


def checked_unit(unit: int) -> int:
    """Unit 1 or 2, checked before anything is opened or asked."""
    unit = number(unit, "open")
    if unit not in UNITS:
        raise InvalidArgument("unit %d: there are units 1 and 2 only" % unit)
    return unit


def _byte(value: int, what: str) -> int:
    value = number(value, what)
    if not 0 <= value <= 0xFF:
        raise InvalidArgument("%s: %d is not a byte (0 to 255)" % (what, value))
    return value


class Board(abc.ABC):
    """An open board; made by tolvar.open(). Usable from several threads.

    Close it with close() or a with-block. A board that is closed while another thread still
    uses it is closed once that call has returned; one that is dropped unclosed is closed
    when it is collected. `via` says which way it is reached: "direct" (a DirectBoard, the
    port opened by the library in this process) or "service" (a ServiceBoard, through
    tolvard). Both take the same arguments and raise the same errors for the same board.
    """

    _closer: Callable[[], object]  # releases what the board holds, exactly once

    def __init__(self, unit: int) -> None:
        self._unit = unit
        self._closed = False
        self._state = threading.Lock()  # guards _closed and _users; never held across a call
        self._users = 0

    @property
    def unit(self) -> int:
        """The unit this board was opened as, 1 or 2."""
        return self._unit

    @property
    @abc.abstractmethod
    def via(self) -> str:
        """Which way the board is reached: "direct" or "service"."""

    @property
    def closed(self) -> bool:
        """True once close() has been called (or the with-block has ended)."""
        return self._closed

    @property
    def counters(self) -> Tuple["Counter", "Counter"]:
        """The two counters, counters[0] and counters[1]."""
        return (Counter(self, 0), Counter(self, 1))

    def close(self) -> None:
        """Closes the board. Closing again does nothing."""
        with self._state:
            if self._closed:
                return
            self._closed = True
            now = self._users == 0
        if now:
            self._closer()

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<tolvar.Board unit %d via %s%s>" % (self._unit, self.via,
                                                     " closed" if self.closed else "")

    def _doing(self, what: str) -> str:
        """What is being done, as every error of a board starts."""
        return "unit %d, %s" % (self._unit, what)

    @contextmanager
    def _using(self, what: str) -> Iterator[None]:
        """Keeps the board open until the caller's call has returned."""
        with self._state:
            if self._closed:
                raise InvalidHandle("%s: the board is closed" % self._doing(what))
            self._users += 1
        try:
            yield
        finally:
            with self._state:
                self._users -= 1
                close_now = self._closed and self._users == 0
            if close_now:
                self._closer()

    # What each way does for an operation, called with the board kept open; `what` says what
    # is being done, for the error.
    @abc.abstractmethod
    def _get_dout(self, what: str) -> int: ...

    @abc.abstractmethod
    def _set_dout(self, value: int, what: str) -> None: ...

    @abc.abstractmethod
    def _set_dout_default(self, value: int, what: str) -> None: ...

    @abc.abstractmethod
    def _get_din(self, what: str) -> int: ...

    @abc.abstractmethod
    def _get_count(self, counter: int, what: str) -> int: ...

    @abc.abstractmethod
    def _set_counter(self, counter: int, action: int, what: str) -> None: ...

    @abc.abstractmethod
    def _get_firmware(self, what: str) -> FirmwareVersion: ...

    @abc.abstractmethod
    def _upgrade(self, what: str) -> None: ...

    @property
    def dout(self) -> int:
        """The output byte, as the board reports it; assign to set it."""
        what = "reading the outputs"
        with self._using(what):
            return self._get_dout(what)

    @dout.setter
    def dout(self, value: int) -> None:
        what = "setting the outputs"
        value = _byte(value, what)
        with self._using(what):
            self._set_dout(value, what)

    def set_dout_default(self, value: int) -> None:
        """Sets the default of the output byte that the board keeps. The board cannot report
        it back, so there is nothing to read."""
        what = "setting the output default"
        value = _byte(value, what)
        with self._using(what):
            self._set_dout_default(value, what)

    @property
    def din(self) -> int:
        """The sixteen inputs: bits 0 to 7 are port 0, bits 8 to 15 port 1."""
        what = "reading the inputs"
        with self._using(what):
            return self._get_din(what)

    def input(self, index: int) -> bool:
        """Reads the inputs and returns the one numbered `index` (0 to 15)."""
        index = number(index, "input")
        if not 0 <= index < INPUT_COUNT:
            raise InvalidArgument("input %d: there are inputs 0 to %d" % (index, INPUT_COUNT - 1))
        return bool(self.din >> index & 1)

    @property
    def firmware_version(self) -> FirmwareVersion:
        """The board's firmware version: its two fields."""
        what = "reading the firmware version"
        with self._using(what):
            return self._get_firmware(what)

    def request_firmware_upgrade(self) -> None:
        """Asks the board to start its firmware upgrade. What follows is up to the board; the
        board stays open."""
        what = "requesting the firmware upgrade"
        with self._using(what):
            self._upgrade(what)


class Counter:
    """One of the board's two counters: board.counters[0] or board.counters[1]. Only the count
    can be read back; how the counter runs and counts is set, never reported."""

    def __init__(self, board: Board, index: int) -> None:
        self._board = board
        self.index = index

    def __repr__(self) -> str:
        return "<tolvar.Counter %d of unit %d>" % (self.index, self._board.unit)

    def _act(self, action: int, what: str) -> None:
        board = self._board
        what = "counter %d, %s" % (self.index, what)
        with board._using(what):
            board._set_counter(self.index, action, what)

    @property
    def value(self) -> int:
        """The count (a signed 32-bit number)."""
        board = self._board
        what = "reading counter %d" % self.index
        with board._using(what):
            return board._get_count(self.index, what)

    def reset(self) -> None:
        """Sets the count to 0."""
        self._act(lib.COUNTER_RESET, "reset")

    def start(self) -> None:
        """Starts counting, from the count it holds."""
        self._act(lib.COUNTER_START, "start")

    def stop(self) -> None:
        """Stops counting; the count is kept."""
        self._act(lib.COUNTER_STOP, "stop")

    def restart(self) -> None:
        """Starts counting afresh from 0."""
        self._act(lib.COUNTER_RESTART, "restart")

    def set_edge(self, edge: Union[Edge, str]) -> None:
        """Counts on the "rising", the "falling" or "both" edges (an Edge or its text)."""
        if not isinstance(edge, str):  # an Edge is a str too
            raise TypeError("set_edge takes an Edge or its text, not %r" % (edge,))
        try:
            chosen = Edge(edge)
        except ValueError:
            raise InvalidArgument("counter %d: the edge is rising, falling or both, not %r"
                                  % (self.index, edge)) from None
        self._act(_EDGE_ACTIONS[chosen], "setting the edge")

    def set_debounce(self, enabled: bool) -> None:
        """Switches the counter input's debounce on (True) or off (False)."""
        if not isinstance(enabled, bool):
            raise TypeError("set_debounce takes True or False, not %r" % (enabled,))
        self._act(lib.COUNTER_DEBOUNCE_ENABLE if enabled else lib.COUNTER_DEBOUNCE_DISABLE,
                  "setting the debounce")
