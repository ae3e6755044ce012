// A chroot or a container may run without /proc, an older kernel without
// fchmodat2, a sandbox whose system-call filter predates fchmodat2 refuses
// it as a call it does not know, and a kernel or a file system may lack
// renameat2's RENAME_NOREPLACE: writers still publish, modes still change
// without following links, FIFOs are refused without being opened, and a
// rename asked not to replace still leaves what is there. Each case runs in
// a child; /proc is hidden from it alone, in a mount namespace of its own,
// under an empty file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "TvkTestUtil.h"

namespace tvktest {
namespace {

namespace fs = std::filesystem;

// Exit codes of a child that could not be set up as its case needs.
constexpr int kCannotHide = 77;
constexpr int kCannotNotify = 78;
constexpr int kCannotMount = 79;

// For a child: hides /proc from it alone, and checks that it is gone.
bool HideProc() {
    return PrivateMounts() && mount("none", "/proc", "tmpfs", 0, "size=16k") == 0 &&
           access("/proc/self/fd", F_OK) != 0;
}

// For a child: the system call fchmodat2 fails with `answer`: ENOSYS as on
// a kernel without it, EPERM as in a sandbox whose filter predates it.
bool WithoutFchmodat2(int answer = ENOSYS) {
    constexpr uint32_t kFchmodat2 = 452;
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFchmodat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(answer)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return FilterSystemCalls(code, sizeof code / sizeof code[0]);
}

// The flags with which a mode change, having neither fchmodat2 nor /proc,
// opens the entry by its name again after checking what it is (with
// O_DIRECTORY too for a directory).
constexpr uint32_t kLastWayOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// For a child: `a` and `b` trade places (whatever they are) when the child's
// thread first makes the system call `call` (an open) with one of `flags` as
// its flags argument, or with any when `flags` is empty (openat2's are out
// of a filter's reach), right before that call goes on: between a check of
// the entry and its open. A seccomp filter hands those calls to a
// supervising thread, started before the filter so that its own calls are
// not held.
class SwapAtOpen {
public:
    SwapAtOpen(fs::path a, fs::path b, uint32_t call, std::vector<uint32_t> flags)
        : a_(std::move(a)), b_(std::move(b)), call_(call), flags_(std::move(flags)) {
        if (pipe2(stop_, O_CLOEXEC) == 0) {
            supervisor_ = std::thread([this] { Supervise(); });
        }
    }
    ~SwapAtOpen() {
        if (!supervisor_.joinable()) {
            return;
        }
        installed_.Set();
        Say(stop_[1], "stop");
        supervisor_.join();
        close(stop_[0]);
        close(stop_[1]);
    }
    SwapAtOpen(const SwapAtOpen &) = delete;
    SwapAtOpen &operator=(const SwapAtOpen &) = delete;

    // Installs the filter on this thread; false where the system has no
    // seccomp user notification.
    bool Install() {
        // The low half of the flags argument of openat.
        constexpr uint32_t kFlagsArg = offsetof(struct seccomp_data, args) + 2 * sizeof(uint64_t) +
                                       (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
        const auto count = static_cast<uint8_t>(flags_.size());
        // Any other call goes on: past the checks of its flags and the
        // notification.
        std::vector<struct sock_filter> code = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call_, 0,
                     static_cast<uint8_t>(count > 0 ? count + 2 : 1)),
        };
        if (count > 0) {
            code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsArg));
            for (uint8_t i = 0; i < count; ++i) {
                // A match jumps to the notification, the last miss past it.
                code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags_[i],
                                        static_cast<uint8_t>(count - 1 - i),
                                        static_cast<uint8_t>(i + 1 == count ? 1 : 0)));
            }
        }
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        struct sock_fprog prog = {static_cast<unsigned short>(code.size()), code.data()};
        if (supervisor_.joinable() && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
            listener_ = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                 SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
        }
        installed_.Set();
        return listener_ >= 0;
    }

    // Whether the open came, and the two traded places before it went on.
    bool Swapped() const { return swapped_; }

