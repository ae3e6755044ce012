"""Every public callable of the module core, fed hostile arguments: each call
returns or raises an ordinary exception, never crashes and never leaves a
SystemError (the sign of an error reported without an exception set)."""
import gc
import sys
import tracemalloc

import pytest

from hostile import (
    RaisingInt,
    WrongInt,
    IntSubReturned,
    RaisingBool,
    WrongBool,
    RaisingIndex,
    RaisingFloat,
    IntSub,
    StrSub,
    BytesSub,
    RaisingEncode,
    RaisingDecode,
    RaisingName,
)


HOSTILE = [
    None, True, 0, -1, 2**31, 2**63, 2**64, -2**100, 10**400, 0.5, -0.0,
    float("nan"), float("inf"), float("-inf"), "", "\ud800", "a\x00b", b"", b"\xff\x00",
    bytearray(b"x\x00"), memoryview(b"x"), [], (), {}, object(), RaisingInt(), WrongInt(),
    IntSubReturned(), RaisingBool(), WrongBool(), RaisingIndex(), RaisingFloat(), IntSub(7),
    StrSub("s"), BytesSub(b"b"), RaisingEncode("e"), RaisingDecode(b"d"), RaisingName(),
    type, int,
]
IDS = [f"{i}-{type(v).__name__}" for i, v in enumerate(HOSTILE)]


