// Owns the names of user and group ids and the ids of names on this machine,
// with the per-process memory of names. Never touches the store.
#ifndef TEVRASDK_LOCAL_ACCOUNTS_H
#define TEVRASDK_LOCAL_ACCOUNTS_H

#include <sys/types.h>

#include <string>
#include <type_traits>

namespace tvk {

// The two account databases of the system.
enum class Accounts { kUsers, kGroups };

static_assert(std::is_same_v<uid_t, id_t> && std::is_same_v<gid_t, id_t>,
              "user and group ids share one type");

// The name of `id` in `db`, or its decimal text when it has none. Names are
// remembered for the life of the process and shared by every store of it.
std::string NameOfId(Accounts db, id_t id);

// The id an owner or group text stands for: the account of that name on
// this machine, else the id the text spells in decimal. False for neither.
bool ResolveId(Accounts db, const std::string &text, id_t *id);

}  // namespace tvk

#endif  // TEVRASDK_LOCAL_ACCOUNTS_H
