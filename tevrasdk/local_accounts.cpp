#include "local_accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tvk {

namespace {

// One entry of an account database.
struct Account {
    id_t id = 0;
    std::string name;
};

// Looks up the account of `db` named `name`, or the one with `id` when
// `name` is null. Returns 0 with *found set when there is one, 0 with
// *found empty when there is none, or the error number that kept the
// database from answering. The buffer grows while the entry does not fit:
// a group with many members outgrows any fixed size.
int LookUpAccount(Accounts db, const char *name, id_t id, std::optional<Account> *found) {
    constexpr size_t kLargest = size_t{1} << 24;
    std::vector<char> buf(16384);
    for (;;) {
        struct passwd pw;
        struct passwd *user = nullptr;
        struct group gr;
        struct group *group = nullptr;
        char *b = buf.data();
        size_t n = buf.size();
        int err = 0;
        if (db == Accounts::kUsers) {
            err = name != nullptr ? getpwnam_r(name, &pw, b, n, &user)
                                  : getpwuid_r(id, &pw, b, n, &user);
        } else {
            err = name != nullptr ? getgrnam_r(name, &gr, b, n, &group)
                                  : getgrgid_r(id, &gr, b, n, &group);
        }
        if (err == ERANGE && buf.size() < kLargest) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err == 0 && user != nullptr) {
            *found = Account{user->pw_uid, user->pw_name};
        } else if (err == 0 && group != nullptr) {
            *found = Account{group->gr_gid, group->gr_name};
        }
        return err;
    }
}

// Names of user and group ids, remembered for the life of the process:
// listings and statuses ask for the same few ids again and again, and every
// store of the process shares what one has looked up. The look-up itself
// runs outside the lock (it may read files or ask a name service); two
// threads meeting the same new id may both look it up, and the first answer
// stays. Only answers are kept: an id without a name stays numeric, a failed
// look-up is tried again.
class IdNames {
public:
    static IdNames &Process() {
        static IdNames *names = new IdNames;  // never destroyed: in use until exit
        return *names;
    }

    std::string Name(Accounts db, id_t id) {
        auto &known = db == Accounts::kUsers ? users_ : groups_;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = known.find(id);
            if (it != known.end()) {
                return it->second;
            }
        }
        std::optional<Account> found;
        int err = LookUpAccount(db, nullptr, id, &found);
        std::string name = found ? std::move(found->name) : std::to_string(id);
        if (err != 0) {
            return name;
        }
        std::lock_guard<std::mutex> lock(mu_);
        return known.emplace(id, std::move(name)).first->second;
    }

private:
    std::mutex mu_;
    std::unordered_map<id_t, std::string> users_;
    std::unordered_map<id_t, std::string> groups_;
};

// Decimal digits alone (no sign, space or base prefix) naming an id the
// system takes: one that fits id_t and is not (id_t)-1, which chown reads
// as "leave unchanged". A wider value must not wrap round to another id,
// root's 0 included.
bool NumericId(const std::string &text, id_t *id) {
    constexpr uint64_t kUnchanged = static_cast<id_t>(-1);
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value >= kUnchanged) {
            return false;
        }
    }
    *id = static_cast<id_t>(value);
    return true;
}

}  // namespace

std::string NameOfId(Accounts db, id_t id) {
    return IdNames::Process().Name(db, id);
}

bool ResolveId(Accounts db, const std::string &text, id_t *id) {
    std::optional<Account> found;
    LookUpAccount(db, text.c_str(), 0, &found);
    if (found) {
        *id = found->id;
        return true;
    }
    return NumericId(text, id);
}

}  // namespace tvk
