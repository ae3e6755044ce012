// The store's log: one line per store creation, store destruction and failed
// call. Option "logger.appender": "file" appends to tevrasdk.log in the
// folder of option "logger.dir", by default a folder private to the user
// (see LogFolder in logger.cpp); "stderr" writes to standard error; anything
// else writes nothing. The log file is never reached through a link, is
// created 0600, and when it reaches kRotateAt bytes it becomes
// tevrasdk.log.1 (replacing the previous one) and a new one is begun, so
// that stores of any number of threads and processes keep at most two files.
// Each line is one write(2) to a file opened for appending, so lines of
// concurrent writers do not interleave. Logging never fails a call: a log
// that cannot be opened, or rotated, writes nothing. Thread-safe.
#ifndef TEVRASDK_LOGGER_H
#define TEVRASDK_LOGGER_H

#include <sys/types.h>

#include <mutex>
#include <string>

#include "options.h"
#include "posix_io.h"

namespace tvk {

class Logger {
public:
    static constexpr off_t kRotateAt = off_t{16} << 20;

    explicit Logger(const OptionMap &options);
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // Writes "<time> tevrasdk[<pid>] <text>\n"; newlines in `text` become
    // blanks so that one event stays on one line.
    void Line(const std::string &text) noexcept;

private:
    void Rotate();
    // Rotates the log, or turns to the current one, when file_ is full.
    void RotateIfFull();

    bool toStderr_ = false;
    std::mutex mu_;  // guards file_ while a line is written or the log rotated
    UniqueFd dir_;   // the log's folder
    UniqueFd file_;  // the log file; invalid: nothing is written to a file
};

}  // namespace tvk

#endif  // TEVRASDK_LOGGER_H
