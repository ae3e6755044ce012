#include "local_streams.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "temp_name.h"

namespace tvk {

namespace {

// Refuses an opened `fd` that is not a regular file (a directory with 3004);
// on success *st describes it. A file is opened only once it was found to be
// a regular file; every such open carries O_NONBLOCK, so that a FIFO (or a
// device) put at the path since is refused here instead of blocking the
// open. O_NONBLOCK then stays: it changes nothing for a regular file.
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
            syncDir = UniqueFd(RetryEintr(
                [&] { return openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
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
    std::string tempName_;            // named temporary file; empty for an unnamed one
    bool publish_;                    // truncating writer: rename over the path at close
    std::optional<mode_t> keptMode_;  // the replaced file's, given at close
    bool durable_;
    std::string path_;
};

}  // namespace

Status NotRegular(const StorePath &path) {
    return InvalidArgument(StrCat("open ", path.Text(), ": not a regular file"));
}

Status OpenFailed(int err, const StorePath &path) {
    return err == ENXIO ? NotRegular(path) : ErrnoStatus(err, "open", path.Text());
}

Status RefuseUnopened(int dir, const char *name, const struct stat &st, const StorePath &path) {
    // The open checks the right to read, and a device's file system's leave
    // to open devices, before it looks at the type.
    struct statvfs fs;
    if ((faccessat(dir, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 && errno == EACCES) ||
        ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && fstatvfs(dir, &fs) == 0 &&
         (fs.f_flag & ST_NODEV) != 0)) {
        return ErrnoStatus(EACCES, "open", path.Text());
    }
    if (S_ISDIR(st.st_mode)) {
        return ErrnoStatus(EISDIR, "open", path.Text());
    }
    return NotRegular(path);
}

Status NewReader(UniqueFd fd, const StorePath &path, std::unique_ptr<StreamFile> *file,
                 int64_t *size) {
    struct stat st;
    Status s = CheckRegular(fd.get(), path, &st);
    if (!s.ok()) {
        return s;
    }
    *size = st.st_size;
    *file = std::make_unique<LocalReader>(std::move(fd), path.Text());
    return Status::OK();
}

Status OpenAppender(UniqueFd dir, std::string leaf, mode_t fileMode, bool durable,
                    const StorePath &path, std::unique_ptr<StreamFile> *file, int64_t *size) {
    UniqueFd fd(RetryEintr([&] {
        return openat(dir.get(), leaf.c_str(),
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
    *file = std::make_unique<LocalWriter>(std::move(fd), std::move(dir), std::move(leaf),
                                          std::string(), false, durable, path.Text());
    return Status::OK();
}

Status OpenWriter(UniqueFd dir, std::string leaf, mode_t fileMode, const struct stat *replaced,
                  bool durable, const StorePath &path, std::unique_ptr<StreamFile> *file,
                  int64_t *size) {
    // An unnamed temporary file where the file system allows, so that no
    // name exists until close; else a named one, which listings hide.
    // New content for a file being replaced stays its owner's alone
    // until close gives it the old file's mode: the old file may be
    // private.
    const mode_t tempMode = replaced != nullptr ? S_IRUSR | S_IWUSR : fileMode;
    std::string tempName;
    UniqueFd fd(RetryEintr(
        [&] { return openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, tempMode); }));
    if (fd.valid() && !NameableThroughProc(fd.get())) {
        fd.reset();  // it could never be published: no name was ever given to it
    }
    if (!fd.valid()) {
        TakeTempName(leaf, &tempName, [&](const std::string &name) {
            fd = UniqueFd(RetryEintr([&] {
                return openat(dir.get(), name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, tempMode);
            }));
            return fd.valid();
        });
    }
    if (!fd.valid()) {
        return ErrnoStatus(errno, "open", path.Text());
    }
    auto writer = std::make_unique<LocalWriter>(std::move(fd), std::move(dir), std::move(leaf),
                                                tempName, true, durable, path.Text());
    if (replaced != nullptr) {
        writer->TakeOver(*replaced);
    }
    *size = 0;
    *file = std::move(writer);
    return Status::OK();
}

}  // namespace tvk
