/*
 * Serves the Backend calls from a directory tree on this machine, never stepping outside its root.
 * Most calls first try the resolver's one-call open beneath the root. When that answers kWalk, or
 * when the one-call open is not tried, they fall back to Locate, which yields a parent directory
 * descriptor and a last name. The *at system calls then act on that pair with AT_SYMLINK_NOFOLLOW,
 * so a last-position link is followed only when a call asks for it. Walk and RemoveContents share
 * DirWalk's stack of open directories, and stream opens hand off to NewReader, OpenWriter or
 * OpenAppender.
 */
#include "local_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "local_accounts.h"
#include "local_resolve.h"
#include "local_streams.h"
#include "local_walk.h"
#include "posix_io.h"

namespace tvk {

namespace {

// Whole seconds times 1000 plus the nanoseconds truncated to milliseconds: 12 s and 999,999,999 ns
// give 12999, never 13000.
int64_t Millis(const struct timespec &ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Only directories, regular files and links get their own type; FIFOs, sockets and devices all
// come out as unknown.
int8_t TypeOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return TVK_FILE_TYPE_DIRECTORY;
    }
    if (S_ISREG(mode)) {
        return TVK_FILE_TYPE_FILE;
    }
    if (S_ISLNK(mode)) {
        return TVK_FILE_TYPE_SYMLINK;
    }
    return TVK_FILE_TYPE_UNKNOWN;
}

// durable_ is handed only to the writer and appender opens; every other call ignores it.
class LocalBackend : public Backend {
public:
    LocalBackend(LocalResolver resolver, bool durable)
        : resolver_(std::move(resolver)), durable_(durable) {}

    // The root always exists, so it succeeds at once. With `recursive`, Locate creates missing
    // parents with `mode`. A parent that is a file surfaces as ENOTDIR and is reported as EEXIST,
    // like a file at the path itself.
    Status Mkdir(const StorePath &path, bool recursive, int mode) override {
        if (path.IsRoot()) {
            return Status::OK();
        }
        Location loc;
        Status s = resolver_.Locate(path, false, recursive, mode, "mkdir", &loc);
        if (s.code() == TVK_ENOTDIR) {
            return Status(TVK_EEXIST, StrCat("mkdir ", path.Text(), ": a file is in the way"));
        }
        if (!s.ok()) {
            return s;
        }
        // Only the permission, set-id and sticky bits reach mkdirat, and the system also takes the
        // umask off.
        if (mkdirat(loc.dir, loc.name.c_str(), static_cast<mode_t>(mode & 07777)) == 0) {
            return Status::OK();
        }
        int err = errno;
        // An existing directory counts as success, even one reached through a last-position link,
        // since StatFollowing follows it. Anything else there is EEXIST.
        if (err == EEXIST) {
            struct stat st;
            Status f = StatFollowing(path, &st);
            if (f.ok() && S_ISDIR(st.st_mode)) {
                return Status::OK();
            }
            return Status(TVK_EEXIST, StrCat("mkdir ", path.Text(), ": a file is in the way"));
        }
        return ErrnoStatus(err, "mkdir", path.Text());
    }

    // The entry is looked at without following it. A link or file is unlinked and its target is
    // untouched. A directory is emptied first only with `recursive`; otherwise a non-empty one
    // fails its removal.
    Status Remove(const StorePath &path, bool recursive) override {
        Location loc;
        Status s = resolver_.Locate(path, false, false, 0, "remove", &loc);
        if (!s.ok()) {
            return s;
        }
        struct stat st;
        if (fstatat(loc.dir, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoStatus(errno, "remove", path.Text());
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(loc.dir, loc.name.c_str(), 0) != 0) {
                return ErrnoStatus(errno, "remove", path.Text());
            }
            return Status::OK();
        }
        // RemoveContents leaves the directory itself in place, empty, for the unlinkat below.
        if (recursive) {
            s = RemoveContents(loc.dir, loc.name, path);
            if (!s.ok()) {
                return s;
            }
        }
        if (unlinkat(loc.dir, loc.name.c_str(), AT_REMOVEDIR) != 0) {
            // Some file systems say EEXIST for a directory that is not empty.
            return ErrnoStatus(errno == EEXIST ? ENOTEMPTY : errno, "remove", path.Text());
        }
        return Status::OK();
    }

