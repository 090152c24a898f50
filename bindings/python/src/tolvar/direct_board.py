# SPDX-License-Identifier: MIT
"""A board whose port this process opens itself, over the library's ten functions."""
from __future__ import annotations

import ctypes
import weakref

from . import library as lib
from .board import Board, FirmwareVersion
from .errors import check_result, open_error


def open_direct(unit: int) -> "DirectBoard":
    """Opens the port of unit 1 or 2 (already checked) for this process alone."""
    library = lib.library()
    lib.set_last_error(0)
    handle = library.OpenRudo(unit)
    if handle is None or handle == lib.INVALID_HANDLE:
        raise open_error(unit, lib.last_error())
    return DirectBoard(unit, handle, library)


class DirectBoard(Board):
    """A board opened through the library by this process, which has its port to itself
    until it is closed. A call that finds the library busy with another thread for about
    100 ms raises Busy. Closing any board releases what all the process's open boards share
    in the library, so the others raise CommError until the next open."""

    def __init__(self, unit: int, handle: int, library: ctypes.CDLL) -> None:
        super().__init__(unit)
        self._handle = handle
        self._lib = library
        # Closes the port exactly once: at close(), or when the board is collected.
        self._closer = weakref.finalize(self, library.CloseRudo, handle)

    @property
    def via(self) -> str:
        return "direct"

    def _call(self, what: str, function_name: str, *args: object) -> None:
        result = getattr(self._lib, function_name)(self._handle, *args)
        check_result(result, self._doing(what))

    def _get_dout(self, what: str) -> int:
        value = ctypes.c_uint8()
        self._call(what, "GetDout", ctypes.byref(value))
        return value.value

    def _set_dout(self, value: int, what: str) -> None:
        self._call(what, "SetDout", value)

    def _set_dout_default(self, value: int, what: str) -> None:
        self._call(what, "SetDoutDefault", value)

    def _get_din(self, what: str) -> int:
        value = ctypes.c_uint16()
        self._call(what, "GetDin", ctypes.byref(value))
        return value.value

    def _get_count(self, counter: int, what: str) -> int:
        value = ctypes.c_int32()
        self._call(what, "GetCounter", counter, ctypes.byref(value))
        return value.value

    def _set_counter(self, counter: int, action: int, what: str) -> None:
        self._call(what, "SetCounter", counter, action)

    def _get_firmware(self, what: str) -> FirmwareVersion:
        version = ctypes.create_unicode_buffer(lib.VERSION_CAPACITY)
        detail = ctypes.create_unicode_buffer(lib.VERSION_CAPACITY)
        self._call(what, "GetFwVersion", version, detail)
        return FirmwareVersion(version.value, detail.value)

    def _upgrade(self, what: str) -> None:
        self._call(what, "UpdateFw")
