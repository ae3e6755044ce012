// The local backend: a store rooted at a directory of this machine
// ("file:///abs/dir").
//
// Every path is walked component by component from a descriptor of the root
// with openat(O_NOFOLLOW), so that no symbolic link can lead out of the root:
// a link met on the way is read and its target substituted lexically, and a
// target outside the root is refused (3006). Calls that act on an entry
// (remove, rename, status, owner) act on a link itself; reading, writing and
// listing follow a link whose target lies inside the root.
#ifndef TEVRASDK_LOCAL_BACKEND_H
#define TEVRASDK_LOCAL_BACKEND_H

#include <memory>
#include <string>

#include "backend.h"
#include "options.h"

namespace tvk {

// Checks that `rootDir` is an existing directory and makes its backend.
// Option "tvk.local.fsync" "false" skips the fsync of files and directories
// at close.
Status OpenLocalBackend(const std::string &rootDir, const OptionMap &options,
                        std::unique_ptr<Backend> *out);

}  // namespace tvk

#endif  // TEVRASDK_LOCAL_BACKEND_H
