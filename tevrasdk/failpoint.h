// Failpoints: store options "tvk.failpoint.<call>" that make a call fail on
// purpose so that every failure path can be tested against the real library.
// The grammar is described in README.md. Counters are per store and
// thread-safe.
#ifndef TEVRASDK_FAILPOINT_H
#define TEVRASDK_FAILPOINT_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "options.h"
#include "status.h"

namespace tvk {

// Every call that has a failpoint; the names are those after "tvk_".
enum class Call {
    kInit,
    kMkdir,
    kRemove,
    kExists,
    kRename,
    kGetFileStatus,
    kListDir,
    kGetContentSummary,
    kSetPermission,
    kSetOwner,
    kOpen,
    kRead,
    kPread,
    kPreadv,
    kWrite,
    kFlush,
    kTell,
    kSeek,
    kGetFileLength,
    kClose,
    kCount
};

const char *CallName(Call call);

// What a failpoint decided for one call.
struct FailDecision {
    bool hit = false;
    int code = 0;  // 0: no error code
    std::string msg;
    bool hasRet = false;
    int64_t ret = 0;
};

class Failpoint {
public:
    // Parses one option value; returns false on a syntax error.
    static bool Parse(const std::string &value, Call call, Failpoint *out);

    // Counts one call and tells whether and how it is hit. A hit marks its
    // arrival, sleeps its delay, then waits for its gate, before returning.
    FailDecision Check();

private:
    bool active_ = false;
    int code_ = 0;
    std::string msg_;
    bool hasRet_ = false;
    int64_t ret_ = 0;
    int64_t skip_ = 0;
    int64_t times_ = -1;  // -1: every call after the skipped ones
    int64_t delayMs_ = 0;
    std::string gate_;    // a local file whose existence lets a hit call go on
    std::string arrive_;  // a local file a hit call creates as it arrives
    std::atomic<int64_t> calls_{0};
};

class Failpoints {
public:
    // Reads every "tvk.failpoint.*" option; an unknown call name or an
    // unparsable value is 3006 naming the option.
    Status Configure(const OptionMap &options);
    FailDecision Check(Call call) { return points_[static_cast<size_t>(call)].Check(); }

private:
    std::array<Failpoint, static_cast<size_t>(Call::kCount)> points_;
};

}  // namespace tvk

#endif  // TEVRASDK_FAILPOINT_H
