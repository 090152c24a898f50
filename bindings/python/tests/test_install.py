# SPDX-License-Identifier: MIT
"""The package as a user installs it: pip into a fresh virtual environment from the source
tree, offline, then the READMEs' example script against a simulated board."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import ROOT
from test_surface import USER_SCRIPT, type_check

PACKAGE = os.path.join(ROOT, "bindings", "python")
TIMEOUT = 300  # seconds, for making the environment and installing into it
MARKER = "<!-- example: run by bindings/python/tests/test_install.py -->"


def example_scripts():
    """The example that follows the marker in each README, as (README, script)."""
    scripts = []
    for readme in (os.path.join(PACKAGE, "README.md"), os.path.join(ROOT, "README.md")):
        with open(readme, encoding="utf-8") as text:
            found = re.search(re.escape(MARKER) + r"\s*```python\n(.*?)```", text.read(), re.S)
        assert found, "no example after the marker in " + readme
        scripts.append((os.path.relpath(readme, ROOT), found.group(1)))
    return scripts


@pytest.fixture(scope="module")
def venv_python():
    """A fresh environment with the package installed the way the README says."""
    work = tempfile.mkdtemp(prefix="tolvar-venv-")
    try:
        # pip builds in the tree it is given: a copy keeps the source tree clean.
        source = os.path.join(work, "python")
        shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns(
            "__pycache__", "build", "*.egg-info", ".pytest_cache"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
        env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        venv = os.path.join(work, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv],
                       check=True, timeout=TIMEOUT, env=env)
        python = os.path.join(venv, "bin", "python")
        installed = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation",
                                    source], capture_output=True, text=True, timeout=TIMEOUT,
                                   env=env)
        assert installed.returncode == 0, installed.stdout + installed.stderr
        yield python
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_the_package_is_installed_into_the_environment(venv_python):
    where = subprocess.run([venv_python, "-c", "import tolvar; print(tolvar.__file__)"],
                           capture_output=True, text=True, timeout=TIMEOUT, cwd=tempfile.gettempdir())
    assert where.returncode == 0, where.stderr
    assert where.stdout.startswith(os.path.dirname(os.path.dirname(venv_python)))
    typed = os.path.join(os.path.dirname(where.stdout.strip()), "py.typed")
    assert os.path.exists(typed)


def test_a_user_script_passes_mypy_strict_against_the_installed_package(venv_python, tmp_path):
    """mypy reads an installed package's types only when it carries py.typed."""
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    status, printed = type_check(USER_SCRIPT, tmp_path, ["--python-executable", venv_python],
                                 env=env)
    assert status == 0, printed


@pytest.mark.parametrize("readme,script", example_scripts())
def test_the_readme_example_runs(sim, venv_python, readme, script):
    assert len(script.strip().splitlines()) == 5, readme
    sim.send("inputs", "1", "0x1234")
    sim.send("count", "1", "0", "42")
    run = subprocess.run([venv_python, "-c", script], capture_output=True, text=True,
                         timeout=TIMEOUT, cwd=tempfile.gettempdir(), env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert run.stdout == "outputs 0xa5 inputs 0x1234\nfirmware 1.1.0 count 42\n", readme
    assert "outputs 0xA5" in sim.send("status", "1")
