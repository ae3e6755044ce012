// The memory backend: a store held in process memory ("mem://name"). One
// tree per name, created empty on first use and shared by every store of
// that name in the process; it lives as long as the process. The tree is
// guarded by one mutex held only for the length of a lookup or update; file
// bytes have a lock of their own, so reads and appends of different files do
// not wait for each other.
#ifndef TEVRASDK_MEMORY_BACKEND_H
#define TEVRASDK_MEMORY_BACKEND_H

#include <memory>
#include <string>

#include "backend.h"

namespace tvk {

// The backend of the tree `name`; entries it creates are owned by `user`.
std::unique_ptr<Backend> OpenMemoryBackend(const std::string &name, const std::string &user);

}  // namespace tvk

#endif  // TEVRASDK_MEMORY_BACKEND_H
