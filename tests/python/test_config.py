"""Config: typed options over the shared option map, and its native table."""
import ctypes
import weakref

import pytest

from conftest import native_table


@pytest.fixture
def cfg(fs):
    return fs.Config()


def test_fresh_config_gives_the_defaults(cfg):
    assert cfg.get("k") == ""
    assert cfg.getInt32("k") == 0 and cfg.getInt64("k") == 0
    assert cfg.getDouble("k") == 0.0 and isinstance(cfg.getDouble("k"), float)
    assert cfg.getBool("k") is False
    assert cfg.contains("k") is False


def test_given_defaults(cfg):
    assert cfg.get("k", b"x") == "x"
    assert cfg.getInt32("k", default=2.5) == 2
    assert cfg.getInt64("k", -7) == -7
    assert cfg.getDouble("k", 2) == 2.0
    assert cfg.getBool("k", "x") is True


def test_keys_are_byte_strings(cfg):
    cfg.set("k", "v")
    assert cfg.get(b"k") == "v"
    assert cfg.get(bytearray(b"k")) == "v"
    assert cfg.contains("k")
    cfg.set("\u00e9", "\u00e8")
    assert cfg.get(b"\xc3\xa9") == "\u00e8"
    cfg.set(b"a\x00b", "nul")
    assert cfg.get(b"a\x00b") == "nul"
    assert not cfg.contains(b"a")


def test_default_is_converted_even_when_the_key_is_set(cfg):
    cfg.set("k", "v")
    with pytest.raises(TypeError):
        cfg.get("k", None)


def test_value_that_is_not_utf8(cfg):
    cfg.set("k", b"\xff")
    with pytest.raises(UnicodeDecodeError):
        cfg.get("k")
    assert cfg.contains("k")


@pytest.mark.parametrize("key", [1, None, memoryview(b"k"), 1.5, object()])
def test_keys_that_are_not_byte_strings(cfg, key):
    with pytest.raises(TypeError):
        cfg.set(key, "v")
    with pytest.raises(TypeError):
        cfg.contains(key)


# (method, value, stored as seen through the getter of the same width)
ACCEPTED = [
    ("setInt32", -2**31, -2**31),
    ("setInt32", 2**31 - 1, 2**31 - 1),
    ("setInt32", 3.9, 3),
    ("setInt32", -3.9, -3),
    ("setInt32", True, 1),
    ("setInt64", -2**63, -2**63),
    ("setInt64", 2**63 - 1, 2**63 - 1),
    ("setDouble", 2, 2.0),
    ("setDouble", 0.25, 0.25),
    ("setBool", "false", True),
    ("setBool", None, False),
    ("setBool", [], False),
    ("setBool", 2, True),
]


@pytest.mark.parametrize("setter,value,stored", ACCEPTED)
def test_typed_setters(cfg, setter, value, stored):
    getattr(cfg, setter)("k", value)
    getter = "g" + setter[1:]
    result = getattr(cfg, getter)("k")
    assert result == stored and type(result) is type(stored)


# (method, value, exception, exact message or None for the host's own)
REFUSED = [
    ("setInt32", 2**31, OverflowError, "value too large to convert to int32_t"),
    ("setInt32", -2**31 - 1, OverflowError, "value too large to convert to int32_t"),
    ("setInt32", 2**64, OverflowError, None),
    ("setInt32", "3", TypeError, "an integer is required"),
    ("setInt32", None, TypeError, "an integer is required"),
    ("setInt32", float("nan"), ValueError, None),
    ("setInt32", float("inf"), OverflowError, None),
    ("setInt64", 2**63, OverflowError, None),
    ("setInt64", -2**63 - 1, OverflowError, None),
    ("setInt64", b"1", TypeError, "an integer is required"),
    ("setDouble", "2", TypeError, None),
    ("setDouble", 10**400, OverflowError, None),
]