private:
    void Supervise() {
        installed_.Wait();
        struct pollfd wait[] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (listener_ >= 0 && poll(wait, 2, -1) >= 0 && wait[1].revents == 0 &&
               (wait[0].revents & (POLLHUP | POLLERR)) == 0) {
            struct seccomp_notif call = {};
            if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
                continue;  // interrupted, or the caller gave up
            }
            if (!swapped_) {
                swapped_ =
                    renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0;
            }
            struct seccomp_notif_resp goOn = {};
            goOn.id = call.id;
            goOn.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &goOn);
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }

    fs::path a_;
    fs::path b_;
    uint32_t call_;
    std::vector<uint32_t> flags_;
    int stop_[2] = {-1, -1};
    int listener_ = -1;
    Signal installed_;
    std::atomic<bool> swapped_{false};
    std::thread supervisor_;
};

// A process blocked opening a FIFO, with `access` O_WRONLY as a writer
// waiting for a reader, or O_RDONLY as a reader waiting for a writer; what
// its open came to, once it is interrupted, tells whether the other end was
// opened meanwhile.
class WaitingOpener {
public:
    WaitingOpener(const fs::path &fifo, int access) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            // No SA_RESTART: the signal ends an open still waiting with EINTR.
            struct sigaction interrupt = {};
            interrupt.sa_handler = [](int) {};
            sigaction(SIGUSR1, &interrupt, nullptr);
            alarm(30);
            int fd = open(fifo.c_str(), access | O_CLOEXEC);
            const char *came = fd < 0               ? errno == EINTR ? "still waiting" : "failed"
                               : access == O_WRONLY ? "a reader came"
                                                    : "a writer came";
            Say(report[1], came);
            _exit(0);
        }
        close(report[1]);
        report_ = report[0];
    }
    ~WaitingOpener() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) {
            close(report_);
        }
    }
    WaitingOpener(const WaitingOpener &) = delete;
    WaitingOpener &operator=(const WaitingOpener &) = delete;

    // Waits until the process is inside its open. False where the system does
    // not show which call a process waits in (`unseen` says so), or, with
    // `unseen` empty, when the process never got there.
    bool WaitInOpen(std::string *unseen) {
        if (pid_ < 0 || report_ < 0) {
            return false;
        }
        // The system call a process is blocked in, and its arguments.
        const std::string syscallFile = "/proc/" + std::to_string(pid_) + "/syscall";
        const std::string inOpen = std::to_string(SYS_openat) + " ";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(syscallFile);
            std::string now;
            if (!std::getline(in, now)) {
                *unseen = "cannot read " + syscallFile + ", which shows what a process waits in";
                return false;
            }
            if (now.rfind(inOpen, 0) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Interrupts the process and says what its open came to.
    std::string Outcome() {
        kill(pid_, SIGUSR1);
        std::string said;
        char buf[64];
        for (ssize_t n; (n = read(report_, buf, sizeof buf)) > 0;) {
            said.append(buf, static_cast<size_t>(n));
        }
        return said;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

// The refusal of the last way, which opens the entry by its name: neither
// fchmodat2 nor /proc is there to change a mode without following links.
std::string LastWayRefusal(const std::string &path, const std::string &why) {
    return "3006 setPermission " + path +
           ": cannot change a mode here without following links (the kernel has no fchmodat2, "
           "/proc is not mounted), and " +
           why;
}

// One call's outcome, "0" or the code and the message.
std::string ModeChanged(TvkStore_t store, const std::string &path, int perm) {
    Ctx ctx(store);
    tvk_setPermission(ctx, path.c_str(), perm, nullptr);
    return ctx.code() == 0 ? std::string("0") : std::to_string(ctx.code()) + " " + ctx.msg();
}

// One open's outcome, "opened" or the code and the message.
std::string Opened(TvkStore_t store, const std::string &path, int flags) {
    Ctx ctx(store);
    TvkIOContext_t stream = tvk_open(ctx, path.c_str(), flags, 0644, nullptr);
    if (stream == nullptr) {
        return std::to_string(ctx.code()) + " " + ctx.msg();
    }
    tvk_freeIOContext(stream);
    return "opened";
}

std::string NotRegular(const std::string &path) {
    return "3006 open " + path + ": not a regular file";
}

// How a store resolves paths: in one call below the root, or name by name.
const char *WayOf(bool walk) {
    return walk ? "by the walk" : "in one call";
}

int ModeOf(const fs::path &path) {
    return static_cast<int>(fs::symlink_status(path).permissions());
}

// For a child: renameat2 asked for RENAME_NOREPLACE fails with `err`, as on
// a kernel without the call (ENOSYS) or a file system without the flag
// (EINVAL, EOPNOTSUPP); without the flag it still runs.
bool WithoutRenameNoReplace(int err) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
        // The flags' low word, on the little-endian machines we run on.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return FilterSystemCalls(code, sizeof code / sizeof code[0]);
}

class LimitedSystem : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(top_.path()) / "root";
        fs::create_directories(root_);
        // Open to a child that gives up root's rights.
        ASSERT_EQ(chmod(top_.path().c_str(), 0755), 0);
    }

    // Runs `body` in a child, without /proc when `hideProc`. The child's exit
    // code is its count of failures, and what it says is shown with them.
    // Returns why the test is skipped where the child could not be set up
    // (no namespace to hide /proc in, no seccomp user notification), else
    // "".
    std::string Run(bool hideProc, const std::function<int(int out)> &body) {
        ChildEnd end =
            InChild([&](int out) { return !hideProc || HideProc() ? body(out) : kCannotHide; }, 30);
        if (end.Exited(kCannotHide)) {
            return "no mount namespace of our own to hide /proc in here";
        }
        if (end.Exited(kCannotMount)) {
            return "no mount namespace of our own to mount a file system in here";
        }
        if (end.Exited(kCannotNotify)) {
            return "no seccomp user notification here, to swap an entry as it is opened";
        }
        EXPECT_TRUE(end.Exited(0)) << end.How() << ": " << end.said;
        return "";
    }

    std::vector<std::string> OnDisk() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(root_)) {
            names.push_back(e.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string Uri() const { return "file://" + root_.string(); }

    TempDir top_;
    fs::path root_;
};

#define SKIP_UNLESS_RAN(skipped)   \
    if (!(skipped).empty()) {      \
        GTEST_SKIP() << (skipped); \
    }

TEST_F(LimitedSystem, WithoutProcWritersStillPublish) {
    std::ofstream(root_ / "old") << "old";
    ASSERT_EQ(chmod((root_ / "old").c_str(), 0640), 0);
    const std::string skipped = Run(true, [&](int out) {
        Store store(Uri());
        int failed = 0;
        for (const char *path : {"/new", "/old", "/below/new"}) {
            Outcome o = WriteFile(store, path, "fresh");
            std::string back = ReadFile(store, path);
            if (o.code != 0 || back != "fresh") {
                Say(out, std::string(path) + ": " + o.msg + " / " + back + "\n");
                ++failed;
            }
        }
        Outcome o = WriteFile(store, "/old", "+more", TVK_O_WRITE | TVK_O_APPEND);
        if (o.code != 0) {
            Say(out, "append: " + o.msg + "\n");
            ++failed;
        }
        return failed;
    });
    SKIP_UNLESS_RAN(skipped);
    EXPECT_EQ(Slurp(root_ / "old"), "fresh+more");
    EXPECT_EQ(fs::status(root_ / "old").permissions(), static_cast<fs::perms>(0640));
    // No writer's temporary is left behind.
    EXPECT_EQ(OnDisk(), (std::vector<std::string>{"below", "new", "old"}));
}

// How a child meets fchmodat2.
enum class Fchmodat2 {
    kServed,    // the kernel serves it
    kMissing,   // ENOSYS, as from a kernel without it
    kFiltered,  // EPERM, as from a sandbox whose filter predates it
};

TEST_F(LimitedSystem, ModesChangeWithoutFollowingLinks) {
    fs::create_directories(root_ / "d");
    std::ofstream(root_ / "f") << "x";
    ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0644), 0);
    fs::create_symlink("f", root_ / "link");
    std::ofstream(root_ / "locked") << "x";  // its owner's, and closed to them too
    // Only root can leave files of another user here: its own, once it has
    // given up its rights (one open to all for reading, one closed to others).
    const bool root = geteuid() == 0;
    if (root) {
        for (const char *name : {"", "d", "f", "fifo", "locked"}) {
            ASSERT_EQ(lchown((root_ / name).c_str(), kNobody, kNobody), 0) << name;
        }
        std::ofstream(root_ / "theirs") << "x";
        std::ofstream(root_ / "theirs-closed") << "x";
    }
    const std::string fifoRefused = LastWayRefusal(
        "/fifo", "the entry is a FIFO, whose opening would release a writer waiting on it");
    const std::string lockedUnopened =
        LastWayRefusal("/locked", "opening the entry to change it failed: Permission denied");
    const std::string theirsRefused = "3007 setPermission /theirs: Operation not permitted";
    const std::string closedRefused = "3007 setPermission /theirs-closed: Operation not permitted";
    const std::string closedUnopened = LastWayRefusal(
        "/theirs-closed", "opening the entry to change it failed: Permission denied");
    struct Case {
        bool proc;            // /proc is mounted
        Fchmodat2 fchmodat2;  // the kernel's own no-follow mode change
        bool ordinary;        // gives up root's rights (its capabilities, for anyone else)
        std::string fifo;     // the outcome on the FIFO
        std::string locked;   // on the file closed to its owner
        std::string theirs;   // on another user's file open to all for reading
        std::string closed;   // on another user's file closed to others
    };
    const Case cases[] = {
        {true, Fchmodat2::kMissing, true, "0", "0", theirsRefused, closedRefused},
        {false, Fchmodat2::kServed, false, "0", "0", "0", "0"},
        // Neither the kernel nor /proc: a FIFO is not opened to be changed.
        {false, Fchmodat2::kMissing, false, fifoRefused, "0", "0", "0"},
        // The kernel's refusal stands, though the entry could not be opened.
        {false, Fchmodat2::kServed, true, "0", "0", theirsRefused, closedRefused},
        // Neither, and the file cannot be opened: why it fails.
        {false, Fchmodat2::kMissing, true, fifoRefused, lockedUnopened, theirsRefused,
         closedUnopened},
        // A sandbox refuses fchmodat2: the next way serves, and refuses what
        // the system refuses the caller.
        {true, Fchmodat2::kFiltered, false, "0", "0", "0", "0"},
        {true, Fchmodat2::kFiltered, true, "0", "0", theirsRefused, closedRefused},
        {false, Fchmodat2::kFiltered, false, fifoRefused, "0", "0", "0"},
        {false, Fchmodat2::kFiltered, true, fifoRefused, lockedUnopened, theirsRefused,
         closedUnopened},
    };
    // The rows that give up root's rights need a store nobody can reach.
    const std::string unreachable = NobodyCannotReachTemp();
    for (const Case &c : cases) {
        if (c.ordinary && !unreachable.empty()) {
            continue;
        }
        SCOPED_TRACE(std::string(c.proc ? "/proc, " : "no /proc, ") +
                     (c.fchmodat2 == Fchmodat2::kServed    ? "fchmodat2, "
                      : c.fchmodat2 == Fchmodat2::kMissing ? "no fchmodat2, "
                                                           : "fchmodat2 filtered, ") +
                     (c.ordinary ? "ordinary user" : "caller's rights"));
        struct Entry {
            const char *name;
            int before;           // its mode before the call
            int asked;            // the mode asked for
            std::string outcome;  // the call's
        };
        std::vector<Entry> entries = {
            {"f", 0755, 0640, "0"},
            {"d", 0755, 0710, "0"},
            {"fifo", 0755, 0600, c.fifo},
            {"locked", 0, 0600, c.locked},
        };
        if (root) {
            entries.push_back({"theirs", 0644, 0640, c.theirs});
            entries.push_back({"theirs-closed", 0600, 0640, c.closed});
        }
        for (const Entry &e : entries) {
            ASSERT_EQ(chmod((root_ / e.name).c_str(), static_cast<mode_t>(e.before)), 0);
        }
        const std::string skipped = Run(!c.proc, [&](int out) {
            if ((c.ordinary && !DropRootRights()) ||
                (c.fchmodat2 != Fchmodat2::kServed &&
                 !WithoutFchmodat2(c.fchmodat2 == Fchmodat2::kMissing ? ENOSYS : EPERM))) {
                Say(out, "cannot set up the child");
                return 1;
            }
            Store store(Uri());
            int failed = 0;
            for (const Entry &e : entries) {
                if (std::string got = ModeChanged(store, "/" + std::string(e.name), e.asked);
                    got != e.outcome) {
                    Say(out, std::string(e.name) + ": " + got + "\n");
                    ++failed;
                }
            }
            if (std::string got = ModeChanged(store, "/link", 0600);
                got != "3006 setPermission /link: is a symbolic link") {
                Say(out, "/link: " + got + "\n");
                ++failed;
            }
            return failed;
        });
        SKIP_UNLESS_RAN(skipped);
        for (const Entry &e : entries) {
            EXPECT_EQ(ModeOf(root_ / e.name), e.outcome == "0" ? e.asked : e.before) << e.name;
        }
    }
    std::string skipped = unreachable.empty() ? "" : "the ordinary user's cases: " + unreachable;
    if (!root) {
        skipped += std::string(skipped.empty() ? "" : "; ") +
                   "another user's files: only root can leave them here";
    }
    SKIP_UNLESS_RAN(skipped);
}

