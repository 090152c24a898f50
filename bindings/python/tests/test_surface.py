# SPDX-License-Identifier: MIT
"""The package's public surface as a user meets it: what it exports, what help() shows, what a
type checker makes of a user's script, and the version it carries."""
import os
import pydoc
import re
import shutil
import subprocess
import types

import pytest

import tolvar
from conftest import ROOT

PACKAGE = os.path.join(ROOT, "bindings", "python")
TIMEOUT = 300  # seconds, for one type check

# A user's script over everything the package offers; it is type-checked, never run.
USER_SCRIPT = '''
from typing import List, Optional

import tolvar


def read(unit: int) -> List[int]:
    with tolvar.open(unit) as board:
        board.dout = 0xA5
        board.set_dout_default(0x0F)
        counter: tolvar.Counter = board.counters[0]
        counter.set_edge(tolvar.Edge.BOTH)
        counter.set_edge("rising")
        counter.set_debounce(True)
        counter.reset()
        counter.start()
        counter.stop()
        counter.restart()
        firmware: tolvar.FirmwareVersion = board.firmware_version
        board.request_firmware_upgrade()
        lit: bool = board.input(3) and not board.closed
        return [board.dout, board.din, counter.value, board.unit, len(firmware.version),
                len(firmware.detail), int(lit)]


def reason() -> Optional[int]:
    board: Optional[tolvar.Board] = None
    try:
        board = tolvar.open(2)
        return read(1)[0]
    except tolvar.OpenError as error:
        return error.last_error
    except tolvar.TolvarError as error:
        return error.result
    finally:
        if board is not None:
            board.close()


def watch(path: Optional[str]) -> List[int]:
    seen: List[int] = []
    with tolvar.open(1, via="service", socket=path, timeout=2.5, connect_timeout=1) as board:
        way: str = board.via
        if isinstance(board, tolvar.ServiceBoard):
            where: str = board.socket
            for snapshot in board.snapshots(timeout=10):
                state: str = snapshot.state
                if snapshot.din is not None and snapshot.counts is not None:
                    seen += [snapshot.din, snapshot.counts[1], snapshot.readings]
                if snapshot.firmware is not None:
                    seen.append(len(snapshot.firmware.version + state + where + way))
    return seen


def refused() -> str:
    try:
        tolvar.open(1, via="direct").dout = 1
        return ""
    except tolvar.QueueFull as busy:
        return "%s %d" % (busy.name, busy.result or 0)
    except tolvar.ServiceRefused as refusal:
        return "%s %s" % (refusal.name, refusal.code)
    except tolvar.NoService as none:
        return "%s %d %s" % (none.name, none.last_error, none.socket)
    except tolvar.ServiceLost as lost:
        return lost.name
    except tolvar.ServiceError as other:
        return other.name


version: str = tolvar.__version__
'''

# Lines a user gets wrong, each with the error code mypy gives it: the annotations are real,
# not Any.
MISTAKES = [
    ('board.dout = "A5"', "assignment"),
    ('tolvar.open("1")', "arg-type"),
    ("board.counters[0].set_debounce(1.0)", "arg-type"),
    ("board.din.upper()", "attr-defined"),
    ("board.firmware_version.build", "attr-defined"),
    ("tolvar.opne(1)", "attr-defined"),
    ('tolvar.open(1, via="servce")', "arg-type"),
    ("tolvar.open(1, timeout=None)", "arg-type"),
    ("board.snapshots()", "attr-defined"),  # only a ServiceBoard has them
]


def mypy_command():
    mypy = os.environ.get("TOLVAR_MYPY") or shutil.which("mypy")
    assert mypy, "mypy is missing: install it (scripts/setup.sh)"
    return [mypy]


def type_check(script, directory, extra=(), env=None):
    """mypy --strict on `script`; its exit status and what it printed."""
    path = os.path.join(str(directory), "user_script.py")
    with open(path, "w", encoding="utf-8") as source:
        source.write(script)
    checked = subprocess.run(
        mypy_command() + ["--strict", "--no-error-summary", "--show-error-codes",
                          "--cache-dir", os.path.join(str(directory), "cache"), *extra, path],
        capture_output=True, text=True, timeout=TIMEOUT, cwd=str(directory), env=env)
    return checked.returncode, checked.stdout + checked.stderr


def against_the_source():
    """The environment in which mypy reads the package from this source tree, checking the
    package's own code as strictly as the script."""
    return dict(os.environ, MYPYPATH=os.path.join(PACKAGE, "src"))


def test_every_public_name_is_exported():
    offered = {name for name, value in vars(tolvar).items()
               if not name.startswith("_") and not isinstance(value, types.ModuleType)}
    assert offered == set(tolvar.__all__)
    assert "open" in tolvar.__all__


def test_help_shows_open():
    shown = pydoc.render_doc(tolvar, renderer=pydoc.plaintext)
    assert re.search(r"^ *open\(unit\b[^)]*\) -> \W*Board\W*$", shown, re.M), shown
    assert "Opens the board of unit 1 or 2" in shown


def test_a_user_script_passes_mypy_strict(tmp_path):
    status, printed = type_check(USER_SCRIPT, tmp_path, env=against_the_source())
    assert status == 0, printed


@pytest.mark.parametrize("line,code", MISTAKES)
def test_mypy_finds_a_user_s_mistake(tmp_path, line, code):
    script = "import tolvar\n\nboard = tolvar.open(1)\n%s\n" % line
    status, printed = type_check(script, tmp_path, env=against_the_source())
    assert status == 1, printed
    assert re.search(r"user_script\.py:4: error: .*\[%s\]" % re.escape(code), printed), printed
    assert printed.count(": error:") == 1, printed


def test_the_package_carries_the_project_version():
    expected = os.environ["TOLVAR_VERSION"]
    with open(os.path.join(PACKAGE, "pyproject.toml"), encoding="utf-8") as text:
        declared = re.findall(r'^version\s*=\s*"([^"]*)"', text.read(), re.M)
    assert declared == [expected], "pyproject.toml"
    assert tolvar.__version__ == expected, "tolvar.__version__"
