// The internal interface of a store backend. The C entry points normalise
// paths, apply failpoints, check handles and refuse what every backend
// refuses (the root as the target of remove or rename, a directory moved
// below itself); a backend carries out the operation on its own storage.
// Backends are thread-safe: any method may run on several threads at once.
#ifndef TEVRASDK_BACKEND_H
#define TEVRASDK_BACKEND_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "status.h"
#include "store_path.h"

namespace tvk {

// Metadata of one entry, as a file status reports it.
struct EntryInfo {
    std::string path;  // store path, "/a/b"
    std::string user;
    std::string group;
    int8_t type = 0;  // TVK_FILE_TYPE_*
    int16_t perm = 0;
    int64_t length = 0;  // 0 for a directory
    int64_t mtime = 0;   // milliseconds since the epoch
    int64_t atime = 0;
};

enum class OpenMode { kRead, kWrite, kAppend };

// What a rename does with an entry already at its destination: replace it,
// as a plain rename does, or leave it there and fail with 3002. A refusal
// is decided in the same step as the rename, so that an entry made an
// instant before is never replaced; only a local file system without that
// step falls back to a look-up first (RenameNoReplace in posix_io.h).
enum class Replace { kAllowed, kRefused };

// What a link in the last position of a path stands for: the link itself
// (a status), or the way to its target, followed as open and listDir
// follow it (inside the root only).
enum class LastLink { kEntry, kFollow };

// The mode a new file gets from the mode asked of open: what open() gives,
// read and write rights without execute bits (the umask comes after).
inline int NewFileMode(int perm) {
    return perm & 0666;
}

// One open file. A reader serves Pread and Size; a writer serves Write,
// Flush and Close. Destroying a writer that was not closed abandons it: a
// truncating writer leaves no trace, an appending one keeps what it wrote.
class StreamFile {
public:
    virtual ~StreamFile() = default;
    // Reads up to n bytes at offset; *got is 0 at the end of the file.
    virtual Status Pread(void *buf, uint64_t n, int64_t offset, int64_t *got) = 0;
    // The size of the file now (a reader's file may grow by appending).
    virtual Status Size(int64_t *size) = 0;
    virtual Status Write(const void *data, uint64_t n) = 0;
    virtual Status Flush() = 0;
    // Makes a writer's bytes visible at its path (atomically, for a
    // truncating writer) and durable; releases the file either way.
    virtual Status Close() = 0;
    // Prepares the destruction of a copy that a forked process inherited:
    // it must then release only this process's hold on the file, leaving
    // the file and any temporary to the process that opened it.
    virtual void Disown() {}
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual Status Mkdir(const StorePath &path, bool recursive, int mode) = 0;
    virtual Status Remove(const StorePath &path, bool recursive) = 0;
    // An absent path (or one below a file) is *present false with OK.
    virtual Status Exists(const StorePath &path, bool *present) = 0;
    virtual Status Rename(const StorePath &from, const StorePath &to, Replace replace) = 0;
    // `op` is the call the status serves, which a failure names.
    virtual Status Stat(const StorePath &path, LastLink last, const char *op, EntryInfo *info) = 0;
    // Hands `visit` the entries below a directory in byte order of their
    // names, each with its store path (info.path is left empty, so that a
    // visitor that needs no path pays nothing for a deep one); recursive:
    // depth-first, each directory before its contents. The walk is iterative
    // and keeps only the way down to where it is, so its memory grows with
    // the depth alone. It stops at the first status from `visit` that is not
    // OK and returns it. `visit` must not call the backend: it may run under
    // the backend's own lock.
    using EntryVisitor = std::function<Status(const std::string &path, EntryInfo &&info)>;
    virtual Status Walk(const StorePath &path, bool recursive, const EntryVisitor &visit) = 0;
    // The entries Walk visits, collected with their paths.
    Status ListDir(const StorePath &path, bool recursive, std::vector<EntryInfo> *out) {
        return Walk(path, recursive, [out](const std::string &where, EntryInfo &&e) {
            e.path = where;
            out->push_back(std::move(e));
            return Status::OK();
        });
    }
    virtual Status SetPermission(const StorePath &path, int perm) = 0;
    // Empty names leave the owner or group unchanged.
    virtual Status SetOwner(const StorePath &path, const std::string &user,
                            const std::string &group) = 0;
    // Opens a file; *size is the file's size for a reader and an appending
    // writer, 0 for a truncating writer.
    virtual Status Open(const StorePath &path, OpenMode mode, int perm,
                        std::unique_ptr<StreamFile> *file, int64_t *size) = 0;
};

}  // namespace tvk

#endif  // TEVRASDK_BACKEND_H
