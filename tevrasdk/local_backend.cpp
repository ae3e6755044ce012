#include "local_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "local_accounts.h"
#include "local_walk.h"
#include "posix_io.h"
#include "temp_name.h"

namespace tvk {

namespace {

// Symbolic links substituted in one walk before it counts as a loop, as the
// kernel's own limit.
constexpr int kMaxLinkHops = 40;

int64_t Millis(const struct timespec &ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

// What a resolution in one system call decided.
enum class Beneath {
    kOpened,   // the descriptor is open
    kRefused,  // the walk would fail with the same errno at the same name
    kWalk,     // a link on the way, or a case only the walk decides
};

Status Escapes(const StorePath &path) {
    return InvalidArgument(
        StrCat("path ", path.Text(), " leads outside the store root through a symbolic link"));
}

Status NotRegular(const StorePath &path) {
    return InvalidArgument(StrCat("open ", path.Text(), ": not a regular file"));
}

// The failure of an open of a file. ENXIO is what the system says of a
// FIFO without a reader opened without blocking, of a socket, and of a
// device with nothing behind it: none is a regular file.
Status OpenFailed(int err, const StorePath &path) {
    return err == ENXIO ? NotRegular(path) : ErrnoStatus(err, "open", path.Text());
}

// Refuses an opened `fd` that is not a regular file (a directory with 3004);
// on success *st describes it. Every open of a file, for reading or
// writing, carries O_NONBLOCK, so that a FIFO (or a device) found at the
// path is refused here instead of blocking the open. O_NONBLOCK then stays:
// it changes nothing for a regular file.
Status CheckRegular(int fd, const StorePath &path, struct stat *st) {
    if (fstat(fd, st) != 0) {
        return ErrnoStatus(errno, "open", path.Text());
    }
    if (S_ISDIR(st->st_mode)) {
        return ErrnoStatus(EISDIR, "open", path.Text());
    }
    if (!S_ISREG(st->st_mode)) {
        return NotRegular(path);
    }
    return Status::OK();
}

// Whether the unnamed file `fd` can be given a name at close, through /proc
// (the other way, linkat's AT_EMPTY_PATH, needs a privilege ordinary users
// lack). Asked at open, so that a writer that could not publish takes a
// named temporary from the start.
bool NameableThroughProc(int fd) {
    struct stat viaProc;
    struct stat st;
    return stat(ProcFdPath(fd).c_str(), &viaProc) == 0 && fstat(fd, &st) == 0 &&
           viaProc.st_dev == st.st_dev && viaProc.st_ino == st.st_ino;
}

// Takes a fresh writer's temporary name for `leaf`: `take(name)` creates
// the entry and answers whether it did. Another entry may hold a name
// already (EEXIST), so a few are tried. True with the name in *name; false
// with errno set by the last try.
template <typename Take>
bool TakeTempName(const std::string &leaf, std::string *name, Take &&take) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        *name = WriterTempName(leaf);
        if (take(*name)) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Where an entry lives: its parent directory and its name there ("." for the
// root, whose "parent" is the root itself). An entry of the root borrows the
// backend's own root descriptor: a fresh one would cost an open and a close
// on every metadata call of the commonest, shallowest paths.
struct Location {
    int dir = -1;   // O_PATH descriptor of the parent directory
    UniqueFd held;  // owns `dir` unless it is the root's
    std::string name;
    // The entry's store path, in parts, once the links on the way are
    // followed: two paths naming one entry through a linked directory share
    // it. Empty for the root.
    std::vector<std::string> parts;

    std::string Where() const {
        if (parts.empty()) {
            return "/";
        }
        std::string where;
        for (const std::string &part : parts) {
            where += '/';
            where += part;
        }
        return where;
    }

    // Makes `held` own `dir`, for a stream that keeps the directory after
    // the call; returns 0 or -1 with errno.
    int Hold() {
        if (!held.valid()) {
            held = UniqueFd(fcntl(dir, F_DUPFD_CLOEXEC, 0));
            if (!held.valid()) {
                return -1;
            }
            dir = held.get();
        }
        return 0;
    }
};

class LocalReader : public StreamFile {
    static constexpr uint64_t kTrimAbove = uint64_t{1} << 20;

public:
    LocalReader(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    Status Pread(void *buf, uint64_t n, int64_t offset, int64_t *got) override {
        // A request far larger than the file is trimmed to what the file
        // holds: the kernel checks the whole destination range before it
        // copies a byte, so asking for gigabytes into a small buffer fails
        // with EFAULT whenever the range happens to cross the end of the
        // address space. The size taken just before the read is what the
        // read would find (an appender racing with it may or may not be
        // seen either way). Small requests skip the stat: it would cost
        // more than it saves.
        if (n > kTrimAbove) {
            int64_t size = 0;
            if (Status s = Size(&size); !s.ok()) {
                return s;
            }
            n = offset >= size ? 0 : std::min<uint64_t>(n, static_cast<uint64_t>(size - offset));
            if (n == 0) {
                *got = 0;
                return Status::OK();
            }
        }
        ssize_t r = PreadFull(fd_.get(), buf, n, offset);
        if (r < 0) {
            return ErrnoStatus(errno, "read", path_);
        }
        *got = r;
        return Status::OK();
    }
    Status Size(int64_t *size) override {
        struct stat st;
        if (fstat(fd_.get(), &st) != 0) {
            return ErrnoStatus(errno, "stat", path_);
        }
        *size = st.st_size;
        return Status::OK();
    }
    Status Write(const void *, uint64_t) override { return NotWriter(); }
    Status Flush() override { return NotWriter(); }
    Status Close() override {
        if (fd_.Close() != 0) {
            return ErrnoStatus(errno, "close", path_);
        }
        return Status::OK();
    }

private:
    Status NotWriter() {
        return InvalidArgument(StrCat(path_, ": stream is not open for writing"));
    }

    UniqueFd fd_;
    std::string path_;
};

// A writer: a truncating one writes a temporary file beside its path (an
// unnamed one where the file system allows) and renames it over the path at
// close; an appending one writes in place.
class LocalWriter : public StreamFile {
public:
    LocalWriter(UniqueFd fd, UniqueFd dir, std::string leaf, std::string tempName, bool publish,
                bool durable, std::string path)
        : fd_(std::move(fd)),
          dir_(std::move(dir)),
          leaf_(std::move(leaf)),
          tempName_(std::move(tempName)),
          publish_(publish),
          durable_(durable),
          path_(std::move(path)) {}

    ~LocalWriter() override {
        if (fd_.valid()) {
            fd_.reset();
            if (!tempName_.empty()) {
                unlinkat(dir_.get(), tempName_.c_str(), 0);
            }
        }
    }

    // The temporary's name is the opener's to publish or remove.
    void Disown() override { tempName_.clear(); }

    // Makes the new content take over the file it will replace: the owner
    // and group now, before any byte is written (the temporary is open to
    // its owner alone meanwhile), the mode at close. The system clears the
    // set-id bits at a write, and at a change of owner, of a process without
    // the right to keep them, so the mode comes after both.
    void TakeOver(const struct stat &old) {
        if (fchown(fd_.get(), old.st_uid, old.st_gid) != 0) {
            // Not ours to give away: keep at least the group where we may.
            (void)fchown(fd_.get(), static_cast<uid_t>(-1), old.st_gid);
        }
        keptMode_ = old.st_mode & 07777;
    }

    Status Pread(void *, uint64_t, int64_t, int64_t *) override { return NotReader(); }
    Status Size(int64_t *) override { return NotReader(); }

    Status Write(const void *data, uint64_t n) override {
        if (!WriteAll(fd_.get(), data, n)) {
            return ErrnoStatus(errno, "write", path_);
        }
        return Status::OK();
    }

    // Nothing is buffered here: the bytes are with the system already.
    Status Flush() override { return Status::OK(); }

    Status Close() override {
        Status s = Commit();
        if (!s.ok()) {
            fd_.reset();
            if (!tempName_.empty()) {
                unlinkat(dir_.get(), tempName_.c_str(), 0);
            }
            return s;
        }
        if (fd_.Close() != 0) {
            return ErrnoStatus(errno, "close", path_);
        }
        return Status::OK();
    }

private:
    Status NotReader() {
        return InvalidArgument(StrCat(path_, ": stream is not open for reading"));
    }

    Status Commit() {
        // Before the sync, so that the mode is as durable as the content.
        if (keptMode_ && fchmod(fd_.get(), *keptMode_) != 0) {
            return ErrnoStatus(errno, "close", path_);
        }
        if (durable_ && RetryEintr([&] { return fsync(fd_.get()); }) != 0) {
            return ErrnoStatus(errno, "fsync", path_);
        }
        // Everything that can fail for want of resources is taken before
        // the content is published: once it is, a failure would tell the
        // caller that a write failed which in fact took place.
        UniqueFd syncDir;
        if (durable_) {
            syncDir = UniqueFd(RetryEintr([&] {
                return openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            }));
            if (!syncDir.valid()) {
                return ErrnoStatus(errno, "fsync directory of", path_);
            }
        }
        if (publish_) {
            Status s = tempName_.empty() ? PublishUnnamed() : RenameOver(tempName_);
            if (!s.ok()) {
                return s;
            }
        }
        if (durable_ && RetryEintr([&] { return fsync(syncDir.get()); }) != 0) {
            return ErrnoStatus(errno, "fsync directory of", path_);
        }
        return Status::OK();
    }

    Status RenameOver(const std::string &name) {
        if (renameat(dir_.get(), name.c_str(), dir_.get(), leaf_.c_str()) != 0) {
            return ErrnoStatus(errno, "close", path_);
        }
        tempName_.clear();
        return Status::OK();
    }

    // Gives the unnamed temporary file its path. A path still free is linked
    // at once, so no other name ever exists; a file to replace needs a
    // name beside it for the one-step rename, and that name lives only
    // between the two calls.
    Status PublishUnnamed() {
        std::string proc = ProcFdPath(fd_.get());
        if (linkat(AT_FDCWD, proc.c_str(), dir_.get(), leaf_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return Status::OK();
        }
        if (errno != EEXIST) {
            return ErrnoStatus(errno, "close", path_);
        }
        std::string name;
        if (!TakeTempName(leaf_, &name, [&](const std::string &n) {
                return linkat(AT_FDCWD, proc.c_str(), dir_.get(), n.c_str(), AT_SYMLINK_FOLLOW) ==
                       0;
            })) {
            return ErrnoStatus(errno, "close", path_);
        }
        tempName_ = name;
        return RenameOver(name);
    }

    UniqueFd fd_;
    UniqueFd dir_;
    std::string leaf_;
    std::string tempName_;  // named temporary file; empty for an unnamed one
    bool publish_;          // truncating writer: rename over the path at close
    std::optional<mode_t> keptMode_;  // the replaced file's, given at close
    bool durable_;
    std::string path_;
};

class LocalBackend : public Backend {
public:
    LocalBackend(UniqueFd root, std::string rootReal, bool durable, bool walkOnly)
        : root_(std::move(root)),
          rootReal_(std::move(rootReal)),
          durable_(durable),
          walkOnly_(walkOnly) {}

    Status Mkdir(const StorePath &path, bool recursive, int mode) override {
        if (path.IsRoot()) {
            return Status::OK();
        }
        Location loc;
        Status s = Locate(path, false, recursive, mode, "mkdir", &loc);
        if (s.code() == TVK_ENOTDIR) {
            return Status(TVK_EEXIST, StrCat("mkdir ", path.Text(), ": a file is in the way"));
        }
        if (!s.ok()) {
            return s;
        }
        if (mkdirat(loc.dir, loc.name.c_str(), static_cast<mode_t>(mode & 07777)) == 0) {
            return Status::OK();
        }
        int err = errno;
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

    Status Remove(const StorePath &path, bool recursive) override {
        Location loc;
        Status s = Locate(path, false, false, 0, "remove", &loc);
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

    Status Exists(const StorePath &path, bool *present) override {
        UniqueFd fd;
        int err = 0;
        switch (OpenEntryBeneath(path, &fd, &err)) {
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
        Status s = Locate(path, false, false, 0, "exists", &loc);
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

    Status Rename(const StorePath &from, const StorePath &to) override {
        std::string both = StrCat(from.Text(), " to ", to.Text());
        Location a;
        Location b;
        Status s = Locate(from, false, false, 0, "rename", &a);
        if (s.ok()) {
            s = Locate(to, false, false, 0, "rename", &b);
        }
        if (!s.ok()) {
            return s;
        }
        if (renameat(a.dir, a.name.c_str(), b.dir, b.name.c_str()) != 0) {
            return ErrnoStatus(errno == EEXIST ? ENOTEMPTY : errno, "rename", both);
        }
        return Status::OK();
    }

    Status Stat(const StorePath &path, LastLink last, EntryInfo *info) override {
        UniqueFd fd;
        int err = 0;
        // The one-call open answers for the entry itself; a link followed
        // in the last position is the walk's to substitute.
        switch (last == LastLink::kEntry ? OpenEntryBeneath(path, &fd, &err) : Beneath::kWalk) {
            case Beneath::kOpened: {
                struct stat st;
                if (fstat(fd.get(), &st) != 0) {
                    return ErrnoStatus(errno, "getFileStatus", path.Text());
                }
                Fill(st, path.Text(), info);  // no link on the way: it lives at its path
                return Status::OK();
            }
            case Beneath::kRefused:
                return ErrnoStatus(err, "getFileStatus", path.Text());
            case Beneath::kWalk:
                break;
        }
        Location loc;
        Status s = Locate(path, last == LastLink::kFollow, false, 0, "getFileStatus", &loc);
        if (!s.ok()) {
            return s;
        }
        struct stat st;
        if (fstatat(loc.dir, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoStatus(errno, "getFileStatus", path.Text());
        }
        // Named where it lives, so that a caller comparing two statuses (a
        // rename deciding whether its destination is its source) sees one
        // entry reached through a linked directory as one.
        Fill(st, loc.Where(), info);
        return Status::OK();
    }

    Status Walk(const StorePath &path, bool recursive, const EntryVisitor &visit) override {
        Location loc;
        Status s = Locate(path, true, false, 0, "listDir", &loc);
        if (!s.ok()) {
            return s;
        }
        UniqueFd start(OpenDirAt(loc.dir, loc.name.c_str()));
        if (!start.valid()) {
            return ErrnoStatus(errno, "listDir", path.Text());
        }
        DirWalk walk("listDir", path.IsRoot() ? std::string() : path.Text());
        s = walk.Push(std::move(start), loc.name);
        while (s.ok() && !walk.done()) {
            DirWalk::Dir &dir = walk.top();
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
            Fill(st, std::string(), &info);
            s = visit(walk.Entry(name), std::move(info));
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

    Status SetPermission(const StorePath &path, int perm) override {
        Location loc;
        Status s = Locate(path, false, false, 0, "setPermission", &loc);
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
        return ChangeMode(loc.dir, loc.name, static_cast<mode_t>(perm & 07777), path);
    }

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
        Status s = Locate(path, false, false, 0, "setOwner", &loc);
        if (!s.ok()) {
            return s;
        }
        if (fchownat(loc.dir, loc.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoStatus(errno, "setOwner", path.Text());
        }
        return Status::OK();
    }

    Status Open(const StorePath &path, OpenMode mode, int perm, std::unique_ptr<StreamFile> *file,
                int64_t *size) override {
        if (mode == OpenMode::kRead) {
            return OpenReader(path, file, size);
        }
        if (path.IsRoot()) {
            return ErrnoStatus(EISDIR, "open", path.Text());
        }
        Location loc;
        Status s = Locate(path, true, true, 0777, "open", &loc);
        if (!s.ok()) {
            return s;
        }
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
        if (mode == OpenMode::kAppend) {
            return OpenAppender(path, std::move(loc), fileMode, file, size);
        }
        // An unnamed temporary file where the file system allows, so that no
        // name exists until close; else a named one, which listings hide.
        // New content for a file being replaced stays its owner's alone
        // until close gives it the old file's mode: the old file may be
        // private.
        const mode_t tempMode = replaces ? S_IRUSR | S_IWUSR : fileMode;
        std::string tempName;
        UniqueFd fd(RetryEintr(
            [&] { return openat(loc.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, tempMode); }));
        if (fd.valid() && !NameableThroughProc(fd.get())) {
            fd.reset();  // it could never be published: no name was ever given to it
        }
        if (!fd.valid()) {
            TakeTempName(loc.name, &tempName, [&](const std::string &name) {
                fd = UniqueFd(RetryEintr([&] {
                    return openat(loc.dir, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, tempMode);
                }));
                return fd.valid();
            });
        }
        if (!fd.valid()) {
            return ErrnoStatus(errno, "open", path.Text());
        }
        auto writer =
            std::make_unique<LocalWriter>(std::move(fd), std::move(loc.held), std::move(loc.name),
                                          tempName, true, durable_, path.Text());
        if (replaces) {
            writer->TakeOver(old);
        }
        *size = 0;
        *file = std::move(writer);
        return Status::OK();
    }

private:
    Status OpenReader(const StorePath &path, std::unique_ptr<StreamFile> *file, int64_t *size) {
        UniqueFd fd;
        Status s = OpenForReading(path, &fd);
        if (!s.ok()) {
            return s;
        }
        struct stat st;
        s = CheckRegular(fd.get(), path, &st);
        if (!s.ok()) {
            return s;
        }
        *size = st.st_size;
        *file = std::make_unique<LocalReader>(std::move(fd), path.Text());
        return Status::OK();
    }

    // Opens `path` for reading, following a last-position link whose target
    // lies inside the root. O_NONBLOCK: a FIFO must not block the open; the
    // caller refuses it.
    Status OpenForReading(const StorePath &path, UniqueFd *fd) {
        constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        int err = 0;
        switch (OpenBeneathRoot(path.parts(), path.parts().size(), kFlags, fd, &err)) {
            case Beneath::kOpened:
                return Status::OK();
            case Beneath::kRefused:
                return OpenFailed(err, path);
            case Beneath::kWalk:
                break;
        }
        // The open itself refuses a link in the last position (ELOOP); only
        // then is the link looked at and followed.
        Location loc;
        for (bool followLast : {false, true}) {
            Status s = Locate(path, followLast, false, 0, "open", &loc);
            if (!s.ok()) {
                return s;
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

    Status OpenAppender(const StorePath &path, Location loc, mode_t fileMode,
                        std::unique_ptr<StreamFile> *file, int64_t *size) {
        UniqueFd fd(RetryEintr([&] {
            return openat(loc.dir, loc.name.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          fileMode);
        }));
        if (!fd.valid()) {
            return OpenFailed(errno, path);
        }
        struct stat st;
        Status s = CheckRegular(fd.get(), path, &st);
        if (!s.ok()) {
            return s;
        }
        *size = st.st_size;
        // Close also syncs the directory: the file may be new.
        *file =
            std::make_unique<LocalWriter>(std::move(fd), std::move(loc.held), std::move(loc.name),
                                          std::string(), false, durable_, path.Text());
        return Status::OK();
    }

    // Walks `path` from the root without following links out of it. With
    // `followLast`, a link in the last position is followed too (when its
    // target lies inside the root). With `createParents`, missing directories
    // on the way are made with `mode`.
    Status Locate(const StorePath &path, bool followLast, bool createParents, int mode,
                  const char *op, Location *out) {
        std::vector<std::string> parts = path.parts();
        for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
            // The walk starts at the root's own descriptor and owns only
            // the directories it opens below it.
            int dir = root_.get();
            UniqueFd held;
            if (parts.empty()) {
                out->dir = dir;
                out->held = UniqueFd();
                out->name = ".";
                out->parts.clear();
                return Status::OK();
            }
            bool substituted = false;
            size_t i = 0;  // parts[0..i) are open in `dir`
            if (parts.size() >= 2) {
                UniqueFd parent;
                int err = 0;
                switch (OpenBeneathRoot(parts, parts.size() - 1, O_PATH | O_DIRECTORY | O_CLOEXEC,
                                        &parent, &err)) {
                    case Beneath::kOpened:
                        held = std::move(parent);
                        dir = held.get();
                        i = parts.size() - 1;
                        break;
                    case Beneath::kRefused:
                        if (!(createParents && err == ENOENT)) {
                            return ErrnoStatus(err, op, path.Text());
                        }
                        break;  // the walk makes the missing directories
                    case Beneath::kWalk:
                        break;
                }
            }
            for (; i + 1 < parts.size() && !substituted; ++i) {
                const char *name = parts[i].c_str();
                UniqueFd next(Step(dir, name));
                if (!next.valid() && errno == ENOENT && createParents) {
                    // Parents get search and write rights for their owner whatever `mode` says.
                    if (mkdirat(dir, name, static_cast<mode_t>((mode & 07777) | S_IRWXU)) != 0 &&
                        errno != EEXIST) {
                        return ErrnoStatus(errno, op, path.Text());
                    }
                    next = UniqueFd(Step(dir, name));
                }
                if (next.valid()) {
                    held = std::move(next);
                    dir = held.get();
                    continue;
                }
                int err = errno;
                if (err == ENOTDIR || err == ELOOP) {
                    Status s = SubstituteLink(dir, i, path, &parts, &substituted);
                    if (!s.ok()) {
                        return s;
                    }
                    if (substituted) {
                        break;
                    }
                }
                return ErrnoStatus(err, op, path.Text());
            }
            if (substituted) {
                continue;
            }
            if (followLast) {
                Status s = SubstituteLink(dir, parts.size() - 1, path, &parts, &substituted);
                if (!s.ok()) {
                    return s;
                }
                if (substituted) {
                    continue;
                }
            }
            out->dir = dir;
            out->held = std::move(held);
            out->name = parts.back();
            out->parts = std::move(parts);
            return Status::OK();
        }
        return ErrnoStatus(ELOOP, op, path.Text());
    }

    // Opens parts[0..count) below the root in one system call, where the
    // system offers it and no link lies on the way; see Beneath. The kernel
    // walks the names in the order the walk would and stops at the first
    // that fails, so a missing entry, a file in place of a directory and a
    // refused search are decided here; everything else (a link, a path too
    // long for one call, no such call) is left to the walk.
    Beneath OpenBeneathRoot(const std::vector<std::string> &parts, size_t count, int flags,
                            UniqueFd *fd, int *err) {
        if (walkOnly_ || count == 0) {
            return Beneath::kWalk;
        }
        // Joined on the stack: a metadata call costs little enough that an
        // allocation shows.
        char rel[PATH_MAX];
        size_t len = 0;
        for (size_t i = 0; i < count; ++i) {
            const std::string &part = parts[i];
            if (len + (i > 0 ? 1 : 0) + part.size() >= sizeof rel) {
                return Beneath::kWalk;  // longer than one call takes
            }
            if (i > 0) {
                rel[len++] = '/';
            }
            std::memcpy(rel + len, part.data(), part.size());
            len += part.size();
        }
        rel[len] = '\0';
        *fd = UniqueFd(OpenBeneath(root_.get(), rel, flags));
        if (fd->valid()) {
            return Beneath::kOpened;
        }
        *err = errno;
        return *err == ENOENT || *err == ENOTDIR || *err == EACCES ? Beneath::kRefused
                                                                   : Beneath::kWalk;
    }

    // Opens the entry `path` names itself (a link in the last position is
    // the link), for the calls that ask about an entry and not through it,
    // in one open and a close in place of an open and a close per directory
    // on the way. A name in the root is left to the caller: one call on the
    // root's descriptor serves it already.
    Beneath OpenEntryBeneath(const StorePath &path, UniqueFd *fd, int *err) {
        const std::vector<std::string> &parts = path.parts();
        if (parts.size() < 2) {
            return Beneath::kWalk;
        }
        return OpenBeneathRoot(parts, parts.size(), O_PATH | O_NOFOLLOW | O_CLOEXEC, fd, err);
    }

    static int Step(int dir, const char *name) {
        return RetryEintr(
            [&] { return openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    }

    // When parts[i] (in `dir`) is a symbolic link, replaces parts[0..i] by
    // its target, resolved lexically against the root.
    Status SubstituteLink(int dir, size_t i, const StorePath &path, std::vector<std::string> *parts,
                          bool *substituted) {
        *substituted = false;
        struct stat st;
        if (fstatat(dir, (*parts)[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            return Status::OK();
        }
        std::vector<char> buf(PATH_MAX + 1);
        ssize_t n = readlinkat(dir, (*parts)[i].c_str(), buf.data(), buf.size() - 1);
        if (n < 0) {
            return ErrnoStatus(errno, "readlink", path.Text());
        }
        std::string target(buf.data(), static_cast<size_t>(n));
        std::vector<std::string> next;
        if (!target.empty() && target[0] == '/') {
            bool inside = rootReal_ == "/" || target == rootReal_ ||
                          target.compare(0, rootReal_.size() + 1, rootReal_ + "/") == 0;
            if (!inside || !AppendNormalised(target.substr(rootReal_.size()), &next)) {
                return Escapes(path);
            }
        } else {
            next.assign(parts->begin(), parts->begin() + static_cast<std::ptrdiff_t>(i));
            if (!AppendNormalised(target, &next)) {
                return Escapes(path);
            }
        }
        next.insert(next.end(), parts->begin() + static_cast<std::ptrdiff_t>(i) + 1, parts->end());
        *parts = std::move(next);
        *substituted = true;
        return Status::OK();
    }

    static Status ModeOfLink(const StorePath &path) {
        return InvalidArgument(StrCat("setPermission ", path.Text(), ": is a symbolic link"));
    }

    // Changes the mode of the entry `name` of `dir`, never through a link put
    // in its place meanwhile, which could lead out of the root. The kernel
    // does that in one call where it has fchmodat2; else the entry is
    // opened without following a link and changed through its descriptor:
    // through /proc, which a chroot or a container may lack, else through a
    // descriptor for reading, where opening has no effect on the entry and
    // the caller may read it. Failing all of those, the message says why.
    Status ChangeMode(int dir, const std::string &name, mode_t mode, const StorePath &path) {
        if (Fchmodat2(dir, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) {
            return Status::OK();
        }
        if (errno != ENOSYS) {
            // The kernel's answer for a link, and perhaps a file system's for
            // any entry: only a link is called one.
            int err = errno;
            struct stat st;
            if (err == EOPNOTSUPP && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                return ModeOfLink(path);
            }
            return ErrnoStatus(err, "setPermission", path.Text());
        }
        UniqueFd entry(
            RetryEintr([&] { return openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        struct stat st;
        if (!entry.valid() || fstat(entry.get(), &st) != 0) {
            return ErrnoStatus(errno, "setPermission", path.Text());
        }
        if (S_ISLNK(st.st_mode)) {
            return ModeOfLink(path);
        }
        if (chmod(ProcFdPath(entry.get()).c_str(), mode) == 0) {
            return Status::OK();
        }
        if (errno != ENOENT) {
            return ErrnoStatus(errno, "setPermission", path.Text());
        }
        auto cannot = [&](const std::string &why) {
            return InvalidArgument(StrCat("setPermission ", path.Text(),
                                          ": cannot change a mode here without following links "
                                          "(the kernel has no fchmodat2, /proc is not mounted), "
                                          "and ",
                                          why));
        };
        // A device may act on being opened.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
            return cannot("the entry is no file, directory or FIFO to open");
        }
        UniqueFd opened(RetryEintr([&] {
            return openat(dir, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }));
        if (!opened.valid()) {
            if (errno == ELOOP) {
                return ModeOfLink(path);
            }
            return cannot("opening the entry to change it failed: " + ErrnoText(errno));
        }
        if (fchmod(opened.get(), mode) != 0) {
            return ErrnoStatus(errno, "setPermission", path.Text());
        }
        return Status::OK();
    }

    Status StatFollowing(const StorePath &path, struct stat *st) {
        Location loc;
        Status s = Locate(path, true, false, 0, "stat", &loc);
        if (!s.ok()) {
            return s;
        }
        if (fstatat(loc.dir, loc.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoStatus(errno, "stat", path.Text());
        }
        return Status::OK();
    }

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
        UniqueFd start(OpenDirAt(parent, name.c_str()));
        if (!start.valid()) {
            return ErrnoStatus(errno, "remove", path.Text());
        }
        DirWalk walk("remove", path.IsRoot() ? std::string() : path.Text());
        Status s = walk.Push(std::move(start), name);
        while (s.ok() && !walk.done()) {
            DirWalk::Dir &dir = walk.top();
            if (dir.next == dir.names.size()) {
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

    UniqueFd root_;         // O_PATH descriptor of the root directory
    std::string rootReal_;  // the root with every link resolved, for absolute link targets
    bool durable_;
    bool walkOnly_;  // never resolve in one system call (tests of the walk)
};

}  // namespace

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
    *out = std::make_unique<LocalBackend>(std::move(root), std::move(rootReal), durable,
                                          walkOnly != nullptr && *walkOnly != '\0');
    return Status::OK();
}

}  // namespace tvk
