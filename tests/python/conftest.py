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


class Store:
    """One fresh store: `kind` is "file" or "mem", `uri` connects to it, and
    `root` is the local directory behind a "file" store (None for "mem")."""

    def __init__(self, kind, uri, root):
        self.kind = kind
        self.uri = uri
        self.root = root

    def connect(self, config=None, user="tester"):
        from davadar import _fs

        return _fs.connect(self.uri, user, config)

    def local(self, path):
        """The local path behind a store path of a "file" store."""
        assert self.root is not None, "only a file store has local paths"
        return self.root / path.lstrip("/")


_store_serial = 0


@pytest.fixture(params=["file", "mem"])
def store(request, tmp_path):
    """A fresh, empty store of each kind."""
    global _store_serial
    if request.param == "file":
        root = tmp_path / "store"
        root.mkdir()
        return Store("file", "file://" + str(root), root)
    _store_serial += 1
    return Store("mem", f"mem://pytest-{os.getpid()}-{_store_serial}", None)


@pytest.fixture
def filesystem(store):
    """A FileSystem connected to `store` without options."""
    return store.connect()
