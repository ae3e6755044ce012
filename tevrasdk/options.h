// The option set handed across the C interface (TvkOptions_t): text options
// for a store or for one call, and for an asynchronous call its one
// completion callback and user pointer.
#ifndef TEVRASDK_OPTIONS_H
#define TEVRASDK_OPTIONS_H

#include <map>
#include <string>
#include <string_view>

#include "tvk_common.h"

struct tvk_options {
    std::map<std::string, std::string> values;  // the last setting of a key counts

    TvkBoolCallback boolCallback = nullptr;
    TvkInt64Callback int64Callback = nullptr;
    TvkFileStatusCallback fileStatusCallback = nullptr;
    TvkListDirResultCallback listDirCallback = nullptr;
    TvkContentSummaryCallback contentSummaryCallback = nullptr;
    void *userdata = nullptr;
};

namespace tvk {

using OptionMap = std::map<std::string, std::string>;

// The option's value, or `fallback` when it is not set.
inline const std::string &OptionOr(const OptionMap &options, const std::string &key,
                                   const std::string &fallback) {
    auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
}

// Per-call option of tvk_rename and tvk_renameAsync: "true" refuses an
// existing destination (3002) instead of replacing it.
inline constexpr std::string_view kRenameNoReplace = "tvk.rename.noreplace";

// Whether `key` is set to `value`; allocates nothing, so that it can be
// asked where a failure could not be reported.
inline bool OptionIs(const OptionMap &options, std::string_view key,
                     std::string_view value) noexcept {
    for (const auto &[k, v] : options) {
        if (k == key) {
            return v == value;
        }
    }
    return false;
}

}  // namespace tvk

#endif  // TEVRASDK_OPTIONS_H
