"""FileSystem.open and FileStream on both stores: modes, state checks,
properties, protocols, reading, writing, seeking, finalisation, failures
through the client library's failpoints, and threads."""
import array
import ctypes
import gc
import io
import sys
import threading

import pytest

from conftest import native_table
from storeio import get, put

CLOSED = "I/O operation on closed file"
NOT_READABLE = "only valid on readable files"
NOT_WRITABLE = "only valid on writable files"
NOT_SEEKABLE = "only valid on seekable files"
BAD_MODE = "Mode must be 'rb' (read), 'wb' (write, new file), or 'ab' (append)"
NOT_BYTES = "data convert to c_string failed"

DATA = b"0123456789abcdefghij"  # 20 bytes


@pytest.fixture
def path(filesystem):
    """A file of DATA in the store."""
    put(filesystem, "/d/f", DATA)
    return "/d/f"


@pytest.fixture
def reader(filesystem, path):
    f = filesystem.open(path)
    yield f
    f.close()


@pytest.fixture
def writer(filesystem):
    f = filesystem.open("/d/w", "wb")
    yield f
    f.close()


# ---------------------------------------------------------------------------
# The empty stream

def test_a_stream_made_directly_is_closed_and_empty(fs):
    s = fs.FileStream(1, x=2)
    assert s.closed is True
    assert s.seekable is False
    assert s.buffer_size == 0
    with pytest.raises(ValueError, match="^File object is malformed, has no mode$"):
        s.mode
    with pytest.raises(ValueError) as e:
        s.readable()
    assert e.value.args == (CLOSED,)
    assert s.close() is None
    assert repr(s) == (
        "<davadar.FileStream closed=True seekable=False is_writable=False is_readable=False>"
    )


# ---------------------------------------------------------------------------
# FileSystem.open: arguments

@pytest.mark.parametrize("mode", ["r", "rb+", "w", "", "RB", b"rb", None])
def test_open_refuses_other_modes_before_the_path(filesystem, mode):
    with pytest.raises(Exception) as e:
        filesystem.open(123, mode)
    assert type(e.value) is Exception
    assert e.value.args == (BAD_MODE,)


def test_open_wants_a_text_or_byte_path(filesystem):
    with pytest.raises(TypeError, match="^Path must be a string$"):
        filesystem.open(123)
    with pytest.raises(TypeError, match="^Path must be a string$"):
        filesystem.open(123, "wb", buffer_size="not even looked at")


@pytest.mark.parametrize("given, recorded", [
    (None, 65536), (0, 65536), (False, 65536), (4096, 4096), (-5, -5), (4096.9, 4096),
    (True, 1), (2**31 - 1, 2**31 - 1),
])
def test_open_records_the_buffer_size(filesystem, path, given, recorded):
    with filesystem.open(path, buffer_size=given) as f:
        assert f.buffer_size == recorded


@pytest.mark.parametrize("given, error, message", [
    (2**31, OverflowError, "value too large to convert to int32_t"),
    (-2**31 - 1, OverflowError, "value too large to convert to int32_t"),
    ("4096", TypeError, "an integer is required"),
])
def test_a_bad_buffer_size_fails_before_the_store_is_called(filesystem, given, error, message):
    with pytest.raises(error) as e:
        filesystem.open("/new", "wb", buffer_size=given)
    assert e.value.args == (message,)
    assert not filesystem.exists("/new")


def test_open_takes_keywords_and_byte_paths(filesystem, path):
    with filesystem.open(path=path.encode(), mode="rb", buffer_size=7) as f:
        assert f.read() == DATA and f.buffer_size == 7
    with pytest.raises(TypeError):
        filesystem.open(path, "rb", None, None)


def test_open_of_a_missing_file_raises_file_not_found_with_the_message(filesystem):
    with pytest.raises(FileNotFoundError) as e:
        filesystem.open("/no/such")
    assert type(e.value) is FileNotFoundError
    (message,) = e.value.args
    assert isinstance(message, bytes) and message.startswith(b"open file reader failed: ")


def test_file_not_found_is_looked_up_by_name(fs, filesystem, monkeypatch):
    class Missing(Exception):
        pass

    monkeypatch.setattr(fs, "FileNotFoundError", Missing, raising=False)
    with pytest.raises(Missing):
        filesystem.open("/no/such")


@pytest.mark.parametrize("mode", ["rb", "wb", "ab"])
def test_open_of_a_directory_raises_ioerror(filesystem, mode):
    filesystem.mkdir("/dir")
    with pytest.raises(IOError) as e:
        filesystem.open("/dir", mode)
    assert type(e.value) is OSError and isinstance(e.value.args[0], bytes)


def test_open_on_an_unconnected_filesystem(fs):
    with pytest.raises(IOError) as e:
        fs.FileSystem().open("/x")
    assert e.value.args == (b"init failed ",)


# ---------------------------------------------------------------------------
# Modes, properties, state checks

