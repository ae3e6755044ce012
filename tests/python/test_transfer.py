"""Whole-file transfers: FileStream.download/upload and the FileSystem
transfers built on them, on both stores.

Every transfer joins its writer thread before it returns or raises, so the
threads alive after a transfer are exactly those alive before it; the tests
check that wherever a transfer ends early.
"""
import contextlib
import errno
import gc
import io
import os
import queue
import random
import sys
import threading
import warnings

import pytest

from storeio import get, put

KIB = 1024
MIB = 1024 * KIB


# ---------------------------------------------------------------------------
# Helpers


def payload(size, seed=0):
    return random.Random(seed + size).randbytes(size)


@contextlib.contextmanager
def no_thread_left():
    """The block starts no thread that outlives it."""
    before = set(threading.enumerate())
    yield
    assert set(threading.enumerate()) == before


def open_fds_to(path):
    """File descriptors of this process open on `path`."""
    target = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                found.append(fd)
    return found


class Sink:
    """A destination object: has `read` (so a download writes to it) and
    records every chunk it is given and the thread that gave it."""

    def __init__(self):
        self.chunks = []
        self.threads = set()
        self.closed = False

    def read(self, *args):
        raise AssertionError("a download never reads its destination")

    def write(self, chunk):
        self.threads.add(threading.current_thread())
        self.chunks.append(bytes(chunk))

    def close(self):
        self.closed = True

    @property
    def sizes(self):
        return [len(c) for c in self.chunks]

    @property
    def data(self):
        return b"".join(self.chunks)


