"""FileSystem metadata operations on both stores: results, their effect on
the store (on disk for the local one), argument conversions, the mapping of
failing statuses, and several threads on one connection."""
import datetime
import errno
import os
import pwd
import grp
import stat
import threading

import pytest


def paths(infos):
    return [info.path for info in infos]


def make_file_in(store, filesystem, path, data=b"x"):
    """Makes a file: on disk for the local store, through a stream for the
    memory store, which has no other way in."""
    if store.root:
        local = store.local(path)
        local.parent.mkdir(parents=True, exist_ok=True)
        local.write_bytes(data)
    elif hasattr(filesystem, "open"):
        with filesystem.open(path, "wb") as f:
            f.write(data)
    else:
        pytest.skip("files in a memory store are made through FileSystem.open")


@pytest.fixture
def make_file(store, filesystem):
    return lambda path, data=b"x": make_file_in(store, filesystem, path, data)


@pytest.fixture
def tree(filesystem, make_file):
    """/d/{a,b/,b/c,e/}: a small tree of files and directories."""
    filesystem.mkdir("/d/b")
    filesystem.mkdir("/d/e")
    make_file("/d/a", b"hello")
    make_file("/d/b/c", b"")
    return filesystem


# ---------------------------------------------------------------------------
# mkdir, remove, rename


def test_mkdir_creates_parents_by_default(store, filesystem):
    assert filesystem.mkdir("/a/b/c") is True
    assert filesystem.get_file_info("/a/b/c").is_dir
    if store.root:
        assert store.local("/a/b/c").is_dir()
    # An existing directory is success.
    assert filesystem.mkdir("/a/b") is True


@pytest.mark.parametrize("recursive", [False, None, 0, ""])
def test_mkdir_not_recursive_needs_the_parent(store, filesystem, recursive):
    with pytest.raises(IOError) as info:
        filesystem.mkdir("/a/b", recursive)
    # 3001 from mkdir is an IOError, never FileNotFoundError.
    assert type(info.value) is OSError
    assert info.value.args[0].startswith(b"mkdir failed: ")
    assert filesystem.exists("/a") is False
    assert filesystem.mkdir("/a", recursive=recursive) is True


def test_mkdir_over_a_file(filesystem, make_file):
    make_file("/f")
    with pytest.raises(IOError):
        filesystem.mkdir("/f")


def test_remove_file_and_tree(store, tree):
    assert tree.remove("/d/a") is True
    assert tree.exists("/d/a") is False
    assert tree.remove("/d") is True
    assert tree.exists("/d") is False
    if store.root:
        assert not store.local("/d").exists()


def test_remove_not_recursive_keeps_a_full_directory(store, tree):
    with pytest.raises(IOError) as info:
        tree.remove("/d/b", recursive=False)
    assert type(info.value) is OSError
    assert tree.exists("/d/b/c") is True
    assert tree.remove("/d/e", False) is True
    assert tree.exists("/d/e") is False


def test_remove_missing_is_ioerror(filesystem):
    with pytest.raises(IOError) as info:
        filesystem.remove("/missing")
    assert type(info.value) is OSError
    assert isinstance(info.value.args[0], bytes)


def test_rename(store, tree):
    assert tree.rename("/d/b", "/d/moved") is True
    assert tree.exists("/d/b") is False
    assert tree.exists("/d/moved/c") is True
    # An existing file destination is replaced.
    make_file_in(store, tree, "/other", b"old")
    assert tree.rename("/d/a", "/other") is True
    assert tree.get_file_info("/other").size == 5
    if store.root:
        assert store.local("/other").read_bytes() == b"hello"
        assert not store.local("/d/a").exists()


def test_rename_missing_source_is_ioerror(filesystem):
    with pytest.raises(IOError) as info:
        filesystem.rename("/missing", "/b")
    assert type(info.value) is OSError


@pytest.mark.parametrize("source, destination", [
    ("/d/a", "//d/./a"),           # one path, written two ways
    ("/link/a", "/d/a"),           # one file, reached through a linked directory
    ("/d/a", "/link/a"),
])
def test_rename_onto_itself_keeps_the_file(store, tree, source, destination):
    if "link" in source + destination:
        if not store.root:
            pytest.skip("only a local store holds links")
        os.symlink("d", store.local("/link"))
    assert tree.rename(source, destination) is True
    assert tree.get_file_info("/d/a").size == 5
    if store.root:
        assert store.local("/d/a").read_bytes() == b"hello"


# ---------------------------------------------------------------------------
# get_file_info, exists, listdir


