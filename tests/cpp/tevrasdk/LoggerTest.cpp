// The store's log file: where it goes by default, what it refuses to write
// through, its modes, and its rotation at 16 MiB under concurrent writers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TvkTestUtil.h"

namespace {

namespace fs = std::filesystem;
using tvktest::ChildEnd;
using tvktest::Ctx;
using tvktest::InChild;
using tvktest::Options;
using tvktest::ScopedEnv;
using tvktest::ScopedUmask;
using tvktest::Slurp;
using tvktest::Store;
using tvktest::TempDir;
using tvktest::UniqueMemUri;

constexpr off_t kRotateAt = off_t{16} << 20;
// A user other than the one running the test.
uid_t SomeoneElse() {
    return geteuid() == tvktest::kNobody ? 0 : tvktest::kNobody;
}

Options FileLog(const std::string &dir) {
    return {{"logger.appender", "file"}, {"logger.dir", dir}};
}

// One failed call, logged; the call fails as it would without a log.
bool FailOnce(const Store &store, const std::string &marker = "/missing") {
    Ctx ctx(store);
    TvkFileStatus_t st = tvk_getFileStatus(ctx, marker.c_str(), nullptr);
    tvk_freeFileStatus(st);
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(ctx.code(), TVK_ENOENT) << ctx.msg();
    return st == nullptr && ctx.code() == TVK_ENOENT;
}

mode_t ModeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string DefaultFolder(const std::string &tmp) {
    return tmp + "/tevrasdk-" + std::to_string(geteuid());
}

std::vector<std::string> LogNames(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Something planted at the log's name that the log must not write into.
struct Plant {
    const char *what;
    // Plants it in `dir` beside the victim file `victim`; false: cannot be
    // planted by this user.
    bool (*plant)(const std::string &dir, const std::string &victim);
};

const Plant kPlants[] = {
    {"a symbolic link",
     [](const std::string &dir, const std::string &victim) {
         return symlink(victim.c_str(), (dir + "/tevrasdk.log").c_str()) == 0;
     }},
    {"a hard link",
     [](const std::string &dir, const std::string &victim) {
         return link(victim.c_str(), (dir + "/tevrasdk.log").c_str()) == 0;
     }},
    {"someone else's file",
     [](const std::string &dir, const std::string &) {
         std::string path = dir + "/tevrasdk.log";
         std::ofstream(path) << "theirs\n";
         chmod(path.c_str(), 0666);
         return chown(path.c_str(), SomeoneElse(), SomeoneElse()) == 0;
     }},
    {"a FIFO",
     [](const std::string &dir, const std::string &) {
         return mkfifo((dir + "/tevrasdk.log").c_str(), 0600) == 0;
     }},
};

TEST(LogFile, NothingPlantedAtItsNameIsWrittenThrough) {
    for (const Plant &p : kPlants) {
        SCOPED_TRACE(p.what);
        TempDir dir;
        std::string victim = dir.path() + "/victim";
        std::ofstream(victim) << "precious\n";
        if (!p.plant(dir.path(), victim)) {
            // An ordinary user cannot give a file away: nothing to check.
            EXPECT_NE(geteuid(), 0u);
            continue;
        }
        struct stat before;
        ASSERT_EQ(lstat((dir.path() + "/tevrasdk.log").c_str(), &before), 0);
        // In a child: a log that waited on a FIFO would hang the runner.
        ChildEnd end = InChild(
            [&](int) {
                Store store(UniqueMemUri("planted"), FileLog(dir.path()));
                if (!store.inited()) {
                    return 2;
                }
                return FailOnce(store) ? 0 : 3;
            },
            20);
        ASSERT_TRUE(WIFEXITED(end.status)) << "the store's child died of " << end.How();
        EXPECT_EQ(WEXITSTATUS(end.status), 0);
        EXPECT_EQ(Slurp(victim), "precious\n");
        struct stat after;
        ASSERT_EQ(lstat((dir.path() + "/tevrasdk.log").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

TEST(LogFile, TheDefaultFolderAndTheLogArePrivate) {
    TempDir tmp;
    // The default log folder lies in the test's own directory.
    ScopedEnv env("TMPDIR", tmp.path().c_str());
    TempDir explicitDir;
    {
        // Nothing taken off by the umask: the modes are the library's own.
        ScopedUmask mask(0);
        {
            Store store(UniqueMemUri("private"), {{"logger.appender", "file"}});
            ASSERT_TRUE(store.inited()) << store.init().msg;
            FailOnce(store, "/private-marker");
        }
        Store store(UniqueMemUri("private"), FileLog(explicitDir.path()));
        FailOnce(store);
    }
    std::string folder = DefaultFolder(tmp.path());
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(folder + "/tevrasdk.log"), 0600u);
    EXPECT_NE(Slurp(folder + "/tevrasdk.log").find("/private-marker"), std::string::npos);
    EXPECT_EQ(ModeOf(explicitDir.path() + "/tevrasdk.log"), 0600u);
    EXPECT_FALSE(Exists(tmp.path() + "/tevrasdk.log"));
}

// A default folder that is not the user's own and private is not used; the
// store works on without a log.
struct UnsafeFolder {
    const char *what;
    // Makes the folder `path` (`elsewhere` is a private folder of this
    // user); false: this user cannot make it.
    bool (*make)(const std::string &path, const std::string &elsewhere);
};

const UnsafeFolder kUnsafeFolders[] = {
    {"a link to a private folder",
     [](const std::string &path, const std::string &elsewhere) {
         return symlink(elsewhere.c_str(), path.c_str()) == 0;
     }},
    {"open to others",
     [](const std::string &path, const std::string &) {
         return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0755) == 0;
     }},
    {"open to the group",
     [](const std::string &path, const std::string &) {
         return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0770) == 0;
     }},
    {"someone else's",
     [](const std::string &path, const std::string &) {
         return mkdir(path.c_str(), 0700) == 0 &&
                chown(path.c_str(), SomeoneElse(), SomeoneElse()) == 0;
     }},
};

TEST(LogFile, AnUnsafeDefaultFolderIsNotUsed) {
    for (const UnsafeFolder &u : kUnsafeFolders) {
        SCOPED_TRACE(u.what);
        TempDir tmp;
        // The default log folder lies in the test's own directory.
        ScopedEnv env("TMPDIR", tmp.path().c_str());
        std::string folder = DefaultFolder(tmp.path());
        std::string elsewhere = tmp.path() + "/elsewhere";
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
        if (!u.make(folder, elsewhere)) {
            EXPECT_NE(geteuid(), 0u);  // only root can give a folder away
            continue;
        }
        mode_t before = ModeOf(folder);
        {
            Store store(UniqueMemUri("unsafe"), {{"logger.appender", "file"}});
            ASSERT_TRUE(store.inited()) << store.init().msg;
            FailOnce(store);
            Ctx ctx(store);
            EXPECT_TRUE(tvk_mkdir(ctx, "/works", false, 0755, nullptr)) << ctx.msg();
        }
        // Nor does the log fall back to the folder shared by every user.
        EXPECT_EQ(LogNames(tmp.path()),
                  (std::vector<std::string>{"elsewhere", fs::path(folder).filename()}));
        EXPECT_FALSE(Exists(folder + "/tevrasdk.log"));
        EXPECT_FALSE(Exists(elsewhere + "/tevrasdk.log"));
        EXPECT_EQ(ModeOf(folder), before);
    }
}

// A log just short of the limit, as a sparse file: it costs no disk.
void PlantNearlyFullLog(const std::string &dir, off_t roomLeft) {
    int fd = open((dir + "/tevrasdk.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kRotateAt - roomLeft), 0);
    close(fd);
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(LogFile, AtSixteenMiBTheLogBecomesTheOldLogAndANewOneBegins) {
    TempDir dir;
    PlantNearlyFullLog(dir.path(), 16);
    std::ofstream(dir.path() + "/tevrasdk.log.1") << "the log before last\n";
    {
        Store store(UniqueMemUri("rotating"), FileLog(dir.path()));
        ASSERT_TRUE(store.inited()) << store.init().msg;
        FailOnce(store, "/after-rotation");
    }
    EXPECT_EQ(LogNames(dir.path()), (std::vector<std::string>{"tevrasdk.log", "tevrasdk.log.1"}));
    std::string old = Slurp(dir.path() + "/tevrasdk.log.1");
    ASSERT_GE(old.size(), static_cast<size_t>(kRotateAt));
    EXPECT_EQ(old[0], '\0');  // the full log, not the one before it
    EXPECT_NE(old.find("store created"), std::string::npos);
    std::string current = Slurp(dir.path() + "/tevrasdk.log");
    EXPECT_LT(current.size(), 4096u);
    EXPECT_NE(current.find("/after-rotation"), std::string::npos) << current;
    EXPECT_NE(current.find("store destroyed"), std::string::npos) << current;
    EXPECT_EQ(ModeOf(dir.path() + "/tevrasdk.log"), 0600u);
}

// A store that opened the log still holds its first file after other
// stores have rotated it twice, the second time out of existence: its next
// line goes to the current log, not into the removed file.
TEST(LogFile, AStoreWhoseLogWasRotatedAwayTwiceWritesToTheCurrentOne) {
    TempDir dir;
    Store first(UniqueMemUri("rotated-away"), FileLog(dir.path()));
    ASSERT_TRUE(first.inited()) << first.init().msg;
    std::vector<std::unique_ptr<Store>> rotators;
    for (int i = 0; i < 2; ++i) {
        PlantNearlyFullLog(dir.path(), 0);  // full: the next store rotates it
        rotators.push_back(std::make_unique<Store>(UniqueMemUri("rotator"), FileLog(dir.path())));
        ASSERT_TRUE(rotators.back()->inited()) << rotators.back()->init().msg;
    }
    FailOnce(first, "/after-two-rotations");
    std::string logs = Slurp(dir.path() + "/tevrasdk.log") + Slurp(dir.path() + "/tevrasdk.log.1");
    EXPECT_EQ(Count(logs, "/after-two-rotations"), 1u);
}

// Processes, stores and threads log at once across the limit: the full log
// is rotated once, by one of them, and no line is lost or lands anywhere
// but the two files.
TEST(LogFile, ConcurrentWritersRotateTheFullLogOnceAndLoseNoLine) {
    constexpr int kProcesses = 3;
    constexpr int kStores = 2;   // per process, each with its own descriptor
    constexpr int kThreads = 2;  // per store
    constexpr int kCalls = 100;  // per thread
    TempDir dir;
    PlantNearlyFullLog(dir.path(), 4096);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<std::unique_ptr<Store>> stores;
            for (int s = 0; s < kStores; ++s) {
                stores.push_back(
                    std::make_unique<Store>(UniqueMemUri("crowd"), FileLog(dir.path())));
            }
            std::vector<std::thread> threads;
            for (auto &store : stores) {
                for (int t = 0; t < kThreads; ++t) {
                    threads.emplace_back([&store] {
                        for (int i = 0; i < kCalls; ++i) {
                            Ctx ctx(*store);
                            tvk_getFileStatus(ctx, "/crowd-marker", nullptr);
                        }
                    });
                }
            }
            for (auto &t : threads) {
                t.join();
            }
            stores.clear();
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(LogNames(dir.path()), (std::vector<std::string>{"tevrasdk.log", "tevrasdk.log.1"}));
    std::string old = Slurp(dir.path() + "/tevrasdk.log.1");
    std::string current = Slurp(dir.path() + "/tevrasdk.log");
    ASSERT_GE(old.size(), static_cast<size_t>(kRotateAt));
    EXPECT_EQ(old[0], '\0');
    EXPECT_LT(current.size(), static_cast<size_t>(kRotateAt));
    EXPECT_FALSE(current.empty());
    constexpr size_t kLines = kProcesses * kStores * kThreads * kCalls;
    EXPECT_EQ(Count(old, "/crowd-marker") + Count(current, "/crowd-marker"), kLines);
    EXPECT_EQ(Count(old, "store created") + Count(current, "store created"),
              static_cast<size_t>(kProcesses * kStores));
}

}  // namespace