// Without fchmodat2 and /proc, changing a FIFO's mode would mean opening it;
// a writer waiting in its open for a reader would then go on, and its first
// write fail (EPIPE, or death by SIGPIPE) as that reader is gone at once.
TEST_F(LimitedSystem, AWriterWaitingOnAFifoStaysWaiting) {
    const fs::path fifo = root_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    WaitingOpener writer(fifo, O_WRONLY);
    if (std::string unseen; !writer.WaitInOpen(&unseen)) {
        ASSERT_FALSE(unseen.empty()) << "the writer never waited in its open";
        GTEST_SKIP() << unseen;
    }
    const std::string skipped = Run(true, [&](int out) {
        if (!WithoutFchmodat2()) {
            Say(out, "cannot set up the child");
            return 1;
        }
        Store store(Uri());
        std::string got = ModeChanged(store, "/fifo", 0600);
        Say(out, got);
        return got == LastWayRefusal("/fifo",
                                     "the entry is a FIFO, whose opening would release a writer "
                                     "waiting on it")
                   ? 0
                   : 1;
    });
    SKIP_UNLESS_RAN(skipped);
    EXPECT_EQ(writer.Outcome(), "still waiting");
    EXPECT_EQ(ModeOf(fifo), 0644);
}

// What a test makes at a path.
enum class Kind { kFile, kDirectory, kFifo };

