// The option set handed across the C interface (TvkOptions_t): text options
// for a store, and for an asynchronous call its one completion callback and
// user pointer.
#ifndef TEVRASDK_OPTIONS_H
#define TEVRASDK_OPTIONS_H

#include <map>
#include <string>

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

}  // namespace tvk

#endif  // TEVRASDK_OPTIONS_H
