// A chroot or a container may run without /proc, an older kernel without
// fchmodat2, a kernel or a file system without renameat2's RENAME_NOREPLACE:
// writers still publish, modes still change without following links, and a
// rename asked not to replace still leaves what is there. Each case runs in
// a child; /proc is hidden from it alone, in a mount namespace of its own,
// under an empty file system.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "TvkTestUtil.h"

namespace tvktest {
namespace {

namespace fs = std::filesystem;

// Exit code of a child that could not hide /proc.
constexpr int kCannotHide = 77;

// For a child: hides /proc from it alone, and checks that it is gone.
bool HideProc() {
    return PrivateMounts() && mount("none", "/proc", "tmpfs", 0, "size=16k") == 0 &&
           access("/proc/self/fd", F_OK) != 0;
}

// For a child: the system call fchmodat2 fails as on a kernel without it.
bool WithoutFchmodat2() {
    constexpr uint32_t kFchmodat2 = 452;
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFchmodat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return FilterSystemCalls(code, sizeof code / sizeof code[0]);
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

    // Runs `body` in a child, without /proc when `hideProc`; false (the test
    // is skipped) where /proc cannot be hidden. The child's exit code is its
    // count of failures, and what it says is shown with them.
    bool Run(bool hideProc, const std::function<int(int out)> &body) {
        ChildEnd end =
            InChild([&](int out) { return !hideProc || HideProc() ? body(out) : kCannotHide; }, 30);
        if (end.Exited(kCannotHide)) {
            return false;
        }
        EXPECT_TRUE(end.Exited(0)) << end.How() << ": " << end.said;
        return true;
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

#define SKIP_WITHOUT_NAMESPACE(ran)                                            \
    if (!(ran)) {                                                              \
        GTEST_SKIP() << "no mount namespace of our own to hide /proc in here"; \
    }

TEST_F(LimitedSystem, WithoutProcWritersStillPublish) {
    std::ofstream(root_ / "old") << "old";
    ASSERT_EQ(chmod((root_ / "old").c_str(), 0640), 0);
    bool ran = Run(true, [&](int out) {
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
    SKIP_WITHOUT_NAMESPACE(ran);
    EXPECT_EQ(Slurp(root_ / "old"), "fresh+more");
    EXPECT_EQ(fs::status(root_ / "old").permissions(), static_cast<fs::perms>(0640));
    // No writer's temporary is left behind.
    EXPECT_EQ(OnDisk(), (std::vector<std::string>{"below", "new", "old"}));
}

TEST_F(LimitedSystem, ModesChangeWithoutFollowingLinks) {
    fs::create_directories(root_ / "d");
    std::ofstream(root_ / "f") << "x";
    ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0644), 0);
    fs::create_symlink("f", root_ / "link");
    std::ofstream(root_ / "locked") << "x";  // its owner's, and closed to them too
    if (geteuid() == 0) {
        for (const char *name : {"", "d", "f", "fifo", "locked"}) {
            ASSERT_EQ(lchown((root_ / name).c_str(), kNobody, kNobody), 0) << name;
        }
    }
    struct Case {
        bool proc;           // /proc is mounted
        bool fchmodat2;      // the kernel's own no-follow mode change
        bool ordinary;       // gives up root's rights (its capabilities, for anyone else)
        const char *locked;  // the outcome on the file closed to its owner
    };
    const Case cases[] = {
        {true, false, true, "0"},
        {false, true, false, "0"},
        {false, false, false, "0"},
        {false, true, true, "0"},
        // Neither the kernel nor /proc, and the file cannot be opened: why it fails.
        {false, false, true,
         "3006 setPermission /locked: cannot change a mode here without following links (the "
         "kernel has no fchmodat2, /proc is not mounted), and opening the entry to change it "
         "failed: Permission denied"},
    };
    // The rows that give up root's rights need a store nobody can reach.
    const std::string unreachable = NobodyCannotReachTemp();
    for (const Case &c : cases) {
        if (c.ordinary && !unreachable.empty()) {
            continue;
        }
        SCOPED_TRACE(std::string(c.proc ? "/proc" : "no /proc") +
                     (c.fchmodat2 ? ", fchmodat2, " : ", no fchmodat2, ") +
                     (c.ordinary ? "ordinary user" : "caller's rights"));
        for (const char *name : {"d", "f", "fifo"}) {
            ASSERT_EQ(chmod((root_ / name).c_str(), 0755), 0);
        }
        ASSERT_EQ(chmod((root_ / "locked").c_str(), 0), 0);
        bool ran = Run(!c.proc, [&](int out) {
            if ((c.ordinary && !DropRootRights()) || (!c.fchmodat2 && !WithoutFchmodat2())) {
                Say(out, "cannot set up the child");
                return 1;
            }
            Store store(Uri());
            auto change = [&](const char *path, int perm) {
                Ctx ctx(store);
                tvk_setPermission(ctx, path, perm, nullptr);
                return ctx.code() == 0 ? std::string("0")
                                       : std::to_string(ctx.code()) + " " + ctx.msg();
            };
            int failed = 0;
            const std::pair<const char *, int> sound[] = {
                {"/f", 0640}, {"/d", 0710}, {"/fifo", 0600}};
            for (const auto &[path, perm] : sound) {
                if (std::string got = change(path, perm); got != "0") {
                    Say(out, std::string(path) + ": " + got + "\n");
                    ++failed;
                }
            }
            if (std::string got = change("/link", 0600);
                got != "3006 setPermission /link: is a symbolic link") {
                Say(out, "/link: " + got + "\n");
                ++failed;
            }
            if (std::string got = change("/locked", 0600); got != c.locked) {
                Say(out, "/locked: " + got + "\n");
                ++failed;
            }
            return failed;
        });
        SKIP_WITHOUT_NAMESPACE(ran);
        auto perm = [&](const char *name) {
            return static_cast<int>(fs::symlink_status(root_ / name).permissions());
        };
        EXPECT_EQ(perm("f"), 0640);
        EXPECT_EQ(perm("d"), 0710);
        EXPECT_EQ(perm("fifo"), 0600);
        EXPECT_EQ(perm("locked"), std::string(c.locked) == "0" ? 0600 : 0);
    }
    if (!unreachable.empty()) {
        GTEST_SKIP() << "the ordinary user's cases: " << unreachable;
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
        Run(false, [&](int out) {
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
        });
        EXPECT_EQ(OnDisk(), (std::vector<std::string>{"d", "g", "link"}));
        EXPECT_EQ(Slurp(root_ / "g"), "file");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_ / "link")));
        EXPECT_TRUE(fs::is_empty(root_ / "d"));
    }
}

}  // namespace
}  // namespace tvktest
