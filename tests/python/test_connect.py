"""FileSystem: connecting, the connection's life, and the native operation
table as other extension modules call it."""
import ctypes
import gc
import io
import warnings

import pytest

from conftest import native_table


def failing_init(fs, code=3005, msg="boom"):
    config = fs.Config()
    config.set("tvk.failpoint.init", f"code={code};msg={msg}")
    return config


# ---------------------------------------------------------------------------
# connect and _connect


def test_connect_gives_a_working_connection(fs, store):
    filesystem = fs.connect(store.uri, "tester", fs.Config())
    assert type(filesystem) is fs.FileSystem
    assert filesystem.mkdir("/d") is True
    assert filesystem.exists("/d") is True


def test_connect_without_config_or_user(fs, store):
    # No Config stands for an empty option map; no user for an empty name.
    filesystem = fs.connect(store.uri)
    assert filesystem.mkdir("/d") is True
    filesystem = fs.connect(uri=store.uri.encode(), user=None, config=None)
    assert filesystem.exists("/d") is True


@pytest.mark.parametrize("user", ["tester", b"tester", bytearray(b"tester"), "\u00fcser"])
def test_connect_user_forms(fs, store, user):
    filesystem = store.connect(user=user)
    assert filesystem.exists("/") is True


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda fs: fs.connect(), Exception, "uri shouldn't empty"),
        (lambda fs: fs.connect(b""), Exception, "uri shouldn't empty"),
        (lambda fs: fs.connect(""), Exception, "uri shouldn't empty"),
        (lambda fs: fs.connect(123), TypeError, "Path must be a string"),
        (lambda fs: fs.connect("mem://x", "u", "x"), TypeError, "Cannot convert str to _fs.Config"),
        (lambda fs: fs.connect("mem://x", "u", 5), TypeError, "Cannot convert int to _fs.Config"),
        (lambda fs: fs.FileSystem()._connect(), Exception, "uri shouldn't empty"),
        (lambda fs: fs.FileSystem()._connect(123), TypeError, "Path must be a string"),
        (
            lambda fs: fs.FileSystem()._connect("mem://x", "u", 5),
            TypeError,
            "Argument 'config' has incorrect type (expected _fs.Config, got int)",
        ),
    ],
)
def test_connect_argument_errors(fs, call, error, message):
    with pytest.raises(error) as info:
        call(fs)
    assert type(info.value) is error
    assert info.value.args == (message,)


@pytest.mark.parametrize("user, owner", [
    ("\u00fcser", "\u00fcser"),
    (b"tester", "tester"),
    (bytearray("\u00e9mile".encode()), "\u00e9mile"),
    ("", None),
    (None, None),
])
def test_user_reaches_the_store_as_its_bytes(fs, user, owner):
    # A memory store owns new entries by the connecting user, or by the
    # process's user when the name is empty.
    import os
    import pwd

    filesystem = fs.connect(f"mem://user-{id(user)}-{len(str(user))}", user)
    filesystem.mkdir("/d")
    info = filesystem.get_file_info("/d")
    expected = owner if owner is not None else pwd.getpwuid(os.getuid()).pw_name
    assert (info.user, info.group) == (expected, expected)


def test_refused_connection_names_the_user_in_utf8(fs, store):
    with pytest.raises(ValueError) as info:
        store.connect(config=failing_init(fs), user="\u00fcser")
    assert "\u00fcser".encode() in info.value.args[0]


@pytest.mark.parametrize("uri_suffix, user", [("\x00/x", "tester"), ("", "te\x00ster")])
def test_nul_byte_in_uri_or_user_is_refused(fs, store, uri_suffix, user):
    # Never cut short at the NUL: the store refuses the whole connection.
    with pytest.raises(ValueError) as info:
        fs.connect(store.uri + uri_suffix, user)
    (message,) = info.value.args
    assert message.startswith(b"init failed ")
    assert (store.uri + uri_suffix).encode() in message and user.encode() in message


def test_config_type_checked_before_the_store(fs):
    # A refused Config never reaches init: an init failpoint would show it.
    class NotAConfig:
        pass

    with pytest.raises(TypeError, match="Cannot convert .*NotAConfig to _fs.Config"):
        fs.connect("mem://never", "u", NotAConfig())


def test_user_of_wrong_type(fs, store):
    with pytest.raises(TypeError):
        store.connect(user=5)
    filesystem = fs.FileSystem()
    with pytest.raises(TypeError):
        filesystem._connect(store.uri, 5)
    # Nothing was connected: the object can still connect.
    assert filesystem._connect(store.uri, "tester") is True


