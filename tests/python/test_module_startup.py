"""Start-up of davadar._fs: the namespace, the types and the import rules."""
import importlib
import io
import pickle
import queue
import sys
import weakref

import pytest

from conftest import native_table

# The module namespace after the dunders, in binding order.
BINDING_ORDER = [
    "_Weakrefable", "Config", "FileInfo", "FileStream", "FileSystem",
    "FileType", "Unknown", "Directory", "File", "Symlink", "MountPoint",
    "datetime", "timezone", "time", "warnings", "sys", "threading",
    "BufferedIOBase", "IOBase", "TextIOBase", "UnsupportedOperation",
    "Queue", "QueueEmpty", "encode_file_path", "ordered_dict", "pickle",
    "tobytes", "frombytes", "_file_type_to_string", "DEFAULT_BUFFER_SIZE",
    "connect", "__pyx_unpickle__Weakrefable",
]


def test_namespace_in_binding_order(run_python):
    # In a fresh interpreter: tests that rebind module names reorder them.
    proc = run_python("""
        import builtins
        import davadar._fs as fs
        assert fs.__builtins__ is builtins
        print(" ".join(n for n in vars(fs)
                       if not (n.startswith("__") and n.endswith("__"))
                       or n == "__pyx_unpickle__Weakrefable"))
    """)
    assert proc.stdout.split() == BINDING_ORDER


def test_imported_names_are_the_standard_ones(fs):
    import datetime
    import threading
    import time
    import warnings

    assert fs.datetime is datetime.datetime
    assert fs.timezone is datetime.timezone
    assert (fs.time, fs.warnings, fs.sys, fs.threading) == (time, warnings, sys, threading)
    assert fs.BufferedIOBase is io.BufferedIOBase
    assert fs.IOBase is io.IOBase and fs.TextIOBase is io.TextIOBase
    assert fs.UnsupportedOperation is io.UnsupportedOperation
    assert fs.Queue is queue.Queue and fs.QueueEmpty is queue.Empty
    assert fs.ordered_dict is dict


def test_constants(fs):
    assert fs.DEFAULT_BUFFER_SIZE == 65536
    assert fs.FileStream._default_chunk_size == 1048576


@pytest.mark.parametrize("name", ["_Weakrefable", "Config", "FileInfo", "FileStream", "FileSystem"])
def test_type_names(fs, name):
    t = getattr(fs, name)
    assert t.__module__ == "_fs"
    assert t.__qualname__ == name
    assert repr(t) == f"<class '_fs.{name}'>"


def test_functions_report_module_fs(fs):
    for f in (fs.tobytes, fs.frombytes, fs.encode_file_path, fs._file_type_to_string,
              fs.__pyx_unpickle__Weakrefable, fs.Config.get, fs.Config.__reduce__):
        assert f.__module__ == "_fs"
    assert fs.Config.get.__qualname__ == "Config.get"
    assert fs.tobytes.__qualname__ == "tobytes"


@pytest.mark.parametrize("name,base", [
    ("_Weakrefable", object), ("Config", "_Weakrefable"), ("FileInfo", "_Weakrefable"),
    ("FileStream", "_Weakrefable"), ("FileSystem", object),
])
def test_type_bases(fs, name, base):
    base = getattr(fs, base) if isinstance(base, str) else base
    assert getattr(fs, name).__bases__ == (base,)


def test_filestream_counts_as_buffered_io(fs):
    assert issubclass(fs.FileStream, io.BufferedIOBase)
    assert isinstance(fs.FileStream(), io.BufferedIOBase)


def test_weak_references(fs):
    for t in (fs._Weakrefable, fs.Config, fs.FileStream):
        obj = t()
        assert weakref.ref(obj)() is obj
    info = fs.FileInfo("/a")
    assert weakref.ref(info)() is info
    with pytest.raises(TypeError):
        weakref.ref(fs.FileSystem())
    assert not issubclass(fs.FileSystem, fs._Weakrefable)


def test_instances_have_no_dict(fs):
    for obj in (fs._Weakrefable(), fs.Config(), fs.FileInfo("/a"), fs.FileStream(),
                fs.FileSystem()):
        with pytest.raises(AttributeError):
            obj.anything = 1


@pytest.mark.parametrize("name", ["Config", "FileInfo", "FileStream", "FileSystem"])
def test_native_tables_are_published(fs, name):
    capsule = vars(getattr(fs, name))["__pyx_vtable__"]
    assert type(capsule).__name__ == "PycapsuleType" or "capsule" in repr(capsule)
    assert native_table(getattr(fs, name), 1)[0]  # a nameless capsule holding the table


def test_weakrefable_has_no_native_table(fs):
    assert "__pyx_vtable__" not in vars(fs._Weakrefable)


def test_types_accept_and_ignore_arguments(fs):
    fs.Config(1, 2, x=3)
    fs._Weakrefable(1, x=2)
    fs.FileStream(1, x=2)
    fs.FileSystem(1, 2, x=3)