def test_get_file_info_of_a_file(store, tree):
    info = tree.get_file_info("/d/a")
    assert info.path == "/d/a"
    assert info.is_file and not info.is_dir
    assert info.size == 5
    if store.root:
        st = os.lstat(store.local("/d/a"))
        assert info.perm == stat.S_IMODE(st.st_mode)
        assert info.user == pwd.getpwuid(st.st_uid).pw_name
        assert info.group == grp.getgrgid(st.st_gid).gr_name
        mtime = datetime.datetime.fromtimestamp(st.st_mtime_ns // 1_000_000 / 1000)
        assert abs((info.mtime - mtime).total_seconds()) < 0.002


def test_get_file_info_of_a_directory(tree):
    info = tree.get_file_info("d")
    assert info.is_dir
    assert info.path.rstrip("/") == "/d"


@pytest.mark.parametrize("path", ["/d/a", "d/a", "//d/./a", b"/d/a", "/d/b", "/"])
def test_exists_present(tree, path):
    assert tree.exists(path) is True


@pytest.mark.parametrize("path", ["/nope", "/d/nope", "/d/a/below-a-file", b"/d/x"])
def test_exists_absent(tree, path):
    assert tree.exists(path) is False


def test_listdir(tree):
    # Entries come in the store's order; directories first before their
    # contents when recursive.
    assert paths(tree.listdir("/d")) == ["/d/a", "/d/b/", "/d/e/"]
    assert paths(tree.listdir("/d", True)) == ["/d/a", "/d/b/", "/d/b/c", "/d/e/"]
    assert paths(tree.listdir("/d", recursive=None)) == paths(tree.listdir("/d"))
    assert all(type(i).__name__ == "FileInfo" for i in tree.listdir("/d", True))
    assert tree.listdir("/d/e") == []


def test_listdir_entries_carry_metadata(tree):
    a, b, _ = tree.listdir("/d")
    assert a.is_file and a.size == 5
    assert b.is_dir


def test_listdir_of_a_file_is_ioerror(tree):
    with pytest.raises(IOError) as info:
        tree.listdir("/d/a")
    assert type(info.value) is OSError


@pytest.mark.parametrize(
    "call",
    [lambda f: f.get_file_info("/missing"), lambda f: f.listdir("/missing"),
     lambda f: f.listdir("/missing", True)],
    ids=["get_file_info", "listdir", "listdir-recursive"],
)
def test_lookups_of_a_missing_path(filesystem, call):
    with pytest.raises(FileNotFoundError) as info:
        call(filesystem)
    (message,) = info.value.args
    assert isinstance(message, bytes) and b"/missing" in message


def test_large_listing(filesystem, make_file):
    names = [f"/big/f{i:04d}" for i in range(1500)]
    for name in names:
        make_file(name, b"")
    assert paths(filesystem.listdir("/big")) == names


# ---------------------------------------------------------------------------
# chmod, chown


@pytest.mark.parametrize("mode, expected", [(0o755, 0o755), (0o600, 0o600), (493.9, 0o755),
                                            (-1, 0o7777), (True, 1)])
def test_chmod(store, tree, mode, expected):
    assert tree.chmod("/d/a", mode) is True
    assert tree.get_file_info("/d/a").perm == expected
    if store.root:
        assert stat.S_IMODE(os.lstat(store.local("/d/a")).st_mode) == expected


def test_chmod_missing_is_ioerror(filesystem):
    with pytest.raises(IOError) as info:
        filesystem.chmod("/missing", 0o644)
    assert type(info.value) is OSError


def test_chmod_and_chown_docstrings(fs):
    assert fs.FileSystem.chmod.__doc__.startswith("Change file permissions")
    assert "POSIX-like bitmask" in fs.FileSystem.chmod.__doc__
    assert "New owner, None for no change" in fs.FileSystem.chown.__doc__
    assert "New group, None for no change" in fs.FileSystem.chown.__doc__
    for name in ["mkdir", "remove", "rename", "get_file_info", "exists", "listdir"]:
        assert getattr(fs.FileSystem, name).__doc__ is None


def local_account():
    """A user and group of this machine other than the running user's own,
    if it has them."""
    own_groups = {os.getegid(), *os.getgroups()}
    for user in ("nobody", "daemon", "root"):
        for group in ("nogroup", "daemon", "root"):
            try:
                uid, gid = pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid
            except KeyError:
                continue
            if uid != os.geteuid() and gid not in own_groups:
                return user, group
    pytest.skip("no second account on this machine")


def own_account():
    """The owner the local store reports for this process's new files: the
    names of its effective user and group, or their numbers without one."""
    try:
        user = pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        user = str(os.geteuid())
    try:
        group = grp.getgrgid(os.getegid()).gr_name
    except KeyError:
        group = str(os.getegid())
    return user, group


def test_chown(store, tree):
    user, group = local_account() if store.root else ("alice", "staff")
    before = tree.get_file_info("/d/a")
    if store.root and os.geteuid() != 0:
        # Only root may give a file away: anyone else is refused with the
        # library's permission error and the file stays as it was, while
        # giving it to oneself succeeds.
        for owner in [(user, None), (None, group), (user, group)]:
            with pytest.raises(IOError) as info:
                tree.chown("/d/a", *owner)
            assert type(info.value) is OSError
            assert info.value.args[0].endswith(os.strerror(errno.EPERM).encode())
            after = tree.get_file_info("/d/a")
            assert (after.user, after.group) == (before.user, before.group)
        st = os.lstat(store.local("/d/a"))
        assert (st.st_uid, st.st_gid) == (os.geteuid(), os.getegid())
        user, group = own_account()
    # None (and the omitted default) leaves a field as it is.
    assert tree.chown("/d/a", user) is True
    info = tree.get_file_info("/d/a")
    assert (info.user, info.group) == (user, before.group)
    assert tree.chown("/d/a", group=group.encode()) is True
    info = tree.get_file_info("/d/a")
    assert (info.user, info.group) == (user, group)
    assert tree.chown("/d/a", None, None) is True
    assert tree.get_file_info("/d/a").user == user
    if store.root:
        st = os.lstat(store.local("/d/a"))
        assert (st.st_uid, st.st_gid) == (pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)


def test_chown_names_as_bytes_and_text(store, tree):
    if store.root:
        pytest.skip("the memory store keeps names as given")
    assert tree.chown("/d/a", bytearray("\u00e9mile".encode()), "gr\u00fcppe") is True
    info = tree.get_file_info("/d/a")
    assert (info.user, info.group) == ("\u00e9mile", "gr\u00fcppe")


def test_chown_unknown_local_user(store, tree):
    if not store.root:
        pytest.skip("only the local store resolves names")
    with pytest.raises(IOError) as info:
        tree.chown("/d/a", "no-such-user-here")
    assert type(info.value) is OSError


# ---------------------------------------------------------------------------
# Argument conversions: the first failing one raises, and nothing reaches
# the store.


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f: f.mkdir(123), TypeError, "Path must be a string"),
        (lambda f: f.mkdir(None), TypeError, "Path must be a string"),
        (lambda f: f.remove(bytearray(b"/d")), TypeError, "Path must be a string"),
        (lambda f: f.rename("/d/a", 5), TypeError, "Path must be a string"),
        (lambda f: f.rename(5, "/x"), TypeError, "Path must be a string"),
        (lambda f: f.get_file_info(1.5), TypeError, "Path must be a string"),
        (lambda f: f.exists(["/"]), TypeError, "Path must be a string"),
        (lambda f: f.listdir(7), TypeError, "Path must be a string"),
        # recursive's truth test comes before the path.
        (lambda f: f.mkdir(123, Truthless()), ZeroDivisionError, "no truth"),
        (lambda f: f.remove("/d", Truthless()), ZeroDivisionError, "no truth"),
        (lambda f: f.listdir(123, Truthless()), ZeroDivisionError, "no truth"),
        (lambda f: f.chmod(5, "755"), TypeError, "Path must be a string"),
        (lambda f: f.chmod("/d/a", "755"), TypeError, "an integer is required"),
        (lambda f: f.chmod("/d/a", None), TypeError, "an integer is required"),
        (lambda f: f.chmod("/d/a", b"7"), TypeError, "an integer is required"),
        (lambda f: f.chmod("/d/a", 0o100644), OverflowError, "value too large to convert to int16_t"),
        (lambda f: f.chmod("/d/a", -32769), OverflowError, "value too large to convert to int16_t"),
        (lambda f: f.chmod("/d/a", IntLike(40000)), OverflowError,
         "value too large to convert to int16_t"),
        (lambda f: f.chown(5, 5), TypeError, "Path must be a string"),
    ],
)
def test_argument_errors(tree, call, error, message):
    before = paths(tree.listdir("/", True))
    perm = tree.get_file_info("/d/a").perm
    with pytest.raises(error) as info:
        call(tree)
    assert type(info.value) is error
    assert info.value.args == (message,)
    assert paths(tree.listdir("/", True)) == before
    assert tree.get_file_info("/d/a").perm == perm


