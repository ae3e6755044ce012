"""FileInfo records and the FileType enumeration."""
import ctypes
import datetime
import sys

import pytest

from conftest import native_table


def test_fresh_record_from_a_path(fs):
    info = fs.FileInfo("/a")
    assert info.type is fs.FileType.Unknown
    assert (info.is_file, info.is_dir, info.is_symlink) == (False, False, False)
    assert info.size is None
    assert info.perm == 493
    assert info.mtime == datetime.datetime.fromtimestamp(0)
    assert info.atime == datetime.datetime.fromtimestamp(0)
    assert info.user == "" and info.group == "" and info.path == "/a"
    assert repr(info) == "<FileInfo for '/a': type=Unknown>"


@pytest.mark.parametrize("args,kwargs,text", [
    (("/a/b.txt", 2), {"size": 10}, "<FileInfo for '/a/b.txt': type=File, size=10>"),
    (("/a", 2), {}, "<FileInfo for '/a': type=File, size=None>"),
    (("/d/", 1), {"size": 4}, "<FileInfo for '/d/': type=Directory>"),
    ((b"/l", 3), {}, "<FileInfo for '/l': type=Symlink>"),
    (("/m", 4), {}, "<FileInfo for '/m': type=MountPoint>"),
])
def test_text_form(fs, args, kwargs, text):
    assert repr(fs.FileInfo(*args, **kwargs)) == text


@pytest.mark.parametrize("given,member", [
    (3, "Symlink"), (2.9, "File"), (True, "Directory"), (0, "Unknown"), ("member:File", "File"),
])
def test_type_argument(fs, given, member):
    if isinstance(given, str):
        given = getattr(fs.FileType, given.split(":")[1])
    info = fs.FileInfo(b"/x", given)
    assert info.type is getattr(fs.FileType, member)
    assert info.is_symlink == (member == "Symlink")
    assert info.is_dir == (member == "Directory")
    assert info.is_file == (member == "File")


@pytest.mark.parametrize("given,exc,message", [
    (5, AssertionError, ""),
    (-1, AssertionError, ""),
    (2**32 - 1, AssertionError, ""),
    (2**32, OverflowError, "value too large to convert to enum __pyx_t_3_fs_FileType"),
    (-(2**30), OverflowError, "value too large to convert to enum __pyx_t_3_fs_FileType"),
    (2**64, OverflowError, None),
    (None, TypeError, "an integer is required"),
    ("2", TypeError, "an integer is required"),
    (float("nan"), ValueError, None),
])
def test_type_argument_refused(fs, given, exc, message):
    with pytest.raises(exc) as info:
        fs.FileInfo("/a", given)
    if message is not None:
        assert str(info.value) == message


def test_type_out_of_range_without_assertions(run_python):
    proc = run_python("""
        import davadar._fs as fs
        print(fs.FileInfo("/a", 5).type.name, fs.FileInfo("/a", -1).type.name)
        try:
            fs.FileInfo("/a", 2**32)
        except OverflowError as e:
            print("OverflowError")
    """, options=["-O"])
    assert proc.stdout.split() == ["Unknown", "Unknown", "OverflowError"]


def test_mtime_and_size(fs):
    info = fs.FileInfo("/a", mtime=1500, size=7)
    assert info.mtime == datetime.datetime.fromtimestamp(1.5)
    assert info.size == 7
    assert fs.FileInfo("/a", mtime=-1).mtime is None
    assert fs.FileInfo("/a", mtime=2.9).mtime == datetime.datetime.fromtimestamp(0.002)
    assert fs.FileInfo("/a", size=-5).size == -5
    with pytest.raises(TypeError) as info:
        fs.FileInfo("/a", mtime=datetime.datetime.now())
    assert str(info.value) == "an integer is required"
    with pytest.raises(OverflowError):
        fs.FileInfo("/a", size=2**63)
    with pytest.raises((OverflowError, ValueError, OSError)):
        fs.FileInfo("/a", mtime=2**62).mtime  # fromtimestamp's own range error


def test_init_again_keeps_what_it_does_not_touch(fs):
    info = fs.FileInfo("/a", 2, mtime=1000, size=3)
    with pytest.raises(TypeError):
        info.__init__("/b", 1, size="bad")
    # path, type and mtime of the failed call were written before it failed.
    assert (info.path, info.type, info.size) == ("/b", fs.FileType.Directory, 3)
    info.__init__("/c")
    assert (info.path, info.type, info.size) == ("/c", fs.FileType.Unknown, 3)
    assert info.mtime == datetime.datetime.fromtimestamp(1)


@pytest.mark.parametrize("name", ["type", "is_file", "is_dir", "is_symlink", "path", "user",
                                  "group", "size", "perm", "atime", "mtime"])
def test_properties_are_read_only(fs, name):
    info = fs.FileInfo("/a")
    with pytest.raises(AttributeError):
        setattr(info, name, None)


def test_property_docstrings(fs):
    assert fs.FileInfo.__doc__.startswith("FileSystem entry info.")
    assert fs.FileInfo.type.__doc__.startswith("Type of the file.")
    assert fs.FileInfo.path.__doc__.startswith("The full file path in the filesystem.")
    assert fs.FileInfo.mtime.__doc__.startswith("The time of last modification, if available.")
    assert fs.FileInfo.size.__doc__.startswith("The size in bytes, if available.")


def test_subclass_properties_drive_the_text_form(fs):
    class Sub(fs.FileInfo):
        @property
        def type(self):
            return fs.FileType.File

        @property
        def size(self):
            return 99

    assert repr(Sub("/s")) == "<FileInfo for '/s': type=File, size=99>"
    assert Sub("/s").is_file is True


