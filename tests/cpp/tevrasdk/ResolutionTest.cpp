// Path resolution of the local store: a path free of links is resolved by
// the kernel in one call below the root, anything else by the walk. Both
// must give the same answer, code and message for every path, so each case
// runs on two identical trees, one store resolving as it does by default and
// one forced onto the walk (TEVRASDK_TEST_WALK_ONLY), and the answers are
// compared with each other and with what the path rules say.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TvkTestUtil.h"

namespace tvktest {
namespace {

namespace fs = std::filesystem;

// One call's outcome as text: what it answered, or its code and message.
std::string Failure(const Ctx &ctx) {
    return "code " + std::to_string(ctx.code()) + ": " + ctx.msg();
}

std::string ExistsOf(TvkStore_t store, const std::string &path) {
    Ctx ctx(store);
    bool present = tvk_exists(ctx, path.c_str(), nullptr);
    return ctx.code() != 0 ? Failure(ctx) : present ? "present" : "absent";
}

std::string StatusOf(TvkStore_t store, const std::string &path) {
    Ctx ctx(store);
    TvkFileStatus_t st = tvk_getFileStatus(ctx, path.c_str(), nullptr);
    if (st == nullptr) {
        return Failure(ctx);
    }
    std::string out = std::string(tvk_getFileStatusPath(st)) + " type " +
                      std::to_string(tvk_getFileStatusType(st)) + " size " +
                      std::to_string(tvk_getFileStatusSize(st));
    tvk_freeFileStatus(st);
    return out;
}

std::string ReadOf(TvkStore_t store, const std::string &path) {
    Outcome o;
    std::string data = ReadFile(store, path, &o);
    return o.code != 0 ? "code " + std::to_string(o.code) + ": " + o.msg : "'" + data + "'";
}

std::string ListOf(TvkStore_t store, const std::string &path, bool recursive = false) {
    Ctx ctx(store);
    TvkListDirResult_t r = tvk_listDir(ctx, path.c_str(), recursive, nullptr);
    if (r == nullptr) {
        return Failure(ctx);
    }
    std::string out;
    for (int64_t i = 0; i < tvk_getListDirResultSize(r); ++i) {
        TvkFileStatus_t e = tvk_getListDirFileStatus(r, i);
        out += std::string(tvk_getFileStatusPath(e)) + ":" +
               std::to_string(tvk_getFileStatusType(e)) + " ";
    }
    tvk_freeListDirResult(r);
    return out;
}

std::string SummaryOf(TvkStore_t store, const std::string &path, bool recursive = true) {
    Ctx ctx(store);
    TvkContentSummary_t s = tvk_getContentSummary(ctx, path.c_str(), recursive, nullptr);
    if (s == nullptr) {
        return Failure(ctx);
    }
    std::string out = std::to_string(tvk_getContentSummaryFileCount(s)) + " files " +
                      std::to_string(tvk_getContentSummaryDirectoryCount(s)) + " dirs " +
                      std::to_string(tvk_getContentSummaryFileSize(s)) + " bytes";
    tvk_freeContentSummary(s);
    return out;
}

// Every read-only call on `path`, one line each.
std::string Everything(TvkStore_t store, const std::string &path) {
    return "exists " + ExistsOf(store, path) + "\nstatus " + StatusOf(store, path) + "\nread " +
           ReadOf(store, path) + "\nlist " + ListOf(store, path) + "\n";
}

// A tree with links of every kind below `top`/root, and `top`/outside.
void MakeTree(const fs::path &top) {
    fs::path root = top / "root";
    fs::path outside = top / "outside";
    fs::create_directories(root / "in" / "deep" / "a" / "b");
    fs::create_directories(outside);
    std::ofstream(root / "in" / "target") << "inside";
    std::ofstream(root / "in" / "deep" / "a" / "b" / "file") << "deep";
    std::ofstream(outside / "secret") << "secret";
    ASSERT_EQ(mkfifo((root / "in" / "deep" / "a" / "b" / "fifo").c_str(), 0644), 0);
    fs::path in = root / "in";
    fs::create_symlink("../in/target", in / "up");
    fs::create_symlink("../../outside/secret", in / "escape");
    fs::create_symlink(root / "in" / "target", in / "abs");
    fs::create_symlink(outside / "secret", in / "absout");
    fs::create_symlink(root / "in" / "deep", in / "absdir");
    fs::create_symlink("loop2", in / "loop1");
    fs::create_symlink("loop1", in / "loop2");
    fs::create_symlink("nowhere", in / "dangling");
    fs::create_symlink("deep/a/../a/b", in / "dotdot");
    fs::create_symlink("../../..", in / "climb");
    fs::create_symlink("../../target", in / "deep" / "a" / "rel");
    fs::create_symlink("../../../../in", in / "deep" / "a" / "b" / "back");
    fs::create_symlink("in", root / "dirlink");
    fs::create_symlink(outside, root / "outlink");
}

class LocalResolution : public ::testing::Test {
protected:
    // The two sides' names have one length, so that absolute links, whose
    // size a status reports, are as long in both trees.
    void SetUp() override {
        for (const char *side : {"fast", "walk"}) {
            MakeTree(fs::path(top_.path()) / side);
            ASSERT_FALSE(HasFatalFailure());
        }
        fast_ = std::make_unique<Store>("file://" + Root("fast"));
        {
            ScopedEnv walk(kWalkOnly, "1");
            walk_ = std::make_unique<Store>("file://" + Root("walk"));
        }
        ASSERT_TRUE(fast_->inited()) << fast_->init().msg;
        ASSERT_TRUE(walk_->inited()) << walk_->init().msg;
    }

