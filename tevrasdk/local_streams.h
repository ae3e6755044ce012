// Owns the local store's readers and writers and the step that publishes a
// writer's content (temporaries, their naming through /proc or by name).
// Never resolves a path: it opens only a name in a directory it is handed,
// and never through a link.
#ifndef TEVRASDK_LOCAL_STREAMS_H
#define TEVRASDK_LOCAL_STREAMS_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "backend.h"
#include "posix_io.h"

namespace tvk {

Status NotRegular(const StorePath &path);

// The failure of an open of a file. ENXIO is what the system says of a
// FIFO without a reader opened without blocking, of a socket, and of a
// device with nothing behind it: none is a regular file.
Status OpenFailed(int err, const StorePath &path);

// The refusal that an open for reading would give the entry `name` of
// `dir`, which `st` shows to be no regular file, given without opening it:
// permission denied where the caller may not read it (or it is a device on
// a file system mounted without devices), 3004 for a directory, else not a
// regular file.
Status RefuseUnopened(int dir, const char *name, const struct stat &st, const StorePath &path);

// Makes a reader of `fd`, opened for reading at `path`; refuses anything
// but a regular file. *size is the file's size.
Status NewReader(UniqueFd fd, const StorePath &path, std::unique_ptr<StreamFile> *file,
                 int64_t *size);

// Opens an appending writer of the entry `leaf` of `dir` (created with
// `fileMode` when missing); the writer keeps `dir`. *size is the file's size.
Status OpenAppender(UniqueFd dir, std::string leaf, mode_t fileMode, bool durable,
                    const StorePath &path, std::unique_ptr<StreamFile> *file, int64_t *size);

// Opens a truncating writer of the entry `leaf` of `dir`, which `replaced`
// describes when a regular file is there already (null when none is); the
// writer keeps `dir` and publishes at close. *size is 0.
Status OpenWriter(UniqueFd dir, std::string leaf, mode_t fileMode, const struct stat *replaced,
                  bool durable, const StorePath &path, std::unique_ptr<StreamFile> *file,
                  int64_t *size);

}  // namespace tvk

#endif  // TEVRASDK_LOCAL_STREAMS_H