    // Answers false only for ENOENT or ENOTDIR; every other failure is an error, not an absence.
    // On the walk, a link counts as present even when its target is gone, since it is not
    // followed.
    Status Exists(const StorePath &path, bool *present) override {
        UniqueFd fd;
        int err = 0;
        switch (resolver_.OpenEntryBeneath(path, &fd, &err)) {
            case Beneath::kOpened:
                *present = true;
                return Status::OK();
            case Beneath::kRefused:
                if (err == ENOENT || err == ENOTDIR) {
                    *present = false;
                    return Status::OK();
                }
                return ErrnoStatus(err, "exists", path.Text());
            case Beneath::kWalk:
                break;
        }
        Location loc;
        Status s = resolver_.Locate(path, false, false, 0, "exists", &loc);
        if (s.code() == TVK_ENOENT || s.code() == TVK_ENOTDIR) {
            *present = false;
            return Status::OK();
        }
        if (!s.ok()) {
            return s;
        }
        struct stat st;
        if (fstatat(loc.dir, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                *present = false;
                return Status::OK();
            }
            return ErrnoStatus(errno, "exists", path.Text());
        }
        *present = true;
        return Status::OK();
    }

    // Both ends are located before anything moves, so a failure to locate either leaves the tree
    // untouched. Every message names both paths.
    Status Rename(const StorePath &from, const StorePath &to, Replace replace) override {
        std::string both = StrCat(from.Text(), " to ", to.Text());
        Location a;
        Location b;
        Status s = resolver_.Locate(from, false, false, 0, "rename", &a);
        if (s.ok()) {
            s = resolver_.Locate(to, false, false, 0, "rename", &b);
        }
        if (!s.ok()) {
            return s;
        }
        // With no replacing allowed, an existing destination fails the rename with EEXIST whether
        // it is a file, a directory or a link.
        if (replace == Replace::kRefused) {
            // EEXIST is the refusal here, whatever the entry in the way.
            if (RenameNoReplace(a.dir, a.name.c_str(), b.dir, b.name.c_str()) != 0) {
                return ErrnoStatus(errno, "rename", both);
            }
            return Status::OK();
        }
        // A replacing rename that meets a non-empty directory may say EEXIST on some file systems;
        // it is reported as ENOTEMPTY, as Remove does.
        if (renameat(a.dir, a.name.c_str(), b.dir, b.name.c_str()) != 0) {
            return ErrnoStatus(errno == EEXIST ? ENOTEMPTY : errno, "rename", both);
        }
        return Status::OK();
    }

    Status Stat(const StorePath &path, LastLink last, const char *op, EntryInfo *info) override {
        UniqueFd fd;
        int err = 0;
        // The one-call open answers for the entry itself; a link followed
        // in the last position is the walk's to substitute.
        switch (last == LastLink::kEntry ? resolver_.OpenEntryBeneath(path, &fd, &err)
                                         : Beneath::kWalk) {
            // The opened descriptor is the entry itself, so fstat cannot see a different entry put
            // at the path afterwards.
            case Beneath::kOpened: {
                struct stat st;
                if (fstat(fd.get(), &st) != 0) {
                    return ErrnoStatus(errno, op, path.Text());
                }
                Fill(st, path.Text(), info);  // no link on the way: it lives at its path
                return Status::OK();
            }
            case Beneath::kRefused:
                return ErrnoStatus(err, op, path.Text());
            case Beneath::kWalk:
                break;
        }
        Location loc;
        Status s = resolver_.Locate(path, last == LastLink::kFollow, false, 0, op, &loc);
        if (!s.ok()) {
            return s;
        }
        struct stat st;
        if (fstatat(loc.dir, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoStatus(errno, op, path.Text());
        }
        // Named where it lives, so that a caller comparing two statuses (a
        // rename deciding whether its destination is its source) sees one
        // entry reached through a linked directory as one.
        Fill(st, loc.Where(), info);
        return Status::OK();
    }

    // The listed path's own last link is followed, so listing a linked directory lists its target.
    // Entries are visited depth-first, each before its contents. A link to a directory is never
    // descended, since lstat does not report it as a directory. The first non-OK status, from the
    // visitor or the walk, ends the walk and is returned.
    Status Walk(const StorePath &path, bool recursive, const EntryVisitor &visit) override {
        Location loc;
        Status s = resolver_.Locate(path, true, false, 0, "listDir", &loc);
        if (!s.ok()) {
            return s;
        }
        UniqueFd start(OpenDirAt(loc.dir, loc.name.c_str()));
        if (!start.valid()) {
            return ErrnoStatus(errno, "listDir", path.Text());
        }
        DirWalk walk("listDir", path.IsRoot() ? std::string() : path.Text());
        s = walk.Push(std::move(start), loc.name);
        // A failed visit is seen here and ends the loop before any further entry is visited.
        while (s.ok() && !walk.done()) {
            DirWalk::Dir &dir = walk.top();
            // Once every name of the top directory has been visited, Leave pops it and the loop
            // goes on with its parent.
            if (dir.next == dir.names.size()) {
                s = walk.Leave();
                continue;
            }
            std::string name = dir.names[dir.next++];
            struct stat st;
            if (fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    continue;  // removed while we listed
                }
                return ErrnoStatus(errno, "listDir", walk.ChildWhere(name));
            }
            EntryInfo info;
            // The entry's path is left empty here; the visitor gets its name from walk.Entry
            // instead.
            Fill(st, std::string(), &info);
            s = visit(walk.Entry(name), std::move(info));
            // Recursion happens only after a successful visit, so a subdirectory is opened only if
            // its own entry was accepted.
            if (s.ok() && recursive && S_ISDIR(st.st_mode)) {
                UniqueFd sub(OpenDirAt(dir.fd.get(), name.c_str()));
                if (!sub.valid()) {
                    if (errno == ENOENT) {
                        continue;
                    }
                    return ErrnoStatus(errno, "listDir", walk.ChildWhere(name));
                }
                s = walk.Push(std::move(sub), name);
            }
        }
        return s;
    }

