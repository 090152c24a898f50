# SPDX-License-Identifier: MIT
"""An open board and its two counters, over the library's ten functions."""
from __future__ import annotations

import ctypes
import enum
import operator
import threading
import weakref
from contextlib import contextmanager
from typing import Iterator, NamedTuple, Optional, Tuple, Union

from . import library as lib
from .errors import InvalidArgument, InvalidHandle, check_result, open_error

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


def _number(value: int, what: str) -> int:
    """An integer argument as an int. True and False are refused: they are ints to Python,
    but `board.dout = True` is far likelier a slip than a wish for 0x01."""
    if isinstance(value, bool):
        raise TypeError("%s takes a number, not %r" % (what, value))
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s takes a number, not %r" % (what, value)) from None


def _byte(value: int, what: str) -> int:
    value = _number(value, what)
    if not 0 <= value <= 0xFF:
        raise InvalidArgument("%s: %d is not a byte (0 to 255)" % (what, value))
    return value


def open(unit: int) -> Board:  # noqa: A001 (the package's verb, as open() is for files)
    """Opens the board of unit 1 or 2 for this process alone.

    Raises BoardNotFound when no board of that unit is there, PortInUse when its port is open
    elsewhere (in another program, or already in this one), InvalidArgument for another unit
    and TypeError for a unit that is not a number.
    """
    unit = _number(unit, "open")
    if unit not in UNITS:
        raise InvalidArgument("unit %d: there are units 1 and 2 only" % unit)
    library = lib.library()
    lib.set_last_error(0)
    handle = library.OpenRudo(unit)
    if handle is None or handle == lib.INVALID_HANDLE:
        raise open_error(unit, lib.last_error())
    return Board(unit, handle, library)


class Board:
    """An open board; made by tolvar.open(). Usable from several threads; a call that finds
    the library busy with another caller for about 100 ms raises Busy.

    Close it with close() or a with-block. A board that is closed while another thread still
    uses it is closed once that call has returned; one that is dropped unclosed is closed
    when it is collected. Closing any board releases what all the process's open boards share
    in the library, so the others raise CommError until the next open.
    """

    def __init__(self, unit: int, handle: int, library: ctypes.CDLL) -> None:
        self._unit = unit
        self._handle: Optional[int] = handle
        self._lib = library
        self._state = threading.Lock()  # guards _handle and _users; never held across a call
        self._users = 0
        # Closes the port exactly once: at close(), or when the board is collected.
        self._closer = weakref.finalize(self, library.CloseRudo, handle)

    @property
    def unit(self) -> int:
        """The unit this board was opened as, 1 or 2."""
        return self._unit

    @property
    def closed(self) -> bool:
        """True once close() has been called (or the with-block has ended)."""
        return self._handle is None

    @property
    def counters(self) -> Tuple["Counter", "Counter"]:
        """The two counters, counters[0] and counters[1]."""
        return (Counter(self, 0), Counter(self, 1))

    def close(self) -> None:
        """Closes the board's port. Closing again does nothing."""
        with self._state:
            if self._handle is None:
                return
            self._handle = None
            now = self._users == 0
        if now:
            self._closer()

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<tolvar.Board unit %d%s>" % (self._unit, " closed" if self.closed else "")

    @contextmanager
    def _using(self, what: str) -> Iterator[int]:
        """The handle, kept open until the caller's call has returned."""
        with self._state:
            if self._handle is None:
                raise InvalidHandle("unit %d, %s: the board is closed" % (self._unit, what))
            self._users += 1
            handle = self._handle
        try:
            yield handle
        finally:
            with self._state:
                self._users -= 1
                close_now = self._handle is None and self._users == 0
            if close_now:
                self._closer()

    def _call(self, what: str, function_name: str, *args: object) -> None:
        with self._using(what) as handle:
            result = getattr(self._lib, function_name)(handle, *args)
        check_result(result, "unit %d, %s" % (self._unit, what))

    @property
    def dout(self) -> int:
        """The output byte, as the board reports it; assign to set it."""
        value = ctypes.c_uint8()
        self._call("reading the outputs", "GetDout", ctypes.byref(value))
        return value.value

    @dout.setter
    def dout(self, value: int) -> None:
        value = _byte(value, "setting the outputs")
        self._call("setting the outputs", "SetDout", value)

    def set_dout_default(self, value: int) -> None:
        """Sets the default of the output byte that the board keeps. The board cannot report
        it back, so there is nothing to read."""
        value = _byte(value, "setting the output default")
        self._call("setting the output default", "SetDoutDefault", value)

    @property
    def din(self) -> int:
        """The sixteen inputs: bits 0 to 7 are port 0, bits 8 to 15 port 1."""
        value = ctypes.c_uint16()
        self._call("reading the inputs", "GetDin", ctypes.byref(value))
        return value.value

    def input(self, index: int) -> bool:
        """Reads the inputs and returns the one numbered `index` (0 to 15)."""
        index = _number(index, "input")
        if not 0 <= index < INPUT_COUNT:
            raise InvalidArgument("input %d: there are inputs 0 to %d" % (index, INPUT_COUNT - 1))
        return bool(self.din >> index & 1)

    @property
    def firmware_version(self) -> FirmwareVersion:
        """The board's firmware version: its two fields."""
        version = ctypes.create_unicode_buffer(lib.VERSION_CAPACITY)
        detail = ctypes.create_unicode_buffer(lib.VERSION_CAPACITY)
        self._call("reading the firmware version", "GetFwVersion", version, detail)
        return FirmwareVersion(version.value, detail.value)

    def request_firmware_upgrade(self) -> None:
        """Asks the board to start its firmware upgrade. What follows is up to the board; the
        board stays open."""
        self._call("requesting the firmware upgrade", "UpdateFw")


class Counter:
    """One of the board's two counters: board.counters[0] or board.counters[1]. Only the count
    can be read back; how the counter runs and counts is set, never reported."""

    def __init__(self, board: Board, index: int) -> None:
        self._board = board
        self.index = index

    def __repr__(self) -> str:
        return "<tolvar.Counter %d of unit %d>" % (self.index, self._board.unit)

    def _act(self, action: int, what: str) -> None:
        self._board._call("counter %d, %s" % (self.index, what), "SetCounter", self.index, action)

    @property
    def value(self) -> int:
        """The count (a signed 32-bit number)."""
        value = ctypes.c_int32()
        self._board._call("reading counter %d" % self.index, "GetCounter", self.index,
                          ctypes.byref(value))
        return value.value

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