@pytest.mark.parametrize("mode, shown, seekable, readable, writable", [
    ("rb", "rb", True, True, False),
    ("wb", "wb", False, False, True),
    ("ab", "wb", False, False, True),
])
def test_the_properties_of_each_mode(filesystem, path, mode, shown, seekable, readable, writable):
    f = filesystem.open(path, mode)
    assert (f.mode, f.seekable, f.readable(), f.writable(), f.closed) == (
        shown, seekable, readable, writable, False)
    assert isinstance(f, io.BufferedIOBase)
    f.close()
    # A closed stream keeps its flags.
    assert (f.mode, f.seekable, f.closed) == (shown, seekable, True)


def test_text_forms(fs, filesystem, path):
    r = filesystem.open(path)
    w = filesystem.open("/w", "wb")
    assert repr(r) == (
        "<davadar.FileStream closed=False seekable=True is_writable=False is_readable=True>")
    assert repr(w) == (
        "<davadar.FileStream closed=False seekable=False is_writable=True is_readable=False>")
    r.close()
    assert repr(r) == (
        "<davadar.FileStream closed=True seekable=True is_writable=False is_readable=True>")
    w.close()

    class Mine(fs.FileStream):
        seekable = "maybe"

    assert repr(Mine()) == (
        "<davadar.Mine closed=True seekable=maybe is_writable=False is_readable=False>")


CALLS_ON_ANY_STREAM = [
    ("read", ()), ("read", (1,)), ("readall", ()), ("pread", (1, 0)), ("size", ()),
    ("tell", ()), ("seek", (0,)), ("flush", ()), ("write", (b"",)), ("writelines", ([],)),
    ("readable", ()), ("writable", ()), ("_assert_open", ()), ("_assert_readable", ()),
    ("_assert_writable", ()), ("_assert_seekable", ()),
]


@pytest.mark.parametrize("mode", ["rb", "wb"])
@pytest.mark.parametrize("name, args", CALLS_ON_ANY_STREAM)
def test_every_call_on_a_closed_stream_raises_closed(filesystem, path, mode, name, args):
    f = filesystem.open(path, mode)
    f.close()
    with pytest.raises(ValueError) as e:
        getattr(f, name)(*args)
    assert e.value.args == (CLOSED,)


@pytest.mark.parametrize("name, args, message", [
    ("write", (b"x",), NOT_WRITABLE), ("write", ("text",), NOT_WRITABLE),
    ("writelines", ([],), NOT_WRITABLE), ("_assert_writable", (), NOT_WRITABLE),
])
def test_write_calls_on_a_read_stream(reader, name, args, message):
    with pytest.raises(IOError) as e:
        getattr(reader, name)(*args)
    assert type(e.value) is OSError and e.value.args == (message,)


@pytest.mark.parametrize("name, args, message", [
    ("read", (), NOT_READABLE), ("read", (1,), NOT_READABLE), ("readall", (), NOT_READABLE),
    ("pread", (1, 0), NOT_READABLE), ("size", (), NOT_READABLE),
    ("_assert_readable", (), NOT_READABLE),
    ("seek", (0,), NOT_SEEKABLE), ("_assert_seekable", (), NOT_SEEKABLE),
])
def test_read_calls_on_a_write_stream(writer, name, args, message):
    with pytest.raises(IOError) as e:
        getattr(writer, name)(*args)
    assert type(e.value) is OSError and e.value.args == (message,)


def test_flush_of_a_read_stream_does_nothing(reader):
    assert reader.flush() is None
    assert reader.read(3) == DATA[:3]


def test_close_twice_and_the_context_manager(filesystem, path):
    with filesystem.open(path) as f:
        assert f.read(2) == DATA[:2]
    assert f.closed
    assert f.close() is None and f.close() is None
    with pytest.raises(KeyError):
        with filesystem.open(path) as g:
            raise KeyError("body")
    assert g.closed
    h = filesystem.open(path)
    assert h.__enter__() is h
    assert h.__exit__(None, exc_value=None, tb=None) is None and h.closed
    with pytest.raises(TypeError):
        h.__exit__(None, None)


# ---------------------------------------------------------------------------
# Lines and iteration

@pytest.mark.parametrize("name, args", [
    ("readline", ()), ("readline", (5,)), ("readlines", ()), ("readlines", (5,)),
    ("truncate", ()),
])
def test_line_methods_are_unsupported(fs, reader, name, args):
    with pytest.raises(io.UnsupportedOperation) as e:
        getattr(reader, name)(*args)
    assert e.value.args == ()
    # Unsupported even on an empty stream: no state check comes first.
    with pytest.raises(io.UnsupportedOperation):
        getattr(fs.FileStream(), name)(*args)


def test_unsupported_operation_is_looked_up_by_name(fs, reader, monkeypatch):
    class Other(Exception):
        pass

    monkeypatch.setattr(fs, "UnsupportedOperation", Other)
    with pytest.raises(Other):
        reader.readline()


def test_iterating_each_kind_of_stream(fs, filesystem, path):
    r = filesystem.open(path)
    with pytest.raises(io.UnsupportedOperation):
        next(iter(r))
    with pytest.raises(io.UnsupportedOperation):
        list(r)
    w = filesystem.open("/w", "wb")
    with pytest.raises(IOError, match=NOT_READABLE):
        iter(w)
    r.close()
    w.close()
    with pytest.raises(ValueError, match=CLOSED):
        iter(r)