void Make(Kind kind, const fs::path &path) {
    switch (kind) {
        case Kind::kFile:
            std::ofstream(path) << "x";
            break;
        case Kind::kDirectory:
            fs::create_directory(path);
            break;
        case Kind::kFifo:
            mkfifo(path.c_str(), 0644);
            break;
    }
}

// Without fchmodat2 and /proc, the entry is checked, then opened again by
// its name to be changed: only the entry that was checked may change,
// whatever comes in its place between the two.
TEST_F(LimitedSystem, OnlyTheCheckedEntryChanges) {
    struct Case {
        Kind entry;          // what the mode change is asked for
        Kind newcomer;       // what comes in its place between its check and its open
        const char *writer;  // for a FIFO, what comes to a writer waiting on it
        const char *what;
    };
    const Case cases[] = {
        {Kind::kFile, Kind::kFile, nullptr, "a file for a file"},
        {Kind::kDirectory, Kind::kDirectory, nullptr, "a directory for a directory"},
        // Nothing but a directory is opened in a directory's place.
        {Kind::kDirectory, Kind::kFile, nullptr, "a file for a directory"},
        {Kind::kDirectory, Kind::kFifo, "still waiting", "a FIFO for a directory"},
        // No flag keeps the open of a file from opening a FIFO in its place:
        // it is opened, so its writer goes on, and it is left unchanged.
        {Kind::kFile, Kind::kFifo, "a reader came", "a FIFO for a file"},
    };
    const std::string changed =
        LastWayRefusal("/entry", "the entry changed between the check and the open");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &e : fs::directory_iterator(root_)) {
            fs::remove_all(e.path());
        }
        Make(c.entry, root_ / "entry");
        Make(c.newcomer, root_ / "newcomer");
        for (const char *name : {"entry", "newcomer"}) {
            ASSERT_EQ(chmod((root_ / name).c_str(), 0755), 0) << name;
        }
        std::unique_ptr<WaitingOpener> writer;
        if (c.writer != nullptr) {
            writer = std::make_unique<WaitingOpener>(root_ / "newcomer", O_WRONLY);
            if (std::string unseen; !writer->WaitInOpen(&unseen)) {
                ASSERT_FALSE(unseen.empty()) << "the writer never waited in its open";
                GTEST_SKIP() << unseen;
            }
        }
        const std::string skipped = Run(true, [&](int out) {
            SwapAtOpen swap(root_ / "entry", root_ / "newcomer", SYS_openat,
                            {kLastWayOpen, kLastWayOpen | O_DIRECTORY});
            if (!WithoutFchmodat2()) {
                Say(out, "cannot set up the child");
                return 1;
            }
            if (!swap.Install()) {
                return kCannotNotify;
            }
            Store store(Uri());
            std::string got = ModeChanged(store, "/entry", 0700);
            int failed = 0;
            if (!swap.Swapped()) {
                Say(out,
                    "the open by name was not caught, and nothing came in the entry's place\n");
                ++failed;
            }
            if (got != changed) {
                Say(out, got + "\n");
                ++failed;
            }
            return failed;
        });
        SKIP_UNLESS_RAN(skipped);
        EXPECT_EQ(ModeOf(root_ / "entry"), 0755);
        EXPECT_EQ(ModeOf(root_ / "newcomer"), 0755);
        if (writer != nullptr) {
            EXPECT_EQ(writer->Outcome(), c.writer);
        }
    }
}

