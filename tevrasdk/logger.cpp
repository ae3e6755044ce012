#include "logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "status.h"

namespace tvk {

namespace {

constexpr const char *kLogName = "tevrasdk.log";
constexpr const char *kOldLogName = "tevrasdk.log.1";

// The folder of the log, as an O_PATH descriptor, or an invalid one when
// there is none to use. An explicit "logger.dir" is taken as given. The
// default, $TMPDIR (else /tmp) + "/tevrasdk-<uid>", is made 0700 when
// missing and used only when it is a directory itself (not a link), owned
// by this user and closed to group and others: in a folder shared by every
// user, anyone could plant a link where the log goes or read what it says.
UniqueFd LogFolder(const OptionMap &options) {
    auto it = options.find("logger.dir");
    if (it != options.end() && !it->second.empty()) {
        return UniqueFd(RetryEintr(
            [&] { return ::open(it->second.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string path = StrCat(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "/tevrasdk-",
                              static_cast<unsigned long>(geteuid()));
    ::mkdir(path.c_str(), 0700);
    UniqueFd dir(RetryEintr(
        [&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st;
    if (!dir.valid() || fstat(dir.get(), &st) != 0 || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        return UniqueFd();
    }
    return dir;
}

// The log file of `dir`, created 0600 where missing; an invalid descriptor
// unless it is a regular file of this user with no other name (a link or a
// hard link planted at its name would make the log write into someone
// else's file). O_NONBLOCK keeps a FIFO planted there from blocking the
// open, and then stays: it changes nothing for a regular file.
UniqueFd OpenLog(int dir) {
    UniqueFd fd(RetryEintr([&] {
        return ::openat(dir, kLogName,
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    }));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || st.st_nlink != 1) {
        return UniqueFd();
    }
    return fd;
}

bool Full(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size >= Logger::kRotateAt;
}

}  // namespace

Logger::Logger(const OptionMap &options) {
    static const std::string kNone;
    const std::string &appender = OptionOr(options, "logger.appender", kNone);
    if (appender == "stderr") {
        toStderr_ = true;
    } else if (appender == "file") {
        dir_ = LogFolder(options);
        if (dir_.valid()) {
            file_ = OpenLog(dir_.get());
        }
        RotateIfFull();
    }
}

// Stores of this and other processes append to the same file, each through
// its own descriptor. The one that rotates holds the file's lock and still
// finds it under the log's name; any other that comes to rotate it after
// that (its descriptor still on the renamed file) finds another file under
// the name and only turns to it, so no rotation ever replaces a log that is
// not full. The lock is held until the new file is open.
void Logger::Rotate() {
    UniqueFd full = std::move(file_);
    if (RetryEintr([&] { return flock(full.get(), LOCK_EX); }) != 0) {
        return;
    }
    struct stat mine;
    struct stat named;
    if (fstat(full.get(), &mine) != 0) {
        return;
    }
    bool current = fstatat(dir_.get(), kLogName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                   named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
    // A log that cannot be rotated is given up rather than left to grow.
    if (current && renameat(dir_.get(), kLogName, dir_.get(), kOldLogName) != 0) {
        return;
    }
    file_ = OpenLog(dir_.get());
}

void Logger::RotateIfFull() {
    if (file_.valid() && Full(file_.get())) {
        Rotate();
    }
}

void Logger::Line(const std::string &text) noexcept {
    if (!toStderr_ && !dir_.valid()) {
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
        if (toStderr_) {
            WriteAll(STDERR_FILENO, line.data(), line.size());
            return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        // Checked before the line too: a file that other stores rotated away
        // since this one last wrote is full, and after a second rotation it
        // is in neither log.
        RotateIfFull();
        if (file_.valid() && WriteAll(file_.get(), line.data(), line.size())) {
            RotateIfFull();
        }
    } catch (...) {
        // A log line that cannot be built is dropped; the call goes on.
    }
}

}  // namespace tvk
