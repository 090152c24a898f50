# SPDX-License-Identifier: MIT
"""Which library file the package loads, and what it says when none loads."""
import os

import pytest

import tolvar
from tolvar import library


@pytest.mark.parametrize("platform,pointer_size,name", [
    ("win32", 8, "TOLVAR.dll"),
    ("win32", 4, "TOLVAR_32.dll"),
    ("linux", 8, "libtolvar.so.1"),
    ("linux", 4, "libtolvar.so.1"),
])
def test_the_library_name_follows_the_platform_and_the_process_width(platform, pointer_size,
                                                                      name):
    assert library.library_candidates({}, platform, pointer_size) == [name]
    assert library.library_candidates({"TOLVAR_LIBRARY": "/opt/x/lib.so"}, platform,
                                      pointer_size) == ["/opt/x/lib.so"]


def test_tolvar_library_may_name_the_directory(tmp_path):
    assert library.library_candidates({"TOLVAR_LIBRARY": str(tmp_path)}, "win32", 4) == [
        os.path.join(str(tmp_path), "TOLVAR_32.dll")]


def test_a_library_that_does_not_load_is_named_in_the_error(tmp_path):
    missing = str(tmp_path / "libtolvar.so.1")
    not_ours = str(tmp_path / "libempty.so")
    with open(not_ours, "wb") as empty:
        empty.write(b"not a library")
    with pytest.raises(tolvar.LibraryNotFound) as raised:
        library.load([missing, not_ours])
    assert missing in str(raised.value)
    assert not_ours in str(raised.value)


def test_a_library_without_the_ten_functions_is_refused():
    import ctypes.util
    libc = ctypes.util.find_library("c")
    with pytest.raises(tolvar.LibraryNotFound, match="OpenRudo"):
        library.load([libc])
