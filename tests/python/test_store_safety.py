"""What the store's writers must never do to the data at their path, seen
through the whole stack: publish bytes after a failed write (whatever route
the bytes took), widen the permission bits of a file they replace, wait on a
special file, show their temporary files, or take a name the system cannot
keep."""
import gc
import io
import os
import shutil
import stat
import subprocess
import sys

import pytest

from storeio import get, put

OLD = b"old content that must survive"
CHUNK = 1000


def messages(error):
    """The byte-string messages of an exception and of those it replaced."""
    found = []
    while error is not None:
        found += [a for a in error.args if isinstance(a, bytes)]
        error = error.__context__
    return found


def fails(route, *args):
    """Runs `route`, which must raise OSError, and returns the messages of
    that error and of those it replaced.

    A stream whose close failed stays open, and its finalisation closes it
    again, which fails the same way: the streams are finalised here, and
    anything else finalisation reports is a fault."""
    reported = []
    saved = sys.unraisablehook
    sys.unraisablehook = reported.append
    try:
        with pytest.raises(OSError) as raised:
            route(*args)
        assert type(raised.value) is OSError
        found = messages(raised.value)
        del raised  # its traceback holds the streams
        gc.collect()
    finally:
        sys.unraisablehook = saved
    for hook in reported:
        assert hook.exc_type is OSError and b"an earlier write failed" in hook.exc_value.args[0]
    return found


def says(found, text):
    return any(text in m for m in found)


# ---------------------------------------------------------------------------
# A writer whose write failed publishes nothing

def via_with(filesystem, path):
    with filesystem.open(path, "wb") as f:
        f.write(b"a" * CHUNK)
        f.write(b"b" * CHUNK)


def via_close(filesystem, path):
    f = filesystem.open(path, "wb")
    f.write(b"a" * CHUNK)
    with pytest.raises(OSError):
        f.write(b"b" * CHUNK)
    f.write(b"c" * CHUNK)  # a later success does not mend the file
    with pytest.raises(OSError) as first:
        f.close()
    # The stream stays open after a failed close; closing again says the same.
    assert f.closed is False
    with pytest.raises(OSError) as second:
        f.close()
    assert first.value.args == second.value.args
    raise first.value


def via_upload(filesystem, path):
    filesystem.upload(path, io.BytesIO(b"u" * (5 * CHUNK)), buffer_size=CHUNK)


def via_copy_file(filesystem, path):
    put(filesystem, "/source", b"s" * (5 * CHUNK))
    filesystem.copy_file("/source", path, buffer_size=CHUNK)


ROUTES = [via_with, via_close, via_upload, via_copy_file]


@pytest.mark.parametrize("route", ROUTES, ids=lambda r: r.__name__)
@pytest.mark.parametrize("existing", [True, False], ids=["rewrite", "new"])
def test_a_failed_write_is_never_published(store, route, existing):
    plain = store.connect()
    if existing:
        put(plain, "/p", OLD)
    failing = store.with_failpoint("write", "skip=1;times=1;code=3005;msg=disk full")
    found = fails(route, failing, "/p")
    # The close itself fails, whatever came first, and says why.
    assert says(found, b"close file failed: close /p: an earlier write failed (disk full)")
    if existing:
        assert get(plain, "/p") == OLD
    else:
        assert not plain.exists("/p")
    assert [i.path for i in plain.listdir("/")] == (["/p"] if existing else []) + (
        ["/source"] if route is via_copy_file else [])


def test_an_appending_writer_reports_a_failed_write_at_close(store):
    plain = store.connect()
    put(plain, "/log", b"old;")
    failing = store.with_failpoint("write", "skip=1;times=1;code=3005;msg=disk full")

    def append():
        with failing.open("/log", "ab") as f:
            f.write(b"one;")
            f.write(b"two;")

    found = fails(append)
    assert says(found, b"close file failed: close /log: an earlier write failed (disk full)")
    # What was appended in place before the failure stays.
    assert get(plain, "/log") == b"old;one;"


