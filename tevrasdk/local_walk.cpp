/*
 * Walks a directory tree through descriptors, keeping a stack of the directories on the current
 * path, each with its names read and sorted when it is pushed. Push enters a level and Leave
 * returns from it. To bound open descriptors, only the first directory and the deepest
 * kWalkOpenDirs stay open; a closed parent is reopened through ".." or, when that fails its device
 * and inode check, by name from the first directory.
 */
#include "local_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace tvk {

namespace {

// Reads the names in a directory (without "." and ".."), sorted bytewise.
// Takes ownership of `fd`.
Status ReadNames(UniqueFd fd, const std::string &pathText, std::vector<std::string> *names) {
    DIR *dir = fdopendir(fd.get());
    if (dir == nullptr) {
        return ErrnoStatus(errno, "list", pathText);
    }
    // The DIR now owns the descriptor and closedir closes it, so the UniqueFd must let go.
    fd.release();
    // Cleared so that a nonzero errno after readdir returns null marks a read error, not the end.
    errno = 0;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names->push_back(std::move(name));
        }
        errno = 0;
    }
    int err = errno;
    closedir(dir);
    if (err != 0) {
        return ErrnoStatus(err, "list", pathText);
    }
    std::sort(names->begin(), names->end());
    return Status::OK();
}

}  // namespace

int OpenDirAt(int dir, const char *name) {
    return RetryEintr(
        [&] { return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

Status DirWalk::Push(UniqueFd fd, const std::string &name) {
    std::string shown = dirs_.empty() ? TopWhere() : ChildWhere(name);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        return ErrnoStatus(errno, op_, shown);
    }
    // ReadNames consumes and closes its descriptor, so it reads a duplicate and the walk keeps
    // `fd`.
    UniqueFd reading(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!reading.valid()) {
        return ErrnoStatus(errno, op_, shown);
    }
    Dir dir;
    Status s = ReadNames(std::move(reading), shown, &dir.names);
    if (!s.ok()) {
        return s;
    }
    if (!dirs_.empty()) {
        Entry(name);
    }
    dir.fd = std::move(fd);
    dir.dev = st.st_dev;
    dir.ino = st.st_ino;
    dir.name = name;
    dir.whereLen = where_.size();
    dirs_.push_back(std::move(dir));
    // With kWalkOpenDirs 2, pushing a fourth directory closes index 1 and a fifth closes index 2;
    // index 0 is never closed.
    if (dirs_.size() > kWalkOpenDirs + 1) {
        dirs_[dirs_.size() - kWalkOpenDirs - 1].fd.reset();
    }
    return Status::OK();
}

Status DirWalk::Leave() {
    UniqueFd left = std::move(dirs_.back().fd);
    dirs_.pop_back();
    if (dirs_.empty()) {
        return Status::OK();
    }
    Dir &up = dirs_.back();
    where_.resize(up.whereLen);
    if (up.fd.valid()) {
        return Status::OK();
    }
    // Checked by device and inode because the tree may have changed since the parent was closed.
    UniqueFd fd(OpenDirAt(left.get(), ".."));
    if (fd.valid() && Same(fd.get(), up)) {
        up.fd = std::move(fd);
        return Status::OK();
    }
    return ReopenFromStart();
}

bool DirWalk::Same(int fd, const Dir &dir) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == dir.dev && st.st_ino == dir.ino;
}

Status DirWalk::ReopenFromStart() {
    UniqueFd fd;
    for (size_t i = 1; i < dirs_.size(); ++i) {
        int from = i == 1 ? dirs_[0].fd.get() : fd.get();
        UniqueFd next(OpenDirAt(from, dirs_[i].name.c_str()));
        if (!next.valid()) {
            return ErrnoStatus(errno, op_, TopWhere());
        }
        if (!Same(next.get(), dirs_[i])) {
            return Status(TVK_EIO,
                          StrCat(op_, " ", TopWhere(), ": moved while the walk was below it"));
        }
        fd = std::move(next);
    }
    // Only the deepest level regains a descriptor; the ones between stay closed.
    dirs_.back().fd = std::move(fd);
    return Status::OK();
}

}  // namespace tvk