def test_rebinding_module_names_is_seen(fs, monkeypatch):
    info = fs.FileInfo("/a", 2)
    monkeypatch.setattr(fs, "_file_type_to_string", lambda ty: "custom")
    assert repr(info) == "<FileInfo for '/a': type=custom, size=None>"
    monkeypatch.delattr(fs, "FileType")
    with pytest.raises(NameError, match="name 'FileType' is not defined"):
        info.type
    monkeypatch.undo()
    monkeypatch.delattr(fs, "datetime")
    with pytest.raises(NameError, match="name 'datetime' is not defined"):
        info.mtime


def test_file_type_enumeration(fs):
    members = [("Unknown", 0), ("Directory", 1), ("File", 2), ("Symlink", 3), ("MountPoint", 4)]
    assert list(fs.FileType.__members__) == [name for name, _ in members]
    for name, value in members:
        member = getattr(fs.FileType, name)
        assert getattr(fs, name) is member
        assert member == value and isinstance(member, int)
    assert fs.FileType.__name__ == "FileType"
    assert fs.FileType.__module__ == "_fs"
    assert fs.FileType.Directory | fs.FileType.File is fs.FileType.Symlink
    assert not fs.FileType.Unknown
    assert not any(fs.FileType(6) == m for m in fs.FileType.__members__.values())
    import pickle

    assert pickle.loads(pickle.dumps(fs.FileType.File)) is fs.FileType.File


def test_path_that_is_not_utf8(fs):
    info = fs.FileInfo(b"/\xff")
    with pytest.raises(UnicodeDecodeError):
        info.path
    with pytest.raises(UnicodeDecodeError):
        repr(info)


# --- the native table, called as another extension module would -----------


class Record(ctypes.Structure):
    """A TvkFileInfo as the table passes it: three strings, then the numbers."""

    _fields_ = [("strings", ctypes.c_byte * 96), ("type", ctypes.c_int8),
                ("perm", ctypes.c_int16), ("length", ctypes.c_int64), ("mtime", ctypes.c_int64),
                ("atime", ctypes.c_int64)]


@pytest.fixture(scope="module")
def table():
    """wrap, unwrap and unwrap_safe. The record passes by address both ways;
    wrap moves the strings out, so a record handed to it owns nothing after."""
    from davadar import _fs

    slots = native_table(_fs.FileInfo, 3)
    wrap = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p)(slots[0])
    unwrap = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)(slots[1])
    unwrap_safe = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)(slots[2])
    return wrap, unwrap, unwrap_safe


def unwrapped(table, info, entry=1):
    record = Record()
    table[entry](ctypes.addressof(record), info)
    return record


def test_unwrap_and_wrap_copy_every_field(fs, table):
    wrap = table[0]

    class Sub(fs.FileInfo):
        pass

    long_path = "/" + "\u00e9" * 40  # beyond any in-place string buffer
    original = Sub(long_path, fs.FileType.File, mtime=1500, size=10)
    for entry in (1, 2):
        record = unwrapped(table, original, entry)
        assert (record.type, record.perm, record.length, record.mtime, record.atime) == \
            (2, 0o755, 10, 1500, 0)
        copy = wrap(ctypes.addressof(record))
        assert type(copy) is fs.FileInfo  # never the subclass
        assert (copy.path, copy.type, copy.size, copy.perm, copy.mtime, copy.atime) == \
            (long_path, fs.FileType.File, 10, 0o755, original.mtime, original.atime)


@pytest.mark.parametrize("field, value, name, shown", [
    ("perm", -1, "perm", None),
    ("perm", -2, "perm", -2),
    ("length", -1, "size", None),
    ("length", -7, "size", -7),
    ("mtime", -1, "mtime", None),
    ("atime", -1, "atime", None),
    ("atime", 2500, "atime", datetime.datetime.fromtimestamp(2.5)),
])
def test_record_values_the_store_did_not_give(fs, table, field, value, name, shown):
    record = unwrapped(table, fs.FileInfo("/a", 2, size=1))
    setattr(record, field, value)
    assert getattr(table[0](ctypes.addressof(record)), name) == shown


def test_record_of_a_type_that_is_no_member(fs, table):
    record = unwrapped(table, fs.FileInfo("/x", 2, size=3))
    record.type = 7
    info = table[0](ctypes.addressof(record))
    assert info.type == 7 and info.type not in list(fs.FileType)
    assert (info.is_file, info.is_dir, info.is_symlink) == (False, False, False)
    name = "None" if sys.version_info < (3, 11) else info.type._name_
    assert repr(info) == f"<FileInfo for '/x': type={name}>"
    record.type = -1  # sign-extended: still a value, never an error
    negative = table[0](ctypes.addressof(record)).type
    assert isinstance(negative, fs.FileType)
    if sys.version_info < (3, 11):
        assert negative == -1


@pytest.mark.parametrize("obj", [5, None, "/a", object()])
def test_unwrap_safe_refuses_other_objects(fs, table, obj):
    record = Record()
    record.type, record.perm, record.length = 9, 9, 9
    with pytest.raises(TypeError) as info:
        table[2](ctypes.addressof(record), obj)
    assert info.value.args == (f"Expected FileInfo instance, got {type(obj)}",)
    # A record with the defaults comes back.
    assert (record.type, record.perm, record.length, record.mtime, record.atime) == \
        (0, 0o755, -1, 0, 0)
    assert table[0](ctypes.addressof(record)).path == ""
