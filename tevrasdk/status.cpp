#include "status.h"

#include <cerrno>
#include <cstring>

namespace tvk {

namespace {

int CodeOfErrno(int err) {
    switch (err) {
        case ENOENT:
            return TVK_ENOENT;
        case EEXIST:
            return TVK_EEXIST;
        case ENOTDIR:
            return TVK_ENOTDIR;
        case EISDIR:
            return TVK_EISDIR;
        case EINVAL:
        case ELOOP:
        case ENAMETOOLONG:
        case EOPNOTSUPP:  // e.g. a mode change refused on a symbolic link
            return TVK_EINVAL;
        case EACCES:
        case EPERM:
        case EROFS:
            return TVK_EACCES;
        case ENOTEMPTY:
            return TVK_ENOTEMPTY;
        case ECANCELED:
            return TVK_ECANCELED;
        default:
            return TVK_EIO;
    }
}

}  // namespace

Status ErrnoStatus(int err, const char *op, const std::string &path) {
    return Status(CodeOfErrno(err), StrCat(op, " ", path, ": ", ErrnoText(err)));
}

std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r may return a static text instead of filling buf.
    return strerror_r(err, buf, sizeof buf);
}

Status InvalidArgument(std::string msg) {
    return Status(TVK_EINVAL, std::move(msg));
}

}  // namespace tvk
