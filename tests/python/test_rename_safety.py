"""A rename that does not take place leaves its source and its destination
as they were, on both stores: when the store refuses it outright, when a
rename fails on the way (failpoints), and on a real permission error. One
that takes place leaves its result and nothing else, no hidden copy. What
a failed rename moves back never replaces what another client has put in
its place meanwhile."""
import os
import re
import shutil
import stat
import tempfile
import threading
import traceback

import pytest

from storeio import put


def snapshot(filesystem):
    """Every entry of the store, as the store lists it: a file's content,
    a directory's permission bits."""
    entries = {}
    for info in filesystem.listdir("/", True):
        if info.is_dir:
            entries[info.path] = ("dir", info.perm & 0o7777)
        else:
            with filesystem.open(info.path) as f:
                entries[info.path] = ("file", f.read())
    return entries


def dir_onto_file_below(f):
    f.mkdir("/a")
    put(f, "/a/b", b"below")
    return "/a", "/a/b", b"cannot move a directory below itself"


def dir_onto_empty_dir_below(f):
    f.mkdir("/a/b")
    f.chmod("/a/b", 0o700)
    return "/a", "/a/b", b"cannot move a directory below itself"


def root_onto_file(f):
    put(f, "/x", b"ex")
    return "/", "/x", b"refused on the store root"


def file_onto_its_folder(f):
    put(f, "/a/b", b"inner")
    return "/a/b", "/a", b"rename failed: "


def file_onto_full_dir(f):
    put(f, "/src", b"source")
    put(f, "/dst/inner", b"kept")
    return "/src", "/dst", b"delete failed: "


def file_onto_file(f):
    put(f, "/src", b"source")
    put(f, "/dst", b"destination")
    return "/src", "/dst", b"rename failed: "


def dir_onto_empty_dir(f):
    f.mkdir("/d/src")
    f.mkdir("/d/dst")
    f.chmod("/d/dst", 0o700)
    return "/d/src", "/d/dst", b"rename failed: "


@pytest.mark.parametrize("failpoint, setup", [
    ("", dir_onto_file_below),
    ("", dir_onto_empty_dir_below),
    ("", root_onto_file),
    ("", file_onto_its_folder),
    ("", file_onto_full_dir),
    # Every rename fails, the one that would move the destination aside too.
    ("code=3005;msg=disk on fire", file_onto_file),
    # Only the rename itself fails, once the destination is out of the way.
    ("skip=1;times=1;code=3005;msg=disk on fire", file_onto_file),
    ("skip=1;times=1;code=3007;msg=denied", dir_onto_empty_dir),
], ids=lambda v: v if isinstance(v, str) else v.__name__)
def test_a_rename_that_does_not_happen_leaves_both_entries(fs, store, failpoint, setup):
    filesystem = store.connect()
    source, destination, says = setup(filesystem)
    before = snapshot(filesystem)
    renaming = store.with_failpoint("rename", failpoint) if failpoint else filesystem
    with pytest.raises(IOError) as info:
        renaming.rename(source, destination)
    assert says in info.value.args[0]
    if failpoint:
        assert info.value.args[0].startswith(b"rename failed: ")
        assert info.value.args[0].endswith(failpoint.rsplit("msg=", 1)[1].encode())
    assert snapshot(filesystem) == before


@pytest.mark.parametrize("setup, after", [
    (file_onto_file, {"/dst": ("file", b"source")}),
    (dir_onto_empty_dir, {"/d/": ("dir", 0o755), "/d/dst/": ("dir", 0o755)}),
], ids=["file", "directory"])
def test_a_replaced_destination_leaves_nothing_behind(store, setup, after):
    filesystem = store.connect()
    source, destination, _ = setup(filesystem)
    for path in ("/d", "/d/src", "/src"):
        if filesystem.exists(path) and filesystem.get_file_info(path).is_dir:
            filesystem.chmod(path, 0o755)
    assert filesystem.rename(source, destination) is True
    assert snapshot(filesystem) == after
    if store.root:
        # Nor on disk, where a listing might hide something.
        on_disk = sorted(os.path.relpath(os.path.join(top, name), store.root)
                         for top, dirs, files in os.walk(store.root) for name in dirs + files)
        assert on_disk == sorted(p.strip("/") for p in after)


