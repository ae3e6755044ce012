// Thin owners and wrappers of POSIX descriptors for the local backend.
// Every system call that can be interrupted goes through RetryEintr, and
// every write through WriteAll, so that EINTR and short transfers are handled
// in one place. None of these functions touch errno after the failing call:
// on failure they return -1 (or false) with errno as the system left it.
#ifndef TEVRASDK_POSIX_IO_H
#define TEVRASDK_POSIX_IO_H

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tvk {

// Owns one file descriptor and closes it on destruction; move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and reports the outcome (close(2) is not retried on EINTR:
    // on Linux the descriptor is gone either way). Returns 0 or -1 with errno.
    int Close();

private:
    int fd_ = -1;
};

// Repeats a system call while it fails with EINTR.
template <typename F>
auto RetryEintr(F &&call) -> decltype(call()) {
    decltype(call()) r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}

// Writes all n bytes (at the current offset, or at `offset` when it is not
// negative). Returns true, or false with errno set.
bool WriteAll(int fd, const void *data, size_t n, off_t offset = -1);

// Reads up to n bytes at offset, continuing after short reads until n bytes
// are in or the end of the file is reached. Returns the count (0 at the end
// of the file) or -1 with errno set.
ssize_t PreadFull(int fd, void *buf, size_t n, off_t offset);

// Opens `rel`, a relative path free of "." and "..", below the directory
// `dir` in one system call that follows no symbolic link and never leaves
// `dir`: a link on the way is ELOOP, and so is one in the last position
// unless `flags` holds O_PATH | O_NOFOLLOW (then the link itself is opened).
// Returns the descriptor, or -1 with errno; ENOSYS where the system lacks
// the call, which is remembered so that later calls fail at once.
int OpenBeneath(int dir, const char *rel, int flags);

// What ChangeModeNoFollow did.
struct ModeChange {
    enum Result {
        kChanged,  // the mode is set
        kLink,     // the entry is a symbolic link, whose mode is left alone
        kFailed,   // the system refused: errno in `err`
        // No way here changes a mode without following a link (the kernel
        // has no fchmodat2, or a filter keeps it from us, and /proc is not
        // mounted), and the entry is not to be opened to change it:
        kNotOpenable,  // it is a device or socket, which may act on being opened
        kFifo,         // it is a FIFO: opening it would release a waiting writer
        kOpenFailed,   // opening it failed: errno in `err`
        kSwapped,      // what the open found is not the entry that was checked
    };
    Result result = kChanged;
    int err = 0;
};

// Sets the mode of the entry `name` of the directory `dir`, never through a
// symbolic link, not even one put in its place meanwhile (it could lead
// anywhere). The kernel does that in one call where it has fchmodat2; its
// ENOSYS, and a sandbox filter's refusal of it, go on to the other ways.
// There the entry is opened without following a link and changed through
// its descriptor: through /proc where it is mounted, else through a descriptor
// for reading, taken only for a regular file or a directory and used only
// when it is the entry that was checked. Where the entry is swapped for
// another between that check and that open, a regular file's open may open
// what came in its place, FIFO or device; that is then closed unchanged.
ModeChange ChangeModeNoFollow(int dir, const char *name, mode_t mode);

// Renames `oldname` of `olddir` to `newname` of `newdir` only where nothing
// is at `newname`; an entry there, of whatever kind, is refused with EEXIST
// and left as it is. The kernel decides that in the rename itself
// (renameat2 with RENAME_NOREPLACE). Where it cannot (ENOSYS from a kernel
// without renameat2, remembered; EINVAL or EOPNOTSUPP from a file system
// without the flag), `newname` is looked up first and renamed onto with a
// plain renameat when free: an entry made between the two is then
// replaced. Returns 0, or -1 with errno.
int RenameNoReplace(int olddir, const char *oldname, int newdir, const char *newname);

// The name of the open descriptor `fd` under /proc, through which the system
// reaches the file itself (even one without a name): the way to name an
// unnamed file, or change a mode without following a link, that needs no
// privilege. Absent in a chroot or a container without /proc mounted.
std::string ProcFdPath(int fd);

}  // namespace tvk

#endif  // TEVRASDK_POSIX_IO_H