def test_a_subclass_readline_makes_iteration_work(fs, filesystem):
    put(filesystem, "/lines", b"one\ntwo\nthree")

    class Lines(fs.FileStream):
        """Lines over a real read stream, through the stream's own checks."""

        def __init__(self, inner):
            self.inner = inner

        def _assert_readable(self):
            self.inner._assert_readable()

        def readline(self, size=None):
            line = b""
            while not line.endswith(b"\n"):
                c = self.inner.read(1)
                if not c:
                    break
                line += c
            return line

    with filesystem.open("/lines") as inner:
        assert list(Lines(inner)) == [b"one\n", b"two\n", b"three"]
        # The method form ends with StopIteration.
        with pytest.raises(StopIteration):
            fs.FileStream.__next__(Lines(inner))
    with pytest.raises(ValueError, match=CLOSED):
        iter(Lines(inner))


# ---------------------------------------------------------------------------
# Reading

def test_reads_at_and_past_the_end(reader):
    assert reader.read(0) == b""
    assert reader.read(5) == DATA[:5]
    assert reader.tell() == 5
    assert reader.read(100) == DATA[5:]  # short read: the rest, no exception
    assert reader.read(1) == b""
    assert reader.read() == b""
    assert reader.readall() == b""
    assert reader.tell() == len(DATA)


def test_read_returns_exact_bytes_objects(reader):
    whole = reader.read()
    assert type(whole) is bytes and whole == DATA
    reader.seek(0)
    assert reader.readall() == DATA


@pytest.mark.parametrize("nbytes", [-1, -2, -(2**40), -(2**63)])
@pytest.mark.parametrize("start", [0, 7, len(DATA), len(DATA) + 5])
def test_read_with_a_negative_count_reads_to_the_end(reader, nbytes, start):
    # As buffered streams do: callers pass -1 for "the rest".
    reader.seek(start)
    assert reader.read(nbytes) == DATA[start:]
    assert reader.tell() == max(start, len(DATA))
    assert reader.read(nbytes) == b""


@pytest.mark.parametrize("nbytes", [-1, -(2**40)])
@pytest.mark.parametrize("offset", [0, 7, len(DATA) + 5])
def test_pread_with_a_negative_count_raises_value_error(reader, nbytes, offset):
    reader.seek(3)
    with pytest.raises(ValueError, match=f"^pread count must not be negative, got {nbytes}$"):
        reader.pread(nbytes, offset)
    assert reader.tell() == 3  # nothing was read


def test_read_of_the_rest_past_the_end_is_empty(reader):
    reader.seek(len(DATA) + 5)
    assert reader.read() == b""
    assert reader.readall() == b""
    assert reader.read(4) == b""


@pytest.mark.parametrize("nbytes", [2**62, 2**63 - 1])
def test_a_count_too_large_to_allocate_raises_memory_error(reader, nbytes):
    with pytest.raises(MemoryError):
        reader.read(nbytes)
    with pytest.raises(MemoryError):
        reader.pread(nbytes, 0)


@pytest.mark.parametrize("nbytes, offset, expected", [
    (4, 0, DATA[:4]), (4, 16, DATA[16:]), (10, 15, DATA[15:]), (3, 20, b""),
    (3, 100, b""), (0, 5, b""), (20, 0, DATA),
])
def test_pread_reads_at_an_offset_and_keeps_the_position(reader, nbytes, offset, expected):
    reader.read(2)
    assert reader.pread(nbytes, offset) == expected
    assert reader.pread(offset=offset, nbytes=nbytes) == expected
    assert reader.tell() == 2


@pytest.mark.parametrize("args, error", [
    (("1", 0), TypeError), ((1, "0"), TypeError), ((2**64, 0), OverflowError),
    ((1, 2**63), OverflowError),
])
def test_pread_converts_its_arguments_first(filesystem, path, args, error):
    f = filesystem.open(path)
    f.close()
    with pytest.raises(error):
        f.pread(*args)


def test_counts_accept_integer_conversions(reader):
    assert reader.read(3.9) == DATA[:3]
    assert reader.pread(2.5, 1.5) == DATA[1:3]
    with pytest.raises(TypeError, match="^an integer is required$"):
        reader.read("3")


def test_a_large_file_reads_whole_and_in_pieces(filesystem):
    data = bytes(range(256)) * 4096 * 3  # 3 MiB
    put(filesystem, "/big", data)
    with filesystem.open("/big") as f:
        assert f.size() == len(data)
        assert f.read() == data
        f.seek(0)
        pieces = []
        while True:
            piece = f.read(65536)
            if not piece:
                break
            pieces.append(piece)
        assert b"".join(pieces) == data
        assert f.pread(100, len(data) - 50) == data[-50:]


