"""Shared fixtures of the Python tests.

The tests import davadar._fs from the build tree on PYTHONPATH. Cases that
need a fresh interpreter run `run_python`, which starts the interpreter under
test with the same environment.
"""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings
from pathlib import Path

import pytest

# `python -m pytest` run from the repository root puts the source folder
# davadar/ (which holds no built extension) ahead of PYTHONPATH; these tests
# are about the built package on PYTHONPATH.
_repository = Path(__file__).resolve().parents[2]
sys.path[:] = [p for p in sys.path if Path(p or os.getcwd()).resolve() != _repository]


@pytest.fixture(scope="session", autouse=True)
def own_tmpdir(tmp_path_factory):
    """A TMPDIR of this run's own, for what cannot be given a log folder (a
    `connect` without Config, a child interpreter): the library's default
    log then lands below this run's base folder, never in the user's own."""
    folder = tmp_path_factory.mktemp("tmpdir")
    old = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = str(folder)
    yield folder
    if old is None:
        del os.environ["TMPDIR"]
    else:
        os.environ["TMPDIR"] = old


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # Keeps each phase's report on the test, for fixtures that clean up
    # only after a test that passed.
    report = (yield).get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture(scope="session")
def scratch_root(tmp_path_factory):
    """The folder of the session's scratch folders."""
    return tmp_path_factory.mktemp("scratch")


@pytest.fixture
def scratch_path(request, scratch_root):
    """A folder of the test's own, named after it, for what it need not
    keep: removed once the test has passed, kept when it failed. pytest
    keeps every tmp_path of its last three sessions, so a folder left for
    each test adds up over all the tests of two interpreters."""
    name = re.sub(r"\W", "_", request.node.name)[:30]
    path = Path(tempfile.mkdtemp(prefix=name + "-", dir=scratch_root))
    yield path
    report = getattr(request.node, "report_call", None)
    if report is not None and report.passed:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def log_dir(request, tmp_path_factory):
    """The log folder of the stores that a test module's tests open. A test
    that reads a log gives its stores a folder of its own, so that it sees
    only its own lines."""
    return tmp_path_factory.mktemp("log-" + request.module.__name__)


def wait_until(reached, what):
    """Polls `reached` until it holds; fails the test with `what` when a
    generous time has passed first."""
    deadline = time.monotonic() + 20
    while not reached():
        assert time.monotonic() < deadline, what
        time.sleep(0.001)


class FileGate:
    """The local files of a failpoint's "arrive=" and "gate=" items: a call
    the failpoint hits makes the arrival file, then waits until `open()`
    has made the gate file."""

    def __init__(self, folder):
        self._arrived = folder / "arrived"
        self._gate = folder / "open"

    @property
    def items(self):
        """The failpoint items that mark a call's arrival and hold it here."""
        return f"arrive={self._arrived};gate={self._gate}"

    def wait_arrived(self):
        wait_until(self._arrived.exists, "no call arrived at the gate")

    def open(self):
        self._gate.touch()


@pytest.fixture
def file_gate(scratch_path):
    """A gate for a failpoint to hold a call at."""
    return FileGate(scratch_path)


def native_table(cls, length):
    """The first `length` entries of the native operation table that `cls`
    publishes in its "__pyx_vtable__" capsule, as addresses."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(vars(cls)["__pyx_vtable__"], None)
    assert address, f"{cls.__name__} publishes an empty table"
    return ctypes.cast(address, ctypes.POINTER(ctypes.c_void_p * length)).contents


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
    `root` is the local directory behind a "file" store (None for "mem").
    Its connections log to `log_dir`."""

    def __init__(self, kind, uri, root, log_dir):
        self.kind = kind
        self.uri = uri
        self.root = root
        self.log_dir = log_dir

    def connect(self, config=None, user="tester"):
        """A FileSystem on this store; a Config of the module's own without
        a "logger.dir" is given this store's log folder."""
        from davadar import _fs

        # Quietly: a test may have made the module's conversions warn, to
        # see what connect does with a warning, not what this does.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if config is None:
                config = _fs.Config()
            if isinstance(config, _fs.Config) and not config.contains("logger.dir"):
                config.set("logger.dir", str(self.log_dir))
        return _fs.connect(self.uri, user, config)

    def connect_with(self, options, user="tester"):
        """A FileSystem on this store whose Config carries `options`, a
        mapping of option names to values."""
        from davadar import _fs

        config = _fs.Config()
        for key, value in options.items():
            config.set(key, value)
        return self.connect(config, user)

    def with_failpoint(self, call, value):
        """A FileSystem on this store whose `call` fails as the failpoint
        `value` says."""
        return self.connect_with({f"tvk.failpoint.{call}": value})

    def local(self, path):
        """The local path behind a store path of a "file" store."""
        assert self.root is not None, "only a file store has local paths"
        return self.root / path.lstrip("/")


_store_serial = 0


@pytest.fixture(params=["file", "mem"])
def store(request, log_dir):
    """A fresh, empty store of each kind."""
    global _store_serial
    if request.param == "file":
        root = request.getfixturevalue("scratch_path") / "store"
        root.mkdir()
        return Store("file", "file://" + str(root), root, log_dir)
    _store_serial += 1
    return Store("mem", f"mem://pytest-{os.getpid()}-{_store_serial}", None, log_dir)



@pytest.fixture
def filesystem(store):
    """A FileSystem connected to `store` without options."""
    return store.connect()