    std::string Root(const char *side) const {
        return (fs::path(top_.path()) / side / "root").string();
    }

    // The answer of `call` on the default store, after checking that the
    // walk gives the very same.
    template <typename Call>
    std::string Both(const std::string &path, Call &&call) {
        std::string fast = call(fast_->get(), path);
        EXPECT_EQ(fast, call(walk_->get(), path)) << path;
        return fast;
    }

    TempDir top_;
    std::unique_ptr<Store> fast_;
    std::unique_ptr<Store> walk_;
};

TEST_F(LocalResolution, EveryPathGetsTheWalksAnswer) {
    const char *const paths[] = {"/in/target",
                                 "/in/deep/a/b/file",
                                 "/in/deep/a/b",
                                 "/in/deep/a/b/none",
                                 "/in/none/x/y",
                                 "/in/target/x",
                                 "/in/target/x/y",
                                 "/in/up",
                                 "/in/escape",
                                 "/in/abs",
                                 "/in/absout",
                                 "/in/absdir/a/b/file",
                                 "/in/absdir/a",
                                 "/in/loop1",
                                 "/in/loop1/x",
                                 "/in/dangling",
                                 "/in/dangling/x",
                                 "/in/dotdot/file",
                                 "/in/climb/x",
                                 "/dirlink/deep/a/b/file",
                                 "/dirlink/up",
                                 "/dirlink/escape",
                                 "/in/deep/a/rel",
                                 "/in/deep/a/b/back/target",
                                 "/in/deep/a/b/back/deep/a/b/file",
                                 "/outlink/secret",
                                 "/in/deep/a/b/fifo",
                                 "/dirlink",
                                 "/",
                                 "/in"};
    for (const char *path : paths) {
        Both(path, Everything);
    }
}

TEST_F(LocalResolution, LinksOnTheWayAreFollowedOnlyInsideTheRoot) {
    struct Case {
        const char *path;
        const char *read;  // content, or the start of the failure
    };
    const Case cases[] = {
        {"/in/deep/a/b/file", "'deep'"},
        {"/in/up", "'inside'"},                // relative link with ".." inside the root
        {"/in/abs", "'inside'"},               // absolute link into the root
        {"/in/absdir/a/b/file", "'deep'"},     // absolute link to a directory on the way
        {"/in/dotdot/file", "'deep'"},         // ".." inside a link's target
        {"/dirlink/deep/a/b/file", "'deep'"},  // a link at the top, a long way after it
        {"/in/deep/a/rel", "'inside'"},        // deep link climbing back up
        {"/in/deep/a/b/back/target", "'inside'"},
        {"/in/escape", "code 3006: path /in/escape leads outside"},
        {"/in/absout", "code 3006: path /in/absout leads outside"},
        {"/dirlink/escape", "code 3006: path /dirlink/escape leads outside"},
        {"/outlink/secret", "code 3006: path /outlink/secret leads outside"},
        {"/in/climb/x", "code 3006: path /in/climb/x leads outside"},
        {"/in/loop1", "code 3006: open /in/loop1: "},
        {"/in/dangling", "code 3001: open /in/dangling: "},
        {"/in/target/x", "code 3003: open /in/target/x: "},
        {"/in/none/x/y", "code 3001: open /in/none/x/y: "},
        {"/in/deep/a/b", "code 3004: open /in/deep/a/b: "},
        {"/in/deep/a/b/fifo", "code 3006: open /in/deep/a/b/fifo: not a regular file"},
    };
    for (const auto &c : cases) {
        std::string read = Both(c.path, ReadOf);
        EXPECT_EQ(read.rfind(c.read, 0), 0u) << c.path << " read " << read;
    }
}

TEST_F(LocalResolution, StatusAndExistsActOnALinkAndNameWhereAnEntryLives) {
    struct Case {
        const char *path;
        const char *status;
        const char *exists;
    };
    const Case cases[] = {
        {"/in/deep/a/b/file", "/in/deep/a/b/file type 2 size 4", "present"},
        {"/dirlink/deep/a/b/file", "/in/deep/a/b/file type 2 size 4", "present"},
        {"/in/absdir/a/b/file", "/in/deep/a/b/file type 2 size 4", "present"},
        {"/in/deep/a/b/back/deep/a/b/file", "/in/deep/a/b/file type 2 size 4", "present"},
        {"/in/deep/a/b", "/in/deep/a/b type 1 size 0", "present"},
        // Links in the last position are the links themselves, wherever they point.
        {"/in/deep/a/rel", "/in/deep/a/rel type 3 size 12", "present"},
        {"/in/deep/a/b/back", "/in/deep/a/b/back type 3 size 14", "present"},
        {"/in/escape", "/in/escape type 3 size 20", "present"},
        {"/in/dangling", "/in/dangling type 3 size 7", "present"},
        {"/in/deep/a/b/none", "code 3001: getFileStatus /in/deep/a/b/none: ", "absent"},
        {"/in/target/x/y", "code 3003: getFileStatus /in/target/x/y: ", "absent"},
        {"/in/dangling/x", "code 3001: getFileStatus /in/dangling/x: ", "absent"},
        {"/outlink/secret", "code 3006: path /outlink/secret leads outside",
         "code 3006: path /outlink/secret leads outside"},
        {"/in/loop1/x",
         "code 3006: getFileStatus /in/loop1/x: ", "code 3006: exists /in/loop1/x: "},
    };
    for (const auto &c : cases) {
        std::string status = Both(c.path, StatusOf);
        EXPECT_EQ(status.rfind(c.status, 0), 0u) << c.path << " status " << status;
        std::string exists = Both(c.path, ExistsOf);
        EXPECT_EQ(exists.rfind(c.exists, 0), 0u) << c.path << " exists " << exists;
    }
}

// A summary goes where a listing goes: through a last link that stays
// inside the root, and not through one that leads out. A link that leads
// nowhere fails the summary, which names itself.
TEST_F(LocalResolution, SummariesFollowALastLinkAsListingsDo) {
    struct Case {
        const char *path;
        bool recursive;
        const char *summary;  // the totals, or the start of the failure
    };
    const Case cases[] = {
        {"/in", true, "2 files 4 dirs 10 bytes"},
        {"/dirlink", true, "2 files 4 dirs 10 bytes"},  // a relative link to /in
        {"/dirlink", false, "1 files 2 dirs 6 bytes"},
        {"/in/absdir", true, "1 files 3 dirs 4 bytes"},  // an absolute link to /in/deep
        {"/in/up", true, "1 files 0 dirs 6 bytes"},      // a link to a file
        {"/in/dangling", true, "code 3001: getContentSummary /in/dangling: "},
        {"/in/loop1", true,
         "code 3006: getContentSummary /in/loop1: Too many levels of symbolic links"},
        {"/in/dangling/x", true, "code 3001: getContentSummary /in/dangling/x: "},
        {"/in/escape", true, "code 3006: path /in/escape leads outside"},
    };
    for (const auto &c : cases) {
        std::string summary = Both(c.path, [&](TvkStore_t s, const std::string &p) {
            return SummaryOf(s, p, c.recursive);
        });
        EXPECT_EQ(summary.rfind(c.summary, 0), 0u) << c.path << " summary " << summary;
    }
    auto list = [](TvkStore_t s, const std::string &p) { return ListOf(s, p); };
    auto sum = [](TvkStore_t s, const std::string &p) { return SummaryOf(s, p); };
    std::string refused = Both("/outlink", list);
    EXPECT_EQ(refused.rfind("code 3006: path /outlink leads outside", 0), 0u) << refused;
    EXPECT_EQ(Both("/outlink", sum), refused);
}

TEST_F(LocalResolution, ChangesThroughLinksLandWhereTheWalkPutsThem) {
    auto mkdir = [](TvkStore_t s, const std::string &p) {
        Ctx ctx(s);
        return tvk_mkdir(ctx, p.c_str(), true, 0755, nullptr) ? "made" : Failure(ctx);
    };
    auto write = [](TvkStore_t s, const std::string &p) {
        Outcome o = WriteFile(s, p, "w");
        return "code " + std::to_string(o.code) + ": " + o.msg;
    };
    auto chmod = [](TvkStore_t s, const std::string &p) {
        Ctx ctx(s);
        return tvk_setPermission(ctx, p.c_str(), 0600, nullptr) ? "changed" : Failure(ctx);
    };
    auto remove = [](TvkStore_t s, const std::string &p) {
        Ctx ctx(s);
        return tvk_remove(ctx, p.c_str(), true, nullptr) ? "removed" : Failure(ctx);
    };
    EXPECT_EQ(Both("/in/absdir/a/new/x", mkdir), "made");
    EXPECT_EQ(Both("/dirlink/deep/a/b/w", write), "code 0: ");
    EXPECT_EQ(Both("/in/fresh/p/q/w", write), "code 0: ");  // a writer makes its parents
    EXPECT_EQ(Both("/in/escape/x", write).rfind("code 3006", 0), 0u);
    EXPECT_EQ(Both("/outlink/m", mkdir).rfind("code 3006", 0), 0u);
    EXPECT_EQ(Both("/in/target/sub/x", mkdir).rfind("code 3002", 0), 0u);
    EXPECT_EQ(Both("/dirlink/deep/a/b/file", chmod), "changed");
    EXPECT_EQ(Both("/in/deep/a/rel", chmod).rfind("code 3006", 0), 0u);
    EXPECT_EQ(Both("/in/deep/a/b/none", remove).rfind("code 3001", 0), 0u);
    for (const char *path : {"/in/deep/a/new/x", "/in/deep/a/b/w", "/in/fresh/p/q/w"}) {
        EXPECT_EQ(Both(path, StatusOf).rfind(path, 0), 0u) << path;
    }
    EXPECT_EQ(Both("/in/absdir/a/new", remove), "removed");
    auto listAll = [](TvkStore_t s, const std::string &p) { return ListOf(s, p, true); };
    Both("/", listAll);
    EXPECT_EQ(fs::status(fs::path(Root("fast")) / "in/deep/a/b/file").permissions(),
              static_cast<fs::perms>(0600));
    EXPECT_EQ(Slurp(fs::path(top_.path()) / "fast" / "outside" / "secret"), "secret");
}

// A path longer than one system call takes is still served, name by name.
TEST_F(LocalResolution, PathsLongerThanTheSystemsLimitAreWalked) {
    std::string deep;
    while (deep.size() <= PATH_MAX + 200) {
        deep += "/" + std::string(200, 'd');
    }
    auto mkdir = [](TvkStore_t s, const std::string &p) {
        Ctx ctx(s);
        return tvk_mkdir(ctx, p.c_str(), true, 0755, nullptr) ? "made" : Failure(ctx);
    };
    auto write = [](TvkStore_t s, const std::string &p) {
        Outcome o = WriteFile(s, p, "far");
        return "code " + std::to_string(o.code);
    };
    EXPECT_EQ(Both(deep, mkdir), "made");
    EXPECT_EQ(Both(deep + "/f", write), "code 0");
    EXPECT_EQ(Both(deep + "/f", ReadOf), "'far'");
    EXPECT_EQ(Both(deep + "/f", ExistsOf), "present");
    EXPECT_EQ(Both(deep + "/g", ExistsOf), "absent");
    EXPECT_EQ(Both(deep + "/f", StatusOf), deep + "/f type 2 size 3");
}

// A directory on the way that the caller may not search refuses the call
// with 3007 on both paths. Root may search anything, so the calls run in a
// child that gave up root's rights; an ordinary user is refused as it is.
TEST_F(LocalResolution, ADirectoryThatMayNotBeSearchedIsRefusedAlike) {
    for (const char *side : {"fast", "walk"}) {
        fs::path top = fs::path(top_.path()) / side;
        for (const fs::path &p : {fs::path(top_.path()), top, top / "root", top / "root" / "in",
                                  top / "root" / "in" / "deep"}) {
            ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
        }
        ASSERT_EQ(::chmod((top / "root" / "in" / "deep" / "a").c_str(), 0), 0);
    }
    ChildEnd end = InChild([&](int out) {
        if (!DropRootRights()) {
            return 2;
        }
        std::string answers;
        for (const char *path : {"/in/deep/a/b/file", "/in/deep/a/b/none", "/in/deep/a/b"}) {
            for (TvkStore_t store : {fast_->get(), walk_->get()}) {
                answers += Everything(store, path);
            }
        }
        return Say(out, answers) ? 0 : 1;
    });
    const std::string &got = end.said;
    for (const char *side : {"fast", "walk"}) {
        ::chmod((fs::path(top_.path()) / side / "root" / "in" / "deep" / "a").c_str(), 0755);
    }
    if (end.Exited(2)) {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    ASSERT_TRUE(end.Exited(0)) << end.How();
    // Each path's answers from the two stores, one after the other, agree.
    std::vector<std::string> blocks;
    for (size_t at = 0; at < got.size();) {
        size_t end = at;
        for (int line = 0; line < 4; ++line) {
            end = got.find('\n', end) + 1;
        }
        blocks.push_back(got.substr(at, end - at));
        at = end;
    }
    ASSERT_EQ(blocks.size(), 6u) << got;
    for (size_t i = 0; i < blocks.size(); i += 2) {
        EXPECT_EQ(blocks[i], blocks[i + 1]);
        EXPECT_NE(blocks[i].find("status code 3007: getFileStatus /in/deep/a/b"), std::string::npos)
            << blocks[i];
        EXPECT_NE(blocks[i].find("exists code 3007: exists /in/deep/a/b"), std::string::npos)
            << blocks[i];
        EXPECT_NE(blocks[i].find("read code 3007: open /in/deep/a/b"), std::string::npos)
            << blocks[i];
    }
}

// Owner and group names are looked up once per process and shared by every
// store and thread; a thread never sees another id's name.
TEST_F(LocalResolution, OwnerNamesAreRightUnderConcurrentLookups) {
    constexpr int kFiles = 16;
    std::vector<std::string> expected(kFiles);
    fs::path dir = fs::path(Root("fast")) / "owned";
    fs::create_directories(dir);
    for (int i = 0; i < kFiles; ++i) {
        fs::path file = dir / std::to_string(i);
        std::ofstream(file) << "x";
        // Ids without names where this user may give files away; else the
        // user's own name.
        uid_t id = 61000 + static_cast<uid_t>(i);
        if (::chown(file.c_str(), id, id) == 0) {
            expected[i] = std::to_string(id) + "/" + std::to_string(id);
        } else {
            struct stat st;
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            struct passwd *pw = getpwuid(st.st_uid);
            ASSERT_NE(pw, nullptr);
            expected[i] = std::string(pw->pw_name) + "/";
        }
    }
    Store other("file://" + Root("fast"));
    ASSERT_TRUE(other.inited());
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            TvkStore_t store = t % 2 == 0 ? fast_->get() : other.get();
            for (int round = 0; round < 50; ++round) {
                int i = (round + t) % kFiles;
                Ctx ctx(store);
                std::string path = "/owned/" + std::to_string(i);
                TvkFileStatus_t st = tvk_getFileStatus(ctx, path.c_str(), nullptr);
                if (st == nullptr) {
                    ++wrong[t];
                    continue;
                }
                std::string names =
                    std::string(tvk_getFileStatusUser(st)) + "/" + tvk_getFileStatusGroup(st);
                tvk_freeFileStatus(st);
                if (names.rfind(expected[i], 0) != 0) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace tvktest