@pytest.mark.parametrize("call", [lambda f: f.chown("/d/a", 5), lambda f: f.chown("/d/a", None, 5),
                                  lambda f: f.chown("/d/a", "u", object())])
def test_chown_refuses_names_that_are_not_text(tree, call):
    before = tree.get_file_info("/d/a")
    with pytest.raises(TypeError):
        call(tree)
    after = tree.get_file_info("/d/a")
    assert (after.user, after.group) == (before.user, before.group)


def test_chmod_beyond_64_bits_is_the_hosts_overflow(tree):
    with pytest.raises(OverflowError) as info:
        tree.chmod("/d/a", 2**70)
    assert info.value.args != ("value too large to convert to int16_t",)


def test_mode_through_int(store, tree):
    assert tree.chmod("/d/a", IntLike(0o640)) is True
    assert tree.get_file_info("/d/a").perm == 0o640


def test_non_ascii_path_reaches_the_store_as_utf8(store, filesystem):
    name = "/d\u00fcr/\u6587\u4ef6"
    assert filesystem.mkdir(name) is True
    assert filesystem.exists(name.encode()) is True
    assert paths(filesystem.listdir("/d\u00fcr")) == [name + "/"]
    if store.root:
        assert os.path.isdir(os.fsencode(str(store.root)) + name.encode())


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f.mkdir("/n\x00ew"),
        lambda f: f.mkdir(b"/n\x00ew", False),
        lambda f: f.remove("/d\x00/a"),
        lambda f: f.rename("/d\x00", "/z"),
        lambda f: f.rename("/d", "/z\x00"),
        lambda f: f.get_file_info("/d/a\x00"),
        lambda f: f.exists("/d/a\x00"),
        lambda f: f.exists("/missing\x00"),
        lambda f: f.listdir("/d\x00"),
        lambda f: f.chmod("/d/a\x00", 0o600),
        lambda f: f.chown("/d/a\x00"),
        lambda f: f.chown("/d/a", "us\x00er"),
        lambda f: f.chown("/d/a", None, "gr\x00oup"),
    ],
)
def test_nul_byte_is_refused_not_cut_short(tree, call):
    # Cut at the NUL, each of these would act on an existing entry (or make
    # /n); the store refuses the whole argument instead.
    before = paths(tree.listdir("/", True))
    info = tree.get_file_info("/d/a")
    with pytest.raises(IOError) as caught:
        call(tree)
    assert type(caught.value) is OSError  # never FileNotFoundError, nor False from exists
    (message,) = caught.value.args
    assert isinstance(message, bytes)
    assert paths(tree.listdir("/", True)) == before
    after = tree.get_file_info("/d/a")
    assert (after.perm, after.user, after.group) == (info.perm, info.user, info.group)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f.rename("/a"), "rename() takes exactly 2 positional arguments (1 given)"),
        (lambda f: f.mkdir(), "mkdir() takes at least 1 positional argument (0 given)"),
        (lambda f: f.exists("/", "/"), "exists() takes exactly 1 positional argument (2 given)"),
        (lambda f: f.chown("/", "u", "g", "x"),
         "chown() takes at most 3 positional arguments (4 given)"),
        (lambda f: f.listdir(path="/", deep=True),
         "listdir() got an unexpected keyword argument 'deep'"),
        (lambda f: f.chmod("/", 5, path="/"),
         "chmod() got multiple values for keyword argument 'path'"),
    ],
)
def test_signature_errors(filesystem, call, message):
    with pytest.raises(TypeError) as info:
        call(filesystem)
    assert info.value.args == (message,)