def test_config_subclass_is_a_config(fs, store):
    class MyConfig(fs.Config):
        pass

    assert store.connect(config=MyConfig()).exists("/") is True


def test_connect_method_returns_true_and_connects(fs, store):
    filesystem = fs.FileSystem(1, 2, x=3)
    assert filesystem._connect(uri=store.uri, user="tester", config=fs.Config()) is True
    assert filesystem.exists("/") is True


def test_second_connect_is_refused_and_first_connection_stays(fs, store, tmp_path):
    filesystem = store.connect()
    filesystem.mkdir("/kept")
    other = tmp_path / "other"
    other.mkdir()
    with pytest.raises(ValueError) as info:
        filesystem._connect("file://" + str(other), "someone")
    assert info.value.args == (b"init failed already inited",)
    assert filesystem.exists("/kept") is True


def test_failed_connect_keeps_what_it_assigned(fs, store, capsys):
    # The transfers read `_config`: a download without a buffer size prints
    # the size it takes from there. A conversion failure leaves the earlier
    # `_config`; a second connection takes the new one before init refuses.
    filesystem = store.connect()
    with filesystem.open("/f", "wb") as f:
        f.write(b"data")
    sized = fs.Config()
    sized.set("fs.zdn.read.buffer.size", "4096")
    downloaded = []

    def download():
        class Sink:  # `read` marks it a stream rather than a local path
            def read(self, *args):
                raise AssertionError("never read")

            def write(self, data):
                downloaded.append(bytes(data))

        filesystem.download("/f", Sink())
        return capsys.readouterr().out

    with pytest.raises(TypeError):
        filesystem._connect(store.uri, 5, sized)
    with pytest.raises(TypeError, match="Path must be a string"):
        filesystem._connect(5, "tester", sized)
    with pytest.raises(Exception, match="uri shouldn't empty"):
        filesystem._connect("", "tester", sized)
    assert download() == ""
    with pytest.raises(ValueError, match="already inited"):
        filesystem._connect(store.uri, "tester", sized)
    assert download() == "download_buffer_size 4096\n"
    assert downloaded == [b"data", b"data"]


@pytest.mark.parametrize("code, msg", [(3005, "boom"), (3007, "no entry; try later")])
def test_refused_connection(fs, store, code, msg):
    with pytest.raises(ValueError) as info:
        store.connect(config=failing_init(fs, code, msg))
    (message,) = info.value.args
    assert isinstance(message, bytes)
    assert message.startswith(b"init failed ")
    assert store.uri.encode() in message and b"tester" in message
    assert message.endswith(msg.encode())


def test_missing_local_directory_is_refused(fs, tmp_path):
    uri = "file://" + str(tmp_path / "missing")
    with pytest.raises(ValueError) as info:
        fs.connect(uri, "tester")
    assert info.value.args[0].startswith(b"init failed ")
    assert uri.encode() in info.value.args[0]


def test_connect_may_follow_a_refused_connection(fs, store):
    filesystem = fs.FileSystem()
    with pytest.raises(ValueError):
        filesystem._connect(store.uri, "tester", failing_init(fs))
    with pytest.raises(IOError):
        filesystem.mkdir("/d")
    assert filesystem._connect(store.uri, "tester") is True
    assert filesystem.mkdir("/d") is True


def test_connect_drops_warnings_and_restores_filters(fs, store, monkeypatch):
    # tobytes is looked up by name at each use, so a warning raised in it is
    # raised inside connect; the caller's "error" filter must not see it.
    original = fs.tobytes
    refusing = failing_init(fs)

    def warning_tobytes(o):
        warnings.warn("converting", UserWarning)
        return original(o)

    monkeypatch.setattr(fs, "tobytes", warning_tobytes)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("error")
        before = list(warnings.filters)
        filesystem = store.connect()
        assert warnings.filters == before
        with pytest.raises(ValueError):
            store.connect(config=refusing)
        assert warnings.filters == before
        # Outside connect the same conversion does raise.
        with pytest.raises(UserWarning):
            filesystem.exists("/")
    assert seen == []


class SpyWarnings:
    """Stands in for the module's `warnings`, recording what connect asks of it."""

    def __init__(self, swallow=False):
        import warnings as real

        self.real = real
        self.calls = []
        self.swallow = swallow

    def catch_warnings(self):
        spy, manager = self, self.real.catch_warnings()

        class Manager:
            def __enter__(self):
                spy.calls.append("enter")
                return manager.__enter__()

            def __exit__(self, *exc_info):
                spy.calls.append(("exit", exc_info[0]))
                manager.__exit__(*exc_info)
                return spy.swallow

        return Manager()

    def simplefilter(self, action):
        self.calls.append(("simplefilter", action))
        self.real.simplefilter(action)


