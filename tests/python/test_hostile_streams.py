"""FileSystem.open, the FileStream data methods and every transfer, fed
hostile arguments on real streams of both stores: each call returns or raises
an ordinary exception, never crashes, never hangs, and leaves no SystemError
behind (the sign of an error reported without an exception set, or of an
interpreter-internal error).

Destinations are never small integers or booleans: the host's `open` takes
those as file descriptors, and a download would write to (and close) the
test run's own descriptors.
"""
import gc
import io
import threading

import pytest

from hostile import (
    RaisingInt,
    WrongInt,
    RaisingBool,
    WrongBool,
    RaisingIndex,
    WrongIndex,
    RaisingEq,
    IntSub,
    StrSub,
    BytesSub,
    RaisingBuffer,
)

DATA = b"0123456789abcdefghij"


# Values for every argument. No small non-negative int and no bool: see above.
HOSTILE = [
    None, -1, 2**31, 2**63, 2**64, -2**100, 10**400, 0.5, -0.0, float("nan"),
    float("inf"), float("-inf"), "", "\ud800", "a\x00b", b"", b"\xff\x00", b"/n\x00ul",
    bytearray(b"x\x00"), memoryview(b"xy"), memoryview(b"abcdef")[::2], [], [b"a", 3],
    (), {}, object(), RaisingInt(), WrongInt(), RaisingBool(), WrongBool(), RaisingIndex(),
    WrongIndex(), RaisingEq("rb"), IntSub(10**6), StrSub("s"), BytesSub(b"b"), RaisingBuffer(),
    type, int,
]
IDS = [f"{i}-{type(v).__name__}" for i, v in enumerate(HOSTILE)]

# Read counts that would allocate gigabytes for each call (by identity: some
# values refuse to be compared).
HUGE = {id(v) for v in HOSTILE if type(v) is int and 2**31 <= v < 2**63}


def outcome(call, *args, **kwargs):
    """Runs the call; an ordinary exception is an outcome, a SystemError is
    a fault."""
    try:
        return call(*args, **kwargs)
    except SystemError:
        raise
    except Exception:
        pass
    return None


# ---------------------------------------------------------------------------
# File-like objects that misbehave


class Raising:
    """read and write raise."""

    def read(self, *args):
        raise ZeroDivisionError("read")

    def write(self, data):
        raise ZeroDivisionError("write")


class WrongTypes:
    """read returns an int once, then ends; write returns a str."""

    def __init__(self):
        self.given = False

    def read(self, *args):
        if self.given:
            return b""
        self.given = True
        return 12345

    def write(self, data):
        return "not a count"


class TextSource:
    """read returns text once, then ends."""

    def __init__(self):
        self.left = ["text is no buffer"]

    def read(self, *args):
        return self.left.pop() if self.left else ""


class FalsyTrouble:
    """read returns an object whose truth value raises."""

    def read(self, *args):
        return RaisingBool()

    def write(self, data):
        pass


class NotCallable:
    """read and write are attributes but not methods."""

    read = 5
    write = None


class WriteOnlyLookupFails:
    """The lookup of read itself raises: taken for a local path by a download."""

    @property
    def read(self):
        raise ZeroDivisionError("lookup")

    def __fspath__(self):
        raise ZeroDivisionError("fspath")


class ExitingWriter:
    """write ends the writer thread with SystemExit, outside the Exception family."""

    def read(self, *args):
        return b""

    def write(self, data):
        raise SystemExit("writer quits")


FILE_LIKES = [Raising, WrongTypes, TextSource, FalsyTrouble, NotCallable,
              WriteOnlyLookupFails, io.BytesIO]


def make_file_like(kind):
    return kind() if kind is not io.BytesIO else io.BytesIO(b"from a BytesIO")