def test_every_argument_by_keyword(tree):
    assert tree.mkdir(path="/k/l", recursive=True) is True
    assert tree.rename(src="/k", dst="/m") is True
    assert tree.exists(path="/m/l") is True
    assert paths(tree.listdir(path="/m", recursive=False)) == ["/m/l/"]
    assert tree.get_file_info(path="/m").is_dir
    assert tree.chmod(path="/m", mode=0o700) is True
    assert tree.chown(path="/m", owner=None, group=None) is True
    assert tree.remove(path="/m", recursive=True) is True


# ---------------------------------------------------------------------------
# Failing statuses from the library reach Python as the status message.


OPERATIONS = {
    # name: (failpoint, call, prefix of the binding layer's message)
    "mkdir": ("mkdir", lambda f: f.mkdir("/new"), b"mkdir failed: "),
    "remove": ("remove", lambda f: f.remove("/d/a"), b"delete failed: "),
    "rename": ("rename", lambda f: f.rename("/d/a", "/z"), b"rename failed: "),
    "get_file_info": ("getFileStatus", lambda f: f.get_file_info("/d/a"), b"get status failed: "),
    "exists": ("exists", lambda f: f.exists("/d/a"), b"exists failed: "),
    "listdir": ("listDir", lambda f: f.listdir("/d"), b"get children failed: "),
    "chmod": ("setPermission", lambda f: f.chmod("/d/a", 0o600), b"setPermission failed: "),
    "chown": ("setOwner", lambda f: f.chown("/d/a", "u"), b"setOwner failed: "),
}