def test_connect_uses_warnings_by_name(fs, store, monkeypatch):
    # `warnings` is looked up at each call; the block is left like a with
    # statement, with the exception when connecting fails.
    spy = SpyWarnings()
    monkeypatch.setattr(fs, "warnings", spy)
    store.connect()
    assert spy.calls == ["enter", ("simplefilter", "ignore"), ("exit", None)]
    spy.calls.clear()
    with pytest.raises(Exception, match="uri shouldn't empty"):
        fs.connect("")
    assert spy.calls == ["enter", ("simplefilter", "ignore"), ("exit", Exception)]
    spy.calls.clear()
    with pytest.raises(TypeError):
        fs.connect(store.uri, "u", 5)
    assert spy.calls[-1] == ("exit", TypeError)


def test_connect_block_that_swallows_leaves_nothing_to_return(fs, monkeypatch):
    monkeypatch.setattr(fs, "warnings", SpyWarnings(swallow=True))
    with pytest.raises(UnboundLocalError):
        fs.connect("")


# ---------------------------------------------------------------------------
# Unconnected objects


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f.mkdir("/d"),
        lambda f: f.remove("/d"),
        lambda f: f.rename("/a", "/b"),
        lambda f: f.get_file_info("/"),
        lambda f: f.exists("/"),
        lambda f: f.listdir("/"),
        lambda f: f.chmod("/", 0o755),
        lambda f: f.chown("/", "a", "b"),
    ],
    ids=["mkdir", "remove", "rename", "get_file_info", "exists", "listdir", "chmod", "chown"],
)
def test_operations_on_an_unconnected_filesystem(fs, call):
    with pytest.raises(IOError) as info:
        call(fs.FileSystem())
    # Never FileNotFoundError, and exists does not answer False.
    assert type(info.value) is OSError
    (message,) = info.value.args
    assert isinstance(message, bytes) and b"init failed " in message


def test_unconnected_mkdir_message(fs):
    with pytest.raises(IOError) as info:
        fs.FileSystem().mkdir("/d")
    assert info.value.args == (b"init failed ",)


def test_finalising_releases_the_store(fs, tmp_path, run_python):
    # Finalising a connected object destroys its store, and an unconnected
    # one makes no call: the store's log shows one creation and one
    # destruction for the connected object only.
    root = tmp_path / "root"
    root.mkdir()
    logdir = tmp_path / "log"
    logdir.mkdir()
    run_python(
        f"""
        import gc
        from davadar import _fs
        c = _fs.Config()
        c.set("logger.dir", {str(logdir)!r})
        f = _fs.connect("file://{root}", "u", c)
        f.mkdir("/d")
        del f
        u = _fs.FileSystem()
        del u
        gc.collect()
        """
    )
    lines = (logdir / "tevrasdk.log").read_text().splitlines()
    assert len(lines) == 2, lines
    assert "creat" in lines[0].lower() and "destr" in lines[1].lower(), lines


# ---------------------------------------------------------------------------
# The native operation table: what a native caller in another extension
# module reaches through the `__pyx_vtable__` capsule.


class ConnectOptional(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("uri", ctypes.py_object), ("user", ctypes.py_object),
                ("config", ctypes.py_object)]


class RecursiveOptional(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("recursive", ctypes.c_bool)]


ENTRIES = ["wrap", "unwrap", "unwrap_safe", "_connect", "mkdir", "remove", "rename",
           "get_file_info", "exists", "listdir", "open"]

SIGNATURES = {
    "_connect": (ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.POINTER(ConnectOptional)),
    "mkdir": (ctypes.c_bool, ctypes.py_object, ctypes.py_object, ctypes.c_int,
              ctypes.POINTER(RecursiveOptional)),
    "remove": (ctypes.c_bool, ctypes.py_object, ctypes.py_object, ctypes.c_int,
               ctypes.POINTER(RecursiveOptional)),
    "rename": (ctypes.c_bool, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int),
    "get_file_info": (ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int),
    "exists": (ctypes.c_bool, ctypes.py_object, ctypes.py_object, ctypes.c_int),
    "listdir": (ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int,
                ctypes.POINTER(RecursiveOptional)),
}