// A store refuses a FIFO for reading and for writing without opening it,
// however the path is resolved, /proc or not: a process waiting in its own
// open of the FIFO's other end goes on waiting. Opening the read end would
// let a writer waiting there go on, to find the reader gone at once (EPIPE,
// or death by SIGPIPE).
TEST_F(LimitedSystem, ARefusedFifoLeavesWhoWaitsOnItWaiting) {
    fs::create_directories(root_ / "d");
    std::ofstream(root_ / "file") << "content";
    fs::create_symlink("../file", root_ / "d" / "file-link");
    fs::create_symlink("d", root_ / "dirlink");
    fs::create_symlink("linked", root_ / "d" / "link");
    // Each path reaches a FIFO of its own: in the root, below it, through a
    // link in the last position, through a linked directory on the way.
    const std::pair<std::string, std::string> fifos[] = {{"/fifo", "fifo"},
                                                         {"/d/fifo", "d/fifo"},
                                                         {"/d/link", "d/linked"},
                                                         {"/dirlink/via", "d/via"}};
    for (const auto &[path, fifo] : fifos) {
        ASSERT_EQ(mkfifo((root_ / fifo).c_str(), 0644), 0) << fifo;
    }
    struct Mode {
        const char *name;
        int flags;
        int waiting;  // how the process waiting on the FIFO opens it
    };
    const Mode modes[] = {
        {"read", TVK_O_READ, O_WRONLY},
        {"write", TVK_O_WRITE, O_RDONLY},
        {"append", TVK_O_WRITE | TVK_O_APPEND, O_RDONLY},
    };
    for (bool walk : {false, true}) {
        for (bool proc : {true, false}) {
            for (const Mode &m : modes) {
                SCOPED_TRACE(std::string(m.name) + ", " + WayOf(walk) +
                             (proc ? ", /proc" : ", no /proc"));
                std::vector<std::unique_ptr<WaitingOpener>> waiting;
                for (const auto &[path, fifo] : fifos) {
                    waiting.push_back(std::make_unique<WaitingOpener>(root_ / fifo, m.waiting));
                    if (std::string unseen; !waiting.back()->WaitInOpen(&unseen)) {
                        ASSERT_FALSE(unseen.empty()) << fifo << " never waited in its open";
                        GTEST_SKIP() << unseen;
                    }
                }
                const std::string skipped = Run(!proc, [&](int out) {
                    ScopedEnv way(kWalkOnly, walk ? "1" : "");
                    Store store(Uri());
                    int failed = 0;
                    for (const auto &[path, fifo] : fifos) {
                        if (std::string got = Opened(store, path, m.flags);
                            got != NotRegular(path)) {
                            Say(out, path + ": " + got + "\n");
                            ++failed;
                        }
                    }
                    // A regular file still opens and reads, by the same ways.
                    for (const char *path : {"/file", "/d/file-link", "/dirlink/file-link"}) {
                        Outcome o;
                        if (std::string got = ReadFile(store, path, &o); got != "content") {
                            Say(out, std::string(path) + ": " + got + " " + o.msg + "\n");
                            ++failed;
                        }
                    }
                    return failed;
                });
                SKIP_UNLESS_RAN(skipped);
                for (size_t i = 0; i < waiting.size(); ++i) {
                    EXPECT_EQ(waiting[i]->Outcome(), "still waiting") << fifos[i].first;
                }
            }
        }
    }
}

