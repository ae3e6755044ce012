"""Every public callable of the module core, fed hostile arguments: each call
returns or raises an ordinary exception, never crashes and never leaves a
SystemError (the sign of an error reported without an exception set)."""
import gc
import sys

import pytest


class RaisingInt:
    def __int__(self):
        raise ZeroDivisionError("int")


class WrongInt:
    def __int__(self):
        return "not an int"


class IntSubReturned:
    def __int__(self):
        return IntSub(3)


class RaisingBool:
    def __bool__(self):
        raise ZeroDivisionError("bool")


class WrongBool:
    def __bool__(self):
        return "yes"


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("index")


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("float")


class IntSub(int):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class RaisingEncode(str):
    def encode(self, *args, **kwargs):
        raise ZeroDivisionError("encode")


class RaisingDecode(bytes):
    def decode(self, *args, **kwargs):
        raise ZeroDivisionError("decode")


class RaisingName:
    @property
    def _name_(self):
        raise ZeroDivisionError("name")


HOSTILE = [
    None, True, 0, -1, 2**31, 2**63, 2**64, -2**100, 10**400, 0.5, -0.0,
    float("nan"), float("inf"), float("-inf"), "", "\ud800", "a\x00b", b"", b"\xff\x00",
    bytearray(b"x\x00"), memoryview(b"x"), [], (), {}, object(), RaisingInt(), WrongInt(),
    IntSubReturned(), RaisingBool(), WrongBool(), RaisingIndex(), RaisingFloat(), IntSub(7),
    StrSub("s"), BytesSub(b"b"), RaisingEncode("e"), RaisingDecode(b"d"), RaisingName(),
    type, int,
]
IDS = [f"{i}-{type(v).__name__}" for i, v in enumerate(HOSTILE)]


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
    import tracemalloc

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

    churn()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        churn()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 32 * 1024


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