@pytest.mark.parametrize("name", ["_Weakrefable", "Config", "FileInfo", "FileStream",
                                  "FileSystem"])
def test_abstract_subclasses_are_refused(fs, name):
    import abc

    class Abstract(getattr(fs, name), metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def f(self):
            pass

    class Concrete(Abstract):
        def f(self):
            return "made"

    args = ("/a",) if name == "FileInfo" else ()
    with pytest.raises(TypeError, match="Can't instantiate abstract class Abstract"):
        Abstract(*args)
    assert Concrete(*args).f() == "made"
    if name == "_Weakrefable":
        with pytest.raises(TypeError, match="Can't instantiate abstract class Abstract"):
            fs.__pyx_unpickle__Weakrefable(Abstract, 0xe3b0c44, None)


def test_sys_modules_entry(fs):
    assert sys.modules["_fs"] is fs


def test_reimport_after_removal_gives_the_same_module(fs):
    config_type = fs.Config
    del sys.modules["davadar._fs"]
    try:
        again = importlib.import_module("davadar._fs")
    finally:
        sys.modules["davadar._fs"] = fs
    assert again is fs
    assert again.Config is config_type
    assert importlib.import_module("davadar._fs") is fs


def test_existing_fs_entry_is_left_in_place(run_python):
    run_python("""
        import sys, types
        sentinel = types.ModuleType("_fs")
        sys.modules["_fs"] = sentinel
        import davadar._fs as m
        assert sys.modules["_fs"] is sentinel
        assert m.Config.__module__ == "_fs"
    """)


def test_pickle_is_the_standard_module_without_cloudpickle(fs):
    if importlib.util.find_spec("cloudpickle") is not None:
        pytest.skip("cloudpickle is installed here")
    assert fs.pickle is pickle


@pytest.mark.parametrize("body,expected", [
    ("MARK = 1\n", "cloudpickle"),
    ("raise ModuleNotFoundError('no such thing')\n", "pickle"),
    ("from nothing_here import x\n", "pickle"),
])
def test_pickle_is_cloudpickle_when_it_imports(run_python, tmp_path, body, expected):
    site = tmp_path / "site"
    site.mkdir()
    (site / "cloudpickle.py").write_text(body)
    proc = run_python("""
        import davadar._fs as m
        print(m.pickle.__name__)
    """, path=[site])
    assert proc.stdout.strip() == expected


def test_failed_start_up_leaves_a_traceback_entry_and_can_be_retried(run_python, tmp_path):
    # A cloudpickle that fails with anything but ImportError fails the start-up.
    site = tmp_path / "site"
    site.mkdir()
    (site / "cloudpickle.py").write_text("raise RuntimeError('broken cloudpickle')\n")
    proc = run_python(f"""
        import sys, traceback
        try:
            import davadar._fs
        except RuntimeError as e:
            text = "".join(traceback.format_exception(type(e), e, e.__traceback__))
            print("init _fs" in text, str(e))
        print("_fs" in sys.modules, "davadar._fs" in sys.modules)
        sys.path.remove({str(site)!r})
        sys.modules.pop("cloudpickle", None)
        import davadar._fs as m
        print(sys.modules["_fs"] is m, m.pickle.__name__, m.Config().get("k", "d"))
    """, path=[site])
    assert proc.stdout.splitlines() == [
        "True broken cloudpickle",
        "False False",
        "True pickle d",
    ]


# Two ways for the start-up to fail after the types are ready: an import of
# the module body (before any method is added), and the registration with
# BufferedIOBase (after FileStream's methods).
FAILED_START_UPS = {
    "queue unavailable": ("sys.modules['queue'] = None", "del sys.modules['queue']"),
    "registration fails": (
        "import io; io.BufferedIOBase.register = staticmethod(lambda cls: 1 / 0)",
        "import io; del io.BufferedIOBase.register",
    ),
}


@pytest.mark.parametrize("how", list(FAILED_START_UPS))
def test_types_reached_after_a_failed_start_up_raise(run_python, how):
    # The types stay reachable through object.__subclasses__(); what they
    # would look up in the forgotten namespace is refused with ImportError.
    break_it, mend_it = FAILED_START_UPS[how]
    proc = run_python(f"""
        import sys
        {break_it}
        try:
            import davadar._fs
        except (ImportError, ZeroDivisionError) as e:
            print("import failed")

        def fs_type(name):
            todo = [object]
            while todo:
                t = todo.pop()
                if t.__module__ == "_fs" and t.__name__ == name:
                    return t
                todo.extend(type.__subclasses__(t))

        FileInfo, FileStream, Weakrefable = map(fs_type, ["FileInfo", "FileStream", "_Weakrefable"])
        calls = [
            lambda: FileInfo("/a"),
            lambda: repr(FileInfo.__new__(FileInfo)),
            lambda: FileInfo.__new__(FileInfo).type,
            lambda: FileInfo.__new__(FileInfo).mtime,
            lambda: Weakrefable().__reduce__(),
        ]
        if hasattr(FileStream, "readline"):
            calls.append(lambda: FileStream().readline())
        for call in calls:
            try:
                call()
                print("no error")
            except ImportError as e:
                print(type(e).__name__, "'_fs' failed to start up" in str(e))
        {mend_it}
        import davadar._fs as m
        print(m.FileInfo is FileInfo, FileInfo("/a").path, FileInfo("/a").type.name)
    """)
    lines = proc.stdout.splitlines()
    assert lines[0] == "import failed"
    assert len(lines) >= 7 and set(lines[1:-1]) == {"ImportError True"}
    assert lines[-1] == "True /a Unknown"


@pytest.mark.parametrize("name", ["MemoryError", "TypeError", "AssertionError",
                                  "ValueError", "IOError", "open", "print", "StopIteration"])
def test_missing_builtin_fails_the_start_up(run_python, name):
    # The start-up fetches these builtins once; without one the import fails
    # with the usual NameError, leaves nothing behind, and can be retried.
    # (Without ImportError the import machinery itself fails first.)
    proc = run_python(f"""
        import builtins, sys, traceback
        write = sys.stdout.write
        saved = builtins.{name}
        del builtins.{name}
        try:
            import davadar._fs
        except NameError as e:
            text = "".join(traceback.format_exception(type(e), e, e.__traceback__))
            write(f"{{'init _fs' in text}} {{e}}\\n")
        builtins.{name} = saved
        write(f"{{'_fs' in sys.modules}} {{'davadar._fs' in sys.modules}}\\n")
        import davadar._fs as m
        write(m.Config().get("k", "d") + "\\n")
    """)
    assert proc.stdout.splitlines() == [
        f"True name '{name}' is not defined",
        "False False",
        "d",
    ]


# Py_GetVersion() formats its text afresh at each call, from a format string
# in the interpreter's read-only data: rewriting that format (in a throw-away
# interpreter) makes the runtime report another version.
PATCH_VERSION = """
import ctypes, re

def patch_runtime_version(prefix):
    old = b"%.80s (%.80s) %.80s\\0"
    new = prefix.encode() + b"%.80s%.80s\\0"
    assert len(new) <= len(old)
    libc = ctypes.CDLL(None)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    patched = 0
    for line in open("/proc/self/maps"):
        m = re.match(r"([0-9a-f]+)-([0-9a-f]+) r", line)
        if not m or "python" not in line:
            continue
        start, end = int(m[1], 16), int(m[2], 16)
        data = ctypes.string_at(start, end - start)
        pos = data.find(old)
        while pos >= 0:
            addr = start + pos
            page = addr & ~4095
            assert libc.mprotect(page, addr + len(old) - page, 7) == 0
            ctypes.memmove(addr, new, len(new))
            patched += 1
            pos = data.find(old, pos + 1)
    assert patched, "version format not found"
"""


@pytest.mark.parametrize("prefix,warns", [
    ("2.7.", "2.7"),
    ("3.99.", "3.99"),
    ("{major}.{minor}.", None),
])
def test_runtime_version_check(run_python, prefix, warns):
    major, minor = sys.version_info[:2]
    prefix = prefix.format(major=major, minor=minor)
    proc = run_python(PATCH_VERSION + f"""
import warnings
patch_runtime_version({prefix!r})
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import davadar._fs
for w in caught:
    print(w.category.__name__, w.message)
""")
    lines = proc.stdout.splitlines()
    if warns is None:
        assert lines == []
    else:
        assert lines == [
            f"RuntimeWarning compile time Python version {major}.{minor} of module '_fs' "
            f"does not match runtime version {warns}"
        ]


def test_version_warning_as_error_fails_the_import(run_python):
    proc = run_python(PATCH_VERSION + """
import sys, warnings
patch_runtime_version("2.7.")
warnings.simplefilter("error", RuntimeWarning)
try:
    import davadar._fs
except RuntimeWarning as e:
    print("RuntimeWarning", "does not match runtime version 2.7" in str(e))
print("davadar._fs" in sys.modules, "_fs" in sys.modules)
""")
    assert proc.stdout.splitlines() == ["RuntimeWarning True", "False False"]


def test_second_interpreter_is_refused(run_python):
    pytest.importorskip("_testcapi")
    proc = run_python('''
        import davadar._fs, _testcapi
        code = """if 1:
            import os
            try:
                import davadar._fs
            except ImportError as e:
                os.write(1, ("ImportError: " + str(e) + "\\\\n").encode())
            else:
                os.write(1, b"imported\\\\n")
        """
        _testcapi.run_in_subinterp(code)
    ''')
    assert proc.stdout.splitlines() == [
        "ImportError: Interpreter change detected - this module can only be loaded "
        "into one interpreter per process."
    ]
