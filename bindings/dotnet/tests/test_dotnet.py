# SPDX-License-Identifier: MIT
"""Runs each case of TolvarTests.exe under mono against a simulator of its own.

TOLVAR_DOTNET_TESTS names the compiled TolvarTests.exe (Tolvar.Net.dll beside it),
TOLVAR_LIBRARY the libtolvar.so.1 it loads, TOLVAR_BOARDSIM the simulator, TOLVAR_MONO and
TOLVAR_MCS the runtime and the compiler, TOLVAR_VERSION the project's version; CTest sets them
all. The README's example program is
compiled and run the same way."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from xml.etree import ElementTree

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))

from boardsim import PrivateSimulator  # noqa: E402

TESTS = os.environ["TOLVAR_DOTNET_TESTS"]
LIBRARY = os.environ["TOLVAR_LIBRARY"]
BOARDSIM = os.environ["TOLVAR_BOARDSIM"]
TIMEOUT = 120  # seconds, for one case


README = os.path.join(HERE, "..", "README.md")
MARKER = "<!-- example: run by bindings/dotnet/tests/test_dotnet.py -->"


def mono(*args, env=None, program=TESTS):
    return subprocess.run([os.environ.get("TOLVAR_MONO", "mono"), "--debug", program, *args],
                          capture_output=True, text=True, timeout=TIMEOUT, env=env)


def cases():
    listed = mono("--list")
    assert listed.returncode == 0, listed.stderr
    return listed.stdout.split()


def run_against_simulator(*args, program=TESTS, before=()):
    """Runs a program under mono against a fresh simulator; `before` are control lines sent
    first."""
    sim = PrivateSimulator(BOARDSIM)
    try:
        for line in before:
            sim.send(*line)
        env = dict(sim.env, TOLVAR_CONTROL=sim.control, TOLVAR_BOARDSIM=BOARDSIM,
                   LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
        return mono(*args, env=env, program=program)
    finally:
        sim.stop()


@pytest.mark.parametrize("case", cases())
def test_case(case):
    run = run_against_simulator(case)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout == case + " passed\n"


def test_every_public_member_is_documented(tmp_path):
    """Tolvar.cs compiled as a user's project would, with its XML documentation: no public
    type or member is left without it (CS1591), and Board.Open is there with its text."""
    documentation = str(tmp_path / "Tolvar.Net.xml")
    built = subprocess.run([os.environ.get("TOLVAR_MCS", "mcs"), "-nologo", "-sdk:4.0",
                            "-target:library", "-warnaserror+:1591", "-doc:" + documentation,
                            "-out:" + str(tmp_path / "Tolvar.Net.dll"),
                            os.path.join(HERE, "..", "Tolvar.cs")],
                           capture_output=True, text=True, timeout=TIMEOUT)
    assert "CS1591" not in built.stdout + built.stderr, built.stdout + built.stderr
    assert built.returncode == 0, built.stdout + built.stderr
    members = {member.get("name"): "".join(member.itertext())
               for member in ElementTree.parse(documentation).getroot().iter("member")}
    assert "Opens the board of unit 1 or 2" in members["M:Tolvar.Board.Open(System.Int32)"]


def test_the_project_carries_the_project_version():
    project = ElementTree.parse(os.path.join(HERE, "..", "Tolvar.Net.csproj")).getroot()
    versions = [element.text for element in project.iter("Version")]
    assert versions == [os.environ["TOLVAR_VERSION"]]


def test_the_readme_example_compiles_and_runs():
    with open(README, encoding="utf-8") as text:
        found = re.search(re.escape(MARKER) + r"\s*```csharp\n(.*?)```", text.read(), re.S)
    assert found, "no example after the marker in the README"
    work = tempfile.mkdtemp(prefix="tolvar-cs-")
    try:
        wrapper = os.path.join(os.path.dirname(TESTS), "Tolvar.Net.dll")
        shutil.copy(wrapper, work)
        source = os.path.join(work, "Example.cs")
        with open(source, "w", encoding="utf-8") as example:
            example.write(found.group(1))
        program = os.path.join(work, "Example.exe")
        built = subprocess.run([os.environ.get("TOLVAR_MCS", "mcs"), "-nologo", "-warnaserror+",
                                "-r:" + os.path.join(work, "Tolvar.Net.dll"), "-out:" + program,
                                source], capture_output=True, text=True, timeout=TIMEOUT)
        assert built.returncode == 0, built.stdout + built.stderr
        run = run_against_simulator(program=program, before=[("inputs", "1", "0x1234"),
                                                             ("count", "1", "0", "42")])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout == "inputs 0x1234 count 42\nfirmware 1.1.0\n"