@pytest.mark.parametrize("setter,value,exc,message", REFUSED)
def test_typed_setters_refuse(cfg, setter, value, exc, message):
    with pytest.raises(exc) as info:
        getattr(cfg, setter)("k", value)
    if message is not None:
        assert str(info.value) == message
    else:
        assert "int32_t" not in str(info.value)
    assert not cfg.contains("k")  # nothing stored


def test_value_is_converted_before_the_key(cfg):
    with pytest.raises(TypeError) as info:
        cfg.setInt32(None, "x")
    assert str(info.value) == "an integer is required"
    with pytest.raises(TypeError) as info:
        cfg.setInt32(None, 1)
    assert str(info.value) != "an integer is required"


def test_getters_fall_back_on_text_that_does_not_parse(cfg, capfd):
    cfg.setInt64("k", 2**40)
    assert cfg.getInt32("k", 5) == 5
    cfg.set("d", "not a number")
    assert cfg.getDouble("d", 1.5) == 1.5
    assert capfd.readouterr().err  # the option map says why on standard error


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IntSub(int):
    pass


def test_integer_conversion_through_int(cfg):
    cfg.setInt32("k", IntLike(7))
    assert cfg.getInt32("k") == 7
    with pytest.raises(TypeError) as info:
        cfg.setInt32("k", IntLike("7"))
    assert str(info.value) == "__int__ returned non-int (type str)"
    with pytest.raises(OverflowError) as info:
        cfg.setInt32("k", IntLike(2**31))
    assert str(info.value) == "value too large to convert to int32_t"
    with pytest.warns(DeprecationWarning, match="__int__ returned non-int"):
        cfg.setInt32("k", IntLike(IntSub(9)))
    assert cfg.getInt32("k") == 9
    cfg.setInt64("k", IntSub(2**40))  # int subclasses go straight through
    assert cfg.getInt64("k") == 2**40


def test_subclass_override_runs_for_python_calls_on_the_instance(fs):
    class Sub(fs.Config):
        def get(self, key, default=""):
            return "override"

    s = Sub()
    s.set("k", "v")
    assert s.get("k") == "override"
    assert fs.Config.get(s, "k") == "v"


def test_weak_reference_and_lifetime(fs):
    c = fs.Config()
    ref = weakref.ref(c)
    del c
    assert ref() is None


# --- the native table, called as another extension module would -----------

ENTRY = {name: i for i, name in enumerate([
    "wrap", "unwrap", "unwrap_safe", "set", "get", "setInt32", "getInt32", "setInt64",
    "getInt64", "setDouble", "getDouble", "setBool", "getBool", "contains"])}


class GetOptional(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("default", ctypes.py_object)]


class GetInt32Optional(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("default", ctypes.c_int32)]


P = ctypes.py_object
SIGNATURES = {
    "set": ctypes.PYFUNCTYPE(None, P, P, P, ctypes.c_int),
    "get": ctypes.PYFUNCTYPE(P, P, P, ctypes.c_int, ctypes.POINTER(GetOptional)),
    "getInt32": ctypes.PYFUNCTYPE(ctypes.c_int64, P, P, ctypes.c_int,
                                  ctypes.POINTER(GetInt32Optional)),
    "setBool": ctypes.PYFUNCTYPE(None, P, P, ctypes.c_bool, ctypes.c_int),
    "contains": ctypes.PYFUNCTYPE(ctypes.c_bool, P, P, ctypes.c_int),
}


@pytest.fixture
def entry(fs):
    table = native_table(fs.Config, len(ENTRY))

    def lookup(name):
        return SIGNATURES[name](table[ENTRY[name]])

    return lookup


@pytest.fixture
def overriding(fs):
    calls = []

    class Overriding(fs.Config):
        def get(self, key, default=""):
            calls.append(("get", key, default))
            return "from override"

        def getInt32(self, key, default=0):
            calls.append(("getInt32", key, default))
            return 2**40  # taken as 64-bit, without the int32 range check

        def setBool(self, key, value):
            calls.append(("setBool", key, value))

        def contains(self, key):
            calls.append(("contains", key))
            return []

    return Overriding(), calls


