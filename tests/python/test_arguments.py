"""The argument parser and the module's function type, seen through Config,
FileInfo and the module functions."""
import ctypes
import pickle

import pytest


@pytest.fixture
def cfg(fs):
    return fs.Config()


# (call, exact TypeError text)
ARGUMENT_ERRORS = [
    (lambda fs, c: c.get(), "get() takes at least 1 positional argument (0 given)"),
    (lambda fs, c: c.get("a", "b", "c"), "get() takes at most 2 positional arguments (3 given)"),
    (lambda fs, c: c.set("k"), "set() takes exactly 2 positional arguments (1 given)"),
    (lambda fs, c: c.set(value="v"), "set() takes exactly 2 positional arguments (0 given)"),
    # A missing required argument is reported before a keyword given twice.
    (lambda fs, c: c.set("k", key="x"), "set() takes exactly 2 positional arguments (1 given)"),
    (lambda fs, c: c.set("k", "v", key="x"),
     "set() got multiple values for keyword argument 'key'"),
    (lambda fs, c: c.contains("k", nokey=1), "contains() got an unexpected keyword argument 'nokey'"),
    (lambda fs, c: c.contains(), "contains() takes exactly 1 positional argument (0 given)"),
    (lambda fs, c: c.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
    (lambda fs, c: fs.Config.get(), "get() needs an argument"),
    (lambda fs, c: fs.Config.get(key="k"), "get() needs an argument"),
    (lambda fs, c: fs.frombytes(b"a", True),
     "frombytes() takes exactly 1 positional argument (2 given)"),
    (lambda fs, c: fs.frombytes(b"a", unsafe=True),
     "frombytes() got an unexpected keyword argument 'unsafe'"),
    (lambda fs, c: fs.tobytes(), "tobytes() takes exactly 1 positional argument (0 given)"),
    (lambda fs, c: fs.tobytes(1, 2), "tobytes() takes exactly 1 positional argument (2 given)"),
    (lambda fs, c: fs.__pyx_unpickle__Weakrefable(1, 2),
     "__pyx_unpickle__Weakrefable() takes exactly 3 positional arguments (2 given)"),
    (lambda fs, c: fs.FileInfo(), "__init__() takes at least 1 positional argument (0 given)"),
    (lambda fs, c: fs.FileInfo("/a", 1, 2),
     "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda fs, c: fs.FileInfo("/a", x=1), "__init__() got an unexpected keyword argument 'x'"),
    (lambda fs, c: fs.FileInfo("/a", path="/b"),
     "__init__() got multiple values for keyword argument 'path'"),
    (lambda fs, c: fs.FileInfo("/a", **{1: 2}), "__init__() keywords must be strings"),
]


@pytest.mark.parametrize("call,message", ARGUMENT_ERRORS)
def test_argument_errors(fs, cfg, call, message):
    with pytest.raises(TypeError) as info:
        call(fs, cfg)
    assert str(info.value) == message


def test_non_text_keyword_reaching_a_function(fs):
    # Python-level calls refuse such keywords before any function runs; a
    # native vectorcall can still hand one over.
    call = ctypes.pythonapi.PyObject_VectorcallMethod
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                     ctypes.py_object]
    args = (ctypes.py_object * 3)(fs, b"x", 5)
    with pytest.raises(TypeError) as info:
        call("tobytes", args, 2, (1,))
    assert str(info.value) == "tobytes() keywords must be strings"


def test_foreign_receiver_is_refused(fs):
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        fs.Config.get(5, "k")
    with pytest.raises(TypeError, match="'_fs.Config'"):
        fs.Config.contains(fs.FileInfo("/a"), "k")


def test_arguments_by_keyword_and_by_position(fs, cfg):
    cfg.set(value="v", key="k")
    assert cfg.get(key="k", default="d") == "v"
    assert cfg.get("missing", default="d") == "d"
    assert fs.Config.get(cfg, "k") == "v"
    # A keyword name that is equal but not the same object still matches.
    name = "".join(["ke", "y"])
    assert cfg.get(**{name: "k"}) == "v"
    assert fs.frombytes(o=b"\xff", safe=True) == "\ufffd"


@pytest.mark.parametrize("name,defaults", [
    ("get", ("",)), ("getInt32", (0,)), ("getInt64", (0,)), ("getDouble", (0.0,)),
    ("getBool", (False,)), ("set", None), ("contains", None),
])
def test_config_defaults(fs, name, defaults):
    f = getattr(fs.Config, name)
    assert f.__defaults__ == defaults
    assert f.__kwdefaults__ is None


def test_function_attributes(fs):
    assert fs.frombytes.__kwdefaults__ == {"safe": False}
    assert fs.frombytes.__defaults__ is None
    assert fs.tobytes.__name__ == "tobytes"
    assert fs.tobytes.__doc__.startswith("Encode a unicode or bytes string to bytes.")
    assert fs.frombytes.__doc__.startswith("Decode the given bytestring to unicode.")
    assert fs.encode_file_path.__doc__ is None
    assert fs.Config.getInt32.__name__ == "getInt32"
    assert fs.Config.getInt32.__qualname__ == "Config.getInt32"
    assert fs.FileInfo.__reduce__.__qualname__ == "FileInfo.__reduce__"


def test_methods_bind_like_python_functions(fs, cfg):
    bound = cfg.get
    assert bound.__self__ is cfg
    assert bound.__func__ is fs.Config.get
    assert bound("k", "d") == "d"
    assert fs.Config.__dict__["get"].__get__(None, fs.Config) is fs.Config.get
    # Methods work on instances of Python subclasses.
    class Sub(fs.Config):
        pass

    assert fs.Config.get(Sub(), "k", "d") == "d"


@pytest.mark.parametrize("name", ["tobytes", "frombytes", "__pyx_unpickle__Weakrefable"])
def test_module_functions_pickle_by_reference(fs, name):
    f = getattr(fs, name)
    assert pickle.loads(pickle.dumps(f)) is f


def test_methods_pickle_by_reference(fs):
    assert pickle.loads(pickle.dumps(fs.Config.get)) is fs.Config.get


@pytest.mark.parametrize("name,text", [
    ("Config.get", "(self, /, key, default='')"),
    ("Config.getDouble", "(self, /, key, default=0.0)"),
    ("Config.set", "(self, /, key, value)"),
    ("frombytes", "(o, *, safe=False)"),
    ("__pyx_unpickle__Weakrefable", "(__pyx_type, __pyx_checksum, __pyx_state)"),
])
def test_signatures_are_introspectable(fs, name, text):
    import inspect

    obj = fs
    for part in name.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == text