// What a reader's open refuses without opening it is refused as the open
// would have refused it: an entry the caller may not read, whatever it is,
// as permission denied.
TEST_F(LimitedSystem, ReadersAreRefusedWhatTheyMayNotRead) {
    if (std::string unreachable = NobodyCannotReachTemp(); !unreachable.empty()) {
        GTEST_SKIP() << unreachable;
    }
    ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((root_ / "closed-fifo").c_str(), 0), 0);
    fs::create_directories(root_ / "dir");
    fs::create_directories(root_ / "closed-dir");
    std::ofstream(root_ / "closed-file") << "x";
    for (const char *closed : {"closed-fifo", "closed-dir", "closed-file"}) {
        ASSERT_EQ(chmod((root_ / closed).c_str(), 0), 0) << closed;
    }
    const std::pair<std::string, std::string> cases[] = {
        {"/fifo", NotRegular("/fifo")},
        {"/closed-fifo", "3007 open /closed-fifo: Permission denied"},
        {"/dir", "3004 open /dir: Is a directory"},
        {"/closed-dir", "3007 open /closed-dir: Permission denied"},
        {"/closed-file", "3007 open /closed-file: Permission denied"},
    };
    for (bool walk : {false, true}) {
        SCOPED_TRACE(WayOf(walk));
        const std::string skipped = Run(false, [&](int out) {
            if (!DropRootRights()) {
                Say(out, "cannot give up root's rights");
                return 1;
            }
            ScopedEnv way(kWalkOnly, walk ? "1" : "");
            Store store(Uri());
            int failed = 0;
            for (const auto &[path, refusal] : cases) {
                if (std::string got = Opened(store, path, TVK_O_READ); got != refusal) {
                    Say(out, path + ": " + got + "\n");
                    ++failed;
                }
            }
            return failed;
        });
        SKIP_UNLESS_RAN(skipped);
    }
}

