#include "TvkRename.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "TvkCall.h"
#include "TvkOutcomes.h"

namespace {

// Bytes of the destination's own name kept in its aside name: enough to
// tell what a copy left behind by a crash was, short enough that the whole
// name stays within the 255 bytes most file systems allow.
constexpr size_t kKeptNameBytes = 100;

// A path without the "/" that ends a directory's status path; the root
// becomes "".
std::string_view Trimmed(std::string_view path) {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

// Whether `inner` lies below `outer` (both trimmed); everything lies below
// the root.
bool Below(std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

// At most `max` bytes of `name`, never ending inside a UTF-8 sequence, so
// that the aside name still decodes wherever the original did.
std::string_view Prefix(std::string_view name, size_t max) {
    if (name.size() <= max) {
        return name;
    }
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return name.substr(0, cut);
}

uint64_t Mixed(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// 128 random bits as 32 hex digits. Without the system's randomness (early
// at boot), a mix of the clock, the process and a counter still never
// repeats within this process.
std::string RandomHex() {
    uint64_t bits[2];
    if (getrandom(bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        static std::atomic<uint64_t> counter{0};
        auto now =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        bits[0] = Mixed(now ^ (static_cast<uint64_t>(getpid()) << 32));
        bits[1] = Mixed(counter.fetch_add(1) ^ reinterpret_cast<uintptr_t>(&counter));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint64_t word : bits) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            hex += kDigits[(word >> shift) & 0xF];
        }
    }
    return hex;
}

// The per-call option that makes a library rename refuse an existing
// destination.
constexpr char kNoReplace[] = "tvk.rename.noreplace";

// One library rename with the option set `options` (NULL: none); true only
// when it took place.
bool Renamed(TvkStore_t store, const std::string &from, const std::string &to,
             TvkOptions_t options) {
    auto renamed = CallOnStore(store, [&](TvkHandleCtx_t ctx) {
        return tvk_rename(ctx, from.c_str(), to.c_str(), options);
    });
    return !renamed.outcome.failed() && renamed.value;
}

// A rename that undoes an earlier one. A plain rename would replace what
// another client has put at `to` since, so the library is asked to refuse
// an existing `to`; true only when it took place.
bool MovedBack(TvkStore_t store, const std::string &from, const std::string &to) {
    TvkCallOptions noReplace;
    if (noReplace.get() == nullptr) {
        return false;  // without its option the rename would replace: better stay aside
    }
    tvk_setOption(noReplace.get(), kNoReplace, "true");
    return Renamed(store, from, to, noReplace.get());
}

// `status`, telling also where the old destination is, when it could not
// be put back.
TvkStatus KeptAt(const TvkStatus &status, const std::string &aside) {
    return TvkStatus::InternalError(status.code(), status.errMsg(),
                                    "; the old destination is kept at ", aside);
}

// `status`, telling also that the rename took place for good: what was at
// `oldpath` could not go back.
TvkStatus NowAt(const TvkStatus &status, const std::string &oldpath, const std::string &newpath) {
    return TvkStatus::InternalError(status.code(), status.errMsg(), "; ", oldpath, " is now at ",
                                    newpath);
}

// Puts the old destination back at `newpath`; `status` is the outcome.
TvkStatus MoveBack(TvkStore_t store, const std::string &aside, const std::string &newpath,
                   const TvkStatus &status) {
    return MovedBack(store, aside, newpath) ? status : KeptAt(status, aside);
}

}  // namespace

bool RenameKeepsDestination(const std::string &source, const std::string &destination) {
    if (source.empty() || destination.empty()) {
        return true;
    }
    std::string_view from = Trimmed(source);
    std::string_view to = Trimmed(destination);
    return from == to || Below(to, from) || Below(from, to);
}

std::string RenameAsideName(const std::string &destination) {
    std::string_view path = Trimmed(destination);
    size_t slash = path.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
    std::string_view name = Prefix(path.substr(folder.size()), kKeptNameBytes);
    return TvkStatus::concat(folder, ".", name, name.empty() ? "" : ".", "tvk-aside-", RandomHex());
}

TvkStatus MoveRenameDestinationAside(TvkStore_t store, const std::string &oldpath,
                                     const std::string &newpath, const std::string &aside) {
    auto moved = CallOnStore(store, [&](TvkHandleCtx_t ctx) {
        return tvk_rename(ctx, newpath.c_str(), aside.c_str(), nullptr);
    });
    return RenameStatus(moved.outcome, moved.value, oldpath, newpath);
}

TvkStatus FinishRename(TvkStore_t store, const std::string &oldpath, const std::string &newpath,
                       const std::string &aside, TvkStatus renamed) {
    if (aside.empty()) {
        return renamed;
    }
    if (!renamed.ok()) {
        return MoveBack(store, aside, newpath, renamed);
    }
    auto removed = CallOnStore(
        store, [&](TvkHandleCtx_t ctx) { return tvk_remove(ctx, aside.c_str(), false, nullptr); });
    // The library names the entry where it failed to remove it; the caller
    // knows it as the destination, and so does the message.
    TvkCallOutcome outcome = std::move(removed.outcome);
    for (size_t at = outcome.msg.find(aside); at != std::string::npos;
         at = outcome.msg.find(aside, at + newpath.size())) {
        outcome.msg.replace(at, aside.size(), newpath);
    }
    TvkStatus status = RemoveStatus(outcome, removed.value, newpath, false);
    if (status.ok()) {
        return status;
    }
    if (!MovedBack(store, newpath, oldpath)) {
        return KeptAt(NowAt(status, oldpath, newpath), aside);
    }
    return MoveBack(store, aside, newpath, status);
}