def test_read_of_a_stream_that_cannot_seek_reads_in_chunks(fs):
    calls = []
    parts = [b"ab", b"cd", b""]

    class Chunked(fs.FileStream):
        seekable = False
        _default_chunk_size = 3

        def _assert_readable(self):
            pass

        def read(self, nbytes=None):
            calls.append(nbytes)
            return parts.pop(0)

    assert fs.FileStream.read(Chunked()) == b"abcd"
    assert calls == [3, 3, 3]
    parts[:] = [b"ef", b""]
    assert fs.FileStream.read(Chunked(), -1) == b"ef"  # a negative count, as None
    assert calls == [3, 3, 3, 3, 3]


def test_a_subclass_that_lets_an_empty_stream_through_reaches_no_null_object(fs):
    class Lax(fs.FileStream):
        closed = False

        def _assert_readable(self):
            pass

        def _assert_writable(self):
            pass

        def _assert_seekable(self):
            pass

    s = Lax()
    for call in (lambda: s.read(1), lambda: s.pread(1, 0), s.size, s.tell,
                 lambda: s.write(b"x"), lambda: s.seek(0)):
        with pytest.raises(ValueError, match=CLOSED):
            call()
    assert s.flush() is None and s.close() is None


# ---------------------------------------------------------------------------
# Seeking and position

@pytest.mark.parametrize("start, position, whence, expected", [
    (0, 7, 0, 7), (5, 0, 0, 0), (5, 3, 1, 8), (5, -2, 1, 3), (5, 0, 1, 5),
    (0, 0, 2, 20), (0, -4, 2, 16), (0, 10, 2, 30), (0, 30, 0, 30),
])
def test_seek_by_whence(reader, start, position, whence, expected):
    reader.seek(start)
    assert reader.seek(position, whence) == expected
    assert reader.tell() == expected
    assert reader.read(2) == DATA[expected:expected + 2]


def test_seek_takes_keywords_and_returns_what_tell_says(fs, reader):
    assert reader.seek(position=4, whence=0) == 4

    class Told(fs.FileStream):
        def _assert_seekable(self):
            pass

        def tell(self):
            return "told"

    assert Told().seek(3) == "told"  # no reader: only tell is asked


@pytest.mark.parametrize("whence", [3, -1, 100])
def test_seek_with_an_invalid_whence_makes_no_seek(reader, whence):
    reader.seek(4)
    with pytest.raises(ValueError) as e:
        reader.seek(0, whence)
    assert e.value.args == ("Invalid value of whence: {0}".format(whence),)
    assert reader.tell() == 4


@pytest.mark.parametrize("position, whence, error", [
    (2**63, 0, OverflowError), ("1", 0, TypeError), (0, 2**31, OverflowError),
    (0, "1", TypeError),
])
def test_seek_argument_conversions(reader, position, whence, error):
    with pytest.raises(error):
        reader.seek(position, whence)


@pytest.mark.parametrize("start, position, whence", [
    (5, 2**63 - 1, 1), (0, 2**63 - 1, 2), (1, 2**63 - 20, 2),
])
def test_a_seek_target_beyond_64_bits_raises_overflow_and_makes_no_seek(
        reader, start, position, whence):
    reader.seek(start)
    with pytest.raises(OverflowError):
        reader.seek(position, whence)
    assert reader.tell() == start


def test_a_negative_seek_target_is_refused_by_the_store(reader):
    reader.seek(3)
    with pytest.raises(IOError) as e:
        reader.seek(-1)
    assert isinstance(e.value.args[0], bytes)
    with pytest.raises(IOError):
        reader.seek(-30, 2)
    assert reader.tell() == 3


def test_size_and_tell(reader, writer):
    assert reader.size() == len(DATA)
    writer.write(b"abc")
    writer.write(b"de")
    assert writer.tell() == 5
    writer.flush()
    assert writer.tell() == 5


# ---------------------------------------------------------------------------
# Writing

@pytest.mark.parametrize("piece", [
    b"xyz", bytearray(b"xyz"), memoryview(b"_xyz_")[1:4], array.array("B", b"xyz"),
    type("Sub", (bytes,), {})(b"xyz"),
])
def test_write_takes_any_contiguous_buffer(filesystem, piece):
    with filesystem.open("/w", "wb") as f:
        assert f.write(piece) is None
    assert get(filesystem, "/w") == b"xyz"


@pytest.mark.parametrize("piece", [
    "text", 3, None, [b"x"], memoryview(b"abcdef")[::2],
])
def test_write_refuses_other_objects(writer, piece):
    with pytest.raises(TypeError) as e:
        writer.write(piece)
    assert e.value.args == (NOT_BYTES,)
    assert writer.tell() == 0


def test_the_buffer_of_a_written_bytearray_is_released(writer):
    # The view is held for the write only; a view left behind would make the
    # array refuse to grow.
    data = bytearray(b"abc")
    writer.write(data)
    data.extend(b"more")
    assert writer.tell() == 3


def test_writelines_writes_each_item_in_order(filesystem):
    with filesystem.open("/w", "wb") as f:
        assert f.writelines([b"a", bytearray(b"bc"), memoryview(b"d")]) is None
        assert f.writelines(iter([b"e"])) is None
        f.writelines([])
        with pytest.raises(TypeError, match=NOT_BYTES):
            f.writelines([b"f", "g", b"h"])
    assert get(filesystem, "/w") == b"abcdef"