@pytest.fixture
def path(filesystem):
    with filesystem.open("/d/f", "wb") as f:
        f.write(DATA)
    return "/d/f"


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    """Relative local paths that a download opens land in the test's folder."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture(autouse=True)
def no_thread_left():
    """No transfer leaves a writer thread behind, however it ends."""
    before = set(threading.enumerate())
    yield
    assert set(threading.enumerate()) == before


# ---------------------------------------------------------------------------
# FileSystem.open


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_open(filesystem, path, value):
    for args in ((value,), (path, value), (path, "rb", value), ("/w", "wb", value),
                 (value, "wb"), (value, value, value)):
        f = outcome(filesystem.open, *args)
        if f is not None:
            f.close()
    outcome(filesystem.open, path=value, mode="ab", buffer_size=value)
    # The store is still whole.
    with filesystem.open(path) as f:
        assert f.read() == DATA


# ---------------------------------------------------------------------------
# Reading, writing, seeking


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_read_pread_seek(filesystem, path, value):
    with filesystem.open(path) as f:
        if id(value) not in HUGE:
            outcome(f.read, value)
            outcome(f.read, nbytes=value)
            outcome(f.pread, value, 0)
            outcome(f.pread, value, value)
        outcome(f.pread, 4, value)
        outcome(f.seek, value)
        outcome(f.seek, 0, value)
        outcome(f.seek, value, value)
        outcome(f.seek, position=value, whence=1)
        f.seek(0)
        assert f.read(4) == DATA[:4]
        assert f.pread(4, 2) == DATA[2:6]
    # The same on a closed and on a write stream: the state checks answer.
    for g in (f, filesystem.open("/w", "wb")):
        outcome(g.read, value)
        outcome(g.pread, value, value)
        outcome(g.seek, value, value)
        g.close()


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_write_and_writelines(filesystem, value):
    with filesystem.open("/w", "wb") as f:
        outcome(f.write, value)
        outcome(f.write, data=value)
        outcome(f.writelines, value)
        outcome(f.writelines, [value])
        outcome(f.writelines, [b"<", value, b">"])
        outcome(f.writelines, iter([value]))
        f.write(b"!")
        written = f.tell()
    with filesystem.open("/w") as f:
        assert len(f.read()) == written and written >= 1
    with filesystem.open("/w") as r:
        outcome(r.write, value)
        outcome(r.writelines, [value])


def test_writelines_with_an_iterator_that_raises(filesystem):
    def lines():
        yield b"kept"
        raise ZeroDivisionError("iteration")

    with filesystem.open("/w", "wb") as f:
        with pytest.raises(ZeroDivisionError):
            f.writelines(lines())
    with filesystem.open("/w") as f:
        assert f.read() == b"kept"


def test_write_of_a_buffer_that_changes_under_the_writer(filesystem):
    # A bytearray cannot be resized while a write holds its buffer.
    data = bytearray(b"abc")

    class Growing:
        def __iter__(self):
            yield data
            data.extend(b"def")
            yield data

    with filesystem.open("/w", "wb") as f:
        f.writelines(Growing())
    with filesystem.open("/w") as f:
        assert f.read() == b"abcabcdef"


# ---------------------------------------------------------------------------
# FileStream.download / FileStream.upload


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_stream_download(filesystem, path, value):
    with filesystem.open(path) as f:
        outcome(f.download, value)
        f.seek(0)
        sink = io.BytesIO()
        outcome(f.download, sink, value)
        f.seek(0)
        outcome(f.download, stream_or_path=value, buffer_size=value)
        f.seek(0)
        sink = io.BytesIO()
        f.download(sink, 4)
        assert sink.getvalue() == DATA
    outcome(f.download, value)  # closed


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_stream_upload(filesystem, value):
    with filesystem.open("/up", "wb") as f:
        outcome(f.upload, value)
        outcome(f.upload, io.BytesIO(b"x" * 10), value)
        outcome(f.upload, stream=value, buffer_size=value)
        f.upload(io.BytesIO(b"end"), 2)
    with filesystem.open("/up") as f:
        assert f.read().endswith(b"end")
    outcome(f.upload, io.BytesIO(b"x"), value)  # closed


@pytest.mark.parametrize("kind", FILE_LIKES, ids=lambda k: k.__name__)
@pytest.mark.parametrize("buffer_size", [None, 3, -1, 2**31])
def test_stream_transfers_with_misbehaving_file_likes(
        filesystem, path, kind, buffer_size):
    with filesystem.open(path) as f:
        outcome(f.download, make_file_like(kind), buffer_size)
        assert not f.closed and 0 <= f.tell() <= len(DATA)
    with filesystem.open("/up", "wb") as f:
        outcome(f.upload, make_file_like(kind), buffer_size)
        f.write(b"!")
    with filesystem.open("/up") as f:
        assert f.read().endswith(b"!")


def make_source(chunks):
    chunks = list(chunks)

    class Source:
        def read(self, size):
            return chunks.pop(0) if chunks else b""

    return Source()


def test_a_writer_ending_with_system_exit(filesystem, path, monkeypatch):
    # SystemExit leaves the writer thread for the host's hook, and the
    # caller sees it too, after the join.
    reported = []
    monkeypatch.setattr(threading, "excepthook", reported.append)
    with filesystem.open(path) as f, pytest.raises(SystemExit):
        f.download(ExitingWriter(), 4)
    assert [r.exc_type for r in reported] == [SystemExit]


@pytest.mark.parametrize("chunk", [12345, "text", RaisingBool(), WrongBool(), RaisingBuffer()])
def test_upload_of_chunks_that_are_no_buffers(filesystem, chunk):
    # The first falsy chunk ends the source; a truthy one that is no buffer
    # makes the stream's write refuse it in the writer thread.
    with filesystem.open("/up", "wb") as f:
        outcome(f.upload, make_source([b"a", chunk, b"b"]))
    with filesystem.open("/up") as f:
        assert f.read() == b"a"


def test_transfers_between_streams_of_one_file(filesystem, path):
    # The destination of a download is the stream being read: its write
    # refuses; the source of an upload is the stream being written: its
    # read refuses.
    with filesystem.open(path) as f:
        with pytest.raises(IOError):
            f.download(f)
    with filesystem.open("/up", "wb") as w:
        with pytest.raises(IOError):
            w.upload(w)


# ---------------------------------------------------------------------------
# FileSystem.download / upload / copy_file


@pytest.mark.parametrize("value", HOSTILE, ids=IDS)
def test_filesystem_transfers(filesystem, path, value):
    outcome(filesystem.download, value, io.BytesIO())
    outcome(filesystem.download, path, value)
    outcome(filesystem.download, path, io.BytesIO(), value)
    outcome(filesystem.download, path=value, stream=value, buffer_size=value)
    outcome(filesystem.upload, value, io.BytesIO(b"x"))
    outcome(filesystem.upload, "/up", value)
    outcome(filesystem.upload, "/up", io.BytesIO(b"x"), value)
    outcome(filesystem.copy_file, value, "/copy")
    outcome(filesystem.copy_file, path, value)
    outcome(filesystem.copy_file, path, "/copy", value)
    outcome(filesystem.copy_file, src=value, dest=value, buffer_size=value)
    # The store is still whole and still works.
    sink = io.BytesIO()
    filesystem.download(path, sink)
    assert sink.getvalue() == DATA


@pytest.mark.parametrize("kind", FILE_LIKES, ids=lambda k: k.__name__)
def test_filesystem_transfers_with_misbehaving_file_likes(filesystem, path, kind):
    outcome(filesystem.download, path, make_file_like(kind))
    outcome(filesystem.upload, "/up", make_file_like(kind))
    outcome(filesystem.upload, "/up", make_file_like(kind), 1)
    # Each upload opened and closed the file, whatever its source did.
    assert filesystem.exists("/up")
    assert filesystem.get_file_info(path).size == len(DATA)


@pytest.mark.parametrize("text", ["", "abc", "-1", "0", "9" * 30, "\ud800", "4096\x00x"])
def test_buffer_size_options_of_any_text(fs, store, text, tmp_path, capfd):
    config = fs.Config()
    outcome(config.set, "fs.zdn.read.buffer.size", text)
    outcome(config.set, "fs.zdn.write.buffer.size", text)
    if "\x00" in text:
        # Cut at the NUL, the option would reach the store as another value.
        with pytest.raises(ValueError) as info:
            store.connect(config)
        assert info.value.args[0].endswith(b"option name or value contains a NUL byte")
        return
    filesystem = store.connect(config)
    with filesystem.open("/f", "wb") as f:
        f.write(DATA)
    outcome(filesystem.download, "/f", io.BytesIO())
    outcome(filesystem.upload, "/g", io.BytesIO(b"x" * 5))
    outcome(filesystem.copy_file, "/f", "/h")
    capfd.readouterr()
    with filesystem.open("/f") as f:
        assert f.read() == DATA


def test_nothing_is_left_behind(filesystem, path):
    # However a transfer ends, its shared state goes with it: none stays
    # reachable from the collector once the calls are over.
    for value in HOSTILE:
        outcome(filesystem.download, path, value)
        outcome(filesystem.upload, "/up", value)
    gc.collect()
    leftovers = [o for o in gc.get_objects()
                 if type(o).__name__ in ("_DownloadState", "_UploadState")]
    assert leftovers == []