NOBODY = 65534


def as_ordinary_user(body):
    """Runs `body` as this user, or, under root (whom no permission stops),
    in a forked child that has become nobody; fails when `body` fails."""
    if os.geteuid() != 0:
        body()
        return
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])  # root's supplementary groups would otherwise stay
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            body()
        except BaseException:
            traceback.print_exc()
            os._exit(1)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the unprivileged run failed"


def searchable_by_others(path):
    """Whether an account with no rights of its own here may pass through
    every folder above `path` (a private TMPDIR, say under /root, is not)."""
    folder = os.path.dirname(os.path.abspath(path))
    while os.stat(folder).st_mode & stat.S_IXOTH:
        if folder == os.path.dirname(folder):
            return True
        folder = os.path.dirname(folder)
    return False


def test_a_rename_refused_by_the_system_leaves_both_entries(fs):
    # The source's folder is read-only: its entry cannot leave it, while the
    # destination's folder would let the destination go.
    top = tempfile.mkdtemp(prefix="davadar-rename-")
    root = os.path.join(top, "store")
    logs = os.path.join(top, "log")
    try:
        if os.geteuid() == 0 and not searchable_by_others(top):
            pytest.skip(f"nobody cannot reach {top}: a folder above it is closed to other "
                        "accounts (a private TMPDIR)")
        os.chmod(top, 0o755)
        for folder in (root, logs):
            os.mkdir(folder)
            if os.geteuid() == 0:
                os.chown(folder, NOBODY, NOBODY)

        def body():
            config = fs.Config()
            config.set("logger.dir", logs)
            filesystem = fs.connect("file://" + root, "tester", config)
            put(filesystem, "/ro/src", b"source")
            put(filesystem, "/dst", b"destination")
            filesystem.chmod("/ro", 0o555)
            before = snapshot(filesystem)
            with pytest.raises(IOError) as info:
                filesystem.rename("/ro/src", "/dst")
            assert info.value.args[0].startswith(b"rename failed: ")
            assert snapshot(filesystem) == before
            assert sorted(os.listdir(root)) == ["dst", "ro"]

        as_ordinary_user(body)
    finally:
        if os.path.isdir(os.path.join(root, "ro")):
            os.chmod(os.path.join(root, "ro"), 0o755)
        shutil.rmtree(top)


ASIDE = re.compile(r"^/\.[^/]*\.tvk-aside-[0-9a-f]{32}$")


def shown(filesystem):
    """The snapshot's files, an aside copy's name shown as "<aside>"."""
    return {("<aside>" if ASIDE.match(path) else path): content[1]
            for path, content in snapshot(filesystem).items()}


def failed_rename_around(filesystem, renaming, file_gate, act):
    """Renames /A onto /D through `renaming`, whose failpoints hold a step
    at `file_gate`; once that step has arrived there, `act` runs on
    `filesystem`, then the gate opens. Returns the message of the rename's
    failure."""
    failure = []

    def rename():
        with pytest.raises(IOError) as info:
            renaming.rename("/A", "/D")
        failure.append(info.value.args[0])

    thread = threading.Thread(target=rename)
    thread.start()
    try:
        file_gate.wait_arrived()
        act(filesystem)
    finally:
        file_gate.open()
        thread.join(60)
    (message,) = failure
    return message


# Look-ups after the first answer "free", as one would that was made an
# instant before the other client acted: no move back may rely on one.
LATE_LOOKUPS = {"tvk.failpoint.exists": "skip=1;ret=0"}