@pytest.fixture(scope="module")
def native():
    """The FileSystem entries as callables (the lock held, as a native caller
    holds it); an exception the entry leaves pending is raised."""
    from davadar import _fs

    slots = dict(zip(ENTRIES, native_table(_fs.FileSystem, len(ENTRIES))))
    return {name: ctypes.PYFUNCTYPE(*sig)(slots[name]) for name, sig in SIGNATURES.items()}


def paths(infos):
    return [info.path for info in infos]


def no_options():
    return ctypes.POINTER(RecursiveOptional)()


def test_every_entry_is_filled_in_order(fs, native):
    table = native_table(fs.FileSystem, 10)
    assert all(table), "an entry up to listdir is empty"


def test_entries_run_their_own_body_for_a_plain_filesystem(fs, store, native):
    filesystem = fs.FileSystem()
    assert native["_connect"](filesystem, 0, ConnectOptional(2, store.uri, "tester", None)) is True
    # Without an optional record mkdir and remove default to recursive,
    # listdir to not recursive.
    assert native["mkdir"](filesystem, "/a/b/c", 0, no_options()) is True
    assert native["exists"](filesystem, "/a/b/c", 0) is True
    assert paths(native["listdir"](filesystem, "/a", 0, no_options())) == ["/a/b/"]
    recursive = ctypes.pointer(RecursiveOptional(1, True))
    assert paths(native["listdir"](filesystem, "/a", 0, recursive)) == ["/a/b/", "/a/b/c/"]
    assert native["get_file_info"](filesystem, "/a", 0).is_dir
    assert native["rename"](filesystem, "/a", "/z", 0) is True
    assert native["remove"](filesystem, "/z", 0, no_options()) is True
    assert native["exists"](filesystem, "/z", 0) is False


def test_entry_failure_leaves_the_exception(fs, store, native):
    filesystem = store.connect()
    with pytest.raises(FileNotFoundError):
        native["get_file_info"](filesystem, "/missing", 0)
    with pytest.raises(TypeError, match="Path must be a string"):
        native["exists"](filesystem, 123, 0)
    with pytest.raises(Exception, match="uri shouldn't empty"):
        native["_connect"](fs.FileSystem(), 0, ctypes.POINTER(ConnectOptional)())


class Recording:
    """Mix-in that overrides every table operation and records its calls."""

    def _connect(self, *args):
        self.calls.append(("_connect",) + args)
        return "connected"

    def mkdir(self, *args):
        self.calls.append(("mkdir",) + args)
        return "yes"

    def remove(self, *args):
        self.calls.append(("remove",) + args)
        return 0

    def rename(self, *args):
        self.calls.append(("rename",) + args)
        return [1]

    def exists(self, *args):
        self.calls.append(("exists",) + args)
        return ""

    def listdir(self, *args):
        self.calls.append(("listdir",) + args)
        return "a listing"

    def get_file_info(self, *args):
        self.calls.append(("get_file_info",) + args)
        return self.info


@pytest.fixture
def recording(fs):
    class RecordingFileSystem(Recording, fs.FileSystem):
        # No instance dictionary on FileSystem: keep the record on the class.
        calls = []
        info = None

    RecordingFileSystem.calls = []
    return RecordingFileSystem()


def test_override_check_calls_the_subclass(fs, recording, native):
    config = fs.Config()
    assert native["_connect"](recording, 0, ConnectOptional(3, "mem://o", "u", config)) == "connected"
    assert native["mkdir"](recording, "/p", 0, no_options()) is True
    assert native["remove"](recording, "/p", 0, ctypes.pointer(RecursiveOptional(1, False))) is False
    assert native["rename"](recording, "/p", "/q", 0) is True
    assert native["exists"](recording, "/p", 0) is False
    assert native["listdir"](recording, "/p", 0, no_options()) == "a listing"
    assert native["get_file_info"](recording, "/p", 0) is None
    # Arguments go by position, optional ones with their defaults.
    assert recording.calls == [
        ("_connect", "mem://o", "u", config),
        ("mkdir", "/p", True),
        ("remove", "/p", False),
        ("rename", "/p", "/q"),
        ("exists", "/p"),
        ("listdir", "/p", False),
        ("get_file_info", "/p"),
    ]


def test_override_defaults_of_connect(recording, native):
    native["_connect"](recording, 0, ctypes.POINTER(ConnectOptional)())
    assert recording.calls == [("_connect", "", None, None)]