def test_writelines_goes_through_the_instances_write(fs, filesystem):
    seen = []

    class Spy(fs.FileStream):
        def _assert_writable(self):
            pass

        def write(self, data):
            seen.append(data)

    Spy().writelines([b"1", b"2"])
    assert seen == [b"1", b"2"]


def test_writes_become_visible_at_close(filesystem):
    f = filesystem.open("/new/file", "wb")
    f.write(b"hello ")
    f.write(b"")
    f.write(b"world")
    with pytest.raises(FileNotFoundError):
        filesystem.open("/new/file")
    f.close()
    assert get(filesystem, "/new/file") == b"hello world"


def test_wb_replaces_and_ab_appends(filesystem, path):
    with filesystem.open(path, "ab") as f:
        f.write(b"+more")
    assert get(filesystem, path) == DATA + b"+more"
    with filesystem.open("/fresh", "ab") as f:
        f.write(b"new")
    assert get(filesystem, "/fresh") == b"new"
    with filesystem.open(path, "wb") as f:
        f.write(b"short")
    assert get(filesystem, path) == b"short"


def test_a_write_stream_on_the_file_store_writes_the_local_file(store, filesystem):
    if store.kind != "file":
        pytest.skip("local files only behind a file store")
    with filesystem.open("/sub/local.bin", "wb") as f:
        f.write(DATA)
    assert store.local("/sub/local.bin").read_bytes() == DATA
    store.local("/sub/other.bin").write_bytes(b"from outside")
    assert get(filesystem, "/sub/other.bin") == b"from outside"


# ---------------------------------------------------------------------------
# Lifetime and finalisation

def test_a_stream_outlives_its_filesystem(store, path):
    filesystem = store.connect()
    r = filesystem.open(path)
    w = filesystem.open("/later", "wb")
    del filesystem
    gc.collect()
    assert r.read() == DATA
    w.write(b"still here")
    w.close()
    r.close()
    assert get(store.connect(), "/later") == b"still here"
    assert store.connect().open(path).read() == DATA


def test_a_filesystem_keeping_its_own_stream_loses_nothing(fs, store):
    # The stream does not hold its FileSystem: no cycle hides the writer from
    # the collector, so what it wrote appears once the object goes.
    class Keeper(fs.FileSystem):
        pass

    m = Keeper()
    m._connect(store.uri)
    m.log = m.open("/log", "wb")
    m.log.write(b"kept")
    del m
    gc.collect()
    assert get(store.connect(), "/log") == b"kept"


def test_a_filesystem_keeping_its_own_stream_publishes_at_exit(run_python, store):
    if store.kind != "file":
        pytest.skip("a memory store ends with its process")
    run_python(f"""
        from davadar import _fs

        class Keeper(_fs.FileSystem):
            pass

        m = Keeper()
        m._connect({store.uri!r})
        m.log = m.open("/log", "wb")
        m.log.write(b"kept")
    """)
    assert store.local("/log").read_bytes() == b"kept"


def test_a_store_lives_as_long_as_its_last_holder(run_python, store, tmp_path):
    # Two FileSystem objects share one store through the native table's
    # unwrap and wrap, and a stream is opened through the second. The store
    # is shut down (a line of its log) only when the last of the three goes.
    logdir = tmp_path / "log"
    logdir.mkdir()
    proc = run_python(f"""
        import ctypes
        from conftest import native_table
        from davadar import _fs

        def shut_down():
            with open({str(logdir / "tevrasdk.log")!r}) as log:
                return log.read().count("store destroyed")

        config = _fs.Config()
        config.set("logger.dir", {str(logdir)!r})
        first = _fs.connect({store.uri!r}, "u", config)
        with first.open("/f", "wb") as w:
            w.write(b"data")
        del w

        table = native_table(_fs.FileSystem, 2)
        # The shared handle travels by value: unwrap writes it to the room its
        # caller passes first, wrap takes it over from the caller's room.
        unwrap = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.py_object)(table[1])
        wrap = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p)(table[0])
        handle = (ctypes.c_void_p * 2)()
        unwrap(ctypes.addressof(handle), first)
        second = wrap(ctypes.addressof(handle))

        r = second.open("/f")
        del first
        print(shut_down(), r.read(2), second.exists("/f"))
        del second
        print(shut_down(), r.read(), r.pread(2, 0))
        r.close()
        print(shut_down())
        del r
        print(shut_down())
        w = _fs.connect({store.uri!r}, "u", config).open("/g", "wb")
        w.write(b"more")
        print(shut_down())
        del w
        print(shut_down())
    """)
    assert proc.stdout.splitlines() == [
        "0 b'da' True",
        "0 b'ta' b'da'",
        "0",
        "1",
        "1",
        "2",
    ]