class IntOf:
    """Truthy, with an integer conversion to `value`."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class Source:
    """An upload source yielding the given chunks, then b"" for ever; it
    records every size it was asked for."""

    def __init__(self, chunks):
        self.chunks = list(chunks)
        self.asked = []

    def read(self, size):
        self.asked.append(size)
        return self.chunks.pop(0) if self.chunks else b""


# ---------------------------------------------------------------------------
# Round trips


ROUND_TRIP_SIZES = [0, 1, 64 * KIB - 1, 64 * KIB, 64 * KIB + 1, 3 * 64 * KIB, 5 * MIB + 7]


@pytest.mark.parametrize("size", ROUND_TRIP_SIZES)
def test_upload_download_copy_round_trip(store, scratch_path, size):
    filesystem = store.connect()
    data = payload(size)
    local = scratch_path / "local.bin"
    local.write_bytes(data)
    with no_thread_left():
        with open(local, "rb") as source:
            assert filesystem.upload("/dir/up.bin", source) is None
        assert get(filesystem, "/dir/up.bin") == data

        assert filesystem.download("/dir/up.bin", str(scratch_path / "down.bin")) is None
        assert (scratch_path / "down.bin").read_bytes() == data

        assert filesystem.copy_file("/dir/up.bin", "/other/copy.bin") is None
        assert get(filesystem, "/other/copy.bin") == data

        out = io.BytesIO()
        filesystem.download("/other/copy.bin", out)
        assert out.getvalue() == data


def test_local_paths_as_bytes_and_pathlike(filesystem, tmp_path):
    put(filesystem, "/f", b"payload")
    for destination in (str(tmp_path / "a").encode(), tmp_path / "b"):
        filesystem.download("/f", destination)
        assert open(destination, "rb").read() == b"payload"
        assert open_fds_to(destination) == []


def test_download_into_a_local_file_replaces_its_content(filesystem, tmp_path):
    local = tmp_path / "old.bin"
    local.write_bytes(b"x" * 100_000)
    put(filesystem, "/f", b"short")
    filesystem.download("/f", str(local))
    assert local.read_bytes() == b"short"


# ---------------------------------------------------------------------------
# Chunks as the destination sees them


@pytest.mark.parametrize(
    "length, buffer_size, sizes",
    [
        (0, 4096, [0]),  # an empty file still makes one (empty) write
        (10_000, 4096, [4096, 4096, 1808]),
        (8192, 4096, [4096, 4096, 0]),  # the read that meets the end is empty
        (5, 1, [1, 1, 1, 1, 1, 0]),
        (70_000, None, [65536, 4464]),
        (70_000, 0, [65536, 4464]),
        (70_000, False, [65536, 4464]),
        (70_000, 1000.9, [1000] * 70 + [0]),  # an integer conversion, truncated
    ],
)
def test_download_chunk_sizes(filesystem, length, buffer_size, sizes):
    data = payload(length)
    put(filesystem, "/f", data)
    sink = Sink()
    with filesystem.open("/f") as f:
        assert f.download(sink, buffer_size) is None
    assert sink.sizes == sizes
    assert sink.data == data
    assert not sink.closed  # the caller's destination stays open


def test_download_starts_at_the_current_position_and_ends_at_the_end(filesystem):
    data = payload(1000)
    put(filesystem, "/f", data)
    sink = Sink()
    with filesystem.open("/f") as f:
        assert f.read(10) == data[:10]
        f.download(sink, buffer_size=300)
        assert f.tell() == 1000
        assert not f.closed
        sink2 = Sink()
        f.download(sink2)  # already at the end
    assert sink.data == data[10:]
    assert sink.sizes == [300, 300, 300, 90]
    assert sink2.chunks == [b""]


def test_writer_is_a_default_thread(filesystem):
    put(filesystem, "/f", b"abc")
    sink = Sink()
    with filesystem.open("/f") as f:
        f.download(sink)
    (writer,) = sink.threads
    assert writer is not threading.current_thread()
    assert writer.name.startswith("Thread-") and writer.name.endswith("(bg_write)")
    assert writer.daemon == threading.current_thread().daemon
    assert not writer.is_alive()


def test_rebinding_default_buffer_size_changes_later_transfers(fs, filesystem, monkeypatch):
    put(filesystem, "/f", payload(2500))
    monkeypatch.setattr(fs, "DEFAULT_BUFFER_SIZE", 1000)
    sink = Sink()
    with filesystem.open("/f") as f:
        f.download(sink, None)
    assert sink.sizes == [1000, 1000, 500]
    source = Source([b"a"])
    with filesystem.open("/g", "wb") as f:
        f.upload(source, 0)
    assert source.asked == [1000, 1000]


# ---------------------------------------------------------------------------
# Upload


def test_upload_stops_at_the_first_falsy_chunk(filesystem):
    for end in (b"", None, bytearray()):
        source = Source([b"ab", bytearray(b"cd"), memoryview(b"ef"), end, b"never"])
        with filesystem.open("/f", "wb") as f:
            f.upload(source, buffer_size=7)
        assert get(filesystem, "/f") == b"abcdef"
        assert source.asked == [7, 7, 7, 7]


def test_upload_hands_the_buffer_size_unchanged(filesystem):
    marker = object()
    source = Source([b"x"])
    with filesystem.open("/f", "wb") as f:
        f.upload(source, marker)
    assert source.asked == [marker, marker]


def test_upload_writes_through_the_streams_own_write(filesystem):
    put(filesystem, "/f", b"")
    source = Source([b"one", b"two"])
    with filesystem.open("/f", "ab") as f:
        f.upload(source)
        f.write(b"three")
    assert get(filesystem, "/f") == b"onetwothree"


class Refilling:
    """An upload source that hands out one buffer, refilled in place at each
    read, as readinto-style readers do; `wrap` makes what `read` returns."""

    def __init__(self, data, wrap):
        self.source = io.BytesIO(data)
        self.buffer = bytearray()
        self.wrap = wrap

    def read(self, size):
        self.buffer[:] = self.source.read(size)
        return self.wrap(self.buffer)


@pytest.mark.parametrize("wrap", [lambda b: b, memoryview], ids=["bytearray", "memoryview"])
def test_upload_from_a_source_that_reuses_its_buffer(store, wrap):
    # Chunks wait in the queue while the source is read again: each is
    # copied when it is not immutable bytes.
    filesystem = store.connect()
    data = payload(300 * 1000)
    filesystem.upload("/f", Refilling(data, wrap), buffer_size=1000)
    assert get(filesystem, "/f") == data
    with filesystem.open("/g", "wb") as f:
        f.upload(Refilling(data, wrap), buffer_size=1000)
    assert get(filesystem, "/g") == data


def test_upload_queues_bytes_as_they_are_and_copies_other_buffers(fs):
    written = []

    class Recording(fs.FileStream):
        def _assert_writable(self):
            pass

        def write(self, data):
            written.append(data)

    chunks = [b"ab", bytearray(b"cd"), memoryview(b"ef"), "gh", [1]]
    fs.FileStream.upload(Recording(), Source(chunks))
    assert written[0] is chunks[0]
    assert [type(w) for w in written[1:3]] == [bytes, bytes] and written[1:3] == [b"cd", b"ef"]
    assert written[3] is chunks[3] and written[4] is chunks[4]  # no buffer: write decides


# ---------------------------------------------------------------------------
# Errors of the calling thread, and the state they leave


def test_download_from_a_closed_or_write_stream_creates_nothing(filesystem, tmp_path):
    local = tmp_path / "never"
    f = filesystem.open("/f", "wb")
    with no_thread_left(), pytest.raises(IOError) as caught:
        f.download(str(local))
    assert caught.value.args == ("only valid on readable files",)
    f.close()
    with no_thread_left(), pytest.raises(ValueError) as caught:
        f.download(str(local))
    assert caught.value.args == ("I/O operation on closed file",)
    assert not local.exists()


def test_upload_into_a_closed_or_read_stream(filesystem):
    put(filesystem, "/f", b"keep")
    source = Source([b"x"])
    with filesystem.open("/f") as f:
        with no_thread_left(), pytest.raises(IOError) as caught:
            f.upload(source)
        assert caught.value.args == ("only valid on writable files",)
    with no_thread_left(), pytest.raises(ValueError) as caught:
        f.upload(source)
    assert caught.value.args == ("I/O operation on closed file",)
    assert source.asked == []
    assert get(filesystem, "/f") == b"keep"


@pytest.mark.parametrize(
    "buffer_size, error, message",
    [
        (-1, OverflowError, "can't convert negative value to size_t"),
        ("12", TypeError, "an integer is required"),
        (2**64, OverflowError, None),  # the interpreter's own
        (2**62, MemoryError, f"Failed to allocate {2**62} bytes"),
        # Truthy, but no byte per read: the download would never end.
        (0.5, ValueError, "buffer_size must be at least 1 byte"),
        (IntOf(0), ValueError, "buffer_size must be at least 1 byte"),
    ],
)
def test_download_buffer_refused_before_the_writer_starts(
    filesystem, tmp_path, buffer_size, error, message
):
    put(filesystem, "/f", b"data")
    local = tmp_path / "out"
    with filesystem.open("/f") as f, no_thread_left():
        with pytest.raises(error) as caught:
            f.download(str(local), buffer_size)
    if message is not None:
        assert caught.value.args == (message,)
    # The local file was opened before the size was looked at.
    assert local.read_bytes() == b""


class NoStart(threading.Thread):
    def start(self):
        raise RuntimeError("can't start new thread")


@pytest.mark.parametrize("buffer_size, error", [
    (-1, OverflowError), ("12", TypeError), (2**62, MemoryError), (0.5, ValueError),
    (None, RuntimeError),  # the writer cannot start
])
def test_a_download_failing_before_its_writer_runs_closes_its_local_file(
    fs, filesystem, tmp_path, monkeypatch, buffer_size, error
):
    # Nothing but the failure itself can close it: the writer's cleanup never
    # runs. Left to the collector, the file would be closed late, with a
    # ResourceWarning.
    class Threading:
        Thread = NoStart

    if error is RuntimeError:
        monkeypatch.setattr(fs, "threading", Threading)
    put(filesystem, "/f", b"data")
    local = tmp_path / "out"
    with filesystem.open("/f") as f, warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(error):
            f.download(str(local), buffer_size)
        gc.collect()
    assert [w.message for w in seen if issubclass(w.category, ResourceWarning)] == []
    assert local.read_bytes() == b""


def test_download_chunk_too_large_for_a_read_count(filesystem, tmp_path):
    # 2 GiB can be allocated (it is never touched) but is no int32 count.
    put(filesystem, "/f", b"data")
    local = tmp_path / "out"
    with filesystem.open("/f") as f, no_thread_left():
        with pytest.raises(OverflowError) as caught:
            f.download(str(local), 2**31)
        assert caught.value.args == ("value too large to convert to int32_t",)
        assert f.tell() == 0
    assert local.read_bytes() == b""
    assert open_fds_to(local) == []  # the writer's cleanup closed it


def test_read_failure_mid_download(store, tmp_path):
    filesystem = store.with_failpoint("read", "skip=2;code=3005;msg=disk gone")
    data = payload(10 * 4096)
    put(filesystem, "/f", data)
    local = tmp_path / "out"
    with filesystem.open("/f") as f, no_thread_left():
        with pytest.raises(IOError) as caught:
            f.download(str(local), 4096)
    (message,) = caught.value.args
    assert isinstance(message, bytes) and message.endswith(b"disk gone")
    assert local.read_bytes() == data[: 2 * 4096]
    assert open_fds_to(local) == []


def test_read_failure_mid_download_reaches_the_destination_before_the_caller(store):
    # The two chunks read before the failure are written before the
    # exception reaches the caller: the writer was joined.
    filesystem = store.with_failpoint("read", "skip=2;code=3005;msg=gone")
    put(filesystem, "/f", payload(10 * 4096))
    sink = Sink()
    with filesystem.open("/f") as f, no_thread_left():
        with pytest.raises(IOError):
            f.download(sink, 4096)
        assert sink.sizes == [4096, 4096]


@pytest.mark.parametrize(
    "message, outcome",
    [
        # Only the binding layer's own end of data ends a download quietly.
        (b"EOF of a kind", IOError),
        (b"cannot read /data/EOF.txt", IOError),
        (b"EOF reached, 0 bytes were read", IOError),
        (b"eof in lower case", IOError),
        (b"\xff not text", UnicodeDecodeError),
    ],
)
def test_read_failure_ends_the_download_with_its_error(store, message, outcome):
    value = b"skip=1;code=3005;msg=" + message
    filesystem = store.with_failpoint("read", value)
    data = payload(3000)
    put(filesystem, "/f", data)
    sink = Sink()
    with filesystem.open("/f") as f, no_thread_left():
        with pytest.raises(outcome):
            f.download(sink, 1000)
    assert sink.sizes == [1000]


def test_upload_source_failure_propagates_after_what_it_gave_is_written(filesystem):
    class Failing(Source):
        def read(self, size):
            if not self.chunks:
                raise KeyError("source gone")
            return super().read(size)

    with no_thread_left(), pytest.raises(KeyError) as caught:
        filesystem.upload("/f", Failing([b"ab", b"cd"]))
    assert caught.value.args == ("source gone",)
    # The block closed the stream after the writer had written both chunks.
    assert get(filesystem, "/f") == b"abcd"


def test_upload_from_an_object_without_read(filesystem):
    with no_thread_left(), pytest.raises(AttributeError):
        filesystem.upload("/f", object())
    assert get(filesystem, "/f") == b""


# ---------------------------------------------------------------------------
# Failures of the writer


class WriteError(Exception):
    pass


class FailingSink(Sink):
    def __init__(self, fail_at, error):
        super().__init__()
        self.fail_at = fail_at
        self.error = error

    def write(self, chunk):
        if len(self.chunks) == self.fail_at:
            raise self.error
        super().write(chunk)


@pytest.mark.parametrize("fail_at", [0, 2])
def test_writer_failure_is_raised_after_the_join(filesystem, fail_at):
    put(filesystem, "/f", payload(10_000))
    error = WriteError("disk full", 28)
    sink = FailingSink(fail_at, error)
    with filesystem.open("/f") as f, no_thread_left():
        with pytest.raises(WriteError) as caught:
            f.download(sink, 1000)
    assert caught.value is error  # the writer's exception itself
    assert caught.value.args == ("disk full", 28)
    assert len(sink.chunks) == fail_at


def test_writer_failure_of_an_upload(filesystem):
    # FileStream.write takes buffer objects only: the int chunk makes the
    # writer's write raise, after the chunk before it was written.
    with no_thread_left(), pytest.raises(TypeError) as caught:
        filesystem.upload("/f", Source([b"ok", 12345, b"more"]))
    assert caught.value.args == ("data convert to c_string failed",)
    assert get(filesystem, "/f") == b"ok"


@pytest.mark.parametrize(
    "length, buffer_size",
    [
        (10, 4096),  # buffered by the file object: closing it (cleanup) fails
        (100_000, 65536),  # too large to buffer: the write itself fails
    ],
)
def test_local_destination_that_runs_out_of_space(filesystem, length, buffer_size):
    put(filesystem, "/f", payload(length))
    with filesystem.open("/f") as f, no_thread_left():
        with pytest.raises(OSError) as caught:
            f.download("/dev/full", buffer_size)
    assert caught.value.errno == errno.ENOSPC
    assert open_fds_to("/dev/full") == []


def test_writer_waiting_for_room_notices_the_writer_ending(fs, filesystem, monkeypatch):
    # The writer fails while the calling thread waits for room in a full
    # queue: the calling thread must notice, not wait for room for ever.
    holding = threading.Event()  # the writer holds its first chunk
    waiting = threading.Event()  # the calling thread waits for room
    full_waits = []
    made = []

    class WatchedQueue(queue.Queue):
        def __init__(self, maxsize):
            made.append(maxsize)
            super().__init__(maxsize)

        def put(self, item, block=True, timeout=None):
            try:
                return super().put(item, block, timeout)
            except queue.Full:
                full_waits.append(timeout)
                assert len(full_waits) < 1000, "the calling thread kept waiting for room"
                # A queue found full again while the writer holds a chunk
                # stays full once the writer fails.
                assert holding.wait(60)
                if len(full_waits) >= 2:
                    waiting.set()
                raise

    monkeypatch.setattr(fs, "Queue", WatchedQueue)
    error = WriteError("stuck, then failed")

    class BlockingSink(Sink):
        def write(self, chunk):
            holding.set()
            assert waiting.wait(60), "the calling thread never waited for room"
            raise error

    put(filesystem, "/f", payload(100 * 1024))  # 100 chunks: more than the queue holds
    with filesystem.open("/f") as f, no_thread_left():
        with pytest.raises(WriteError) as caught:
            f.download(BlockingSink(), 1024)
    assert caught.value is error
    assert made == [50]


def test_writer_ending_with_a_base_exception(filesystem, monkeypatch):
    class Abort(BaseException):
        pass

    reported = []
    monkeypatch.setattr(threading, "excepthook", reported.append)
    put(filesystem, "/f", payload(5000))
    with filesystem.open("/f") as f, no_thread_left():
        with pytest.raises(Abort):
            f.download(FailingSink(1, Abort("stop")), 1000)
    # It also left the writer thread, for the host to report.
    (args,) = reported
    assert args.exc_type is Abort


def test_writer_that_ends_without_a_failure_is_no_success(fs, filesystem, monkeypatch):
    # A thread class whose thread never runs: nothing was written, and the
    # transfer must not report success.
    class Thread:
        def __init__(self, target):
            self.target = target

        def start(self):
            pass

        def is_alive(self):
            return False

        def join(self):
            pass

    class Threading:
        pass

    Threading.Thread = Thread
    monkeypatch.setattr(fs, "threading", Threading)
    put(filesystem, "/f", b"data")
    with filesystem.open("/f") as f, pytest.raises(IOError) as caught:
        f.download(Sink())
    assert "ended before" in str(caught.value)


# ---------------------------------------------------------------------------
# Destinations


def test_download_into_a_write_stream_leaves_it_open(filesystem):
    data = payload(200_000)
    put(filesystem, "/src", data)
    with filesystem.open("/src") as src, filesystem.open("/dst", "wb") as dst:
        src.download(dst)
        assert not dst.closed
        dst.write(b"tail")
    assert get(filesystem, "/dst") == data + b"tail"


def test_destination_whose_read_lookup_fails_is_taken_as_a_path(filesystem, tmp_path):
    local = tmp_path / "viapath"

    class PathWithBrokenRead(os.PathLike):
        @property
        def read(self):
            raise RuntimeError("any failure counts as no attribute")

        def __fspath__(self):
            return str(local)

    put(filesystem, "/f", b"payload")
    with filesystem.open("/f") as f:
        f.download(PathWithBrokenRead())
    assert local.read_bytes() == b"payload"


def test_local_destination_that_cannot_be_opened(filesystem, tmp_path):
    put(filesystem, "/f", b"payload")
    with filesystem.open("/f") as f, no_thread_left():
        with pytest.raises(FileNotFoundError):
            f.download(str(tmp_path / "missing" / "out"))
        assert f.tell() == 0


# ---------------------------------------------------------------------------
# FileSystem transfers: buffer sizes from the options


def test_buffer_size_options_absent(filesystem, capsys):
    put(filesystem, "/f", payload(70_000))
    sink = Sink()
    filesystem.download("/f", sink)
    source = Source([b"x"])
    filesystem.upload("/g", source)
    assert sink.sizes == [65536, 4464]
    assert source.asked == [65536, 65536]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "text, printed, sizes",
    [
        ("4096", "4096", [4096] * 2 + [1808]),
        ("", "0", [10_000]),  # 0: the stream transfer's default
        ("abc", "1048576", [10_000]),  # unparsable: 1048576, with a diagnostic
    ],
)
def test_download_buffer_size_from_the_options(store, capfd, text, printed, sizes):
    filesystem = store.connect_with({"fs.zdn.read.buffer.size": text})
    put(filesystem, "/f", payload(10_000))
    capfd.readouterr()
    sink = Sink()
    filesystem.download("/f", sink)
    out, err = capfd.readouterr()
    assert out == f"download_buffer_size {printed}\n"
    assert ("Invalid int64_t type: abc" in err) == (text == "abc")
    assert sink.sizes == sizes


def test_given_buffer_size_wins_and_prints_nothing(store, capsys):
    filesystem = store.connect_with({"fs.zdn.read.buffer.size": "4096"})
    put(filesystem, "/f", payload(70_000))
    for given, sizes in ((1000, [1000] * 70 + [0]), (0, [65536, 4464])):
        sink = Sink()
        filesystem.download("/f", sink, buffer_size=given)
        assert sink.sizes == sizes
    assert capsys.readouterr().out == ""


def test_upload_buffer_size_from_the_options(store, capsys):
    from davadar import _fs

    config = _fs.Config()
    config.set("fs.zdn.write.buffer.size", "-1")
    filesystem = store.connect(config)
    source = Source([b"x"])
    filesystem.upload("/f", source)
    assert source.asked == [-1, -1]
    # Set on the connecting Config after connecting: seen by the next transfer.
    config.set("fs.zdn.write.buffer.size", "512")
    source = Source([b"y"])
    filesystem.upload("/f", source)
    assert source.asked == [512, 512]
    assert capsys.readouterr().out == ""


def test_negative_read_buffer_size_from_the_options(store, tmp_path, capsys):
    filesystem = store.connect_with({"fs.zdn.read.buffer.size": "-1"})
    put(filesystem, "/f", b"data")
    local = tmp_path / "out"
    with no_thread_left():
        with pytest.raises(OverflowError) as caught:
            filesystem.download("/f", str(local))
        assert caught.value.args == ("can't convert negative value to size_t",)
        assert local.read_bytes() == b""
        assert capsys.readouterr().out == "download_buffer_size -1\n"

        with pytest.raises(OverflowError):
            filesystem.copy_file("/f", "/dest")
    assert get(filesystem, "/dest") == b""
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# FileSystem transfers: opening and closing


class RecordingFileSystem:
    """Makes a FileSystem subclass whose own `open` is used by the transfers;
    it records each call and the streams it handed out."""

    @staticmethod
    def make(fs, store):
        class Recording(fs.FileSystem):
            def open(self, path, mode="rb", buffer_size=None):
                stream = super().open(path, mode, buffer_size)
                self.calls.append((path, mode, buffer_size))
                self.streams.append(stream)
                return stream

        filesystem = Recording()
        filesystem.calls = []
        filesystem.streams = []
        filesystem._connect(store.uri, "tester")
        return filesystem


def test_subclass_open_is_used_by_the_transfers(fs, store, tmp_path):
    filesystem = RecordingFileSystem.make(fs, store)
    local = tmp_path / "in"
    local.write_bytes(b"content")
    with open(local, "rb") as source:
        filesystem.upload("/a", source)
    filesystem.download("/a", str(tmp_path / "out"))
    filesystem.copy_file("/a", "/b")
    assert filesystem.calls == [
        ("/a", "wb", None),
        ("/a", "rb", None),
        ("/a", "rb", None),
        ("/b", "wb", None),
    ]
    assert all(s.closed for s in filesystem.streams)
    assert get(filesystem, "/b") == b"content"


def test_copy_file_closes_both_streams_on_failure(fs, store):
    filesystem = RecordingFileSystem.make(fs, store)
    put(filesystem, "/src", b"data")
    filesystem.mkdir("/dir")
    filesystem.streams.clear()
    with pytest.raises(IOError):
        filesystem.copy_file("/src", "/dir")  # a directory cannot be written
    (rh,) = filesystem.streams
    assert rh.closed

    with pytest.raises(FileNotFoundError):
        filesystem.copy_file("/missing", "/never")
    assert not filesystem.exists("/never")


def test_transfers_treat_opened_objects_like_a_with_statement(fs, store):
    # A subclass's open may return any object; it is entered and left as a
    # with statement does it, special methods looked up on the type.
    events = []

    class Manager:
        def __init__(self, stream, swallow):
            self.stream = stream
            self.swallow = swallow

        def __enter__(self):
            events.append("enter")
            return self.stream

        def __exit__(self, *exc):
            events.append(("exit", exc[0]))
            self.stream.close()
            return self.swallow

    class Wrapping(fs.FileSystem):
        swallow = False

        def open(self, path, mode="rb", buffer_size=None):
            return Manager(super().open(path, mode), self.swallow)

    filesystem = Wrapping()
    filesystem._connect(store.uri, "tester")
    filesystem.upload("/f", Source([b"abc"]))
    assert events == ["enter", ("exit", None)]
    events.clear()
    with pytest.raises(WriteError):
        filesystem.download("/f", FailingSink(0, WriteError()))
    assert events == ["enter", ("exit", WriteError)]
    filesystem.swallow = True
    assert filesystem.download("/f", FailingSink(0, WriteError())) is None

    class NotAManager:
        def __init__(self):
            self.__enter__ = lambda: None  # instance attributes do not count
            self.__exit__ = lambda *a: None

    with pytest.raises((AttributeError, TypeError)) as expected:
        with NotAManager():
            pass

    class Plain(fs.FileSystem):
        def open(self, path, mode="rb", buffer_size=None):
            return NotAManager()

    plain = Plain()
    with pytest.raises(type(expected.value)) as caught:
        plain.download("/f", Sink())
    assert str(caught.value) == str(expected.value)


def test_unconnected_filesystem(fs, tmp_path):
    filesystem = fs.FileSystem()
    with pytest.raises(IOError) as caught:
        filesystem.download("/f", str(tmp_path / "out"))
    assert caught.value.args == (b"init failed ",)
    assert not (tmp_path / "out").exists()


def test_download_of_a_missing_path(filesystem, tmp_path):
    with pytest.raises(FileNotFoundError):
        filesystem.download("/missing", str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


def test_transfers_from_several_threads_at_once(store, scratch_path):
    filesystem = store.connect()
    blobs = {f"/t{i}": payload(300_000, seed=i) for i in range(6)}
    for path, data in blobs.items():
        put(filesystem, path, data)
    errors = []

    def copy(path):
        try:
            filesystem.copy_file(path, path + ".copy", 4096)
            filesystem.download(path + ".copy", str(scratch_path / path.strip("/")))
        except BaseException as e:  # reported below
            errors.append(e)

    with no_thread_left():
        workers = [threading.Thread(target=copy, args=(p,)) for p in blobs]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    assert errors == []
    for path, data in blobs.items():
        assert (scratch_path / path.strip("/")).read_bytes() == data