@pytest.fixture
def small_disk(tmp_path):
    """A local store on a 256 KiB file system of its own; skipped where this
    user may not mount one."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a small file system needs root")
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", str(disk)],
        capture_output=True,
    )
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small file system here: " + mounted.stderr.decode())
    try:
        yield disk
    finally:
        # Lazily: the store may still hold its root until it is collected.
        subprocess.run(["umount", "-l", str(disk)], check=True)


@pytest.mark.parametrize("route", [via_with, via_upload], ids=lambda r: r.__name__)
def test_a_full_disk_leaves_the_old_content(fs, small_disk, route):
    filesystem = fs.connect("file://" + str(small_disk), "tester")
    put(filesystem, "/p", OLD)
    big = b"x" * (1 << 20)

    def fill(filesystem, path):
        if route is via_with:
            with filesystem.open(path, "wb") as f:
                f.write(big)
        else:
            filesystem.upload(path, io.BytesIO(big), buffer_size=64 * 1024)

    found = fails(fill, filesystem, "/p")
    assert says(found, b"No space left on device")
    assert says(found, b"an earlier write failed")
    assert get(filesystem, "/p") == OLD
    assert sorted(os.listdir(small_disk)) == ["p"]


# ---------------------------------------------------------------------------
# Modes

@pytest.fixture
def umask():
    """Sets the process's umask for one test and restores it."""
    saved = os.umask(0o022)

    def set_mask(mask):
        os.umask(mask)

    yield set_mask
    os.umask(saved)


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002], ids=oct)
def test_new_files_and_directories_get_opens_modes(store, umask, mask):
    umask(mask)
    filesystem = store.connect()
    filesystem.mkdir("/made")
    put(filesystem, "/deep/file", b"x")
    with filesystem.open("/appended", "ab") as f:
        f.write(b"x")
    # A local store follows the umask; a memory store gives what the usual
    # umask 022 would, whatever the process's.
    files, dirs = (0o666 & ~mask, 0o777 & ~mask) if store.root else (0o644, 0o755)
    for path, expected in [("/made", dirs), ("/deep", dirs), ("/deep/file", files),
                           ("/appended", files)]:
        assert filesystem.get_file_info(path).perm == expected, path
        if store.root:
            assert stat.S_IMODE(os.lstat(store.local(path)).st_mode) == expected, path


@pytest.mark.parametrize("perm", [0o600, 0o640, 0o700], ids=oct)
def test_a_rewrite_keeps_the_mode_of_the_file_it_replaces(store, umask, perm):
    umask(0o022)
    filesystem = store.connect()
    put(filesystem, "/private", OLD)
    filesystem.chmod("/private", perm)
    put(filesystem, "/private", b"new")
    assert filesystem.get_file_info("/private").perm == perm
    filesystem.upload("/private", io.BytesIO(b"uploaded"))
    assert filesystem.get_file_info("/private").perm == perm
    put(filesystem, "/source", b"copied")
    filesystem.copy_file("/source", "/private")
    assert filesystem.get_file_info("/private").perm == perm
    assert get(filesystem, "/private") == b"copied"


def test_a_rewrite_keeps_the_owner_where_it_may(store):
    filesystem = store.connect()
    put(filesystem, "/owned", OLD)
    if store.root is None:
        filesystem.chown("/owned", "alice", "staff")
    elif os.geteuid() == 0:
        filesystem.chown("/owned", "65534", "65534")
    # An ordinary user cannot give a file away: the rewrite still works and
    # the file stays that user's.
    before = filesystem.get_file_info("/owned")
    put(filesystem, "/owned", b"new")
    after = filesystem.get_file_info("/owned")
    assert (after.user, after.group) == (before.user, before.group)
    assert get(filesystem, "/owned") == b"new"


# ---------------------------------------------------------------------------
# Special files, temporaries, names

def test_a_fifo_is_refused_at_once_for_every_mode(store, run_python):
    if store.root is None:
        pytest.skip("only a local store holds special files")
    os.mkfifo(store.local("/pipe"))
    # A child process: an open that waits on the FIFO must not hold the run.
    done = run_python(f"""
        from davadar import _fs
        filesystem = _fs.connect({store.uri!r}, "tester")
        for mode in ("rb", "ab", "wb"):
            try:
                filesystem.open("/pipe", mode)
            except OSError as e:
                print(mode, e.args[0])
            else:
                print(mode, "opened")
    """)
    lines = done.stdout.splitlines()
    assert [line.split(" ", 1)[0] for line in lines] == ["rb", "ab", "wb"]
    for line in lines:
        assert line.endswith("open /pipe: not a regular file'"), line
    assert stat.S_ISFIFO(os.lstat(store.local("/pipe")).st_mode)


def test_temporaries_left_by_killed_writers_never_show(store):
    if store.root is None:
        pytest.skip("only a local store has temporary files")
    filesystem = store.connect()
    put(filesystem, "/f", b"data")
    (store.root / ".f.tvk-4242-00000000deadbeef.tmp").write_bytes(b"half written")
    assert [i.path for i in filesystem.listdir("/")] == ["/f"]
    # Names of that shape are not for callers to take.
    with pytest.raises(OSError) as raised:
        filesystem.open("/.g.tvk-1-0123456789abcdef.tmp", "wb")
    assert b"reserved for writers' temporary files" in raised.value.args[0]


def test_a_name_too_long_is_refused_at_open(store):
    filesystem = store.connect()
    for mode in ("wb", "ab"):
        with pytest.raises(OSError) as raised:
            filesystem.open("/" + "n" * 256, mode)
        assert b"open file writer failed: open /" in raised.value.args[0]
        assert raised.value.args[0].endswith(b": File name too long")
    put(filesystem, "/" + "n" * 255, b"fits")
    assert get(filesystem, "/" + "n" * 255) == b"fits"
