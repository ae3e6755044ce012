// Owns the iterative walk over a directory tree, with a bounded number of
// descriptors open whatever the depth. Never follows a link down, nor reaches
// a directory it could not reach from where it started.
#ifndef TEVRASDK_LOCAL_WALK_H
#define TEVRASDK_LOCAL_WALK_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "posix_io.h"
#include "status.h"

namespace tvk {

// Opens the directory `name` of `dir` for reading its entries, never through
// a link; returns the descriptor or -1 with errno.
int OpenDirAt(int dir, const char *name);

// Directory descriptors a walk keeps open at once, whatever the depth.
constexpr size_t kWalkOpenDirs = 16;

// The directories of an iterative walk, from where it started down to where
// it is. The start and the deepest kWalkOpenDirs directories keep their
// descriptors; the others are closed on the way down and reopened on the way
// back up: through ".." of the directory being left, or else (when that was
// moved meanwhile) by name from the start, never through a link, and taken
// only when device and inode show the very directory left earlier. So the
// walk reaches nothing it could not reach from its start, as a walk holding
// every descriptor would.
class DirWalk {
public:
    struct Dir {
        UniqueFd fd;  // O_RDONLY; closed while far above the walk's position
        dev_t dev = 0;
        ino_t ino = 0;
        std::string name;                // its name in its parent
        std::vector<std::string> names;  // its entries, sorted
        size_t next = 0;                 // the first entry not visited yet
        size_t whereLen = 0;             // length of its path text
    };

    // `op` names the walk in messages; `where` is the store path text of
    // the start ("" for the root).
    DirWalk(const char *op, std::string where) : op_(op), where_(std::move(where)) {}

    bool done() const { return dirs_.empty(); }
    Dir &top() { return dirs_.back(); }
    // The store path text of the top directory ("/" for the root).
    std::string TopWhere() const {
        size_t len = TopLen();
        return len == 0 ? "/" : where_.substr(0, len);
    }
    std::string ChildWhere(const std::string &name) const {
        return StrCat(where_.substr(0, TopLen()), "/", name);
    }
    // The store path text of the entry `name` of the top directory, built
    // in place: valid until the walk moves.
    const std::string &Entry(const std::string &name) {
        where_.resize(TopLen());
        where_ += '/';
        where_ += name;
        return where_;
    }

    // Makes `fd`, the directory `name` of the top (or the start, when the
    // walk is empty), the new top with its entries read.
    Status Push(UniqueFd fd, const std::string &name);

    // Leaves the top directory; the one above it, if any, is the top again,
    // with its descriptor open.
    Status Leave();

private:
    static bool Same(int fd, const Dir &dir);

    size_t TopLen() const { return dirs_.empty() ? where_.size() : dirs_.back().whereLen; }

    Status ReopenFromStart();

    const char *op_;
    std::string where_;  // the top's path text, maybe followed by "/<entry>"
    std::vector<Dir> dirs_;
};

}  // namespace tvk

#endif  // TEVRASDK_LOCAL_WALK_H
