#include "local_resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace tvk {

namespace {

// Symbolic links substituted in one walk before it counts as a loop, as the
// kernel's own limit.
constexpr int kMaxLinkHops = 40;

Status Escapes(const StorePath &path) {
    return InvalidArgument(
        StrCat("path ", path.Text(), " leads outside the store root through a symbolic link"));
}

int Step(int dir, const char *name) {
    return RetryEintr(
        [&] { return openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

// Joins parts[0..count) into `rel`, for a call below the root; false when
// the path is longer than one call takes. On the stack: a metadata call
// costs little enough that an allocation shows.
bool JoinBeneath(const std::vector<std::string> &parts, size_t count, char (&rel)[PATH_MAX]) {
    size_t len = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string &part = parts[i];
        if (len + (i > 0 ? 1 : 0) + part.size() >= sizeof rel) {
            return false;
        }
        if (i > 0) {
            rel[len++] = '/';
        }
        std::memcpy(rel + len, part.data(), part.size());
        len += part.size();
    }
    rel[len] = '\0';
    return true;
}

// What the walk would decide at the same name, for a failed open below the
// root in one call.
Beneath RefusedOrWalk(int err) {
    return err == ENOENT || err == ENOTDIR || err == EACCES ? Beneath::kRefused : Beneath::kWalk;
}

}  // namespace

LocalResolver::LocalResolver(UniqueFd root, std::string rootReal, bool walkOnly)
    : root_(std::move(root)), rootReal_(std::move(rootReal)), walkOnly_(walkOnly) {}

Status LocalResolver::Locate(const StorePath &path, bool followLast, bool createParents, int mode,
                             const char *op, Location *out) const {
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
            switch (OpenPrefixBeneathRoot(parts, parts.size() - 1, O_PATH | O_DIRECTORY | O_CLOEXEC,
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
Beneath LocalResolver::OpenPrefixBeneathRoot(const std::vector<std::string> &parts, size_t count,
                                             int flags, UniqueFd *fd, int *err) const {
    char rel[PATH_MAX];
    if (walkOnly_ || count == 0 || !JoinBeneath(parts, count, rel)) {
        return Beneath::kWalk;
    }
    *fd = UniqueFd(OpenBeneath(root_.get(), rel, flags));
    if (fd->valid()) {
        return Beneath::kOpened;
    }
    *err = errno;
    return RefusedOrWalk(*err);
}

// The look costs a second lookup of each name on the way, the cheapest way
// there is to learn what an entry is: the exact way, an O_PATH open and then
// an open through /proc of what it found, costs a file of its own and a walk
// through /proc, nearly as much again as the open itself, on the commonest
// call there is.
Beneath LocalResolver::OpenFileBeneathRoot(const StorePath &path, int flags, UniqueFd *fd,
                                           int *err) const {
    const std::vector<std::string> &parts = path.parts();
    char rel[PATH_MAX];
    if (walkOnly_ || parts.empty() || !JoinBeneath(parts, parts.size(), rel)) {
        return Beneath::kWalk;
    }
    struct stat st;
    if (fstatat(root_.get(), rel, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        return Beneath::kWalk;
    }
    *fd = UniqueFd(OpenBeneath(root_.get(), rel, flags));
    if (fd->valid()) {
        return Beneath::kOpened;
    }
    *err = errno;
    return RefusedOrWalk(*err);
}

Beneath LocalResolver::OpenEntryBeneath(const StorePath &path, UniqueFd *fd, int *err) const {
    const std::vector<std::string> &parts = path.parts();
    if (parts.size() < 2) {
        return Beneath::kWalk;
    }
    return OpenPrefixBeneathRoot(parts, parts.size(), O_PATH | O_NOFOLLOW | O_CLOEXEC, fd, err);
}

// When parts[i] (in `dir`) is a symbolic link, replaces parts[0..i] by
// its target, resolved lexically against the root.
Status LocalResolver::SubstituteLink(int dir, size_t i, const StorePath &path,
                                     std::vector<std::string> *parts, bool *substituted) const {
    *substituted = false;
    struct stat st;
    if (fstatat(dir, (*parts)[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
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

}  // namespace tvk