// A device is refused unopened too (opening one may act on it), as its open
// would have refused it: on a file system mounted without devices, as
// permission denied.
TEST_F(LimitedSystem, DevicesAreRefusedAsTheirOpenWould) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can make a device node";
    }
    fs::create_directories(root_ / "mnt");
    for (bool nodev : {false, true}) {
        for (bool walk : {false, true}) {
            SCOPED_TRACE(std::string(nodev ? "no devices, " : "devices, ") + WayOf(walk));
            const std::string skipped = Run(false, [&](int out) {
                const fs::path mnt = root_ / "mnt";
                if (!PrivateMounts() ||
                    mount("none", mnt.c_str(), "tmpfs", nodev ? MS_NODEV : 0, "size=16k") != 0) {
                    return kCannotMount;
                }
                // What /dev/null is.
                if (mknod((mnt / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                    Say(out, "cannot make a device node");
                    return 1;
                }
                ScopedEnv way(kWalkOnly, walk ? "1" : "");
                Store store(Uri());
                std::string got = Opened(store, "/mnt/null", TVK_O_READ);
                Say(out, got);
                return got == (nodev ? "3007 open /mnt/null: Permission denied"
                                     : NotRegular("/mnt/null"))
                           ? 0
                           : 1;
            });
            SKIP_UNLESS_RAN(skipped);
        }
    }
}

// Between the look at an entry and its open, another may come in its place.
// A FIFO that comes so is opened, which lets a process waiting in its open
// of the other end go on; the store refuses it once opened, and never reads
// or writes it.
TEST_F(LimitedSystem, AFifoComingAfterTheLookIsRefusedOnceOpened) {
    struct Case {
        const char *what;
        int flags;
        bool walk;
        uint32_t call;                // the open the FIFO comes at
        std::vector<uint32_t> given;  // with these flags (openat2's are out of reach)
        int waiting;                  // how the process waiting on the FIFO opens it
        const char *came;             // what comes to it
    };
    const Case cases[] = {
        {"a reader in one call", TVK_O_READ, false, SYS_openat2, {}, O_WRONLY, "a reader came"},
        {"a reader by the walk",
         TVK_O_READ,
         true,
         SYS_openat,
         {O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC},
         O_WRONLY,
         "a reader came"},
        // A writer that replaces the file opens only its own new file; an
        // appender opens the file itself. With O_NONBLOCK, its open of a
        // FIFO succeeds only where a reader is there or waiting.
        {"an appender",
         TVK_O_WRITE | TVK_O_APPEND,
         false,
         SYS_openat,
         {O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC},
         O_RDONLY,
         "a writer came"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &e : fs::directory_iterator(root_)) {
            fs::remove_all(e.path());
        }
        std::ofstream(root_ / "entry") << "content";
        ASSERT_EQ(mkfifo((root_ / "newcomer").c_str(), 0644), 0);
        WaitingOpener waiting(root_ / "newcomer", c.waiting);
        if (std::string unseen; !waiting.WaitInOpen(&unseen)) {
            ASSERT_FALSE(unseen.empty()) << "the FIFO's peer never waited in its open";
            GTEST_SKIP() << unseen;
        }
        const std::string skipped = Run(false, [&](int out) {
            ScopedEnv way(kWalkOnly, c.walk ? "1" : "");
            Store store(Uri());
            SwapAtOpen swap(root_ / "entry", root_ / "newcomer", c.call, c.given);
            if (!swap.Install()) {
                return kCannotNotify;
            }
            std::string got = Opened(store, "/entry", c.flags);
            int failed = 0;
            if (!swap.Swapped()) {
                Say(out, "the open was not caught, and nothing came in the entry's place\n");
                ++failed;
            }
            if (got != NotRegular("/entry")) {
                Say(out, got + "\n");
                ++failed;
            }
            return failed;
        });
        SKIP_UNLESS_RAN(skipped);
        EXPECT_EQ(waiting.Outcome(), c.came);
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root_ / "entry")));
        EXPECT_EQ(Slurp(root_ / "newcomer"), "content");
    }
}

