// Helpers shared by every C++ test program (binding, client library and
// integration): a temporary folder, a scoped environment variable, the
// one-shot signals and gates by which a test waits for the state it needs
// rather than for a guessed time, and a child process for what could hang
// or crash.
// Signal and Gate may be used from any thread; the others belong to the
// thread that made them.
#ifndef TESTS_SUPPORT_TEST_SUPPORT_H
#define TESTS_SUPPORT_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh empty directory under $TMPDIR (else /tmp), removed with
// everything in it afterwards.
class TempDir {
public:
    TempDir() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/tvktest.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) {
            path_ = buf.data();
        }
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Sets (or, given no value, unsets) an environment variable for one scope
// and puts back what was there before.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value)
        : ScopedEnv(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
    ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
        if (const char *old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A one-shot event, set once by one thread and awaited by any.
class Signal {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(mu_);
        set_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return set_; });
    }
    // True when set within `limit`.
    bool WaitFor(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return set_; });
    }
    bool IsSet() {
        std::lock_guard<std::mutex> lock(mu_);
        return set_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Holds a worker where a test needs it busy: the worker calls Hold(), which
// says it is held and returns once the test opens the gate. The test waits
// for WaitHeld() before it relies on the worker being busy.
class Gate {
public:
    void Hold() {
        held_.Set();
        open_.Wait();
    }
    void WaitHeld() { held_.Wait(); }
    void Open() { open_.Set(); }

private:
    Signal held_;
    Signal open_;
};

// How a child process of InChild ended.
struct ChildEnd {
    int status = -1;   // as waitpid reports it (-1: no child ran)
    std::string said;  // what the child wrote to its `out` descriptor

    bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    // "exit <code>" or "signal <number>", for messages.
    std::string How() const {
        return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                   : "exit " + std::to_string(WEXITSTATUS(status));
    }
};

// Runs `body` in a forked child, for what could crash, hang or change the
// process for good; the child exits with what `body` returns. `body` gets
// `out`, the write end of a pipe whose bytes the parent collects. With
// `seconds`, an alarm ends a child that hangs.
inline ChildEnd InChild(const std::function<int(int out)> &body, unsigned seconds = 0) {
    ChildEnd end;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return end;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        if (seconds != 0) {
            alarm(seconds);
        }
        _exit(body(pipeFds[1]));
    }
    close(pipeFds[1]);
    if (child < 0) {
        close(pipeFds[0]);
        ADD_FAILURE() << "fork failed";
        return end;
    }
    char buf[4096];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) {
        end.said.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    waitpid(child, &end.status, 0);
    return end;
}

// Writes `text` to a child's `out` descriptor; false when it could not.
inline bool Say(int out, const std::string &text) {
    return write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The hidden name a rename moves an entry in the way to ends in this
// marker and 32 lowercase hex digits.
inline constexpr std::string_view kAsideMarker = ".tvk-aside-";

inline bool IsAsideDigits(std::string_view digits) {
    return digits.size() == 32 &&
           digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// `path` with an aside name of its last component ("/.<name>.tvk-aside-"
// and the digits, slash included) shown as "<aside>"; other paths as they
// are.
inline std::string AsideShownIn(const std::string &path) {
    const size_t slash = path.rfind('/');
    const size_t marker = path.rfind(kAsideMarker);
    if (slash == std::string::npos || marker == std::string::npos || marker < slash + 1 ||
        path.compare(slash, 2, "/.") != 0 ||
        !IsAsideDigits(std::string_view(path).substr(marker + kAsideMarker.size()))) {
        return path;
    }
    return path.substr(0, slash) + "<aside>";
}

}  // namespace testsupport

#endif  // TESTS_SUPPORT_TEST_SUPPORT_H