def test_finalising_an_open_stream_closes_it(store, filesystem, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    w = filesystem.open("/final", "wb")
    w.write(b"kept")
    del w
    gc.collect()
    assert get(filesystem, "/final") == b"kept"
    r = filesystem.open("/final")
    del r
    assert unraisable == []


@pytest.mark.parametrize("mode, meanwhile, final", [
    ("wb", b"old;", b"half;rest"),
    ("ab", b"old;half;", b"old;half;rest"),  # an appending writer writes in place
])
def test_a_forked_childs_copy_of_a_writer_publishes_nothing(run_python, store, mode, meanwhile,
                                                            final):
    # One child closes its copy, the other only exits; both exit normally,
    # so their finalisation sees the copy too, and must keep quiet.
    proc = run_python(f"""
        import os
        import sys
        from davadar import _fs

        fs = _fs.connect({store.uri!r}, "u")
        with fs.open("/f", "wb") as f:
            f.write(b"old;")
        w = fs.open("/f", {mode!r})
        w.write(b"half;")
        for close_in_child in (True, False):
            sys.stdout.flush()
            pid = os.fork()
            if pid == 0:
                if close_in_child:
                    try:
                        w.close()
                        print("the child closed it")
                    except OSError as e:
                        said = e.args[0].decode()
                        print(said.replace(str(os.getppid()), "P").replace(str(os.getpid()), "C"))
                sys.exit(0)
            _, status = os.waitpid(pid, 0)
            with fs.open("/f") as r:
                print(os.waitstatus_to_exitcode(status), r.read())
        w.write(b"rest")
        w.close()
        with fs.open("/f") as r:
            print(r.read())
    """)
    assert proc.stdout.splitlines() == [
        "close file failed: close /f: the writer belongs to process P, which opened it; "
        "its copy in process C publishes nothing and leaves the file to its opener",
        f"0 {meanwhile!r}",
        f"0 {meanwhile!r}",
        repr(final),
    ]
    assert proc.stderr == ""


# ---------------------------------------------------------------------------
# Failures through the client library's failpoints

def test_a_read_failing_mid_file_raises_with_the_message(fs, store, path):
    filesystem = store.with_failpoint("read", "skip=1;code=3005;msg=disk gone")
    with filesystem.open(path) as f:
        assert f.read(4) == DATA[:4]
        with pytest.raises(IOError) as e:
            f.read(4)
    assert type(e.value) is OSError
    (message,) = e.value.args
    assert isinstance(message, bytes) and message.endswith(b"disk gone")
    assert message.startswith(b"failed to read ")


def test_the_librarys_end_of_file_ends_the_read(fs, store, path):
    filesystem = store.with_failpoint("read", "ret=-1")
    with filesystem.open(path) as f:
        assert f.read(4) == b""
        assert f.read() == b""


@pytest.mark.parametrize("value", [
    "code=3005;msg=EOF in the middle",
    "code=3007;msg=no EOF for you",
    "code=3005;msg=EOF reached, 0 bytes were read",  # the binding layer's words, from elsewhere
])
def test_a_failure_naming_eof_raises(fs, store, path, value):
    # Only the binding layer's own end of data ends a read quietly.
    filesystem = store.with_failpoint("read", value)
    with filesystem.open(path) as f:
        with pytest.raises(IOError) as e:
            f.read(4)
    assert type(e.value) is OSError
    assert e.value.args[0].endswith(value.split("msg=")[1].encode())


@pytest.mark.parametrize("call, run", [
    ("read", lambda f: f.read()),
    ("read", lambda f: f.read(4)),
    ("read", lambda f: f.download(io.BytesIO(), 8)),
    ("pread", lambda f: f.pread(4, 0)),
])
@pytest.mark.parametrize("name", ["/data.bin", "/EOF-data.bin", "/d/EOF/x"])
def test_a_read_failure_raises_whatever_the_path_names(fs, store, name, call, run):
    # The library's messages name the path; one naming "EOF" is no end of file.
    put(store.connect(), name, DATA)
    filesystem = store.with_failpoint(call, "code=3005;msg=disk error")
    with filesystem.open(name) as f:
        with pytest.raises(IOError) as e:
            run(f)
    (message,) = e.value.args
    assert type(e.value) is OSError and message.endswith(b"disk error")


def test_short_library_reads_are_joined_up_to_the_end(fs, store, path):
    # Every library read gives at most 3 bytes; the last read meets the end
    # of the file partway and keeps the bytes before it.
    filesystem = store.with_failpoint("read", "ret=3")
    with filesystem.open(path) as f:
        assert f.read(10) == DATA[:10]
        assert f.read(100) == DATA[10:]
        assert f.read(1) == b""


def test_other_negative_read_results_raise(fs, store, path):
    filesystem = store.with_failpoint("read", "ret=-2")
    with filesystem.open(path) as f, pytest.raises(IOError) as e:
        f.read(4)
    assert e.value.args[0].startswith(b"Failed to read, ")


def test_a_failure_message_that_is_not_utf8_raises_unicode_decode_error(fs, store, path):
    filesystem = store.with_failpoint("read", b"code=3005;msg=\xff\xfe")
    with filesystem.open(path) as f, pytest.raises(UnicodeDecodeError):
        f.read(4)


def test_a_failing_read_decodes_its_message_through_frombytes_by_name(fs, store, path,
                                                                      monkeypatch):
    # The decoded text decides nothing: a read failure stays a failure.
    filesystem = store.with_failpoint("read", "code=3005;msg=disk gone")
    seen = []

    def frombytes(b, safe=False):
        seen.append(b)
        return "EOF reached, after all"

    monkeypatch.setattr(fs, "frombytes", frombytes)
    with filesystem.open(path) as f, pytest.raises(IOError):
        f.read(4)
    assert len(seen) == 1 and seen[0].endswith(b"disk gone")


@pytest.mark.parametrize("call, run, value", [
    ("pread", lambda f: f.pread(4, 2), "code=3005;msg=pread broke"),
    ("getFileLength", lambda f: f.size(), "code=3005;msg=no length"),
    ("getFileLength", lambda f: f.read(), "code=3005;msg=no length"),
    ("getFileLength", lambda f: f.seek(0, 2), "code=3005;msg=no length"),
    ("tell", lambda f: f.tell(), "code=3005;msg=lost"),
    ("tell", lambda f: f.seek(1, 1), "code=3005;msg=lost"),
    ("seek", lambda f: f.seek(3), "code=3005;msg=stuck"),
])
def test_failing_reader_calls_raise_ioerror(fs, store, path, call, run, value):
    filesystem = store.with_failpoint(call, value)
    f = filesystem.open(path)
    with pytest.raises(IOError) as e:
        run(f)
    assert type(e.value) is OSError
    assert e.value.args[0].endswith(value.split("msg=")[1].encode())
    f.close()


def test_pread_meeting_the_end_keeps_the_bytes_before_it(reader):
    assert reader.pread(100, 15) == DATA[15:]
    assert reader.pread(4, 20) == b""


TROUBLE = ("code=3005;msg=writer trouble", b"writer trouble")


@pytest.mark.parametrize("call, run, value, says", [
    ("write", lambda f: f.write(b"x"), *TROUBLE),
    ("write", lambda f: f.writelines([b"x"]), *TROUBLE),
    ("flush", lambda f: f.flush(), *TROUBLE),
    ("tell", lambda f: f.tell(), *TROUBLE),
    # A failure value answered without a code fails all the same.
    ("write", lambda f: f.write(b"x"), "ret=-1", b"write file failed: /w"),
    ("flush", lambda f: f.flush(), "ret=0", b"flush file failed: /w"),
])
def test_failing_writer_calls_raise_ioerror(fs, store, call, run, value, says, monkeypatch):
    filesystem = store.with_failpoint(call, value)
    f = filesystem.open("/w", "wb")
    with pytest.raises(IOError) as e:
        run(f)
    (message,) = e.value.args
    assert type(e.value) is OSError and message.endswith(says)
    if call == "tell":
        f.close()
    else:
        # A writer that lost bytes publishes nothing: its close says why and
        # leaves the stream open, so its finalisation says it once more.
        with pytest.raises(IOError, match=f"an earlier {call} failed"):
            f.close()
        monkeypatch.setattr(sys, "unraisablehook", lambda hook: None)
        del f, e  # the traceback holds the stream too
        gc.collect()
    assert filesystem.exists("/w") is (call == "tell")


@pytest.mark.parametrize("code, error", [(3001, FileNotFoundError), (3007, OSError)])
def test_failing_open(fs, store, path, code, error):
    filesystem = store.with_failpoint("open", f"code={code};msg=refused")
    with pytest.raises(error) as e:
        filesystem.open(path)
    assert type(e.value) is error and e.value.args[0].endswith(b"refused")


@pytest.mark.parametrize("value, says", [
    ("times=1;code=3005;msg=x", b"x"),
    # The library answers false without a code, and the close never ran.
    ("times=1;ret=0", b"close file failed: /d/f"),
])
@pytest.mark.parametrize("mode", ["rb", "wb"])
def test_a_failing_close_leaves_the_stream_open_for_another_try(fs, store, path, mode, value,
                                                                 says):
    filesystem = store.with_failpoint("close", value)
    f = filesystem.open(path, mode)
    if mode == "wb":
        f.write(b"second try")
    with pytest.raises(IOError) as e:
        f.close()
    assert e.value.args[0].endswith(says)
    assert f.closed is False
    if mode == "wb":
        assert get(filesystem, path) == DATA, "published before its close"
    assert f.close() is None
    assert f.closed is True
    expected = DATA if mode == "rb" else b"second try"
    assert get(filesystem, path) == expected


def test_a_with_block_raises_the_failing_close(fs, store, path):
    filesystem = store.with_failpoint("close", "times=1;code=3005;msg=x")
    with pytest.raises(IOError):
        with filesystem.open(path) as f:
            pass
    assert not f.closed
    f.close()


def test_finalisation_retries_a_failed_close(fs, store, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    filesystem = store.with_failpoint("close", "times=1;code=3005;msg=x")
    f = filesystem.open("/fin", "wb")
    f.write(b"made it")
    with pytest.raises(IOError):
        f.close()
    del f
    gc.collect()
    assert unraisable == []
    assert get(filesystem, "/fin") == b"made it"


def test_a_close_failing_at_finalisation_is_reported_as_unraisable(fs, store, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    filesystem = store.with_failpoint("close", "code=3005;msg=never closes")
    f = filesystem.open("/fin", "wb")
    f.write(b"lost")
    del f
    gc.collect()
    assert len(unraisable) == 1
    hook = unraisable[0]
    assert hook.object == "_fs.FileStream.__dealloc__"
    assert hook.exc_type is OSError and hook.exc_value.args[0].endswith(b"never closes")
    unraisable.clear()
    monkeypatch.undo()
    # The writer was released all the same, and its data never appeared.
    assert not filesystem.exists("/fin")


# ---------------------------------------------------------------------------
# Threads

def test_reads_on_two_streams_run_at_once(store, path, file_gate):
    # The slow stream's first read is held in the library until the gate
    # opens, on a connection of its own; the other thread's reads must all
    # finish meanwhile, which they can only do when the held read runs
    # without the interpreter lock.
    slow_stream = store.with_failpoint("read", f"times=1;{file_gate.items}").open(path)
    fast_stream = store.connect().open(path)
    results = {}

    def slow():
        results["slow"] = slow_stream.read()

    holder = threading.Thread(target=slow)
    holder.start()
    try:
        file_gate.wait_arrived()
        results["fast"] = [fast_stream.read(5) for _ in range(4)]
        results["slow done when fast finished"] = "slow" in results
    finally:
        file_gate.open()
        holder.join(60)
    assert results["fast"] == [DATA[0:5], DATA[5:10], DATA[10:15], DATA[15:20]]
    assert results["slow done when fast finished"] is False
    assert results["slow"] == DATA
    slow_stream.close()
    fast_stream.close()


def test_one_stream_read_from_two_threads_keeps_every_byte(filesystem):
    data = b"".join(i.to_bytes(4, "big") for i in range(65536))  # no two blocks alike
    put(filesystem, "/shared", data)
    pieces = [[], []]
    with filesystem.open("/shared") as f:
        def drain(mine):
            while True:
                piece = f.read(4096)
                if not piece:
                    return
                mine.append(piece)

        threads = [threading.Thread(target=drain, args=(p,)) for p in pieces]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    assert sum(len(p) for p in pieces[0] + pieces[1]) == len(data)
    assert sorted(pieces[0] + pieces[1]) == sorted(
        data[i:i + 4096] for i in range(0, len(data), 4096))


# ---------------------------------------------------------------------------
# Native entries with the override check (as the module's own native callers
# use them), reached through the published tables

class SeekOptional(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("whence", ctypes.c_int)]


class OpenOptional(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("mode", ctypes.py_object),
                ("buffer_size", ctypes.py_object)]


P = ctypes.py_object
SEEK_ENTRY = 4   # FileStream: set_reader, set_writer, get_reader, get_writer, seek
OPEN_ENTRY = 10  # FileSystem: wrap ... listdir, open


def native_entry(cls, index, signature):
    return signature(native_table(cls, index + 1)[index])


def test_the_seek_entry_runs_a_subclass_override_only_when_asked(fs, filesystem, path):
    seek = native_entry(fs.FileStream, SEEK_ENTRY, ctypes.PYFUNCTYPE(
        P, P, ctypes.c_int64, ctypes.c_int, ctypes.POINTER(SeekOptional)))
    calls = []

    class Seeking(fs.FileStream):
        def seek(self, position, whence=0):
            calls.append((position, whence))
            return "overridden"

    assert seek(Seeking(), 7, 0, ctypes.pointer(SeekOptional(1, 2))) == "overridden"
    assert seek(Seeking(), 5, 0, None) == "overridden"
    assert calls == [(7, 2), (5, 0)]
    with pytest.raises(ValueError, match=CLOSED):
        seek(Seeking(), 7, 1, None)  # skip_dispatch set: the type's own body
    with filesystem.open(path) as f:
        assert seek(f, -3, 0, ctypes.pointer(SeekOptional(1, 2))) == len(DATA) - 3
        with pytest.raises(OverflowError):
            seek(f, 2**63 - 1, 0, ctypes.pointer(SeekOptional(1, 2)))


def test_the_open_entry_runs_a_subclass_override_only_when_asked(fs, store, path):
    open_entry = native_entry(fs.FileSystem, OPEN_ENTRY, ctypes.PYFUNCTYPE(
        P, P, P, ctypes.c_int, ctypes.POINTER(OpenOptional)))
    calls = []

    class Opening(fs.FileSystem):
        def open(self, *args):
            calls.append(args)
            return "overridden"

    mine = Opening()
    mine._connect(store.uri, "tester")
    put(store.connect(), path, b"through the entry")
    assert open_entry(mine, path, 0, None) == "overridden"
    assert open_entry(mine, path, 0, ctypes.pointer(OpenOptional(2, "wb", 9))) == "overridden"
    assert calls == [(path, "rb", None), (path, "wb", 9)]
    with open_entry(mine, path, 1, None) as f:  # the type's own body
        assert type(f) is fs.FileStream and f.buffer_size == 65536
        assert f.read() == b"through the entry"
    with open_entry(store.connect(), path, 0, ctypes.pointer(OpenOptional(1, "ab", None))) as f:
        assert f.mode == "wb"
