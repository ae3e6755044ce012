#include "logger.h"

#include <fcntl.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tvk {

namespace {

std::string LogFolder(const OptionMap &options) {
    auto it = options.find("logger.dir");
    if (it != options.end() && !it->second.empty()) {
        return it->second;
    }
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

Logger::Logger(const OptionMap &options) {
    static const std::string kNone;
    const std::string &appender = OptionOr(options, "logger.appender", kNone);
    if (appender == "stderr") {
        fd_ = STDERR_FILENO;
    } else if (appender == "file") {
        std::string path = LogFolder(options) + "/tevrasdk.log";
        file_ = UniqueFd(RetryEintr(
            [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }));
        fd_ = file_.get();
    }
}

void Logger::Line(const std::string &text) noexcept {
    if (fd_ < 0) {
        return;
    }
    try {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        gmtime_r(&tv.tv_sec, &tm);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ tevrasdk[%d] ",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, static_cast<int>(tv.tv_usec / 1000), static_cast<int>(getpid()));
        std::string line = stamp;
        line.reserve(line.size() + text.size() + 1);
        for (char c : text) {
            line += (c == '\n' || c == '\r') ? ' ' : c;
        }
        line += '\n';
        WriteAll(fd_, line.data(), line.size());
    } catch (...) {
        // A log line that cannot be built is dropped; the call goes on.
    }
}

}  // namespace tvk