def test_entries_with_dispatch_skipped_run_their_own_body(fs, entry, overriding):
    obj, calls = overriding
    entry("set")(obj, "k", "v", 1)
    assert entry("get")(obj, "k", 1, None) == "v"
    assert entry("get")(obj, "missing", 1, ctypes.pointer(GetOptional(1, "d"))) == "d"
    assert entry("getInt32")(obj, "missing", 1, ctypes.pointer(GetInt32Optional(1, -4))) == -4
    assert entry("getInt32")(obj, "missing", 1, ctypes.pointer(GetInt32Optional(0, -4))) == 0
    assert entry("contains")(obj, "k", 1) is True
    assert calls == []


def test_entries_with_dispatch_run_the_override(fs, entry, overriding):
    obj, calls = overriding
    assert entry("get")(obj, "k", 0, None) == "from override"
    assert entry("getInt32")(obj, "k", 0, ctypes.pointer(GetInt32Optional(1, 3))) == 2**40
    entry("setBool")(obj, "k", True, 0)
    assert entry("contains")(obj, "k", 0) is False
    assert calls == [("get", "k", ""), ("getInt32", "k", 3), ("setBool", "k", True),
                     ("contains", "k")]
    assert not fs.Config.contains(obj, "k")  # the override of setBool stored nothing


def test_entries_without_an_override_run_their_own_body(fs, entry):
    class Plain(fs.Config):
        pass

    for obj in (fs.Config(), Plain()):
        entry("set")(obj, "k", "v", 0)
        assert entry("get")(obj, "k", 0, None) == "v"
        assert entry("contains")(obj, "k", 0) is True


def test_entries_report_errors_as_exceptions(fs, entry):
    with pytest.raises(TypeError):
        entry("set")(fs.Config(), None, "v", 1)
    with pytest.raises(TypeError):
        entry("contains")(fs.Config(), 5, 0)

    class Raising(fs.Config):
        def get(self, key, default=""):
            raise KeyError(key)

    with pytest.raises(KeyError):
        entry("get")(Raising(), "k", 0, None)


# The handle of a TvkConfig (a shared pointer, two machine words) passes by
# address both ways. A handle that unwrap fills is handed on to wrap, which
# moves it out, so nothing is left for this side to release.


@pytest.fixture
def handles(fs):
    table = native_table(fs.Config, len(ENTRY))
    wrap = ctypes.PYFUNCTYPE(P, ctypes.c_void_p)(table[ENTRY["wrap"]])
    unwrap = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, P)(table[ENTRY["unwrap"]])
    unwrap_safe = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, P)(table[ENTRY["unwrap_safe"]])
    return wrap, unwrap, unwrap_safe


@pytest.mark.parametrize("entry", ["unwrap", "unwrap_safe"])
def test_unwrapped_map_is_shared_by_a_wrapped_config(fs, handles, entry):
    wrap, unwrap, unwrap_safe = handles

    class Sub(fs.Config):
        pass

    original = Sub()
    handle = (ctypes.c_void_p * 2)()
    (unwrap if entry == "unwrap" else unwrap_safe)(ctypes.addressof(handle), original)
    assert handle[0]
    copy = wrap(ctypes.addressof(handle))
    assert list(handle) == [None, None]
    assert type(copy) is fs.Config
    original.set("k", "v")
    assert copy.get("k") == "v"
    del original
    copy.setInt32("n", 5)
    assert copy.getInt32("n") == 5 and copy.get("k") == "v"


@pytest.mark.parametrize("make", [lambda fs: 5, lambda fs: None, lambda fs: "k",
                                  lambda fs: fs.FileInfo("/a")], ids=["int", "None", "str", "FileInfo"])
def test_unwrap_safe_refuses_other_objects(fs, handles, make):
    obj = make(fs)
    handle = (ctypes.c_void_p * 2)()
    with pytest.raises(TypeError) as info:
        handles[2](ctypes.addressof(handle), obj)
    assert info.value.args == (f"Expected Config instance, got {type(obj)}",)
    assert list(handle) == [None, None]