@pytest.mark.parametrize("info, ok", [(5, False), ("x", False), (None, True)])
def test_override_of_get_file_info_must_give_a_fileinfo(fs, recording, native, info, ok):
    type(recording).info = info
    if ok:
        assert native["get_file_info"](recording, "/p", 0) is info
    else:
        with pytest.raises(TypeError) as error:
            native["get_file_info"](recording, "/p", 0)
        assert error.value.args == (f"Cannot convert {type(info).__name__} to _fs.FileInfo",)
    type(recording).info = fs.FileInfo("/x")
    assert native["get_file_info"](recording, "/p", 0) is type(recording).info


def test_override_exception_propagates(fs, native):
    class Broken(fs.FileSystem):
        def exists(self, path):
            raise KeyError(path)

    with pytest.raises(KeyError):
        native["exists"](Broken(), "/p", 0)


def test_skip_dispatch_and_python_methods_run_the_own_body(fs, store, recording, native):
    assert fs.FileSystem._connect(recording, store.uri, "tester") is True
    assert native["mkdir"](recording, "/own", 1, no_options()) is True
    assert fs.FileSystem.exists(recording, "/own") is True
    assert paths(fs.FileSystem.listdir(recording, "/")) == ["/own/"]
    assert recording.calls == []
    # What Python calls on the instance is the subclass's method.
    assert recording.exists("/own") == ""
    assert recording.calls == [("exists", "/own")]


def test_subclass_without_overrides_runs_the_own_body(fs, store, native):
    class Plain(fs.FileSystem):
        pass

    filesystem = Plain()
    assert native["_connect"](filesystem, 0, ConnectOptional(1, store.uri)) is True
    assert native["mkdir"](filesystem, "/d", 0, no_options()) is True
    assert filesystem.exists("/d") is True


def test_methods_refuse_a_foreign_receiver(fs):
    with pytest.raises(TypeError):
        fs.FileSystem.exists(object(), "/")
    with pytest.raises(TypeError):
        fs.FileSystem._connect(fs.Config(), "mem://x")


def raw_entry(fs, name, *signature):
    table = native_table(fs.FileSystem, len(ENTRIES))
    return ctypes.PYFUNCTYPE(*signature)(table[ENTRIES.index(name)])


# The handle of a TvkFileSystem (a shared pointer, two machine words) passes
# through the platform ABI by hidden pointer, both as a result and as an
# argument; only calls that leave it empty are made here, so nothing needs
# destroying on this side.


@pytest.mark.parametrize("obj", [object(), 5, "fs"])
def test_unwrap_safe_refuses_other_objects(fs, obj):
    unwrap_safe = raw_entry(fs, "unwrap_safe", None, ctypes.c_void_p, ctypes.py_object)
    handle = (ctypes.c_void_p * 2)()
    with pytest.raises(TypeError) as info:
        unwrap_safe(ctypes.addressof(handle), obj)
    assert info.value.args == (f"Expected FileSystem instance, got {type(obj)}",)
    assert list(handle) == [None, None]


def test_wrap_refuses_an_empty_handle(fs):
    wrap = raw_entry(fs, "wrap", ctypes.py_object, ctypes.c_void_p)
    empty = (ctypes.c_void_p * 2)()
    with pytest.raises(ValueError):
        wrap(ctypes.addressof(empty))


@pytest.mark.parametrize("entry", ["unwrap", "unwrap_safe"])
def test_unwrapped_handle_wraps_into_a_filesystem_on_the_same_store(fs, store, entry, capsys):
    # wrap moves the handle out of the buffer, so nothing is left to release
    # on this side. Both objects stay alive: each finalisation destroys the
    # store they share.
    class Sub(fs.FileSystem):
        pass

    original = Sub()
    original._connect(store.uri, "tester")
    handle = (ctypes.c_void_p * 2)()
    raw_entry(fs, entry, None, ctypes.c_void_p, ctypes.py_object)(ctypes.addressof(handle),
                                                                  original)
    assert handle[0]
    wrapped = raw_entry(fs, "wrap", ctypes.py_object, ctypes.c_void_p)(ctypes.addressof(handle))
    assert list(handle) == [None, None]
    assert type(wrapped) is fs.FileSystem
    assert wrapped.mkdir("/w") is True
    assert original.exists("/w") is True
    with pytest.raises(ValueError, match="already inited"):
        wrapped._connect(store.uri, "tester")
    # No option map of its own: a transfer takes no size from the options.
    with wrapped.open("/w/f", "wb") as f:
        f.write(b"x")
    wrapped.download("/w/f", io.BytesIO())
    assert capsys.readouterr().out == ""
    assert original.get_file_info("/w/f").size == 1