def memory_growth(churn):
    """Bytes still allocated after a second run of `churn` (the first warms
    caches up)."""
    churn()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        churn()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def outcome(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except SystemError:
        raise
    except Exception:
        pass


CONFIG_METHODS = ["set", "get", "setInt32", "getInt32", "setInt64", "getInt64", "setDouble",
                  "getDouble", "setBool", "getBool"]


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_config_methods(fs, value):
    cfg = fs.Config()
    for name in CONFIG_METHODS:
        method = getattr(cfg, name)
        outcome(method, value, value)
        outcome(method, "k", value)
        outcome(method, value, 1)
        outcome(method, key=value, **{"value" if name.startswith("set") else "default": value})
        outcome(getattr(fs.Config, name), value, "k", 1)  # foreign receivers
    outcome(cfg.contains, value)
    outcome(cfg.__setstate__, value)
    outcome(cfg.__reduce__)


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_fileinfo(fs, value):
    outcome(fs.FileInfo, value)
    outcome(fs.FileInfo, "/a", value)
    outcome(fs.FileInfo, "/a", mtime=value)
    outcome(fs.FileInfo, "/a", size=value)
    outcome(fs.FileInfo, value, value, mtime=value, size=value)
    info = fs.FileInfo("/a", 2, mtime=1, size=1)
    outcome(info.__init__, value, value)
    for name in ("type", "is_file", "is_dir", "is_symlink", "path", "user", "group", "size",
                 "perm", "atime", "mtime"):
        outcome(getattr, info, name)
    outcome(repr, info)
    outcome(info.__setstate__, value)


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_module_functions(fs, value):
    for f in (fs.tobytes, fs.encode_file_path, fs._file_type_to_string):
        outcome(f, value)
        outcome(f, o=value) if f is fs.tobytes else None
    outcome(fs.frombytes, value)
    outcome(fs.frombytes, value, safe=value)
    outcome(fs.frombytes, b"\xff", safe=value)
    outcome(fs.__pyx_unpickle__Weakrefable, value, value, value)
    outcome(fs.__pyx_unpickle__Weakrefable, fs._Weakrefable, value, ())
    outcome(fs.__pyx_unpickle__Weakrefable, fs._Weakrefable, 0xe3b0c44, value)
    outcome(fs.__pyx_unpickle__Weakrefable, value, 0xe3b0c44, None)


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_creation_and_pickling_methods(fs, value):
    for typ in (fs._Weakrefable, fs.Config, fs.FileStream, fs.FileSystem):
        outcome(typ, value, value, key=value)
        obj = typ()
        outcome(obj.__setstate__, value)
        outcome(obj.__setstate__, (value,))
    outcome(fs._Weakrefable().__reduce__)


def test_hostile_keyword_names(fs):
    cfg = fs.Config()
    for kwargs in ({"": 1}, {"\ud800": 1}, {"key\x00": 1}, {"k" * 10000: 1},
                   {f"x{i}": i for i in range(100)}):
        outcome(cfg.get, "k", **kwargs)
        outcome(fs.FileInfo, "/a", **kwargs)


def test_failing_and_succeeding_calls_do_not_leak(fs):
    # A leaked reference per call would keep about 2000 objects alive here.

    cfg = fs.Config()

    def churn():
        for _ in range(2000):
            outcome(cfg.setInt32, "k", "x")
            outcome(cfg.get, "k", None)
            outcome(cfg.get, "k", "d", extra=1)
            outcome(fs.FileInfo, None)
            outcome(fs.frombytes, b"\xff")
            cfg.set("k", "v")
            cfg.get("k")
            cfg.getInt64("n", 5)
            repr(fs.FileInfo("/a", 2, size=1))
            fs._Weakrefable().__reduce__()

    assert memory_growth(churn) < 32 * 1024


def test_exception_of_a_finalising_stream_keeps_it_alive(fs, monkeypatch):
    # The exception raised while a stream is finalised may hold the stream:
    # the stream must then stay a valid object, not be freed under it.
    kept = []
    monkeypatch.setattr(sys, "unraisablehook", kept.append)

    class Stream(fs.FileStream):
        @property
        def closed(self):
            raise LookupError(self)

    Stream()
    gc.collect()
    assert len(kept) == 1
    assert kept[0].object == "_fs.FileStream.__dealloc__"
    stream = kept[0].exc_value.args[0]
    assert type(stream) is Stream
    assert stream.__reduce__ is not None
    monkeypatch.undo()
    kept.clear()
    del stream


# ---------------------------------------------------------------------------
# FileSystem and connect on a connected store. Every call either returns a
# result of the method's kind or raises an ordinary exception.


def result_of(call, *args, **kwargs):
    """What the call returned, or None when it raised (SystemError excepted)."""
    try:
        return call(*args, **kwargs)
    except SystemError:
        raise
    except Exception:
        return None


# name: (parameter names, sane arguments, kinds a result may have). The sane
# arguments leave the store usable: mode 0o755 keeps even the root
# traversable should a hostile path name it.
FILESYSTEM_METHODS = {
    "mkdir": (("path", "recursive"), ("/h/made", True), (bool,)),
    "remove": (("path", "recursive"), ("/h/missing", False), (bool,)),
    "rename": (("src", "dst"), ("/h/missing", "/h/other"), (bool,)),
    "get_file_info": (("path",), ("/h/f",), ("FileInfo",)),
    "exists": (("path",), ("/h/f",), (bool,)),
    "listdir": (("path", "recursive"), ("/h", False), (list,)),
    "chmod": (("path", "mode"), ("/h/f", 0o755), (bool,)),
    "chown": (("path", "owner", "group"), ("/h/f", None, None), (bool,)),
}


def argument_sets(names, sane, value):
    """The hostile value in each position in turn, in all at once, by
    position and by keyword."""
    for i in range(len(names)):
        args = list(sane)
        args[i] = value
        yield tuple(args), {}
        yield tuple(args[:i]), dict(zip(names[i:], args[i:]))
    yield (value,) * len(names), {}
    yield (), dict.fromkeys(names, value)


def check_result(fs, result, kinds):
    if result is None:
        return
    allowed = tuple(getattr(fs, k) if isinstance(k, str) else k for k in kinds)
    assert isinstance(result, allowed), result


@pytest.fixture
def hostile_target(filesystem):
    filesystem.mkdir("/h")
    with filesystem.open("/h/f", "wb") as f:
        f.write(b"data")
    return filesystem


@pytest.mark.parametrize("name", list(FILESYSTEM_METHODS))
@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_filesystem_methods(fs, hostile_target, name, value):
    names, sane, kinds = FILESYSTEM_METHODS[name]
    method = getattr(hostile_target, name)
    for args, kwargs in argument_sets(names, sane, value):
        check_result(fs, result_of(method, *args, **kwargs), kinds)
    # Called through the type, the hostile value is the receiver.
    with pytest.raises(TypeError):
        getattr(fs.FileSystem, name)(value, *sane)
    # The connection is as usable as before.
    assert hostile_target.exists("/h/f") is True
    assert hostile_target.get_file_info("/h/f").size == 4


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_connect_and_connect_method(fs, store, filesystem, value):
    names = ("uri", "user", "config")
    sane = (store.uri, "tester", None)
    for args, kwargs in argument_sets(names, sane, value):
        check_result(fs, result_of(fs.connect, *args, **kwargs), (fs.FileSystem,))
        fresh = fs.FileSystem()
        connected = result_of(fresh._connect, *args, **kwargs)
        assert connected in (None, True)
        if connected:
            assert fresh.exists("/") is True
        # A second connection on a connected object is refused, whatever it is given.
        assert result_of(filesystem._connect, *args, **kwargs) is None
    with pytest.raises(TypeError):
        fs.FileSystem._connect(value, store.uri)
    assert filesystem.exists("/") is True


def test_hostile_keyword_names_on_filesystem_methods(fs, filesystem):
    for kwargs in ({"": 1}, {"\ud800": 1}, {"path\x00": 1}, {"p" * 10000: 1},
                   {f"x{i}": i for i in range(100)}):
        for name, (_, sane, _) in FILESYSTEM_METHODS.items():
            with pytest.raises(TypeError):
                getattr(filesystem, name)(*sane, **kwargs)
        with pytest.raises(TypeError):
            fs.connect(filesystem, **kwargs)
        with pytest.raises(TypeError):
            fs.FileSystem()._connect("mem://never", **kwargs)
    assert filesystem.exists("/") is True


def test_failing_and_succeeding_filesystem_calls_do_not_leak(fs, store, tmp_path):
    # A leaked reference (a message, a FileInfo, a list) per call would keep
    # about 500 objects alive here.

    config = fs.Config()
    config.set("logger.dir", str(tmp_path))  # the failed calls' log lines go here
    filesystem = store.connect(config=config)
    filesystem.mkdir("/d/e")

    def churn():
        for _ in range(500):
            filesystem.mkdir("/d/e")
            filesystem.exists("/d")
            filesystem.exists("/missing")
            filesystem.get_file_info("/d")
            filesystem.listdir("/d", True)
            outcome(filesystem.get_file_info, "/missing")
            outcome(filesystem.listdir, "/missing")
            outcome(filesystem.rename, "/missing", "/x")
            outcome(filesystem.remove, "/missing")
            outcome(filesystem.mkdir, 5)
            outcome(filesystem.mkdir, "/d", RaisingBool())
            outcome(filesystem.chmod, "/d", "x")
            outcome(filesystem.chown, "/d", 5)
            outcome(filesystem.exists, "/a\x00")
            outcome(filesystem._connect, store.uri, "tester", config)
            outcome(fs.connect, store.uri, "tester", 5)
            outcome(fs.connect, "")

    assert memory_growth(churn) < 32 * 1024
