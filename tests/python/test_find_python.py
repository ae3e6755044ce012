"""scripts/common.sh's find_python310: CPython 3.10 found as users have it
(pyenv's root from PYENV_ROOT or `pyenv root`, then PATH), never a pyenv
shim that does not run, nothing when there is none."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

COMMON = Path(__file__).resolve().parents[2] / "scripts" / "common.sh"

pytestmark = pytest.mark.skipif(sys.version_info[:2] != (3, 10),
                                reason="needs a CPython 3.10 to find: the one running the tests")


def link(path, target):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(target)
    return path


def script(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return path


@pytest.fixture
def world(tmp_path):
    """An empty HOME and a PATH of only the tools the function needs."""
    bin_dir = tmp_path / "bin"
    for tool in ("sort",):
        link(bin_dir / tool, shutil.which(tool))
    home = tmp_path / "home"
    home.mkdir()
    env = {"HOME": str(home), "PATH": str(bin_dir)}

    def find(**extra):
        proc = subprocess.run(
            ["/bin/bash", "-c", f'source "{COMMON}"; find_python310'],
            env={**env, **extra}, capture_output=True, text=True, check=True)
        return proc.stdout.strip()

    return tmp_path, bin_dir, home, find


def test_found_under_pyenv_root(world):
    tmp_path, _, _, find = world
    python = link(tmp_path / "pyenv/versions/3.10.4/bin/python3.10", sys.executable)
    assert find(PYENV_ROOT=str(tmp_path / "pyenv")) == str(python)


def test_found_where_pyenv_root_says(world):
    tmp_path, bin_dir, _, find = world
    python = link(tmp_path / "elsewhere/versions/3.10.4/bin/python3.10", sys.executable)
    script(bin_dir / "pyenv", f'[ "$1" = root ] && echo "{tmp_path / "elsewhere"}"\n')
    assert find() == str(python)


def test_found_in_pyenvs_default_root(world):
    _, _, home, find = world
    python = link(home / ".pyenv/versions/3.10.4/bin/python3.10", sys.executable)
    assert find() == str(python)


def test_found_on_path(world):
    _, bin_dir, _, find = world
    python = link(bin_dir / "python3.10", sys.executable)
    assert find() == str(python)


def test_interpreters_that_do_not_run_or_are_not_3_10_are_passed_over(world):
    tmp_path, bin_dir, _, find = world
    other = shutil.which("python3") or "/usr/bin/python3"
    link(tmp_path / "pyenv/versions/3.10.4/bin/python3.10", other)  # not 3.10 (on this machine)
    script(bin_dir / "python3.10", 'echo "pyenv: python3.10: command not found" >&2; exit 127\n')
    if subprocess.run([other, "-c", "import sys; sys.exit(sys.version_info[:2] == (3, 10))"]).returncode:
        pytest.skip("python3 is 3.10 here")
    assert find(PYENV_ROOT=str(tmp_path / "pyenv")) == ""
    python = link(tmp_path / "pyenv/versions/3.10.9/bin/python3.10", sys.executable)
    assert find(PYENV_ROOT=str(tmp_path / "pyenv")) == str(python)
