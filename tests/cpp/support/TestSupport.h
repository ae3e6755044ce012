// Helpers shared by every C++ test program (binding, client library and
// integration): a temporary folder, a scoped environment variable, the
// one-shot signals and gates by which a test waits for the state it needs
// rather than for a guessed time, the file gate of the library's failpoints,
// the matcher of the hidden names a rename moves an entry aside to, a child
// process for what could hang or crash, and a page that holds a call where
// it touches its bytes. Signal, Gate, FileGate and HeldPage may be used
// from any thread; the others belong to the thread that made them.
#ifndef TESTS_SUPPORT_TEST_SUPPORT_H
#define TESTS_SUPPORT_TEST_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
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

// A page of memory whose first touch waits until the test fills it: a call
// handed a pointer into it is held exactly where it reads or writes those
// bytes, with whatever it holds there, and the test learns when it got
// there. The kernel's own touches (a write(2) handed the page) are held
// only where the system lets this process handle them (root, or anyone
// under vm.unprivileged_userfaultfd=1); elsewhere only touches in user mode
// are, and the kernel's fail with EFAULT. Whatever waits on the page goes
// on when it is filled or destroyed.
class HeldPage {
public:
    HeldPage() {
        fd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        if (fd_ < 0 && errno == EPERM) {
            kernelUnheld_ =
                "this process may not hold the kernel's own touches of its memory (it "
                "takes CAP_SYS_PTRACE or vm.unprivileged_userfaultfd=1); an ordinary "
                "user holds touches in user mode only";
            fd_ = static_cast<int>(
                syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
        }
        if (fd_ < 0) {
            unavailable_ = std::string("userfaultfd: ") + strerror(errno);
            return;
        }
        struct uffdio_api api = {};
        api.api = UFFD_API;
        if (ioctl(fd_, UFFDIO_API, &api) != 0) {
            unavailable_ = std::string("UFFDIO_API: ") + strerror(errno);
            return;
        }
        size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *page =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            unavailable_ = std::string("mmap: ") + strerror(errno);
            return;
        }
        page_ = static_cast<char *>(page);
        struct uffdio_register reg = {};
        reg.range.start = reinterpret_cast<uintptr_t>(page_);
        reg.range.len = size_;
        reg.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (ioctl(fd_, UFFDIO_REGISTER, &reg) != 0) {
            unavailable_ = std::string("UFFDIO_REGISTER: ") + strerror(errno);
        }
    }
    ~HeldPage() {
        Fill("");
        LetGo();
        if (page_ != nullptr) {
            munmap(page_, size_);
        }
    }
    HeldPage(const HeldPage &) = delete;
    HeldPage &operator=(const HeldPage &) = delete;

    // Why no touch can be held here; empty when they can.
    const std::string &unavailable() const { return unavailable_; }
    // Why the kernel's own touches cannot be held here; empty when they can.
    const std::string &kernelUnheld() const { return kernelUnheld_; }
    char *data() const { return page_; }

    // Waits up to `limit` for the first touch; true once it has come.
    bool WaitTouched(std::chrono::milliseconds limit) {
        if (!unavailable_.empty() || fd_ < 0) {
            return false;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        struct uffd_msg msg;
        return poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
               read(fd_, &msg, sizeof msg) == static_cast<ssize_t>(sizeof msg) &&
               msg.event == UFFD_EVENT_PAGEFAULT;
    }

    // Puts `bytes` (at most a page) at the start of the page, the rest
    // zero, and lets whatever waits on it go on. False when they could not
    // be put there (filled before, or too long): the page is then let go
    // of empty.
    bool Fill(const std::string &bytes) {
        if (filled_ || fd_ < 0 || page_ == nullptr || bytes.size() > size_) {
            LetGo();
            return false;
        }
        filled_ = true;
        std::vector<char> source(size_ * 2);
        char *aligned =
            source.data() + (size_ - reinterpret_cast<uintptr_t>(source.data()) % size_);
        std::copy(bytes.begin(), bytes.end(), aligned);
        struct uffdio_copy copy = {};
        copy.dst = reinterpret_cast<uintptr_t>(page_);
        copy.src = reinterpret_cast<uintptr_t>(aligned);
        copy.len = size_;
        if (ioctl(fd_, UFFDIO_COPY, &copy) != 0) {
            LetGo();
            return false;
        }
        return true;
    }

private:
    // Without its handler the page serves zeros, and whatever waits goes on.
    void LetGo() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
    char *page_ = nullptr;
    size_t size_ = 0;
    bool filled_ = false;
    std::string unavailable_;
    std::string kernelUnheld_;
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