// Where the kernel cannot refuse an existing destination in the rename
// itself, the store looks first: what is there, a dangling link included,
// is still refused, and a free place still taken. Plain renames replace as
// ever.
TEST_F(LimitedSystem, ARenameAskedNotToReplaceRefusesWithoutTheKernelsFlag) {
    // 0: the kernel's own refusal, for comparison.
    for (int err : {0, ENOSYS, EINVAL, EOPNOTSUPP}) {
        SCOPED_TRACE(err == 0 ? std::string("renameat2 with its flag") : strerror(err));
        fs::remove_all(root_);
        fs::create_directories(root_ / "d");
        std::ofstream(root_ / "f") << "file";
        std::ofstream(root_ / "g") << "other";
        fs::create_symlink("nowhere", root_ / "link");
        EXPECT_EQ(Run(false, [&](int out) {
            if (err != 0 && !WithoutRenameNoReplace(err)) {
                Say(out, "cannot set up the child");
                return 1;
            }
            Store store(Uri());
            auto rename = [&](const char *from, const char *to, bool noReplace) {
                TvkOptions_t set = tvk_createOptions();
                tvk_setOption(set, "tvk.rename.noreplace", noReplace ? "true" : "false");
                Ctx ctx(store);
                tvk_rename(ctx, from, to, set);
                tvk_freeOptions(set);
                return ctx.code() == 0 ? std::string("0")
                                       : std::to_string(ctx.code()) + " " + ctx.msg();
            };
            const std::tuple<const char *, const char *, bool, std::string> steps[] = {
                {"/f", "/g", true, "3002 rename /f to /g: File exists"},
                {"/f", "/d", true, "3002 rename /f to /d: File exists"},
                {"/f", "/link", true, "3002 rename /f to /link: File exists"},
                {"/none", "/g", true, "3001 rename /none to /g: No such file or directory"},
                {"/f", "/h", true, "0"},
                {"/h", "/g", false, "0"},
            };
            int failed = 0;
            for (const auto &[from, to, noReplace, expected] : steps) {
                if (std::string got = rename(from, to, noReplace); got != expected) {
                    Say(out, std::string(from) + " -> " + to + ": " + got + "\n");
                    ++failed;
                }
            }
            return failed;
        }),
                  "");
        EXPECT_EQ(OnDisk(), (std::vector<std::string>{"d", "g", "link"}));
        EXPECT_EQ(Slurp(root_ / "g"), "file");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_ / "link")));
        EXPECT_TRUE(fs::is_empty(root_ / "d"));
    }
}

}  // namespace
}  // namespace tvktest
