// The local backend: a store rooted at a directory of this machine
// ("file:///abs/dir"). Owns the operations on it; never opens a name but in
// a directory that the resolution below the root (local_resolve.h), or a
// walk down from one, has reached: nothing outside the root is opened by name.
//
// Calls that act on an entry (remove, rename, status, owner) act on a link
// itself; reading, writing and listing follow a link whose target lies
// inside the root, and a target outside the root is refused (3006).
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
