"""Shared fixtures of the Python tests.

The tests import davadar._fs from the build tree on PYTHONPATH. Cases that
need a fresh interpreter run `run_python`, which starts the interpreter under
test with the same environment.
"""
import ctypes
import dis
import os
import shutil
import subprocess
import sys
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


@pytest.fixture
def scratch_path(request, tmp_path):
    """A folder for files too large to keep: removed once the test has
    passed (pytest keeps tmp_path for several runs), kept when it failed."""
    path = tmp_path / "scratch"
    path.mkdir()
    yield path
    report = getattr(request.node, "report_call", None)
    if report is not None and report.passed:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def log_dir(tmp_path):
    """The log folder of the stores a test opens."""
    path = tmp_path / "store-log"
    path.mkdir()
    return path


def native_table(cls, length):
    """The first `length` entries of the native operation table that `cls`
    publishes in its "__pyx_vtable__" capsule, as addresses."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(vars(cls)["__pyx_vtable__"], None)
    assert address, f"{cls.__name__} publishes an empty table"
    return ctypes.cast(address, ctypes.POINTER(ctypes.c_void_p * length)).contents


def wait_inside_native_call(thread, function):
    """Waits until `thread`, which runs `function`, is inside the one call
    `function` makes: its frame stands on that call instruction while this
    thread holds the interpreter lock, which the eval loop gives up only
    before an instruction begins, so the call has begun and let the lock go.
    False when `thread` ended first: it never let the lock go in that call."""
    call = [i.offset for i in dis.get_instructions(function)
            if i.opname.startswith("CALL")]
    assert len(call) == 1, f"{function.__name__} makes more than one call"
    while thread.is_alive():
        frame = sys._current_frames().get(thread.ident)
        while frame is not None and frame.f_code is not function.__code__:
            frame = frame.f_back
        if frame is not None and frame.f_lasti == call[0]:
            return True
        time.sleep(0.001)  # gives the lock to the watched thread
    return False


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
def store(request, scratch_path, log_dir):
    """A fresh, empty store of each kind."""
    global _store_serial
    if request.param == "file":
        root = scratch_path / "store"
        root.mkdir()
        return Store("file", "file://" + str(root), root, log_dir)
    _store_serial += 1
    return Store("mem", f"mem://pytest-{os.getpid()}-{_store_serial}", None, log_dir)



@pytest.fixture
def filesystem(store):
    """A FileSystem connected to `store` without options."""
    return store.connect()
