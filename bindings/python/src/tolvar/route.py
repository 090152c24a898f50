# SPDX-License-Identifier: MIT
"""tolvar.open: the way to a board, as tolvarctl finds it. Through tolvard when its socket
answers, since the service then holds the boards and the library would find them in use; else
through the library."""
from __future__ import annotations

from typing import Literal, Optional

from .board import Board, checked_unit
from .direct_board import open_direct
from .errors import InvalidArgument, NoService
from .service_board import open_through_service
from .service_link import (ANSWER_TIMEOUT, CONNECT_TIMEOUT, checked_seconds, connect,
                           default_socket_path)

Via = Literal["auto", "direct", "service"]
VIAS = ("auto", "direct", "service")


def open(unit: int, via: Via = "auto", socket: Optional[str] = None, *,  # noqa: A001
         timeout: float = ANSWER_TIMEOUT, connect_timeout: float = CONNECT_TIMEOUT) -> Board:
    """Opens the board of unit 1 or 2, through tolvard or through the library.

    via="auto" (the default) goes through the service when its socket answers and serves the
    unit, else opens the port directly; "service" requires the service (NoService when it does
    not answer or does not serve the unit); "direct" opens the port through the library, for
    this process alone. board.via says which way was taken. A service that answers and refuses
    this user raises ServiceRefused in either case: it holds the boards.

    socket is the service's socket (else $XDG_RUNTIME_DIR/tolvar/tolvard.sock when it exists,
    else /run/tolvar/tolvard.sock). connect_timeout bounds the connection and the service's
    greeting, timeout each answer, in seconds.

    Raises BoardNotFound when no board of that unit is there, PortInUse when its port is open
    elsewhere (in another program, or already in this one), InvalidArgument for another unit
    and TypeError for a unit that is not a number.
    """
    unit = checked_unit(unit)
    if not isinstance(via, str):
        raise TypeError("via is auto, direct or service, not %r" % (via,))
    if via not in VIAS:
        raise InvalidArgument("via is auto, direct or service, not %r" % via)
    if socket is not None and not isinstance(socket, str):
        raise TypeError("socket takes the path of the service's socket, not %r" % (socket,))
    if socket == "":
        raise InvalidArgument("socket: the path of the service's socket is empty")
    timeout = checked_seconds(timeout, "timeout")
    connect_timeout = checked_seconds(connect_timeout, "connect_timeout")
    if via == "direct":
        return open_direct(unit)
    path = socket if socket is not None else default_socket_path()
    try:
        link, greeting = connect(path, connect_timeout)
    except NoService:
        if via == "service":
            raise
        return open_direct(unit)
    if unit not in greeting.units:
        link.close()
        if via == "service":
            raise NoService("unit %d: the service at %s does not serve it" % (unit, path),
                            "not-served", path)
        return open_direct(unit)
    return open_through_service(unit, link, timeout, connect_timeout)
