#include "posix_io.h"

#include <climits>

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

ssize_t PreadFull(int fd, void *buf, size_t n, off_t offset) {
    char *p = static_cast<char *>(buf);
    if (n > static_cast<size_t>(SSIZE_MAX)) {
        n = static_cast<size_t>(SSIZE_MAX);
    }
    size_t total = 0;
    while (total < n) {
        ssize_t r = RetryEintr(
            [&] { return ::pread(fd, p + total, n - total, offset + static_cast<off_t>(total)); });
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

}  // namespace tvk
