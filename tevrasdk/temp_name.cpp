/*
 * Makes and recognises the names writers give their temporary files. WriterTempName builds
 * ".<leaf>.tvk-<pid>-<16 hex>.tmp", and IsWriterTempName checks that shape from the end backwards.
 * For example, leaf "a.txt" in process 42 gives ".a.txt.tvk-42-<16 hex>.tmp".
 */
#include "temp_name.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace tvk {

namespace {

constexpr std::string_view kMarker = ".tvk-";
constexpr std::string_view kSuffix = ".tmp";
constexpr size_t kHexDigits = 16;
// Capping the base keeps the name under 255 bytes: 1 + 200 + 5 + at most 20 pid characters + 1 +
// 16 + 4 = 247.
constexpr size_t kMaxBase = 200;

// Empty text returns false, so an empty pid or hex field fails the shape check.
bool AllOf(std::string_view text, bool (*accept)(char)) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!accept(c)) {
            return false;
        }
    }
    return true;
}

bool IsDecimal(char c) {
    return c >= '0' && c <= '9';
}

bool IsLowerHex(char c) {
    return IsDecimal(c) || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string WriterTempName(const std::string &leaf) {
    static std::atomic<uint64_t> counter{0};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The counter separates calls within one process and the clock separates processes. "%016llx"
    // prints exactly 16 lowercase digits, matching IsLowerHex.
    uint64_t n = counter.fetch_add(1) ^ (static_cast<uint64_t>(ts.tv_nsec) << 20) ^
                 static_cast<uint64_t>(ts.tv_sec);
    char tail[64];
    std::snprintf(tail, sizeof tail, "%ld-%016llx", static_cast<long>(getpid()),
                  static_cast<unsigned long long>(n));
    std::string name = ".";
    name += leaf.size() > kMaxBase ? leaf.substr(0, kMaxBase) : leaf;
    name += kMarker;
    name += tail;
    name += kSuffix;
    return name;
}

bool IsWriterTempName(std::string_view name) {
    // "." base ".tvk-" pid "-" hex16 ".tmp", read from the end.
    if (name.size() < 1 + 1 + kMarker.size() + 1 + 1 + kHexDigits + kSuffix.size() ||
        name.front() != '.' || name.substr(name.size() - kSuffix.size()) != kSuffix) {
        return false;
    }
    name.remove_suffix(kSuffix.size());
    if (!AllOf(name.substr(name.size() - kHexDigits), IsLowerHex)) {
        return false;
    }
    name.remove_suffix(kHexDigits);
    if (name.back() != '-') {
        return false;
    }
    name.remove_suffix(1);
    // rfind takes the last marker, so a base that itself contains ".tvk-" still parses. A marker
    // at index 2 or later requires a non-empty base after the dot.
    size_t marker = name.rfind(kMarker);
    if (marker == std::string_view::npos || marker < 2 ||
        !AllOf(name.substr(marker + kMarker.size()), IsDecimal)) {
        return false;
    }
    return true;
}

}  // namespace tvk
