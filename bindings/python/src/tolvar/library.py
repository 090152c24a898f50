# SPDX-License-Identifier: MIT
"""Finding and loading the TOLVAR library, with the exact prototypes of its ten functions."""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import List, Mapping, Optional, Tuple

from .errors import LibraryNotFound

# Characters of each firmware version field, the terminating zero included. ctypes sizes a
# c_wchar buffer by the platform's wchar_t: 2 bytes on Windows, 4 on Linux.
VERSION_CAPACITY = 32

# What OpenRudo returns when nothing was opened (INVALID_HANDLE_VALUE), as ctypes reads a
# c_void_p result.
INVALID_HANDLE = ctypes.c_void_p(-1).value

# SetCounter's actions.
COUNTER_RESET = 0
COUNTER_START = 1
COUNTER_STOP = 2
COUNTER_RESTART = 3
COUNTER_EDGE_RISING = 4
COUNTER_EDGE_FALLING = 5
COUNTER_EDGE_BOTH = 6
COUNTER_DEBOUNCE_ENABLE = 7
COUNTER_DEBOUNCE_DISABLE = 8


def library_name(platform: str = sys.platform,
                 pointer_size: int = ctypes.sizeof(ctypes.c_void_p)) -> str:
    """The library's file name for a platform and a process width."""
    if platform == "win32":
        return "TOLVAR.dll" if pointer_size == 8 else "TOLVAR_32.dll"
    return "libtolvar.so.1"


def library_candidates(environ: Mapping[str, str] = os.environ, platform: str = sys.platform,
                       pointer_size: int = ctypes.sizeof(ctypes.c_void_p)) -> List[str]:
    """Where to load the library from, in order. TOLVAR_LIBRARY, when set, names the library
    file or the directory that holds it, and is then the only place tried; otherwise the name
    alone, for the system's own search."""
    name = library_name(platform, pointer_size)
    override = environ.get("TOLVAR_LIBRARY", "")
    if override:
        return [os.path.join(override, name) if os.path.isdir(override) else override]
    return [name]


def _declare(lib: ctypes.CDLL) -> None:
    handle = ctypes.c_void_p
    result = ctypes.c_int32
    prototypes = {
        "OpenRudo": (handle, [ctypes.c_int32]),
        "CloseRudo": (None, [handle]),
        "SetDout": (result, [handle, ctypes.c_uint8]),
        "SetDoutDefault": (result, [handle, ctypes.c_uint8]),
        "GetDout": (result, [handle, ctypes.POINTER(ctypes.c_uint8)]),
        "GetDin": (result, [handle, ctypes.POINTER(ctypes.c_uint16)]),
        "GetCounter": (result, [handle, ctypes.c_int32, ctypes.POINTER(ctypes.c_int32)]),
        "SetCounter": (result, [handle, ctypes.c_int32, ctypes.c_int32]),
        "GetFwVersion": (result, [handle, ctypes.c_wchar_p, ctypes.c_wchar_p]),
        "UpdateFw": (result, [handle]),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def load(candidates: Optional[List[str]] = None) -> ctypes.CDLL:
    """Loads the library from the first candidate that loads, with its prototypes declared.
    Both builds use the C calling convention, so ctypes.CDLL on Windows too; the last error is
    kept per thread by ctypes, in errno on Linux and the Windows last error on Windows."""
    tried: List[Tuple[str, str]] = []
    for candidate in candidates if candidates is not None else library_candidates():
        try:
            if sys.platform == "win32":
                lib = ctypes.CDLL(candidate, use_last_error=True)
            else:
                lib = ctypes.CDLL(candidate, use_errno=True)
            _declare(lib)
            return lib
        except (OSError, AttributeError) as error:
            tried.append((candidate, str(error)))
    hint = ("set TOLVAR_LIBRARY to the library file or its directory"
            if "TOLVAR_LIBRARY" not in os.environ else "check TOLVAR_LIBRARY")
    raise LibraryNotFound("the TOLVAR library could not be loaded; tried %s; %s"
                          % ("; ".join("%s (%s)" % entry for entry in tried), hint))


_loaded: Optional[ctypes.CDLL] = None
_loading = threading.Lock()


def library() -> ctypes.CDLL:
    """The library, loaded at first use so that importing the package needs no library."""
    global _loaded
    with _loading:
        if _loaded is None:
            _loaded = load()
        return _loaded


def set_last_error(value: int) -> None:
    if sys.platform == "win32":
        ctypes.set_last_error(value)
    else:
        ctypes.set_errno(value)


def last_error() -> int:
    """The last error the library left on this thread."""
    if sys.platform == "win32":
        return ctypes.get_last_error()
    return ctypes.get_errno()
