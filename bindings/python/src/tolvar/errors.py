# SPDX-License-Identifier: MIT
"""The exceptions of the package: one per result code of the library, the reasons an open
fails, and what befalls a request to the service. Every one is a TolvarError."""
from __future__ import annotations

import errno
import os
import sys
from typing import Dict, Optional, Type

# The library's result codes.
RESULT_OK = 0
RESULT_BAD_REPLY = 1
RESULT_BUSY = 4
RESULT_INVALID_HANDLE = 16
RESULT_INVALID_ARGUMENT = 32
RESULT_COMM_ERROR = -1


class TolvarError(Exception):
    """Base of every error of the package.

    `result` is the library's result code when the error came from one (or would have: an
    argument refused before the call carries the code the library would return), else None.
    """

    result: Optional[int] = None

    def __init__(self, message: str, result: Optional[int] = None) -> None:
        super().__init__(message)
        if result is not None:
            self.result = result


class BadReply(TolvarError):
    """The board answered with an error, or its reply held no value."""

    result = RESULT_BAD_REPLY


class Busy(TolvarError):
    """Another caller held the library's lock for too long; nothing was sent."""

    result = RESULT_BUSY


class InvalidHandle(TolvarError):
    """The board is closed (or the library was given a handle it refuses); nothing was sent."""

    result = RESULT_INVALID_HANDLE


class InvalidArgument(TolvarError, ValueError):
    """An argument out of range; nothing was sent."""

    result = RESULT_INVALID_ARGUMENT


class CommError(TolvarError):
    """The board did not answer in time, the port failed or was unplugged, or no port is open
    in this process any more (closing any board releases what every open board shares, until
    the next open)."""

    result = RESULT_COMM_ERROR


class LibraryNotFound(TolvarError):
    """No TOLVAR library could be loaded; the message names every place tried."""


class OpenError(TolvarError):
    """A board could not be opened. `last_error` is the reason the library left: errno on
    Linux, the Windows last error on Windows."""

    def __init__(self, message: str, last_error: int) -> None:
        super().__init__(message)
        self.last_error = last_error


class BoardNotFound(OpenError):
    """No board of that unit was found."""


class PortInUse(OpenError):
    """The unit's port is open elsewhere: in another program, or in this one."""


class ServiceError(TolvarError):
    """tolvard could not be reached, refused a request, or stopped answering.

    `name` says what happened in a short stable word: the service's own error name
    ("queue-full", "not-permitted", ...) or "no-service", "not-served", "service-lost",
    "timeout". `code` is the service's error number when it gave one, else None; `socket` the
    path of the service's socket.
    """

    def __init__(self, message: str, name: str, socket: str, code: Optional[int] = None) -> None:
        TolvarError.__init__(self, message)
        self.name = name
        self.socket = socket
        self.code = code


class NoService(ServiceError, OpenError):
    """open(via="service"): no service answers at the socket, or it does not serve the unit.
    `last_error` is the errno of the failed connection, else 0."""

    def __init__(self, message: str, name: str, socket: str, last_error: int = 0) -> None:
        ServiceError.__init__(self, message, name, socket)
        self.last_error = last_error


class ServiceRefused(ServiceError):
    """The service answered and refused: this user is not permitted, every place is taken, or
    the request is not allowed by its configuration. Nothing was sent to the board."""


class QueueFull(ServiceRefused, Busy):
    """The unit's command queue in the service is full; nothing was queued. A Busy too, with
    its result code, as the library's busy refusal is the same advice: try again."""


class ServiceLost(ServiceError, CommError):
    """The service closed the connection, stopped, or did not answer within the time-out. A
    CommError too: as with a board that stops answering, whether a command that was under
    way was carried out is not known."""


_MEANINGS: Dict[int, str] = {
    RESULT_BAD_REPLY: "the board answered with an error, or with a reply that holds no value",
    RESULT_BUSY: "the library was busy with another caller and nothing was sent",
    RESULT_INVALID_HANDLE: "the port handle is not valid",
    RESULT_INVALID_ARGUMENT: "an argument was out of range",
    RESULT_COMM_ERROR: "the board did not answer, or the port failed",
}

_CLASSES: Dict[int, Type[TolvarError]] = {
    RESULT_BAD_REPLY: BadReply,
    RESULT_BUSY: Busy,
    RESULT_INVALID_HANDLE: InvalidHandle,
    RESULT_INVALID_ARGUMENT: InvalidArgument,
    RESULT_COMM_ERROR: CommError,
}


# The result codes by the names the service gives them ("ResultBadReply: ...").
RESULT_NAMES: Dict[str, int] = {
    "ResultOk": RESULT_OK,
    "ResultBadReply": RESULT_BAD_REPLY,
    "ResultBusy": RESULT_BUSY,
    "ResultInvalidHandle": RESULT_INVALID_HANDLE,
    "ResultInvalidArgument": RESULT_INVALID_ARGUMENT,
    "ResultCommError": RESULT_COMM_ERROR,
}


def check_result(result: int, what: str) -> None:
    """Raises the exception of a result code other than 0; `what` says what was being done."""
    if result == RESULT_OK:
        return
    meaning = _MEANINGS.get(result, "an unknown result")
    cls = _CLASSES.get(result, TolvarError)
    raise cls("%s: %s (result %d)" % (what, meaning, result), result)


# The reasons OpenRudo leaves: the Windows error codes, and the errno values the Linux library
# sets in their place.
if sys.platform == "win32":
    _NOT_FOUND, _IN_USE = 2, 5  # ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED
else:
    _NOT_FOUND, _IN_USE = errno.ENOENT, errno.EACCES


def open_error(unit: int, last_error: int) -> OpenError:
    """The exception for an OpenRudo of `unit` that failed with `last_error`."""
    if last_error == _NOT_FOUND:
        return BoardNotFound("unit %d: no board was found" % unit, last_error)
    if last_error == _IN_USE:
        return PortInUse("unit %d: the board's port is in use by another program (or is "
                         "already open in this one)" % unit, last_error)
    reason = os.strerror(last_error) if last_error and sys.platform != "win32" else ""
    return OpenError("unit %d: the board could not be opened (error %d%s)"
                     % (unit, last_error, ": " + reason if reason else ""), last_error)
