"""Drive the panel computer's digital I/O board through the TOLVAR library.

    import tolvar
    with tolvar.open(1) as board:
        board.dout = 0xA5
        print(hex(board.din), board.counters[0].value)

The library is loaded at the first open(): TOLVAR_LIBRARY names the library file or its
directory; without it the system's search finds TOLVAR.dll (64-bit Python), TOLVAR_32.dll
(32-bit Python) or libtolvar.so.1 (Linux).
"""
from .board import Board, Counter, Edge, FirmwareVersion, open
from .errors import (BadReply, BoardNotFound, Busy, CommError, InvalidArgument, InvalidHandle,
                     LibraryNotFound, OpenError, PortInUse, TolvarError)

__version__ = "1.1.0"

# open stays out of the star-import, which would hide the built-in open().
__all__ = [
    "Board", "Counter", "Edge", "FirmwareVersion",
    "TolvarError", "BadReply", "Busy", "CommError", "InvalidArgument", "InvalidHandle",
    "LibraryNotFound", "OpenError", "BoardNotFound", "PortInUse",
]
