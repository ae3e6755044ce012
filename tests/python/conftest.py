"""Shared fixtures of the Python tests.

The tests import davadar._fs from the build tree on PYTHONPATH. Cases that
need a fresh interpreter run `run_python`, which starts the interpreter under
test with the same environment.
"""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# `python -m pytest` run from the repository root puts the source folder
# davadar/ (which holds no built extension) ahead of PYTHONPATH; these tests
# are about the built package on PYTHONPATH.
_repository = Path(__file__).resolve().parents[2]
sys.path[:] = [p for p in sys.path if Path(p or os.getcwd()).resolve() != _repository]


@pytest.fixture(scope="session")
def fs():
    """The extension module davadar._fs."""
    from davadar import _fs

    return _fs


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter; returns the CompletedProcess.

    `options` go before the snippet (e.g. ["-O"]); `path` entries are put in
    front of PYTHONPATH.
    """

    def run(code, *, options=(), path=(), check=True):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [str(p) for p in path] + [p for p in sys.path if p]
        )
        proc = subprocess.run(
            [sys.executable, *options, "-c", textwrap.dedent(code)],
            env=env,
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        if check and proc.returncode != 0:
            raise AssertionError(
                f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
            )
        return proc

    return run
