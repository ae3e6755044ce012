"""Text and path conversions: tobytes, frombytes, encode_file_path,
_file_type_to_string, and the native path conversion seen through FileInfo."""
import pathlib
import sys

import pytest


class StrEncodingToStr(str):
    def encode(self, *args, **kwargs):
        return str(self)


class StrEncodingToByteArray(str):
    def encode(self, *args, **kwargs):
        return bytearray(b"from-subclass")


@pytest.mark.parametrize("func", ["tobytes", "encode_file_path"])
def test_text_is_encoded_and_anything_else_passes_through(fs, func):
    f = getattr(fs, func)
    assert f("\u00e9") == b"\xc3\xa9"
    data, array = b"abc", bytearray(b"abc")
    assert f(data) is data
    assert f(array) is array
    assert f(5) == 5
    # A subclass's own encode is honoured and its result not checked.
    assert f(StrEncodingToStr("x")) == "x"
    with pytest.raises(UnicodeEncodeError):
        f("\ud800")


@pytest.mark.parametrize("data,safe,expected", [
    (b"\xff", True, "\ufffd"),
    (b"\xc3\xa9", False, "\u00e9"),
    (bytearray(b"a"), False, "a"),
    (memoryview(b"a").tobytes(), False, "a"),
])
def test_frombytes(fs, data, safe, expected):
    assert fs.frombytes(data, safe=safe) == expected


@pytest.mark.parametrize("safe", [False, "", None, 0])
def test_frombytes_strict_when_safe_is_false(fs, safe):
    with pytest.raises(UnicodeDecodeError):
        fs.frombytes(b"\xff", safe=safe)


def test_frombytes_refuses_text_and_bad_truth(fs):
    with pytest.raises(AttributeError):
        fs.frombytes("text")

    class BadBool:
        def __bool__(self):
            raise ZeroDivisionError

    # The truth value of `safe` is taken before `o` is looked at.
    with pytest.raises(ZeroDivisionError):
        fs.frombytes("text", safe=BadBool())


def test_file_type_to_string(fs):
    assert fs._file_type_to_string(fs.FileType.File) == "File"
    assert fs._file_type_to_string(fs.MountPoint) == "MountPoint"
    composite = fs.FileType(5)
    expected = "None" if sys.version_info < (3, 11) else composite._name_
    assert fs._file_type_to_string(composite) == expected
    with pytest.raises(AttributeError):
        fs._file_type_to_string(2)

    class Named:
        def __init__(self, name):
            self._name_ = name

    assert fs._file_type_to_string(Named(None)) == "None"
    assert fs._file_type_to_string(Named(12)) == "12"
    assert fs._file_type_to_string(Named(1.5)) == "1.5"


@pytest.mark.parametrize("path,expected", [
    ("/a/\u00e9", "/a/\u00e9"),
    (b"/a/b", "/a/b"),
    ("", ""),
    ("/trailing/", "/trailing/"),
    (b"/a\x00b", "/a\x00b"),
])
def test_path_conversion(fs, path, expected):
    assert fs.FileInfo(path).path == expected


@pytest.mark.parametrize("path", [
    bytearray(b"/a"), memoryview(b"/a"), pathlib.PurePosixPath("/a"), None, 5, 1.5,
])
def test_path_must_be_a_string(fs, path):
    with pytest.raises(TypeError) as info:
        fs.FileInfo(path)
    assert info.value.args == ("Path must be a string",)


def test_path_conversion_errors_propagate(fs):
    with pytest.raises(UnicodeEncodeError):
        fs.FileInfo("/\ud800")
    # Passes the type test, then the byte-string step refuses a str.
    with pytest.raises(TypeError) as info:
        fs.FileInfo(StrEncodingToStr("/a"))
    assert str(info.value) != "Path must be a string"
    # A bytearray coming back from tobytes is copied.
    assert fs.FileInfo(StrEncodingToByteArray("/a")).path == "from-subclass"


def test_rebinding_tobytes_changes_the_next_conversion(fs, monkeypatch):
    seen = []

    def tobytes(o):
        seen.append(o)
        return b"/rebound"

    monkeypatch.setattr(fs, "tobytes", tobytes)
    assert fs.FileInfo("/a").path == "/rebound"
    cfg = fs.Config()
    cfg.set("k", "v")
    assert seen == ["/a", "k", "v"]
    assert cfg.contains("anything")  # every key is now b"/rebound"


def test_a_method_made_of_tobytes_is_called_as_bound(fs, monkeypatch):
    import types

    monkeypatch.setattr(fs, "tobytes", types.MethodType(fs.tobytes, "/prefix"))
    with pytest.raises(TypeError) as info:
        fs.FileInfo("/a")
    assert "takes exactly 1 positional argument (2 given)" in str(info.value)


def test_missing_tobytes_is_a_name_error(fs, monkeypatch):
    monkeypatch.delattr(fs, "tobytes")
    with pytest.raises(NameError) as info:
        fs.FileInfo("/a")
    assert str(info.value) == "name 'tobytes' is not defined"
    # A builtin of that name would be found next.
    import builtins

    monkeypatch.setattr(builtins, "tobytes", lambda o: b"/builtin", raising=False)
    assert fs.FileInfo("/a").path == "/builtin"


def test_rebinding_frombytes_changes_the_next_decoding(fs, monkeypatch):
    monkeypatch.setattr(fs, "frombytes", lambda b: ("decoded", b))
    assert fs.FileInfo("/a").path == ("decoded", b"/a")