    // The entry is looked at first, so that a link gets its own message instead of whatever the
    // no-follow mode change would report.
    Status SetPermission(const StorePath &path, int perm) override {
        Location loc;
        Status s = resolver_.Locate(path, false, false, 0, "setPermission", &loc);
        if (!s.ok()) {
            return s;
        }
        struct stat st;
        if (fstatat(loc.dir, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoStatus(errno, "setPermission", path.Text());
        }
        if (S_ISLNK(st.st_mode)) {
            return ModeOfLink(path);
        }
        return ModeChangeStatus(
            ChangeModeNoFollow(loc.dir, loc.name.c_str(), static_cast<mode_t>(perm & 07777)), path);
    }

    // An empty user or group stays as (id_t)-1, which fchownat reads as leave unchanged. Both
    // names are resolved before the path is located, so an unknown name changes nothing.
    Status SetOwner(const StorePath &path, const std::string &user,
                    const std::string &group) override {
        uid_t uid = static_cast<uid_t>(-1);
        gid_t gid = static_cast<gid_t>(-1);
        if (!user.empty() && !ResolveId(Accounts::kUsers, user, &uid)) {
            return InvalidArgument(StrCat("setOwner ", path.Text(), ": unknown user '", user, "'"));
        }
        if (!group.empty() && !ResolveId(Accounts::kGroups, group, &gid)) {
            return InvalidArgument(
                StrCat("setOwner ", path.Text(), ": unknown group '", group, "'"));
        }
        Location loc;
        Status s = resolver_.Locate(path, false, false, 0, "setOwner", &loc);
        if (!s.ok()) {
            return s;
        }
        // With AT_SYMLINK_NOFOLLOW a link's own owner changes, not its target's.
        if (fchownat(loc.dir, loc.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoStatus(errno, "setOwner", path.Text());
        }
        return Status::OK();
    }

    // Reads go to OpenReader. Writes and appends follow a last link and create missing parents
    // with 0777, less the umask.
    Status Open(const StorePath &path, OpenMode mode, int perm, std::unique_ptr<StreamFile> *file,
                int64_t *size) override {
        if (mode == OpenMode::kRead) {
            return OpenReader(path, file, size);
        }
        if (path.IsRoot()) {
            return ErrnoStatus(EISDIR, "open", path.Text());
        }
        Location loc;
        Status s = resolver_.Locate(path, true, true, 0777, "open", &loc);
        if (!s.ok()) {
            return s;
        }
        // A failed Hold ends the open before anything is looked at or created; its result travels
        // on to the stream as loc.held.
        if (loc.Hold() != 0) {
            return ErrnoStatus(errno, "open", path.Text());
        }
        mode_t fileMode = static_cast<mode_t>(NewFileMode(perm));  // the system takes the umask off
        // What is there already decides before anything is created: a
        // directory is 3004, anything but a regular file is refused without
        // being opened, and a file being replaced hands its owner and mode
        // on to the new content.
        struct stat old;
        bool replaces = false;
        if (fstatat(loc.dir, loc.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(old.st_mode)) {
                return ErrnoStatus(EISDIR, "open", path.Text());
            }
            if (!S_ISREG(old.st_mode)) {
                return NotRegular(path);
            }
            replaces = true;
        } else if (errno != ENOENT) {
            return ErrnoStatus(errno, "open", path.Text());
        }
        // An appender gets no old status: it keeps whatever file is there. Only a writer replacing
        // a file is given `old`, so that the new content takes on its owner and mode.
        if (mode == OpenMode::kAppend) {
            return OpenAppender(std::move(loc.held), std::move(loc.name), fileMode, durable_, path,
                                file, size);
        }
        return OpenWriter(std::move(loc.held), std::move(loc.name), fileMode,
                          replaces ? &old : nullptr, durable_, path, file, size);
    }

private:
    Status OpenReader(const StorePath &path, std::unique_ptr<StreamFile> *file, int64_t *size) {
        UniqueFd fd;
        Status s = OpenForReading(path, &fd);
        if (!s.ok()) {
            return s;
        }
        return NewReader(std::move(fd), path, file, size);
    }

    // Opens `path` for reading, following a last-position link whose target
    // lies inside the root. Only what was found to be a regular file is
    // opened: opening a FIFO's read end would release a writer waiting in its
    // open, which would then find the reader gone (EPIPE, or SIGPIPE's
    // death), and a device may act on being opened. O_NONBLOCK: a FIFO put in
    // place between the look and the open must not block the open either; the
    // reader refuses it.
    Status OpenForReading(const StorePath &path, UniqueFd *fd) {
        // O_NOFOLLOW makes an openat that meets a link fail with ELOOP instead of following it.
        constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        int err = 0;
        switch (resolver_.OpenFileBeneathRoot(path, kFlags, fd, &err)) {
            case Beneath::kOpened:
                return Status::OK();
            case Beneath::kRefused:
                return OpenFailed(err, path);
            case Beneath::kWalk:
                break;
        }
        // A link in the last position is looked at and followed only when
        // the entry itself is one.
        Location loc;
        // Trace: on the first pass a regular file is opened directly. A link sets ELOOP and the
        // second pass locates its target instead. A link still there after following means one was
        // swapped in, and the loop ends with ELOOP. An openat failing with ELOOP on the first pass
        // retries following; any other error stops at once.
        for (bool followLast : {false, true}) {
            Status s = resolver_.Locate(path, followLast, false, 0, "open", &loc);
            if (!s.ok()) {
                return s;
            }
            struct stat st;
            if (fstatat(loc.dir, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return OpenFailed(errno, path);
            }
            if (S_ISLNK(st.st_mode)) {
                errno = ELOOP;  // a link again after following it: one put in its place
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                return RefuseUnopened(loc.dir, loc.name.c_str(), st, path);
            }
            *fd = UniqueFd(RetryEintr([&] { return openat(loc.dir, loc.name.c_str(), kFlags); }));
            if (fd->valid()) {
                return Status::OK();
            }
            if (errno != ELOOP) {
                break;
            }
        }
        return OpenFailed(errno, path);
    }

    static Status ModeOfLink(const StorePath &path) {
        return InvalidArgument(StrCat("setPermission ", path.Text(), ": is a symbolic link"));
    }

    // A way that cannot serve here says which it is and why, so that the
    // caller learns what the system lacks rather than a bare refusal.
    static Status ModeChangeStatus(const ModeChange &change, const StorePath &path) {
        auto cannot = [&](const std::string &why) {
            return InvalidArgument(StrCat("setPermission ", path.Text(),
                                          ": cannot change a mode here without following links "
                                          "(the kernel has no fchmodat2, /proc is not mounted), "
                                          "and ",
                                          why));
        };
        // kFailed is the one case without a fixed message: it falls through to the errno status
        // built from change.err.
        switch (change.result) {
            case ModeChange::kChanged:
                return Status::OK();
            case ModeChange::kLink:
                return ModeOfLink(path);
            case ModeChange::kFailed:
                break;
            case ModeChange::kNotOpenable:
                return cannot("the entry is no file or directory to open");
            case ModeChange::kFifo:
                return cannot(
                    "the entry is a FIFO, whose opening would release a writer waiting on it");
            case ModeChange::kOpenFailed:
                return cannot("opening the entry to change it failed: " + ErrnoText(change.err));
            case ModeChange::kSwapped:
                return cannot("the entry changed between the check and the open");
        }
        return ErrnoStatus(change.err, "setPermission", path.Text());
    }

    // Follows a last-position link, so Mkdir accepts a link to a directory as the directory
    // already being there.
    Status StatFollowing(const StorePath &path, struct stat *st) {
        Location loc;
        Status s = resolver_.Locate(path, true, false, 0, "stat", &loc);
        if (!s.ok()) {
            return s;
        }
        if (fstatat(loc.dir, loc.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoStatus(errno, "stat", path.Text());
        }
        return Status::OK();
    }

    // Names come from the per-process id cache, so an id without a name shows as its decimal text.
    // A directory's length is 0. perm keeps the set-id and sticky bits.
    void Fill(const struct stat &st, std::string path, EntryInfo *info) {
        info->path = std::move(path);
        info->user = NameOfId(Accounts::kUsers, st.st_uid);
        info->group = NameOfId(Accounts::kGroups, st.st_gid);
        info->type = TypeOf(st.st_mode);
        info->perm = static_cast<int16_t>(st.st_mode & 07777);
        info->length = S_ISDIR(st.st_mode) ? 0 : st.st_size;
        info->mtime = Millis(st.st_mtim);
        info->atime = Millis(st.st_atim);
    }

    // Removes everything inside the directory `name` of `parent`, never
    // following a link; each directory is removed once it is empty.
    Status RemoveContents(int parent, const std::string &name, const StorePath &path) {
        // Each child is first unlinked as a file. EISDIR or EPERM means it is a directory and it
        // is descended into. ENOENT means it is already gone and is skipped.
        UniqueFd start(OpenDirAt(parent, name.c_str()));
        if (!start.valid()) {
            return ErrnoStatus(errno, "remove", path.Text());
        }
        DirWalk walk("remove", path.IsRoot() ? std::string() : path.Text());
        Status s = walk.Push(std::move(start), name);
        // A non-OK status from Push or Leave ends the loop and is returned as it stands.
        while (s.ok() && !walk.done()) {
            DirWalk::Dir &dir = walk.top();
            if (dir.next == dir.names.size()) {
                // The name and its full path are taken before Leave, because after it the top is
                // the parent. The emptied directory is then removed through its parent's
                // descriptor. The starting directory is not removed here, because the walk is done
                // after leaving it.
                std::string emptied = dir.name;
                std::string where = walk.TopWhere();
                s = walk.Leave();
                if (s.ok() && !walk.done() &&
                    unlinkat(walk.top().fd.get(), emptied.c_str(), AT_REMOVEDIR) != 0 &&
                    errno != ENOENT) {
                    return ErrnoStatus(errno, "remove", where);
                }
                continue;
            }
            std::string child = dir.names[dir.next++];
            if (unlinkat(dir.fd.get(), child.c_str(), 0) == 0 || errno == ENOENT) {
                continue;
            }
            if (errno != EISDIR && errno != EPERM) {
                return ErrnoStatus(errno, "remove", walk.ChildWhere(child));
            }
            UniqueFd sub(OpenDirAt(dir.fd.get(), child.c_str()));
            if (!sub.valid()) {
                return ErrnoStatus(errno, "remove", walk.ChildWhere(child));
            }
            s = walk.Push(std::move(sub), child);
        }
        return s;
    }

    LocalResolver resolver_;
    bool durable_;
};

}  // namespace

// The root is held as an O_PATH descriptor, usable only as a base for the *at calls, and its
// realpath goes to the resolver as well. Any fsync value but exactly "false" keeps durability on:
// "False" or "no" still sync.
Status OpenLocalBackend(const std::string &rootDir, const OptionMap &options,
                        std::unique_ptr<Backend> *out) {
    UniqueFd root(
        RetryEintr([&] { return open(rootDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!root.valid()) {
        int err = errno;
        if (err == ENOTDIR) {
            return Status(TVK_ENOTDIR, StrCat("store root ", rootDir, " is not a directory"));
        }
        return ErrnoStatus(err, "open store root", rootDir);
    }
    char *real = realpath(rootDir.c_str(), nullptr);
    if (real == nullptr) {
        return ErrnoStatus(errno, "resolve store root", rootDir);
    }
    std::string rootReal = real;
    free(real);
    static const std::string kTrue = "true";
    bool durable = OptionOr(options, "tvk.local.fsync", kTrue) != "false";
    // Set only by the tests, which run every local case on the walk too.
    const char *walkOnly = std::getenv("TEVRASDK_TEST_WALK_ONLY");
    *out = std::make_unique<LocalBackend>(LocalResolver(std::move(root), std::move(rootReal),
                                                        walkOnly != nullptr && *walkOnly != '\0'),
                                          durable);
    return Status::OK();
}

}  // namespace tvk