HOLD_THE_RENAME = {"rename": "skip=1;times=1;{gate};code=3005"}
HOLD_THE_REMOVAL = {"remove": "times=1;{gate};code=3005"}
HOLD_THE_UNDO = {"remove": "code=3005", "rename": "skip=2;times=1;{gate}"}
HOLD_THE_LAST_MOVE_BACK = {"remove": "code=3005", "rename": "skip=3;times=1;{gate}"}


# The first library rename moves the destination aside, the second is the
# rename itself, the third (when the aside copy cannot be removed) undoes
# it and the fourth puts the old destination back; the first removal is the
# aside copy's.
@pytest.mark.parametrize("failpoints, act, says, after", [
    (HOLD_THE_RENAME, lambda f: f.rename("/B", "/D"), b"rename failed: failpoint rename",
     {"/A": b"a", "/D": b"b", "<aside>": b"old d"}),
    (HOLD_THE_RENAME, lambda f: put(f, "/D", b"B"), b"rename failed: failpoint rename",
     {"/A": b"a", "/B": b"b", "/D": b"B", "<aside>": b"old d"}),
    # The aside copy cannot be removed, so the rename is undone: the source
    # stays at the destination when its own place is taken.
    (HOLD_THE_REMOVAL, lambda f: put(f, "/A", b"new a"),
     b"delete failed: failpoint remove; /A is now at /D",
     {"/A": b"new a", "/B": b"b", "/D": b"a", "<aside>": b"old d"}),
    (HOLD_THE_UNDO, lambda f: put(f, "/A", b"new a"),
     b"delete failed: failpoint remove; /A is now at /D",
     {"/A": b"new a", "/B": b"b", "/D": b"a", "<aside>": b"old d"}),
    # The source went back; the destination's place is taken just before
    # the old destination would follow.
    (HOLD_THE_LAST_MOVE_BACK, lambda f: put(f, "/D", b"B"), b"delete failed: failpoint remove",
     {"/A": b"a", "/B": b"b", "/D": b"B", "<aside>": b"old d"}),
], ids=["renamed onto the destination", "published at the destination",
        "published at the source", "published at the source just before the undo",
        "published at the destination just before its move back"])
def test_a_failed_rename_leaves_what_another_client_put_in_its_place(
        fs, store, file_gate, failpoints, act, says, after):
    filesystem = store.connect()
    for path, data in (("/A", b"a"), ("/B", b"b"), ("/D", b"old d")):
        put(filesystem, path, data)
    options = dict(LATE_LOOKUPS)
    for call, value in failpoints.items():
        options["tvk.failpoint." + call] = value.replace("{gate}", file_gate.items)
    message = failed_rename_around(filesystem, store.connect_with(options), file_gate, act)
    assert shown(filesystem) == after
    assert re.fullmatch(re.escape(says) + rb"; the old destination is kept at "
                        rb"/\.D\.tvk-aside-[0-9a-f]{32}", message), message


def test_a_directory_onto_a_full_one_is_undone_around_what_another_client_put(
        fs, store, file_gate):
    # No failpoint makes the rename fail: the full directory, once aside,
    # cannot be removed, so the rename is undone. The undo is held until the
    # other client has written the source's place.
    filesystem = store.connect()
    put(filesystem, "/A/in", b"a")
    put(filesystem, "/D/in", b"old d")
    renaming = store.connect_with({**LATE_LOOKUPS,
                                   "tvk.failpoint.rename": f"skip=2;times=1;{file_gate.items}"})
    message = failed_rename_around(filesystem, renaming, file_gate, lambda f: put(f, "/A", b"B"))
    kept = re.fullmatch(rb"delete failed: remove /D: Directory not empty; /A is now at /D; "
                        rb"the old destination is kept at (/\.D\.tvk-aside-[0-9a-f]{32})",
                        message)
    assert kept, message
    aside = kept.group(1).decode()
    assert {path: content if kind == "file" else kind
            for path, (kind, content) in snapshot(filesystem).items()} == {
        "/A": b"B", "/D/": "dir", "/D/in": b"a", aside + "/": "dir", aside + "/in": b"old d"}
