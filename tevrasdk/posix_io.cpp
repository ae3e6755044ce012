#include "posix_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <limits>

namespace tvk {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

int UniqueFd::Close() {
    if (fd_ < 0) {
        return 0;
    }
    int fd = release();
    return ::close(fd);
}

bool WriteAll(int fd, const void *data, size_t n, off_t offset) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        size_t chunk = n > static_cast<size_t>(SSIZE_MAX) ? static_cast<size_t>(SSIZE_MAX) : n;
        ssize_t w = RetryEintr(
            [&] { return offset < 0 ? ::write(fd, p, chunk) : ::pwrite(fd, p, chunk, offset); });
        if (w < 0) {
            return false;
        }
        if (w == 0) {
            errno = EIO;  // no progress and no error: never loop forever
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        if (offset >= 0) {
            offset += w;
        }
    }
    return true;
}

namespace {

// The system serves at most about 2 GiB per call anyway; asking for more
// gains nothing, and the kernel refuses a request whose range reaches past
// the address space or past the largest file position instead of reading the
// bytes that are there.
constexpr size_t kMaxReadChunk = size_t{1} << 30;

}  // namespace

ssize_t PreadFull(int fd, void *buf, size_t n, off_t offset) {
    char *p = static_cast<char *>(buf);
    if (n > static_cast<size_t>(SSIZE_MAX)) {
        n = static_cast<size_t>(SSIZE_MAX);
    }
    // No file reaches past the largest position: what lies beyond it is
    // the end of the file.
    if (offset >= 0) {
        n = std::min(n, static_cast<size_t>(std::numeric_limits<off_t>::max() - offset));
    }
    size_t total = 0;
    while (total < n) {
        size_t chunk = std::min(n - total, kMaxReadChunk);
        ssize_t r = RetryEintr(
            [&] { return ::pread(fd, p + total, chunk, offset + static_cast<off_t>(total)); });
        if (r < 0) {
            if (total > 0) {
                break;  // report what arrived; the next call sees the error
            }
            return -1;
        }
        if (r == 0) {
            break;
        }
        total += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(total);
}

namespace {

// Runs the system call `call` of a newer kernel than some that run us; once
// it answers ENOSYS, later calls fail so at once. `missing` is the call's own.
template <typename Call>
int NewerCall(std::atomic<bool> *missing, Call &&call) {
    if (missing->load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    int r = RetryEintr([&] { return static_cast<int>(call()); });
    if (r < 0 && errno == ENOSYS) {
        missing->store(true, std::memory_order_relaxed);
    }
    return r;
}

}  // namespace

int OpenBeneath(int dir, const char *rel, int flags) {
    static std::atomic<bool> missing{false};
    // glibc here has no wrapper for openat2.
    struct open_how how = {};
    how.flags = static_cast<uint32_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return NewerCall(&missing, [&] { return syscall(SYS_openat2, dir, rel, &how, sizeof how); });
}

std::string ProcFdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

namespace {

// fchmodat2: the mode change that honours AT_SYMLINK_NOFOLLOW in the kernel
// itself (the C library's fchmodat emulates that flag through /proc).
int Fchmodat2(int dir, const char *name, mode_t mode, int flags) {
#ifndef SYS_fchmodat2
    constexpr long SYS_fchmodat2 = 452;  // one number on every architecture
#endif
    static std::atomic<bool> missing{false};
    return NewerCall(&missing, [&] { return syscall(SYS_fchmodat2, dir, name, mode, flags); });
}

// Whether a failure of fchmodat2 is the kernel's answer. A sandbox whose
// system-call filter predates the call answers it in the kernel's place,
// mostly with EPERM, which a refusal of the kernel's (another user's file)
// gives too. Flags that no kernel takes tell them apart: the kernel answers
// them with EINVAL before it looks at anything else, a filter with its own
// errno. Nothing is remembered: a filter belongs to a thread, not to the
// process, and this costs one call, on failures only.
bool Fchmodat2Answers() {
    return Fchmodat2(AT_FDCWD, "", 0, -1) != 0 && errno == EINVAL;
}

}  // namespace

ModeChange ChangeModeNoFollow(int dir, const char *name, mode_t mode) {
    if (Fchmodat2(dir, name, mode, AT_SYMLINK_NOFOLLOW) == 0) {
        return {};
    }
    if (int err = errno; err != ENOSYS && Fchmodat2Answers()) {
        // The kernel's answer for a link, and perhaps a file system's for
        // any entry: only a link is called one.
        struct stat st;
        if (err == EOPNOTSUPP && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            return {ModeChange::kLink};
        }
        return {ModeChange::kFailed, err};
    }
    UniqueFd entry(RetryEintr([&] { return openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat checked;
    if (!entry.valid() || fstat(entry.get(), &checked) != 0) {
        return {ModeChange::kFailed, errno};
    }
    if (S_ISLNK(checked.st_mode)) {
        return {ModeChange::kLink};
    }
    if (chmod(ProcFdPath(entry.get()).c_str(), mode) == 0) {
        return {};
    }
    if (errno != ENOENT) {
        return {ModeChange::kFailed, errno};
    }
    // No /proc: the entry itself must be opened, by its name again. Opening
    // a FIFO's read end lets a writer blocked in its open go on, to find the
    // reader gone when we close (EPIPE, or SIGPIPE's death), and a device
    // may act on being opened.
    if (S_ISFIFO(checked.st_mode)) {
        return {ModeChange::kFifo};
    }
    if (!S_ISREG(checked.st_mode) && !S_ISDIR(checked.st_mode)) {
        return {ModeChange::kNotOpenable};
    }
    // O_DIRECTORY opens nothing but a directory in a directory's place; no
    // flag does that for a regular file.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                      (S_ISDIR(checked.st_mode) ? O_DIRECTORY : 0);
    UniqueFd opened(RetryEintr([&] { return openat(dir, name, flags); }));
    if (!opened.valid()) {
        if (errno == ELOOP) {
            return {ModeChange::kLink};
        }
        if (errno == ENOTDIR && S_ISDIR(checked.st_mode)) {
            return {ModeChange::kSwapped};
        }
        return {ModeChange::kOpenFailed, errno};
    }
    struct stat now;
    if (fstat(opened.get(), &now) != 0) {
        return {ModeChange::kFailed, errno};
    }
    if (now.st_dev != checked.st_dev || now.st_ino != checked.st_ino) {
        return {ModeChange::kSwapped};
    }
    if (fchmod(opened.get(), mode) != 0) {
        return {ModeChange::kFailed, errno};
    }
    return {};
}

int RenameNoReplace(int olddir, const char *oldname, int newdir, const char *newname) {
    static std::atomic<bool> missing{false};
    int r = NewerCall(
        &missing, [&] { return renameat2(olddir, oldname, newdir, newname, RENAME_NOREPLACE); });
    if (r == 0 || (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)) {
        return r;
    }
    // EINVAL may also be the rename's own answer (a directory moved below
    // itself): the plain rename then gives it again. A missing source is
    // told first, as the kernel tells it.
    struct stat st;
    if (fstatat(olddir, oldname, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    if (fstatat(newdir, newname, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) {
        return -1;
    }
    return renameat(olddir, oldname, newdir, newname);
}

}  // namespace tvk
