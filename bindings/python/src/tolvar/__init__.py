# SPDX-License-Identifier: MIT
"""Drive the panel computer's digital I/O board through the TOLVAR library.

    import tolvar
    with tolvar.open(1) as board:
        board.dout = 0xA5
        print(hex(board.din), board.counters[0].value)

tolvar.open(unit) opens unit 1 or 2 and returns its Board: through tolvard, the service that
shares the boards among programs, when its socket answers (a ServiceBoard), else through the
library (a DirectBoard); via="service" or via="direct" insists on one way. Import the package
by name: `from tolvar import *` would put tolvar.open in place of the built-in open().

The library is loaded at the first open(): TOLVAR_LIBRARY names the library file or its
directory; without it the system's search finds TOLVAR.dll (64-bit Python), TOLVAR_32.dll
(32-bit Python) or libtolvar.so.1 (Linux).
"""
from .board import Board, Counter, Edge, FirmwareVersion
from .direct_board import DirectBoard
from .errors import (BadReply, BoardNotFound, Busy, CommError, InvalidArgument, InvalidHandle,
                     LibraryNotFound, NoService, OpenError, PortInUse, QueueFull, ServiceError,
                     ServiceLost, ServiceRefused, TolvarError)
from .route import open
from .service_board import ServiceBoard, Snapshot

__version__ = "1.1.0"

# open is the package's own verb and part of its surface, so it is listed like the rest (help()
# and type checkers go by this list); import the package by name, `import tolvar`, since a
# star-import would hide the built-in open().
__all__ = [
    "open", "Board", "DirectBoard", "ServiceBoard", "Counter", "Edge", "FirmwareVersion",
    "Snapshot",
    "TolvarError", "BadReply", "Busy", "CommError", "InvalidArgument", "InvalidHandle",
    "LibraryNotFound", "OpenError", "BoardNotFound", "PortInUse",
    "ServiceError", "NoService", "ServiceRefused", "QueueFull", "ServiceLost",
]
