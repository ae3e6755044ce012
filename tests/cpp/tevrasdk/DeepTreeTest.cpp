// Walks of deep trees: recursive listing, content summaries and recursive
// removal on chains of nested directories far deeper than a stack of
// recursive calls or a table of open descriptors allows. Each walk runs in
// a child process, so that a walk that overflows its stack cannot take the
// test runner with it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "TvkTestUtil.h"

namespace {

using tvktest::Ctx;
using tvktest::Store;
using tvktest::TempDir;

// What a child may use: a thread of `stackBytes` (0: the system's default)
// and at most `maxFds` open descriptors (0: as inherited).
struct Limits {
    size_t stackBytes = 0;
    rlim_t maxFds = 0;
};

// Runs `body` in a child process within `limits`. The body returns "" when
// all went well, else what went wrong. Returns "" or a description of the
// failure, a crash included.
std::string InChild(const Limits &limits, const std::function<std::string()> &body) {
    tvktest::ChildEnd end = tvktest::InChild([&](int out) {
        if (limits.maxFds != 0) {
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = limits.maxFds;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
                return 3;
            }
        }
        struct Job {
            const std::function<std::string()> *body;
            std::string result;
        } job{&body, {}};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (limits.stackBytes != 0) {
            pthread_attr_setstacksize(&attr, limits.stackBytes);
        }
        pthread_t thread;
        int err = pthread_create(
            &thread, &attr,
            [](void *arg) -> void * {
                auto *j = static_cast<Job *>(arg);
                j->result = (*j->body)();
                return nullptr;
            },
            &job);
        if (err != 0) {
            return 4;
        }
        pthread_join(thread, nullptr);
        if (!job.result.empty()) {
            tvktest::Say(out, job.result);
            return 1;
        }
        return 0;
    });
    if (WIFSIGNALED(end.status)) {
        return "the child died of " + end.How();
    }
    if (end.Exited(0)) {
        return "";
    }
    return end.said.empty() ? "the child exited with " + std::to_string(WEXITSTATUS(end.status))
                            : end.said;
}

// `depth` directories named "d", each in the one before, below `dir`; made
// with descriptors, so no path grows with the depth.
bool MakeLocalChain(const std::string &dir, int depth) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < depth; ++i) {
        int next =
            mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(fd);
        fd = next;
    }
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

std::string ChainPath(int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) {
        path += "/d";
    }
    return path;
}

