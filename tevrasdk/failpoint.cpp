/*
 * Reads the options named "tvk.failpoint.<call>" into one failpoint per call and decides, each
 * time a call passes through, whether to disturb it. Configure finds the options by their prefix,
 * matches the rest of the name to a call and lets Parse fill that call's point from a list of
 * "key=value" items separated by ';'. Check counts each call and, inside the window set by skip
 * and times, leaves an arrival mark, sleeps, waits for a gate file, then hands back the code,
 * message and return value to inject.
 */
#include "failpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "posix_io.h"

namespace tvk {

namespace {

// The order must follow Call: CallName indexes this array by the enum's value, and Configure turns
// a matched index back into a Call.
constexpr const char *kCallNames[] = {
    "init",          "mkdir",         "remove",        "exists",
    "rename",        "getFileStatus", "listDir",       "getContentSummary",
    "setPermission", "setOwner",      "open",          "read",
    "pread",         "preadv",        "write",         "flush",
    "tell",          "seek",          "getFileLength", "close"};
static_assert(sizeof(kCallNames) / sizeof(kCallNames[0]) == static_cast<size_t>(Call::kCount),
              "one name per call");

constexpr std::string_view kPrefix = "tvk.failpoint.";

// A gate that never opens lets the call go on after this long, so that a
// test that failed to open it still ends.
constexpr auto kGateLimit = std::chrono::seconds(60);
constexpr auto kGatePoll = std::chrono::milliseconds(5);

// Polls every 5 ms until the file exists, or until the limit passes, and returns either way; any
// failure of access counts as the gate still being closed.
void WaitForGate(const std::string &path) {
    auto until = std::chrono::steady_clock::now() + kGateLimit;
    while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kGatePoll);
    }
}

// Leaves the mark of a call's arrival for a test waiting on it. A mark that
// cannot be made is left out: the call goes on as it would without it, and
// the test that waits for it says so when its wait ends.
void MarkArrival(const std::string &path) {
    // Without O_TRUNC or O_EXCL, a file already at the path is kept and counts as the mark;
    // O_NOFOLLOW refuses a symbolic link in the last position.
    UniqueFd mark(RetryEintr([&] {
        return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }));
}

// The local file of a "gate" or "arrive" item: an absolute path.
bool ParseLocalPath(std::string_view text, std::string *out) {
    // Only the leading '/' is checked: "/tmp/g" is taken, "tmp/g" is refused.
    if (text.empty() || text.front() != '/') {
        return false;
    }
    *out = std::string(text);
    return true;
}

bool ParseInt(std::string_view text, int64_t *out) {
    if (text.empty()) {
        return false;
    }
    std::string s(text);
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // Refuses a value out of range for long long, and any trailing text, so "12x" fails.
    if (errno != 0 || end != s.c_str() + s.size()) {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

const char *CallName(Call call) {
    return kCallNames[static_cast<size_t>(call)];
}

bool Failpoint::Parse(const std::string &value, Call call, Failpoint *out) {
    out->active_ = false;
    out->code_ = 0;
    // The default message names the call, such as "failpoint open", until a "msg" item replaces
    // it.
    out->msg_ = StrCat("failpoint ", CallName(call));
    out->hasRet_ = false;
    out->ret_ = 0;
    out->skip_ = 0;
    // A times of -1 puts no limit on the calls that hit.
    out->times_ = -1;
    out->delayMs_ = 0;
    out->gate_.clear();
    out->arrive_.clear();
    out->calls_.store(0);
    std::string_view rest(value);
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        size_t eq = item.find('=');
        // Empty items, as in "code=5;;ret=1" or after a final ';', are skipped.
        if (item.empty()) {
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            continue;
        }
        if (eq == std::string_view::npos) {
            return false;
        }
        std::string_view key = item.substr(0, eq);
        if (key == "msg") {
            // The message takes the rest of the value verbatim, ';' and '=' included.
            out->msg_ = std::string(rest.substr(eq + 1));
            break;
        }
        if (key == "gate" || key == "arrive") {
            if (!ParseLocalPath(item.substr(eq + 1), key == "gate" ? &out->gate_ : &out->arrive_)) {
                return false;
            }
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            continue;
        }
        int64_t n = 0;
        if (!ParseInt(item.substr(eq + 1), &n)) {
            return false;
        }
        if (key == "code") {
            // A code of 0 means no failure, so it is refused.
            if (n == 0 || n < INT32_MIN || n > INT32_MAX) {
                return false;
            }
            out->code_ = static_cast<int>(n);
        } else if (key == "ret") {
            out->hasRet_ = true;
            out->ret_ = n;
        } else if (key == "skip" && n >= 0) {
            out->skip_ = n;
        } else if (key == "times" && n >= 0) {
            out->times_ = n;
        } else if (key == "delay" && n >= 0) {
            out->delayMs_ = n;
        } else {
            return false;
        }
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
    // A point that sets only skip or times stays inactive, so Check does not count calls for it.
    out->active_ = out->code_ != 0 || out->hasRet_ || out->delayMs_ > 0 || !out->gate_.empty() ||
                   !out->arrive_.empty();
    return true;
}

FailDecision Failpoint::Check() {
    FailDecision d;
    if (!active_) {
        return d;
    }
    // Every call is counted, hit or not. With skip=2;times=1, calls 0 and 1 pass, call 2 hits, and
    // calls 3 and later pass.
    int64_t n = calls_.fetch_add(1, std::memory_order_relaxed);
    if (n < skip_ || (times_ >= 0 && n - skip_ >= times_)) {
        return d;
    }
    // The mark comes before the delay and the gate, so a test sees the call arrive before it
    // blocks.
    if (!arrive_.empty()) {
        MarkArrival(arrive_);
    }
    if (delayMs_ > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    }
    if (!gate_.empty()) {
        WaitForGate(gate_);
    }
    d.hit = true;
    d.code = code_;
    d.hasRet = hasRet_;
    d.ret = ret_;
    // A point with only "ret" set gives its value without a message.
    if (code_ != 0) {
        d.msg = msg_;
    }
    return d;
}

Status Failpoints::Configure(const OptionMap &options) {
    // The prefixed keys sit together in the map's sorted order, so the loop starts at the first
    // key not below the prefix and stops at the first key without it.
    for (auto it = options.lower_bound(std::string(kPrefix));
         it != options.end() && it->first.compare(0, kPrefix.size(), kPrefix) == 0; ++it) {
        std::string_view name = std::string_view(it->first).substr(kPrefix.size());
        size_t index = 0;
        while (index < static_cast<size_t>(Call::kCount) && name != kCallNames[index]) {
            ++index;
        }
        if (index == static_cast<size_t>(Call::kCount)) {
            // Configuring stops here; points parsed before this option keep their values.
            return InvalidArgument(StrCat("unknown failpoint option '", it->first, "'"));
        }
        if (!Failpoint::Parse(it->second, static_cast<Call>(index), &points_[index])) {
            return InvalidArgument(
                StrCat("unparsable failpoint option '", it->first, "': '", it->second, "'"));
        }
    }
    return Status::OK();
}

}  // namespace tvk
