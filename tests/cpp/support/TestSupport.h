// Helpers shared by every C++ test program (binding, client library and
// integration): a temporary folder, a scoped environment variable, the
// one-shot signals and gates by which a test waits for the state it needs
// rather than for a guessed time, the file gate of the library's failpoints,
// and the matcher of the hidden names a rename moves an entry aside to.
// Signal, Gate and FileGate may be used from any thread; the others belong
// to the thread that made them.
#ifndef TESTS_SUPPORT_TEST_SUPPORT_H
#define TESTS_SUPPORT_TEST_SUPPORT_H

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// A fresh empty directory under $TMPDIR (else /tmp), removed with
// everything in it afterwards. One that cannot be made throws: the test
// that wanted it fails there, reporting why, rather than going on with no
// folder.
class TempDir {
public:
    TempDir() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/tvktest.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            throw std::runtime_error("no temporary folder could be made as " + pattern + ": " +
                                     std::strerror(errno));
        }
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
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

// Polls `reached` until it holds, or a generous time has passed; whether it
// holds. For state that nothing in the test can signal (a file the library
// makes, what a listing shows); a thread of the test's own sets a Signal.
template <typename Predicate>
bool WaitUntil(Predicate reached) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reached()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The local files of a failpoint's "arrive=" and "gate=" items: a call the
// failpoint hits makes the arrival file, then waits until open() has made
// the gate file.
class FileGate {
public:
    // The failpoint items that mark a call's arrival and hold it here.
    std::string item() const { return "arrive=" + arrived() + ";gate=" + opened(); }
    // Whether a call has arrived at the gate (false when none came within
    // WaitUntil's time).
    bool WaitArrived() const {
        return WaitUntil([&] { return access(arrived().c_str(), F_OK) == 0; });
    }
    void open() const { std::ofstream(opened()).put('\n'); }

private:
    std::string arrived() const { return dir_.path() + "/arrived"; }
    std::string opened() const { return dir_.path() + "/open"; }
    TempDir dir_;
};

// The hidden name a rename moves an entry in the way to ends in this
// marker and 32 lowercase hex digits.
inline constexpr std::string_view kAsideMarker = ".tvk-aside-";

inline bool IsAsideDigits(std::string_view digits) {
    return digits.size() == 32 &&
           digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// `text` with every aside name in it shown as "<aside>": a word (after a
// space, comma or parenthesis, folders included) that holds the marker and
// 32 lowercase hex digits. `each`, when given, sees each name replaced.
inline std::string AsideShownIn(const std::string &text,
                                const std::function<void(const std::string &)> &each = nullptr) {
    std::string shown;
    size_t copied = 0;
    for (size_t at = text.find(kAsideMarker); at != std::string::npos;
         at = text.find(kAsideMarker, at + 1)) {
        const size_t end = at + kAsideMarker.size() + 32;
        if (end > text.size() ||
            !IsAsideDigits(std::string_view(text).substr(at + kAsideMarker.size(), 32))) {
            continue;
        }
        const size_t delimiter = text.find_last_of(" ,(", at);
        const size_t begin =
            std::max(copied, delimiter == std::string::npos ? size_t{0} : delimiter + 1);
        if (each) {
            each(text.substr(begin, end - begin));
        }
        shown += text.substr(copied, begin - copied) + "<aside>";
        copied = end;
        at = end - 1;
    }
    return shown + text.substr(copied);
}

}  // namespace testsupport

#endif  // TESTS_SUPPORT_TEST_SUPPORT_H