// Peak resident memory of this process since the last call, in KiB: the
// peak is reset where the system allows, so that a peak inherited from the
// parent does not hide growth here.
long ResetPeakKiB() {
    std::ofstream("/proc/self/clear_refs") << "5";
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

long PeakKiB() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The checks of one walk on a chain of `depth` directories below "/":
// recursive listing, content summary, then recursive removal.
std::string WalkChain(TvkStore_t store, int depth) {
    {
        Ctx ctx(store);
        TvkListDirResult_t list = tvk_listDir(ctx, "/", true, nullptr);
        if (list == nullptr) {
            return "listDir failed: " + ctx.msg();
        }
        int64_t n = tvk_getListDirResultSize(list);
        std::string last =
            n > 0 ? tvk_getFileStatusPath(tvk_getListDirFileStatus(list, n - 1)) : std::string();
        std::string first =
            n > 0 ? tvk_getFileStatusPath(tvk_getListDirFileStatus(list, 0)) : std::string();
        tvk_freeListDirResult(list);
        if (n != depth || first != "/d" || last != ChainPath(depth)) {
            return "listDir listed " + std::to_string(n) + " entries, first " + first;
        }
    }
    {
        Ctx ctx(store);
        TvkContentSummary_t summary = tvk_getContentSummary(ctx, "/", true, nullptr);
        if (summary == nullptr) {
            return "getContentSummary failed: " + ctx.msg();
        }
        int64_t dirs = tvk_getContentSummaryDirectoryCount(summary);
        tvk_freeContentSummary(summary);
        if (dirs != depth + 1) {
            return "getContentSummary counted " + std::to_string(dirs) + " directories";
        }
    }
    Ctx ctx(store);
    if (!tvk_remove(ctx, "/d", true, nullptr)) {
        return "remove failed: " + ctx.msg();
    }
    if (tvk_exists(ctx, "/d", nullptr)) {
        return "remove left /d";
    }
    return "";
}

// Depths that a recursive walk cannot survive within the limits of each
// case: the stack of a recursive call per level, or a descriptor per level.
struct DeepCase {
    const char *what;
    Limits limits;
    int depth;
};

const DeepCase kDeepCases[] = {
    {"a small stack", {128 * 1024, 0}, 3000},
    {"few descriptors", {0, 64}, 300},
};

TEST(DeepTree, LocalWalksNeedNeitherAStackNorDescriptorsPerLevel) {
    for (const DeepCase &c : kDeepCases) {
        TempDir dir;
        ASSERT_TRUE(MakeLocalChain(dir.path(), c.depth));
        Store store("file://" + dir.path());
        ASSERT_TRUE(store.inited()) << store.init().msg;
        std::string failure = InChild(c.limits, [&] { return WalkChain(store, c.depth); });
        EXPECT_EQ(failure, "") << "local chain of " << c.depth << " with " << c.what;
    }
}

TEST(DeepTree, MemoryWalksNeedNoStackPerLevel) {
    const DeepCase &c = kDeepCases[0];
    Store store(tvktest::UniqueMemUri("deep"));
    ASSERT_TRUE(store.inited()) << store.init().msg;
    std::string failure = InChild(c.limits, [&]() -> std::string {
        Ctx ctx(store);
        if (!tvk_mkdir(ctx, ChainPath(c.depth).c_str(), true, 0755, nullptr)) {
            return "mkdir failed: " + ctx.msg();
        }
        return WalkChain(store, c.depth);
    });
    EXPECT_EQ(failure, "");
}

// A chain deep enough to overflow the default stack of a thread when its
// nodes free each other recursively.
TEST(DeepTree, MemoryRemovesAQuarterMillionLevelChain) {
    constexpr int kDepth = 250000;
    Store store(tvktest::UniqueMemUri("deep"));
    ASSERT_TRUE(store.inited()) << store.init().msg;
    std::string failure = InChild({}, [&]() -> std::string {
        Ctx ctx(store);
        if (!tvk_mkdir(ctx, ChainPath(kDepth).c_str(), true, 0755, nullptr)) {
            return "mkdir failed: " + ctx.msg();
        }
        if (!tvk_remove(ctx, "/d", true, nullptr)) {
            return "remove failed: " + ctx.msg();
        }
        return tvk_exists(ctx, "/d", nullptr) ? "remove left /d" : "";
    });
    EXPECT_EQ(failure, "");
}

// Removal keeps one path for the whole walk: a copy of the path at each
// level takes memory growing with the square of the depth (hundreds of MiB
// at a few thousand levels).
TEST(DeepTree, LocalRecursiveRemoveTakesMemoryLinearInTheDepth) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer sets freed blocks aside (256 MiB of them by default)
    // before it reuses them, and reading each directory frees a buffer: a
    // deeper chain keeps the quadratic growth well clear of that.
    constexpr int kDepth = 6000;
    constexpr long kBoundKiB = (48 + 256) * 1024;
#else
    constexpr int kDepth = 4000;
    constexpr long kBoundKiB = 48 * 1024;
#endif
    TempDir dir;
    ASSERT_TRUE(MakeLocalChain(dir.path(), kDepth));
    Store store("file://" + dir.path());
    ASSERT_TRUE(store.inited()) << store.init().msg;
    std::string failure = InChild({}, [&]() -> std::string {
        long before = ResetPeakKiB();
        Ctx ctx(store);
        if (!tvk_remove(ctx, "/d", true, nullptr)) {
            return "remove failed: " + ctx.msg();
        }
        long grown = PeakKiB() - before;
        if (grown > kBoundKiB) {
            return "remove took " + std::to_string(grown / 1024) + " MiB";
        }
        return "";
    });
    EXPECT_EQ(failure, "");
    struct stat st;
    EXPECT_NE(lstat((dir.path() + "/d").c_str(), &st), 0);
}

}  // namespace
