// The store's log: one line per store creation, store destruction and failed
// call. Option "logger.appender": "file" appends to <logger.dir>/tevrasdk.log
// (default folder: $TMPDIR, else /tmp), "stderr" writes to standard error,
// anything else writes nothing. Each line is one write(2), so lines of
// concurrent writers do not interleave. Logging never fails a call.
#ifndef TEVRASDK_LOGGER_H
#define TEVRASDK_LOGGER_H

#include <string>

#include "options.h"
#include "posix_io.h"

namespace tvk {

class Logger {
public:
    explicit Logger(const OptionMap &options);
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    bool enabled() const { return fd_ >= 0; }
    // Writes "<time> tevrasdk[<pid>] <text>\n"; newlines in `text` become
    // blanks so that one event stays on one line.
    void Line(const std::string &text) noexcept;

private:
    UniqueFd file_;  // the log file when appending to one
    int fd_ = -1;    // where lines go; -1: nowhere
};

}  // namespace tvk

#endif  // TEVRASDK_LOGGER_H
