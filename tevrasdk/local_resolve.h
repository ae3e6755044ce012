// Owns the resolution of a store path below the local store's root: the
// resolution in one system call, the walk it falls back to, and the
// substitution of the links met on the way. It must never follow a link out
// of the root to open or change what lies there, nor open a name from
// anywhere but the root's descriptor and the directories opened below it.
// One look may pass through a link (the stat before a file's one-call open):
// what it finds then decides nothing, as the open refuses the link.
#ifndef TEVRASDK_LOCAL_RESOLVE_H
#define TEVRASDK_LOCAL_RESOLVE_H

#include <fcntl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "posix_io.h"
#include "status.h"
#include "store_path.h"

namespace tvk {

// What a resolution in one system call decided.
enum class Beneath {
    kOpened,   // the descriptor is open
    kRefused,  // the walk would fail with the same errno at the same name
    kWalk,     // a link on the way, or a case only the walk decides
};

// Where an entry lives: its parent directory and its name there ("." for the
// root, whose "parent" is the root itself). An entry of the root borrows the
// resolver's own root descriptor: a fresh one would cost an open and a close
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

class LocalResolver {
public:
    // `root` is an O_PATH descriptor of the root directory and `rootReal`
    // the root with every link resolved, for absolute link targets.
    // `walkOnly` never resolves in one system call (tests of the walk).
    LocalResolver(UniqueFd root, std::string rootReal, bool walkOnly);

    // Walks `path` from the root without following links out of it. With
    // `followLast`, a link in the last position is followed too (when its
    // target lies inside the root). With `createParents`, missing directories
    // on the way are made with `mode`.
    Status Locate(const StorePath &path, bool followLast, bool createParents, int mode,
                  const char *op, Location *out) const;

    // Opens the regular file `path` below the root in one system call (see
    // Beneath), after a look at it in another: anything else found there,
    // a FIFO, a device, a socket, a directory or a link, is left to the walk
    // unopened (opening a FIFO's read end releases a writer waiting in its
    // open). The look is no open and follows links on the way, only to
    // choose: the open refuses them. An entry put in place between the look
    // and the open is opened; the caller refuses what is not a regular file.
    Beneath OpenFileBeneathRoot(const StorePath &path, int flags, UniqueFd *fd, int *err) const;

    // Opens the entry `path` names itself (a link in the last position is
    // the link), for the calls that ask about an entry and not through it,
    // in one open and a close in place of an open and a close per directory
    // on the way. A name in the root is left to the caller: one call on the
    // root's descriptor serves it already.
    Beneath OpenEntryBeneath(const StorePath &path, UniqueFd *fd, int *err) const;

private:
    Beneath OpenPrefixBeneathRoot(const std::vector<std::string> &parts, size_t count, int flags,
                                  UniqueFd *fd, int *err) const;
    Status SubstituteLink(int dir, size_t i, const StorePath &path, std::vector<std::string> *parts,
                          bool *substituted) const;

    UniqueFd root_;
    std::string rootReal_;
    bool walkOnly_;
};

}  // namespace tvk

#endif  // TEVRASDK_LOCAL_RESOLVE_H
