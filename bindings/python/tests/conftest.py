# SPDX-License-Identifier: MIT
"""Fixtures of the binding tests: the package from this source tree, the library, the
simulator and tolvard of the build tree (TOLVAR_LIBRARY, TOLVAR_BOARDSIM and TOLVARD, which
CTest sets), the project's version (TOLVAR_VERSION, which CTest sets from the CMake project),
a simulated board of both units in a private runtime directory for every test, and the two
ways to it: directly, and through tolvard."""
import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "src"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "service"))

BUILD = os.path.join(ROOT, "build", "host")
os.environ.setdefault("TOLVAR_LIBRARY", os.path.join(BUILD, "Api", "TOLVAR", "libtolvar.so.1"))
os.environ.setdefault("TOLVAR_BOARDSIM", os.path.join(BUILD, "tools", "boardsim",
                                                      "tolvar-boardsim"))
os.environ.setdefault("TOLVARD", os.path.join(BUILD, "tools", "service", "tolvard"))
os.environ.setdefault("TOLVARCTL", os.path.join(BUILD, "tools", "tolvarctl", "tolvarctl"))

from boardsim import PrivateSimulator, wait_until  # noqa: E402
from service_fixture import Client, Service  # noqa: E402

if "TOLVAR_VERSION" not in os.environ:  # run by hand: the version the CMake project declares
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"project\(TOLVAR\s+VERSION\s+([0-9.]+)", cmake.read())
    if found:
        os.environ["TOLVAR_VERSION"] = found.group(1)
BOARDSIM = os.environ["TOLVAR_BOARDSIM"]
# The service as the tests run it: readings 10 ms apart, and the upgrade request taken, as the
# library takes it.
SERVICE_CONFIG = "[service]\ninterval = 10\nallow-upgrade = true\n"


@pytest.fixture
def sim(monkeypatch):
    """Both units served in a runtime directory of this test's own, which the library in this
    process searches too."""
    simulator = PrivateSimulator(BOARDSIM)
    monkeypatch.setenv("XDG_RUNTIME_DIR", simulator.runtime)
    yield simulator
    simulator.stop()


def service_get(service, unit):
    client = Client(service.socket)
    try:
        return client.result({"op": "get", "unit": unit})
    finally:
        client.close()


def settling(send, service):
    """sim.send for a board reached through the service, whose readings may be one interval
    old: a line that changes what the board reports, or whether it answers, waits until the
    service has seen it (a get is applied between two readings, so the next one began after
    the line; a lost unit is tried again after a growing pause)."""
    def send_and_wait(*words):
        unit = int(words[1]) if len(words) > 1 else 0
        answer = send(*words)
        seen = service_get(service, unit)["readings"] if unit else 0
        seen_after = {
            "inputs": lambda u: u["readings"] > seen,
            "count": lambda u: u["readings"] > seen,
            "pulse": lambda u: u["readings"] > seen,
            "plug": lambda u: u["state"] == "present" and u["din"] is not None,
            "unplug": lambda u: u["state"] == "not-found",
            ("answer", "error"): lambda u: "readError" in u,
            ("answer", "silent"): lambda u: u["state"] == "not-answering",
            ("answer", "normal"): lambda u: u["state"] == "present" and u["din"] is not None,
        }.get(words[0] if words[0] != "answer" else tuple(words[::2]))
        if seen_after is not None:
            assert wait_until(lambda: seen_after(service_get(service, unit))), words
        return answer
    return send_and_wait


@pytest.fixture
def service(sim):
    """tolvard serving both simulated units, its socket in the simulator's runtime directory,
    where tolvar.open() looks first."""
    served = Service(sim.runtime, sim.env, SERVICE_CONFIG)
    yield served
    served.stop()


@pytest.fixture(params=["direct", "service"])
def via(request, sim, monkeypatch):
    """The way to the board; a test that takes it runs both ways and must give the same
    results. Through the service, sim.send waits for the service to see what it changed."""
    if request.param == "service":
        served = request.getfixturevalue("service")
        monkeypatch.setattr(sim, "send", settling(sim.send, served))
    return request.param


@pytest.fixture
def board(via):
    """Unit 1, opened the way under test for the test and closed after it."""
    import tolvar
    with tolvar.open(1, via=via) as opened:
        assert opened.via == via
        yield opened