NOT_FOUND_AS = {"get_file_info": FileNotFoundError, "listdir": FileNotFoundError, "exists": None}


def failing(store, name, code, msg="denied"):
    failpoint, call, prefix = OPERATIONS[name]
    filesystem = store.with_failpoint(failpoint, f"code={code};msg={msg}")
    if name != "mkdir":
        filesystem.mkdir("/d")
        make_file_in(store, filesystem, "/d/a")
    return filesystem, call, prefix


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_library_failure_is_ioerror_with_the_message(store, name):
    filesystem, call, prefix = failing(store, name, 3007, "denied; really=yes")
    with pytest.raises(IOError) as info:
        call(filesystem)
    assert type(info.value) is OSError
    assert info.value.args == (prefix + b"denied; really=yes",)


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_not_found_from_the_library(store, name):
    filesystem, call, prefix = failing(store, name, 3001)
    expected = NOT_FOUND_AS.get(name, OSError)
    if expected is None:
        assert call(filesystem) is False
        return
    with pytest.raises(OSError) as info:
        call(filesystem)
    assert type(info.value) is expected
    # The binding layer words "not found" itself for get_file_info.
    (message,) = info.value.args
    assert isinstance(message, bytes)
    assert message in (prefix + b"denied", b"cant not found /d/a")


def test_failure_that_passes_later(store):
    # skip/times: the first call fails, the next one runs.
    filesystem = store.with_failpoint("mkdir", "times=1;code=3005;msg=flaky")
    with pytest.raises(IOError):
        filesystem.mkdir("/a")
    assert filesystem.mkdir("/a") is True
    assert filesystem.exists("/a") is True


def test_remove_refused_without_a_code(store):
    # A plain false from the library, without a code, gets the binding
    # layer's own message with the path and the recursive flag.
    filesystem = store.with_failpoint("remove", "ret=0")
    filesystem.mkdir("/d")
    with pytest.raises(IOError) as info:
        filesystem.remove("/d", False)
    assert info.value.args == (b"delete failed: /d recursive 0",)
    assert filesystem.exists("/d") is True


# ---------------------------------------------------------------------------
# Threads


@pytest.mark.parametrize("threads", [4, 8])
def test_a_call_held_in_the_library_holds_up_no_other_thread(store, threads, file_gate):
    # One thread's exists is held in the library until the gate opens, on a
    # connection of its own; the other threads' calls all finish meanwhile,
    # which they can only do when the held call runs without the
    # interpreter lock.
    held = store.with_failpoint("exists", f"times=1;{file_gate.items}")
    filesystem = store.connect()
    filesystem.mkdir("/present")
    results = {}

    def slow():
        results["held"] = held.exists("/present")

    def fast(i):
        results[i] = filesystem.exists("/present" if i % 2 else "/absent")

    holder = threading.Thread(target=slow)
    holder.start()
    try:
        file_gate.wait_arrived()
        pool = [threading.Thread(target=fast, args=(i,)) for i in range(threads - 1)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        held_done_when_others_finished = "held" in results
    finally:
        file_gate.open()
        holder.join(60)
    assert [results[i] for i in range(threads - 1)] == [bool(i % 2) for i in range(threads - 1)]
    assert held_done_when_others_finished is False
    assert results["held"] is True


def test_threads_run_operations_on_one_connection(store, filesystem):
    errors = []

    def worker(n):
        try:
            base = f"/t{n}"
            for i in range(30):
                path = f"{base}/{i}"
                assert filesystem.mkdir(path) is True
                assert filesystem.exists(path) is True
                assert filesystem.get_file_info(path).is_dir
                assert filesystem.rename(path, path + "r") is True
            assert paths(filesystem.listdir(base)) == sorted(f"{base}/{i}r/" for i in range(30))
            assert filesystem.remove(base) is True
            assert filesystem.exists(base) is False
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    pool = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert errors == []
    assert filesystem.listdir("/") == []
