# SPDX-License-Identifier: MIT
"""Fixtures of the binding tests: the package from this source tree, the library and the
simulator of the build tree (TOLVAR_LIBRARY and TOLVAR_BOARDSIM, which CTest sets), the
project's version (TOLVAR_VERSION, which CTest sets from the CMake project), and a simulated
board of both units in a private runtime directory for every test."""
import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "src"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from boardsim import PrivateSimulator  # noqa: E402

BUILD = os.path.join(ROOT, "build", "host")
os.environ.setdefault("TOLVAR_LIBRARY", os.path.join(BUILD, "Api", "TOLVAR", "libtolvar.so.1"))
if "TOLVAR_VERSION" not in os.environ:  # run by hand: the version the CMake project declares
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"project\(TOLVAR\s+VERSION\s+([0-9.]+)", cmake.read())
    if found:
        os.environ["TOLVAR_VERSION"] = found.group(1)
BOARDSIM = os.environ.get("TOLVAR_BOARDSIM",
                          os.path.join(BUILD, "tools", "boardsim", "tolvar-boardsim"))


@pytest.fixture
def sim(monkeypatch):
    """Both units served in a runtime directory of this test's own, which the library in this
    process searches too."""
    simulator = PrivateSimulator(BOARDSIM)
    monkeypatch.setenv("XDG_RUNTIME_DIR", simulator.runtime)
    yield simulator
    simulator.stop()


@pytest.fixture
def board(sim):
    """Unit 1, open for the test and closed after it."""
    import tolvar
    with tolvar.open(1) as opened:
        yield opened
