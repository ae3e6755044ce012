// One conformance suite for both store backends: every call's results and
// error codes, the path rules, writers' visibility, and failpoints.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TvkTestUtil.h"

namespace tvktest {
namespace {

// Runs one set of gtest cases against two store backends: a "local" store rooted at a fresh
// temporary directory, and a "memory" store under a unique mem URI. Each helper wraps one tvk_
// call in a Ctx bound to the fixture's store. It checks that the call's boolean or null result
// agrees with the context's code, then hands back the Outcome or the decoded values. Open makes
// further stores on the same root with their own options, usually failpoints, and tests check
// their effects through the fixture's store. Streams from OpenStream stay with the test, which
// closes them with Close and releases them with tvk_freeIOContext.
class Conformance : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        uri_ = GetParam() == "local" ? "file://" + dir_.path() : UniqueMemUri("conformance");
        store_ = Open();
        // A fatal failure inside SetUp keeps gtest from running the test body, so no test runs
        // against a store whose init failed; the init message is printed.
        ASSERT_TRUE(store_->inited()) << store_->init().msg;
    }

    // Another store on the same root, with its own options.
    std::unique_ptr<Store> Open(const Options &options = {}) {
        // The new store shares the fixture's root. FailpointCodeAndMessage and
        // FailpointOnCloseKeepsTheWriterOpen act through such a store and then inspect the result
        // through store().
        return std::make_unique<Store>(uri_, options);
    }

    // The raw handle stays valid only while store_ is alive, which is the whole test.
    TvkStore_t store() const { return store_->get(); }

    Outcome Mkdir(const std::string &path, bool recursive = true) {
        Ctx ctx(store());
        // Directories are made with mode 0777 and no per-call options.
        bool ok = tvk_mkdir(ctx, path.c_str(), recursive, 0777, nullptr);
        // A true result must go with code 0 and a false one with a non-zero code; the path is
        // printed when they disagree.
        EXPECT_EQ(ok, ctx.code() == 0) << path;
        return ctx.outcome();
    }
    Outcome Remove(const std::string &path, bool recursive = false) {
        Ctx ctx(store());
        bool ok = tvk_remove(ctx, path.c_str(), recursive, nullptr);
        EXPECT_EQ(ok, ctx.code() == 0) << path;
        return ctx.outcome();
    }
    Outcome Rename(const std::string &from, const std::string &to) {
        Ctx ctx(store());
        bool ok = tvk_rename(ctx, from.c_str(), to.c_str(), nullptr);
        EXPECT_EQ(ok, ctx.code() == 0) << from << " -> " << to;
        return ctx.outcome();
    }
    // tvk_rename with a per-call option set that holds `options`.
    Outcome RenameWith(const std::string &from, const std::string &to, const Options &options) {
        // The option set exists only for this call. It is freed right after tvk_rename, before the
        // outcome is inspected.
        TvkOptions_t set = tvk_createOptions();
        for (const auto &[key, value] : options) {
            tvk_setOption(set, key.c_str(), value.c_str());
        }
        Ctx ctx(store());
        bool ok = tvk_rename(ctx, from.c_str(), to.c_str(), set);
        tvk_freeOptions(set);
        // Both the from and to paths are printed when the result and the code disagree.
        EXPECT_EQ(ok, ctx.code() == 0) << from << " -> " << to;
        return ctx.outcome();
    }
    // Every entry below the root: a file as its content, a directory as
    // "<dir>".
    std::map<std::string, std::string> Tree() {
        std::map<std::string, std::string> tree;
        // Built from the recursive listing, so every entry below the root appears once, and two
        // trees compare equal only if paths, kinds and file contents all match.
        for (const std::string &entry : List("/", true)) {
            // Entries are "path:type", and the split is at the last colon, so a name holding a
            // colon, such as "/col:on", keeps it. For example, "/dir/y:2" splits into "/dir/y" and
            // ":2", and the file's content is read.
            std::string path = entry.substr(0, entry.rfind(':'));
            // Type 1 is a directory, as ListingIsInByteOrderAndDepthFirst also uses; any other
            // type is read as a file.
            tree[path] = entry.substr(path.size()) == ":1" ? "<dir>" : ReadFile(store(), path);
        }
        return tree;
    }
    bool Exists(const std::string &path) {
        Ctx ctx(store());
        bool present = tvk_exists(ctx, path.c_str(), nullptr);
        // Any non-zero code fails the test, so paths expected to be invalid are checked with a raw
        // Ctx instead, as ExistsAnswersFalseWithoutACodeForAbsentPaths does for "/..".
        EXPECT_EQ(ctx.code(), 0) << ctx.msg();
        return present;
    }
    // The status of `path`; type -1 when the call failed (code in *outcome).
    struct Stat {
        // The call's code; when it is non-zero, type stays -1 and size stays -1, and the strings
        // stay empty.
        int code = 0;
        std::string path, user, group;
        int type = -1, perm = 0;
        int64_t size = -1, mtime = 0, atime = 0;
    };
    Stat StatOf(const std::string &path) {
        Ctx ctx(store());
        TvkFileStatus_t st = tvk_getFileStatus(ctx, path.c_str(), nullptr);
        Stat out;
        out.code = ctx.code();
        // The status must be null exactly when the call reported a failure.
        EXPECT_EQ(st == nullptr, ctx.code() != 0);
        if (st != nullptr) {
            out.path = tvk_getFileStatusPath(st);
            out.user = tvk_getFileStatusUser(st);
            out.group = tvk_getFileStatusGroup(st);
            out.type = tvk_getFileStatusType(st);
            out.perm = tvk_getFileStatusPerm(st);
            out.size = tvk_getFileStatusSize(st);
            out.mtime = tvk_getFileStatusMtime(st);
            out.atime = tvk_getFileStatusAtime(st);
        }
        tvk_freeFileStatus(st);
        return out;
    }
    // "path:type" of every entry, in the order listed; code on failure.
    std::vector<std::string> List(const std::string &path, bool recursive, int *code = nullptr) {
        Ctx ctx(store());
        TvkListDirResult_t r = tvk_listDir(ctx, path.c_str(), recursive, nullptr);
        // The code is reported whether or not the call succeeded, so callers can assert a failure
        // code while the helper returns an empty vector.
        if (code != nullptr) {
            *code = ctx.code();
        }
        std::vector<std::string> out;
        if (r == nullptr) {
            // A null result must come with a failure code.
            EXPECT_NE(ctx.code(), 0);
            return out;
        }
        // The helper expects every listing to come back whole: never truncated, and with no marker
        // for a next page.
        EXPECT_FALSE(tvk_isListDirResultTruncated(r));
        EXPECT_EQ(tvk_getListDirResultNextMarker(r), nullptr);
        for (int64_t i = 0; i < tvk_getListDirResultSize(r); ++i) {
            TvkFileStatus_t e = tvk_getListDirFileStatus(r, i);
            out.push_back(std::string(tvk_getFileStatusPath(e)) + ":" +
                          std::to_string(tvk_getFileStatusType(e)));
        }
        // Indexes past the last entry and below zero must both return null rather than an entry.
        EXPECT_EQ(tvk_getListDirFileStatus(r, tvk_getListDirResultSize(r)), nullptr);
        EXPECT_EQ(tvk_getListDirFileStatus(r, -1), nullptr);
        tvk_freeListDirResult(r);
        return out;
    }
    TvkIOContext_t OpenStream(const std::string &path, int flags, Outcome *outcome = nullptr) {
        Ctx ctx(store());
        // Files are opened with mode 0644 and no per-call options.
        TvkIOContext_t s = tvk_open(ctx, path.c_str(), flags, 0644, nullptr);
        // A null stream must come with a failure code, and a non-null one with code 0.
        EXPECT_EQ(s == nullptr, ctx.code() != 0);
        if (outcome != nullptr) {
            *outcome = ctx.outcome();
        }
        return s;
    }
    int64_t Read(TvkIOContext_t s, void *buf, uint64_t n, Outcome *outcome = nullptr) {
        Ctx ctx(store(), s);
        int64_t r = tvk_read(ctx, buf, n, nullptr);
        // Passing an outcome lets a caller expect a failure; without one, any non-zero code fails
        // the test. An end-of-file result of -1 is expected to come with code 0.
        if (outcome != nullptr) {
            *outcome = ctx.outcome();
        } else {
            EXPECT_EQ(ctx.code(), 0) << ctx.msg();
        }
        return r;
    }
    int64_t Pread(TvkIOContext_t s, void *buf, uint64_t n, int64_t off) {
        Ctx ctx(store(), s);
        int64_t r = tvk_pread(ctx, buf, n, off, nullptr);
        // Used only where success is expected; error cases call tvk_pread directly.
        EXPECT_EQ(ctx.code(), 0) << ctx.msg();
        return r;
    }
    int64_t Tell(TvkIOContext_t s) {
        Ctx ctx(store(), s);
        int64_t r = tvk_tell(ctx, nullptr);
        EXPECT_EQ(ctx.code(), 0) << ctx.msg();
        return r;
    }
    int64_t Length(TvkIOContext_t s) {
        Ctx ctx(store(), s);
        int64_t r = tvk_getFileLength(ctx, nullptr);
        EXPECT_EQ(ctx.code(), 0) << ctx.msg();
        return r;
    }
    Outcome Write(TvkIOContext_t s, const std::string &data) {
        Ctx ctx(store(), s);
        int64_t n = tvk_write(ctx, data.data(), data.size(), nullptr);
        // Only on success must the count equal the data size; on failure the outcome alone is
        // returned for the caller to check.
        if (ctx.code() == 0) {
            EXPECT_EQ(n, static_cast<int64_t>(data.size()));
        }
        return ctx.outcome();
    }
    Outcome Close(TvkIOContext_t s) {
        Ctx ctx(store(), s);
        bool ok = tvk_close(ctx, nullptr);
        // A successful close must return true, and a failed one false.
        EXPECT_EQ(ok, ctx.code() == 0);
        return ctx.outcome();
    }

    // Used only by the local backend. Members are destroyed in reverse order, so store_ goes first
    // and the directory is removed only after the store holding it is gone.
    TempDir dir_;
    std::string uri_;
    std::unique_ptr<Store> store_;
};

// The parameter names each instance, as in Backends/Conformance.MkdirCases/local.
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::Values("local", "memory"),
                         [](const auto &info) { return info.param; });

// ---- paths ----

TEST_P(Conformance, PathsAreNormalisedAndConfinedToTheRoot) {
    // Every valid case below must resolve to a directory that exists, so /a/b is made first.
    ASSERT_EQ(Mkdir("/a/b").code, 0);
    const std::string root = GetParam() == "local" ? "file://" + dir_.path() : uri_;
    struct Case {
        std::string path;
        int code;
        std::string storePath;
    };
    // /a/x is never created, yet "/a/x/../b" resolves to /a/b, so ".." is resolved on the path
    // text. "/a/b/../.." climbs exactly to the root and is accepted, while any ".." that climbs
    // above it gives TVK_EINVAL.
    const Case cases[] = {
        {"/a/b", 0, "/a/b"},
        {"a/b", 0, "/a/b"},
        {"//a///b/", 0, "/a/b"},
        {"/a/./b/.", 0, "/a/b"},
        {"/a/x/../b", 0, "/a/b"},
        {"/", 0, "/"},
        {"", 0, "/"},
        {"/a/b/../..", 0, "/"},
        {root + "/a/b", 0, "/a/b"},
        {root + "//a/./b", 0, "/a/b"},
        {root, 0, "/"},
        {"/..", TVK_EINVAL, ""},
        {"/a/../../b", TVK_EINVAL, ""},
        {"..", TVK_EINVAL, ""},
        {root + "/../x", TVK_EINVAL, ""},
        {"hdfs://host/a/b", TVK_EINVAL, ""},
        {GetParam() == "local" ? "mem://x/a/b" : "file:///a/b", TVK_EINVAL, ""},
        {GetParam() == "local" ? "file://" + dir_.path() + "-other/a" : uri_ + "-other/a/b",
         TVK_EINVAL, ""},
    };
    for (const auto &c : cases) {
        Stat st = StatOf(c.path);
        EXPECT_EQ(st.code, c.code) << "path '" << c.path << "'";
        // Only accepted paths have a status to compare: the normalised path and the directory
        // type.
        if (c.code == 0) {
            EXPECT_EQ(st.path, c.storePath) << "path '" << c.path << "'";
            EXPECT_EQ(st.type, TVK_FILE_TYPE_DIRECTORY);
        }
    }
    Ctx ctx(store());
    // A null path fails like an invalid one, with TVK_EINVAL and a message that is not empty.
    EXPECT_EQ(tvk_getFileStatus(ctx, nullptr, nullptr), nullptr);
    EXPECT_EQ(ctx.code(), TVK_EINVAL);
    EXPECT_FALSE(ctx.msg().empty());
}

TEST_P(Conformance, PercentSignsAndOddNamesAreLiteral) {
    // Each name is stored exactly as given, with no percent-decoding and no special meaning for
    // spaces, semicolons or colons.
    for (std::string name : {"/a%2Fb", "/sp ace", "/semi;colon", "/col:on", "/%00"}) {
        ASSERT_EQ(WriteFile(store(), name, "x").code, 0) << name;
        EXPECT_EQ(StatOf(name).path, name);
    }
    // "/a%2Fb" was not decoded into a nested /a/b.
    EXPECT_FALSE(Exists("/a/b"));
    // The five names stay five separate entries at the root.
    EXPECT_EQ(List("/", false).size(), 5u);
}

// ---- mkdir, exists, remove ----

TEST_P(Conformance, MkdirCases) {
    // /file lets the cases hit a file where a directory is wanted.
    ASSERT_EQ(WriteFile(store(), "/file", "x").code, 0);
    struct Case {
        std::string path;
        bool recursive;
        int code;
    };
    // Cases run in order: the second "/d" finds the first one made. "/x/y" without recursion fails
    // because /x is missing, and "/file/sub" fails with TVK_EEXIST even recursively because a file
    // stands in its path.
    const Case cases[] = {
        {"/d", false, 0},
        {"/d", false, 0},  // an existing directory is success
        {"/d/e/f", true, 0},
        {"/x/y", false, TVK_ENOENT},
        {"/file", true, TVK_EEXIST},
        {"/file", false, TVK_EEXIST},
        {"/file/sub", true, TVK_EEXIST},
        {"/", false, 0},
    };
    for (const auto &c : cases) {
        Outcome o = Mkdir(c.path, c.recursive);
        EXPECT_EQ(o.code, c.code) << c.path << " " << o.msg;
        if (o.code != 0) {
            // Every failure message must contain the path it was given.
            EXPECT_NE(o.msg.find(c.path), std::string::npos) << o.msg;
        }
    }
    EXPECT_EQ(StatOf("/d/e/f").type, TVK_FILE_TYPE_DIRECTORY);
    // The failed non-recursive "/x/y" did not create its parent.
    EXPECT_FALSE(Exists("/x"));
}

TEST_P(Conformance, ExistsAnswersFalseWithoutACodeForAbsentPaths) {
    ASSERT_EQ(WriteFile(store(), "/dir/file", "x").code, 0);
    EXPECT_TRUE(Exists("/dir"));
    EXPECT_TRUE(Exists("/dir/file"));
    EXPECT_TRUE(Exists("/"));
    EXPECT_FALSE(Exists("/nope"));
    EXPECT_FALSE(Exists("/nope/deeper"));
    // A file used as a parent is reported as simply absent, not as an error.
    EXPECT_FALSE(Exists("/dir/file/below"));
    Ctx ctx(store());
    // The raw context is needed here because the Exists helper fails the test on any code.
    EXPECT_FALSE(tvk_exists(ctx, "/..", nullptr));
    EXPECT_EQ(ctx.code(), TVK_EINVAL);
}

TEST_P(Conformance, RemoveCases) {
    ASSERT_EQ(WriteFile(store(), "/full/a/b", "x").code, 0);
    ASSERT_EQ(WriteFile(store(), "/file", "x").code, 0);
    ASSERT_EQ(Mkdir("/empty").code, 0);
    // Missing targets, and targets under a missing parent, both give TVK_ENOENT.
    EXPECT_EQ(Remove("/missing").code, TVK_ENOENT);
    EXPECT_EQ(Remove("/missing/deeper").code, TVK_ENOENT);
    // A non-recursive remove of a non-empty directory fails and leaves its contents in place.
    EXPECT_EQ(Remove("/full").code, TVK_ENOTEMPTY);
    EXPECT_TRUE(Exists("/full/a/b"));
    // The root cannot be removed, with or without recursion.
    EXPECT_EQ(Remove("/").code, TVK_EACCES);
    EXPECT_EQ(Remove("/", true).code, TVK_EACCES);
    EXPECT_EQ(Remove("/empty").code, 0);
    EXPECT_EQ(Remove("/file").code, 0);
    EXPECT_EQ(Remove("/full", true).code, 0);
    // After the recursive remove, nothing is left at the root.
    EXPECT_TRUE(List("/", false).empty());
}

// ---- rename ----

TEST_P(Conformance, RenameCases) {
    ASSERT_EQ(WriteFile(store(), "/src", "source").code, 0);
    ASSERT_EQ(WriteFile(store(), "/dst", "old").code, 0);
    ASSERT_EQ(WriteFile(store(), "/dir/inner", "x").code, 0);
    ASSERT_EQ(Mkdir("/emptydir").code, 0);

    EXPECT_EQ(Rename("/missing", "/x").code, TVK_ENOENT);
    EXPECT_EQ(Rename("/src", "/nodir/x").code, TVK_ENOENT);
    // A directory cannot move into its own subtree, whether the destination lies below an existing
    // entry or is a new name directly under it.
    EXPECT_EQ(Rename("/dir", "/dir/inner/x").code, TVK_EINVAL);
    EXPECT_EQ(Rename("/dir", "/dir/sub").code, TVK_EINVAL);
    EXPECT_EQ(Rename("/", "/x").code, TVK_EACCES);
    // The kind mismatches have their own codes: a file onto a directory gives TVK_EISDIR, a
    // directory onto a non-empty directory gives TVK_ENOTEMPTY, and a directory onto a file gives
    // TVK_ENOTDIR.
    EXPECT_EQ(Rename("/src", "/dir").code, TVK_EISDIR);
    EXPECT_EQ(Rename("/emptydir", "/dir").code, TVK_ENOTEMPTY);
    EXPECT_EQ(Rename("/dir", "/src").code, TVK_ENOTDIR);
    EXPECT_EQ(ReadFile(store(), "/src"), "source");

    EXPECT_EQ(Rename("/src", "/src").code, 0);  // onto itself: nothing changes
    EXPECT_EQ(ReadFile(store(), "/src"), "source");
    EXPECT_EQ(Rename("/src", "/dst").code, 0);  // an existing file is replaced
    EXPECT_FALSE(Exists("/src"));
    EXPECT_EQ(ReadFile(store(), "/dst"), "source");
    EXPECT_EQ(Rename("/dir", "/moved").code, 0);
    EXPECT_EQ(ReadFile(store(), "/moved/inner"), "x");
    // Only an empty directory can be replaced by a directory, and the moved contents then sit
    // under the destination's name.
    EXPECT_EQ(Rename("/moved", "/emptydir").code, 0);  // an empty directory is replaced
    EXPECT_TRUE(Exists("/emptydir/inner"));
}

// A rename asked not to replace ("tvk.rename.noreplace" "true") refuses a
// destination of any kind that is there, and leaves both entries as they
// were; into a free place it moves as any rename does.
TEST_P(Conformance, ARenameAskedNotToReplaceLeavesWhatIsThere) {
    // The entries cover a file, a directory with content, a second file and an empty directory, so
    // a refused rename can meet each kind of destination.
    ASSERT_EQ(WriteFile(store(), "/f", "file").code, 0);
    ASSERT_EQ(WriteFile(store(), "/g", "other").code, 0);
    ASSERT_EQ(WriteFile(store(), "/dir/y", "y").code, 0);
    ASSERT_EQ(WriteFile(store(), "/full/x", "x").code, 0);
    ASSERT_EQ(Mkdir("/empty").code, 0);
    const Options noReplace = {{"tvk.rename.noreplace", "true"}};
    // The snapshot taken before any refusal; every refused case must leave the tree identical to
    // it.
    const auto before = Tree();
    struct Case {
        const char *from;
        const char *to;
    };
    // A plain rename would replace the first two, and fail with its own
    // code (3004, 3008, 3003) in the next three.
    for (const Case c : {Case{"/f", "/g"}, Case{"/dir", "/empty"}, Case{"/f", "/empty"},
                         Case{"/dir", "/full"}, Case{"/dir", "/g"}, Case{"/f", "/f"}}) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        Outcome refused = RenameWith(c.from, c.to, noReplace);
        EXPECT_EQ(refused.code, TVK_EEXIST);
        // The message has a fixed form: "rename <from> to <to>: File exists".
        EXPECT_EQ(refused.msg, std::string("rename ") + c.from + " to " + c.to + ": File exists");
        EXPECT_EQ(Tree(), before);
    }
    // A missing source is still reported as TVK_ENOENT although /g exists, so the source is
    // checked before the destination is refused.
    EXPECT_EQ(RenameWith("/missing", "/g", noReplace).code, TVK_ENOENT);

    EXPECT_EQ(RenameWith("/f", "/h", noReplace).code, 0);
    EXPECT_EQ(RenameWith("/dir", "/empty/dir", noReplace).code, 0);
    // The expected tree is the snapshot with /f, /dir and /dir/y moved: /f becomes /h, and /dir
    // with its child goes under /empty.
    auto after = before;
    after.erase("/f");
    after.erase("/dir");
    after.erase("/dir/y");
    after["/h"] = "file";
    after["/empty/dir"] = "<dir>";
    after["/empty/dir/y"] = "y";
    EXPECT_EQ(Tree(), after);
}

// Any other value of the option, or none, leaves a rename as it always was:
// an existing file is replaced.
TEST_P(Conformance, ARenameReplacesUnlessAskedNotTo) {
    // Only the exact value "true" refuses. Uppercase "TRUE", "1", an empty value and an unrelated
    // key all behave as if no option were set.
    const Options values[] = {{},
                              {{"tvk.rename.noreplace", "false"}},
                              {{"tvk.rename.noreplace", "TRUE"}},
                              {{"tvk.rename.noreplace", "1"}},
                              {{"tvk.rename.noreplace", ""}},
                              {{"other", "true"}}};
    for (const Options &options : values) {
        SCOPED_TRACE(options.empty() ? "no option"
                                     : options.begin()->first + "=" + options.begin()->second);
        // Each pass recreates /src, which the previous rename consumed, and recreates /dst.
        ASSERT_EQ(WriteFile(store(), "/src", "source").code, 0);
        ASSERT_EQ(WriteFile(store(), "/dst", "old").code, 0);
        EXPECT_EQ(RenameWith("/src", "/dst", options).code, 0);
        // The whole tree must be just /dst holding the source's content, so /src is gone and
        // nothing else is left at the root.
        EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"/dst", "source"}}));
    }
}

// ---- status, listing, summary ----

TEST_P(Conformance, FileStatusReportsEveryField) {
    using namespace std::chrono;
    // The time window, in milliseconds since the epoch, is widened by two seconds on each side of
    // the write, so coarse timestamps still fall inside it.
    int64_t before =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() - 2000;
    ASSERT_EQ(WriteFile(store(), "/d/f", "12345").code, 0);
    int64_t after =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + 2000;

    Stat f = StatOf("/d/f");
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.path, "/d/f");
    EXPECT_EQ(f.type, TVK_FILE_TYPE_FILE);
    EXPECT_EQ(f.size, 5);
    EXPECT_FALSE(f.user.empty());
    EXPECT_FALSE(f.group.empty());
    EXPECT_GE(f.mtime, before);
    EXPECT_LE(f.mtime, after);
    EXPECT_GE(f.atime, before);
    EXPECT_LE(f.atime, after);
    // The reported permission holds no bits outside 0777.
    EXPECT_EQ(f.perm & ~0777, 0);

    Stat d = StatOf("/d");
    EXPECT_EQ(d.type, TVK_FILE_TYPE_DIRECTORY);
    // A directory reports size 0.
    EXPECT_EQ(d.size, 0);
    EXPECT_EQ(StatOf("/missing").code, TVK_ENOENT);
    // A file used as a parent gives TVK_ENOTDIR here, where Exists would simply answer false.
    EXPECT_EQ(StatOf("/d/f/below").code, TVK_ENOTDIR);
}

TEST_P(Conformance, ListingIsInByteOrderAndDepthFirst) {
    // Names are written in scrambled order and two parents are made implicitly, so the listing's
    // order cannot come from the order of creation.
    for (std::string p :
         {"/top/b/z", "/top/a", "/top/B", "/top/\xc3\xa9", "/top/_", "/top/b/y/q"}) {
        ASSERT_EQ(WriteFile(store(), p, "x").code, 0) << p;
    }
    ASSERT_EQ(Mkdir("/top/c").code, 0);
    const std::string D = ":1", F = ":2";
    // Byte order puts "B" (0x42) before "_" (0x5F) before "a" (0x61), "b" and "c", and the
    // two-byte name, whose first byte is 0xC3, sorts after every ASCII name.
    EXPECT_EQ(List("/top", false),
              (std::vector<std::string>{"/top/B" + F, "/top/_" + F, "/top/a" + F, "/top/b" + D,
                                        "/top/c" + D, "/top/\xc3\xa9" + F}));
    // Depth-first: each directory is followed at once by its whole subtree before its next
    // sibling, so /top/b/y and /top/b/y/q come before /top/b/z.
    EXPECT_EQ(List("/top", true),
              (std::vector<std::string>{"/top/B" + F, "/top/_" + F, "/top/a" + F, "/top/b" + D,
                                        "/top/b/y" + D, "/top/b/y/q" + F, "/top/b/z" + F,
                                        "/top/c" + D, "/top/\xc3\xa9" + F}));
    EXPECT_EQ(List("/", false), (std::vector<std::string>{"/top" + D}));
    // An empty directory lists as nothing, with no error.
    EXPECT_TRUE(List("/top/c", true).empty());
    int code = 0;
    // Listing a file fails with TVK_ENOTDIR, and listing a missing path fails with TVK_ENOENT.
    List("/top/a", false, &code);
    EXPECT_EQ(code, TVK_ENOTDIR);
    List("/nope", true, &code);
    EXPECT_EQ(code, TVK_ENOENT);
}

TEST_P(Conformance, ContentSummaryCountsFilesDirectoriesAndBytes) {
    ASSERT_EQ(WriteFile(store(), "/s/one", "1").code, 0);
    ASSERT_EQ(WriteFile(store(), "/s/sub/two", "22").code, 0);
    ASSERT_EQ(WriteFile(store(), "/s/sub/deep/three", "333").code, 0);
    struct Case {
        std::string path;
        bool recursive;
        int64_t bytes, files, dirs;
    };
    // Recursive /s holds 1+2+3 = 6 bytes in 3 files, and 3 directories counting /s itself plus sub
    // and deep. Non-recursive /s sees only "one" (1 byte) and the directories /s and sub. A file
    // counts as one file and no directory.
    const Case cases[] = {
        {"/s", true, 6, 3, 3},
        {"/s", false, 1, 1, 2},  // the directory itself and its direct children
        {"/s/sub/two", true, 2, 1, 0},
    };
    for (const auto &c : cases) {
        Ctx ctx(store());
        TvkContentSummary_t s = tvk_getContentSummary(ctx, c.path.c_str(), c.recursive, nullptr);
        ASSERT_NE(s, nullptr) << ctx.msg();
        EXPECT_EQ(tvk_getContentSummaryFileSize(s), c.bytes) << c.path << c.recursive;
        EXPECT_EQ(tvk_getContentSummaryFileCount(s), c.files) << c.path << c.recursive;
        EXPECT_EQ(tvk_getContentSummaryDirectoryCount(s), c.dirs) << c.path << c.recursive;
        tvk_freeContentSummary(s);
    }
    // A failure names the call that was made.
    for (const auto &[path, code, msg] :
         {std::tuple{"/none", TVK_ENOENT, "getContentSummary /none: No such file or directory"},
          std::tuple{"/s/one/x", TVK_ENOTDIR, "getContentSummary /s/one/x: Not a directory"}}) {
        Ctx ctx(store());
        EXPECT_EQ(tvk_getContentSummary(ctx, path, true, nullptr), nullptr);
        EXPECT_EQ(ctx.code(), code);
        EXPECT_EQ(ctx.msg(), msg);
    }
}

// ---- permission and owner ----

TEST_P(Conformance, SetPermissionKeepsThePermissionBits) {
    ASSERT_EQ(WriteFile(store(), "/p", "x").code, 0);
    struct Case {
        int perm, expected;
    };
    // 0100755 loses the bits above the permission bits and keeps 0755; the sticky bit of 01777
    // survives; 0 stays 0.
    for (const Case c : {Case{0640, 0640}, Case{0100755, 0755}, Case{01777, 01777}, Case{0, 0}}) {
        Ctx ctx(store());
        EXPECT_TRUE(tvk_setPermission(ctx, "/p", c.perm, nullptr)) << ctx.msg();
        EXPECT_EQ(StatOf("/p").perm, c.expected);
    }
    Ctx ctx(store());
    EXPECT_FALSE(tvk_setPermission(ctx, "/missing", 0644, nullptr));
    EXPECT_EQ(ctx.code(), TVK_ENOENT);
}

TEST_P(Conformance, SetOwnerChangesOnlyWhatIsGiven) {
    ASSERT_EQ(WriteFile(store(), "/o", "x").code, 0);
    Stat before = StatOf("/o");
    {
        Ctx ctx(store());
        // Empty strings for user and group leave both unchanged.
        EXPECT_TRUE(tvk_setOwner(ctx, "/o", "", "", nullptr)) << ctx.msg();
        Stat now = StatOf("/o");
        EXPECT_EQ(now.user, before.user);
        EXPECT_EQ(now.group, before.group);
    }
    // Names any user may give a file on a local store: its own (the memory
    // backend stores whatever it is given, so there they differ from the
    // store's user).
    const Account me = OwnAccount();
    {
        Ctx ctx(store());
        EXPECT_TRUE(tvk_setOwner(ctx, "/o", me.user.c_str(), "", nullptr)) << ctx.msg();
        EXPECT_EQ(StatOf("/o").user, me.user);
        // Giving only a user leaves the group as it was.
        EXPECT_EQ(StatOf("/o").group, before.group);
    }
    {
        Ctx ctx(store());
        EXPECT_TRUE(tvk_setOwner(ctx, "/o", "", me.group.c_str(), nullptr)) << ctx.msg();
        EXPECT_EQ(StatOf("/o").user, me.user);
        // Giving only a group keeps the user set in the step before.
        EXPECT_EQ(StatOf("/o").group, me.group);
    }
    Ctx ctx(store());
    // A missing path gives TVK_ENOENT even with names given.
    EXPECT_FALSE(tvk_setOwner(ctx, "/missing", "root", "root", nullptr));
    EXPECT_EQ(ctx.code(), TVK_ENOENT);
}

// ---- streams ----

TEST_P(Conformance, ReadReturnsCountsThenMinusOneAtTheEnd) {
    ASSERT_EQ(WriteFile(store(), "/r", "0123456789").code, 0);
    TvkIOContext_t s = OpenStream("/r", TVK_O_READ);
    ASSERT_NE(s, nullptr);
    char buf[16] = {};
    // A zero-length read returns 0 and does not count as the end.
    EXPECT_EQ(Read(s, buf, 0), 0);
    EXPECT_EQ(Read(s, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(Tell(s), 4);
    // From position 4, pread takes bytes 7 to 9 and the position stays 4, so the next read returns
    // bytes 4 to 9, which is 6 bytes, and the read after that returns -1.
    EXPECT_EQ(Pread(s, buf, 3, 7), 3);  // a positioned read leaves the position
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(Tell(s), 4);
    EXPECT_EQ(Read(s, buf, 16), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(Read(s, buf, 16), -1);
    // Even at the end, a zero-length read still returns 0 and not -1.
    EXPECT_EQ(Read(s, buf, 0), 0);
    // A positioned read at exactly the length (10), or beyond it, returns -1.
    EXPECT_EQ(Pread(s, buf, 4, 10), -1);
    EXPECT_EQ(Pread(s, buf, 4, 100), -1);
    EXPECT_EQ(Length(s), 10);
    {
        Ctx ctx(store(), s);
        EXPECT_EQ(tvk_seek(ctx, 8, nullptr), 8);
        EXPECT_EQ(ctx.code(), 0);
    }
    EXPECT_EQ(Read(s, buf, 16), 2);
    {
        Ctx ctx(store(), s);
        // Seeking past the end succeeds; the next read then returns -1 with no error.
        tvk_seek(ctx, 1000, nullptr);  // past the end is allowed
        EXPECT_EQ(ctx.code(), 0);
    }
    EXPECT_EQ(Read(s, buf, 16), -1);
    {
        Ctx ctx(store(), s);
        // Negative positions are refused with TVK_EINVAL for both seek and pread.
        EXPECT_EQ(tvk_seek(ctx, -1, nullptr), -1);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    {
        Ctx ctx(store(), s);
        EXPECT_EQ(tvk_pread(ctx, buf, 1, -5, nullptr), -1);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    EXPECT_EQ(Close(s).code, 0);
    // Close ends the stream but does not release the handle, so tvk_freeIOContext follows.
    tvk_freeIOContext(s);
}

// A page as close to the end of the user address space as the system
// gives, so that a destination range reaching gigabytes past a small buffer
// always crosses that end (where a stack buffer crosses it only by chance).
class TopPage {
public:
    // The search starts just below 2^47 (128 TiB) and tries up to 63 pages downward, keeping the
    // first one mapped exactly where it was asked for. MAP_FIXED_NOREPLACE makes the call fail,
    // rather than replace a mapping, where a page is already taken.
    TopPage() {
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t top = uintptr_t{1} << 47;  // end of the classic 4-level space
        for (uintptr_t at = top - page; at > top - 64 * page && p_ == nullptr; at -= page) {
            void *p = mmap(reinterpret_cast<void *>(at), page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            // A result at a different address than asked is unmapped and the search goes on.
            if (p != MAP_FAILED && p != reinterpret_cast<void *>(at)) {
                munmap(p, page);  // an old kernel took the address as a hint
            } else if (p != MAP_FAILED) {
                // p_ stays nullptr if none of the 63 tries succeeds, and callers fall back to
                // another buffer.
                p_ = static_cast<char *>(p);
                size_ = page;
            }
        }
    }
    ~TopPage() {
        if (p_ != nullptr) {
            // Only a page that was actually mapped is unmapped.
            munmap(p_, size_);
        }
    }
    // `n` bytes at the end of the page, or nullptr when no page was had.
    char *tail(size_t n) const { return p_ == nullptr ? nullptr : p_ + size_ - n; }

private:
    char *p_ = nullptr;
    size_t size_ = 0;
};

// Lengths and positions at the edges of their types: the count the file
// holds comes back, a position no file reaches is the end of the file.
TEST_P(Conformance, ReadsAtTheEdgesOfTheirTypesAreCountsOrTheEnd) {
    TopPage top;
    char stackBuf[16];
    // The stack buffer is used only when no top page could be mapped.
    char *const buf = top.tail(16) != nullptr ? top.tail(16) : stackBuf;
    ASSERT_EQ(WriteFile(store(), "/e", "abcd").code, 0);
    TvkIOContext_t s = OpenStream("/e", TVK_O_READ);
    ASSERT_NE(s, nullptr);
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char *what;
        uint64_t length;
        // Every offset in the cases is either -1 or non-negative.
        int64_t offset;  // -1: a sequential read from the start
        int64_t expected;
    };
    // The first three cases return only the bytes the file holds: 4 from the start, 3 from offset
    // 1, 2 from offset 2. The rest start at positions no file reaches. Offset kMax-4 plus length 8
    // exceeds the int64 range, and the result must still be the end of the file, -1 with no error.
    const Case cases[] = {
        {"the largest length", std::numeric_limits<uint64_t>::max(), -1, 4},
        {"the largest signed length", static_cast<uint64_t>(kMax), 1, 3},
        {"a length of 2^40", uint64_t{1} << 40, 2, 2},
        {"at the largest position", 8, kMax, -1},
        {"just below it", 8, kMax - 4, -1},
        {"the largest length at the largest position", std::numeric_limits<uint64_t>::max(),
         kMax - 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(buf, 0, 16);
        Ctx ctx(store(), s);
        int64_t got = c.offset < 0 ? tvk_read(ctx, buf, c.length, nullptr)
                                   : tvk_pread(ctx, buf, c.length, c.offset, nullptr);
        EXPECT_EQ(ctx.code(), 0) << ctx.msg();
        EXPECT_EQ(got, c.expected);
        if (got > 0) {
            // The expected text is the file from the case's offset, for example "bcd" for offset 1
            // and "abcd" for a sequential read.
            const std::string want = std::string("abcd").substr(c.offset < 0 ? 0 : c.offset);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), want);
        }
        // A sequential read moves the position, so it is reset to 0 and later cases do not depend
        // on it.
        if (c.offset < 0) {
            Ctx seek(store(), s);
            tvk_seek(seek, 0, nullptr);
        }
    }
    {
        Ctx seek(store(), s);
        // Seeking to the largest position is accepted and returned as is; a read from there gives
        // -1.
        EXPECT_EQ(tvk_seek(seek, kMax, nullptr), kMax);
    }
    EXPECT_EQ(Read(s, buf, 8), -1);
    Close(s);
    tvk_freeIOContext(s);
}

TEST_P(Conformance, LargeReadsAreServedWhole) {
    // 3 MiB plus 17 bytes of a varying pattern, so a chunk copied to the wrong place shows up in
    // the final memcmp.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    ASSERT_EQ(WriteFile(store(), "/big", data).code, 0);
    TvkIOContext_t s = OpenStream("/big", TVK_O_READ);
    ASSERT_NE(s, nullptr);
    std::vector<char> buf(data.size() + 10);
    EXPECT_EQ(Read(s, buf.data(), 1 << 20), 1 << 20);
    // The second read asks for more than remains (the buffer has 10 spare bytes) and must return
    // all of the remaining 2 MiB + 17 bytes in one call, not a short count.
    EXPECT_EQ(Read(s, buf.data() + (1 << 20), buf.size()),
              static_cast<int64_t>(data.size()) - (1 << 20));
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), data.size()), 0);
    Close(s);
    tvk_freeIOContext(s);
}

TEST_P(Conformance, PreadvFillsEveryRange) {
    ASSERT_EQ(WriteFile(store(), "/v", "abcdefghij").code, 0);
    TvkIOContext_t s = OpenStream("/v", TVK_O_READ);
    ASSERT_NE(s, nullptr);
    char a[4] = {}, b[3] = {}, c[5] = {};
    TvkFileBuffers_t bufs = tvk_createFileBuffers();
    TvkLongs_t lens = tvk_createLongs();
    TvkLongs_t offs = tvk_createLongs();
    // The three ranges are 4 bytes at offset 0, 3 at offset 6, and 5 at offset 8; the last runs
    // past the 10-byte file.
    for (auto [buf, len, off] :
         {std::tuple<char *, int64_t, int64_t>{a, 4, 0}, {b, 3, 6}, {c, 5, 8}}) {
        tvk_appendFileBuffer(bufs, buf);
        tvk_appendLong(lens, len);
        tvk_appendLong(offs, off);
    }
    EXPECT_EQ(tvk_getFileBuffersSize(bufs), 3);
    EXPECT_EQ(tvk_getLongsSize(lens), 3);
    {
        Ctx ctx(store(), s);
        // The total is 4 + 3 + 2 = 9, because the last range gets only "ij" before the end of the
        // file.
        EXPECT_EQ(tvk_preadv(ctx, bufs, lens, offs, nullptr), 4 + 3 + 2);
        EXPECT_EQ(ctx.code(), 0) << ctx.msg();
    }
    EXPECT_EQ(std::string(a, 4), "abcd");
    EXPECT_EQ(std::string(b, 3), "ghi");
    EXPECT_EQ(std::string(c, 2), "ij");
    // A vectored read does not move the stream position.
    EXPECT_EQ(Tell(s), 0);
    // After this, lens has 4 entries while bufs and offs have 3, and the call must refuse with
    // TVK_EINVAL and -1.
    tvk_appendLong(lens, 1);  // arrays of different lengths
    {
        Ctx ctx(store(), s);
        EXPECT_EQ(tvk_preadv(ctx, bufs, lens, offs, nullptr), -1);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    tvk_freeFileBuffers(bufs);
    tvk_freeLongs(lens);
    tvk_freeLongs(offs);
    Close(s);
    tvk_freeIOContext(s);
}

TEST_P(Conformance, OpenCases) {
    ASSERT_EQ(Mkdir("/dir").code, 0);
    ASSERT_EQ(WriteFile(store(), "/file", "x").code, 0);
    struct Case {
        std::string path;
        int flags;
        int code;
    };
    // Directories, the root included, cannot be opened in any mode. A file used as a parent gives
    // TVK_ENOTDIR, and the flag value 0x7 is refused with TVK_EINVAL.
    const Case cases[] = {
        {"/dir", TVK_O_READ, TVK_EISDIR},
        {"/dir", TVK_O_WRITE, TVK_EISDIR},
        {"/dir", TVK_O_WRITE | TVK_O_APPEND, TVK_EISDIR},
        {"/", TVK_O_READ, TVK_EISDIR},
        {"/", TVK_O_WRITE, TVK_EISDIR},
        {"/missing", TVK_O_READ, TVK_ENOENT},
        {"/file/below", TVK_O_WRITE, TVK_ENOTDIR},
        {"/file", 0x7, TVK_EINVAL},
        {"/..", TVK_O_READ, TVK_EINVAL},
    };
    for (const auto &c : cases) {
        Outcome o;
        TvkIOContext_t s = OpenStream(c.path, c.flags, &o);
        EXPECT_EQ(s, nullptr) << c.path;
        EXPECT_EQ(o.code, c.code) << c.path << " flags " << c.flags << ": " << o.msg;
        // Every refusal comes with a message.
        EXPECT_FALSE(o.msg.empty());
        tvk_freeIOContext(s);
    }
}

TEST_P(Conformance, AWriterCreatesItsParentsAndCountsItsBytes) {
    TvkIOContext_t s = OpenStream("/new/deep/file", TVK_O_WRITE);
    ASSERT_NE(s, nullptr);
    // Opening a writer creates its missing parents right away, before any byte is written.
    EXPECT_TRUE(Exists("/new/deep"));
    EXPECT_EQ(Tell(s), 0);
    EXPECT_EQ(Write(s, "hello ").code, 0);
    EXPECT_EQ(Write(s, "").code, 0);
    EXPECT_EQ(Write(s, "world").code, 0);
    // Tell and Length count the bytes written so far: 6 + 0 + 5 = 11. The empty write adds
    // nothing.
    EXPECT_EQ(Tell(s), 11);
    EXPECT_EQ(Length(s), 11);
    {
        Ctx ctx(store(), s);
        // Flush succeeds on a writer that is still open.
        EXPECT_TRUE(tvk_flush(ctx, nullptr));
    }
    char buf[4];
    Outcome o;
    // A writer cannot be read or sought; both give TVK_EINVAL.
    EXPECT_EQ(Read(s, buf, 4, &o), -1);
    EXPECT_EQ(o.code, TVK_EINVAL);
    {
        Ctx ctx(store(), s);
        EXPECT_EQ(tvk_seek(ctx, 0, nullptr), -1);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    EXPECT_EQ(Close(s).code, 0);
    EXPECT_EQ(Close(s).code, 0);  // a second close repeats the first's outcome
    // A write after close is refused with TVK_EINVAL.
    EXPECT_EQ(Write(s, "more").code, TVK_EINVAL);
    tvk_freeIOContext(s);
    // The full content is readable once the writer has been closed.
    EXPECT_EQ(ReadFile(store(), "/new/deep/file"), "hello world");
}

TEST_P(Conformance, WritesBecomeVisibleAtCloseAtomically) {
    ASSERT_EQ(WriteFile(store(), "/old", "old content").code, 0);
    TvkIOContext_t replace = OpenStream("/old", TVK_O_WRITE);
    TvkIOContext_t fresh = OpenStream("/fresh", TVK_O_WRITE);
    ASSERT_NE(replace, nullptr);
    ASSERT_NE(fresh, nullptr);
    // One writer replaces an existing file and the other makes a new one; both hold their bytes
    // until close.
    EXPECT_EQ(Write(replace, "new").code, 0);
    EXPECT_EQ(Write(fresh, "fresh").code, 0);
    // Before close: the old content, no new file, and nothing else in the directory.
    EXPECT_EQ(ReadFile(store(), "/old"), "old content");
    EXPECT_FALSE(Exists("/fresh"));
    // No temporary entry shows in the directory while the writers are open.
    EXPECT_EQ(List("/", false), (std::vector<std::string>{"/old:2"}));
    // A reader opened before the replacement keeps what it opened.
    TvkIOContext_t reader = OpenStream("/old", TVK_O_READ);
    ASSERT_NE(reader, nullptr);
    // Closing each writer makes its content appear in full, old content replaced, at the point of
    // close.
    EXPECT_EQ(Close(replace).code, 0);
    EXPECT_EQ(Close(fresh).code, 0);
    EXPECT_EQ(ReadFile(store(), "/old"), "new");
    EXPECT_EQ(ReadFile(store(), "/fresh"), "fresh");
    char buf[32];
    // The reader opened before the replacement still reads the old 11 bytes after the new content
    // took its place.
    EXPECT_EQ(Read(reader, buf, sizeof buf), 11);
    EXPECT_EQ(std::string(buf, 11), "old content");
    Close(reader);
    for (auto s : {replace, fresh, reader}) {
        tvk_freeIOContext(s);
    }
}

TEST_P(Conformance, AnAbandonedWriterLeavesNothingBehind) {
    ASSERT_EQ(WriteFile(store(), "/keep", "kept").code, 0);
    for (std::string path : {"/keep", "/never"}) {
        TvkIOContext_t s = OpenStream(path, TVK_O_WRITE);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(Write(s, "lost bytes").code, 0);
        // Releasing a writer without closing it discards what it wrote.
        tvk_freeIOContext(s);  // no close
    }
    EXPECT_EQ(ReadFile(store(), "/keep"), "kept");
    EXPECT_FALSE(Exists("/never"));
    // The recursive listing shows that neither writer left a temporary entry behind.
    EXPECT_EQ(List("/", true), (std::vector<std::string>{"/keep:2"}));
}

TEST_P(Conformance, AnAppendingWriterWritesInPlace) {
    ASSERT_EQ(WriteFile(store(), "/log", "abc").code, 0);
    TvkIOContext_t s = OpenStream("/log", TVK_O_WRITE | TVK_O_APPEND);
    ASSERT_NE(s, nullptr);
    // An appender starts at the existing length, here 3.
    EXPECT_EQ(Tell(s), 3);
    EXPECT_EQ(Write(s, "def").code, 0);
    EXPECT_EQ(Tell(s), 6);
    EXPECT_EQ(Length(s), 6);
    // Unlike a plain writer, an appender's bytes are visible before close.
    EXPECT_EQ(ReadFile(store(), "/log"), "abcdef");  // in place, before close
    EXPECT_EQ(Close(s).code, 0);
    tvk_freeIOContext(s);

    // Opening an appender on a missing path creates the file, with its parent; a second append
    // adds to the end.
    EXPECT_EQ(WriteFile(store(), "/new/log", "first", TVK_O_WRITE | TVK_O_APPEND).code, 0);
    EXPECT_EQ(WriteFile(store(), "/new/log", "+second", TVK_O_WRITE | TVK_O_APPEND).code, 0);
    EXPECT_EQ(ReadFile(store(), "/new/log"), "first+second");

    // An abandoned appender keeps what it wrote.
    s = OpenStream("/new/log", TVK_O_WRITE | TVK_O_APPEND);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Write(s, "!").code, 0);
    // Released without a close, an appender still leaves "!" in the file, since its bytes were
    // already in place.
    tvk_freeIOContext(s);
    EXPECT_EQ(ReadFile(store(), "/new/log"), "first+second!");
}

TEST_P(Conformance, StreamCallsCheckTheirStream) {
    ASSERT_EQ(WriteFile(store(), "/f", "data").code, 0);
    TvkIOContext_t r = OpenStream("/f", TVK_O_READ);
    ASSERT_NE(r, nullptr);
    // A write on a read stream is refused with TVK_EINVAL.
    EXPECT_EQ(Write(r, "x").code, TVK_EINVAL);
    {
        Ctx ctx(store());  // a context without a stream
        char buf[1];
        EXPECT_EQ(tvk_read(ctx, buf, 1, nullptr), -1);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    {
        Ctx ctx(store(), r);
        // A null buffer is refused even with a valid stream.
        EXPECT_EQ(tvk_read(ctx, nullptr, 4, nullptr), -1);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    {
        // The stream belongs to the fixture's store, so pairing it with another store's context is
        // refused.
        Store other(UniqueMemUri("other"));
        Ctx ctx(other, r);  // a stream of another store
        char buf[1];
        EXPECT_EQ(tvk_read(ctx, buf, 1, nullptr), -1);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    EXPECT_EQ(Close(r).code, 0);
    char buf[1];
    Outcome o;
    EXPECT_EQ(Read(r, buf, 1, &o), -1);
    EXPECT_EQ(o.code, TVK_EINVAL);
    // After close, a read is refused and the message names the stream's path.
    EXPECT_NE(o.msg.find("/f"), std::string::npos);
    tvk_freeIOContext(r);
}

TEST_P(Conformance, ConcurrentCallsOnOneStore) {
    std::string data(512 * 1024, 'q');
    ASSERT_EQ(WriteFile(store(), "/shared", data).code, 0);
    TvkIOContext_t reader = OpenStream("/shared", TVK_O_READ);
    ASSERT_NE(reader, nullptr);
    std::atomic<int> failures{0};
    std::atomic<int64_t> sequential{0};
    std::vector<std::thread> threads;
    // Eight threads each run 50 rounds. Each writes and reads back one of its own five paths,
    // takes a positioned read of 4096 bytes, and takes a sequential read of 1000 bytes, all on one
    // shared reader.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char> buf(4096);
            for (int i = 0; i < 50; ++i) {
                std::string path = "/t" + std::to_string(t) + "/f" + std::to_string(i % 5);
                if (WriteFile(store(), path, path).code != 0 || ReadFile(store(), path) != path) {
                    ++failures;
                }
                Ctx p(store(), reader);
                // The largest offset is 49 * 4096, and it plus 4096 stays under the 512 KiB file,
                // so each positioned read must return all 4096 bytes.
                if (tvk_pread(p, buf.data(), buf.size(), i * 4096, nullptr) != 4096) {
                    ++failures;
                }
                Ctx r(store(), reader);
                int64_t n = tvk_read(r, buf.data(), 1000, nullptr);
                if (n > 0) {
                    sequential += n;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Concurrent sequential reads never read the same bytes twice.
    EXPECT_EQ(sequential.load(), 8 * 50 * 1000);
    EXPECT_EQ(Tell(reader), 8 * 50 * 1000);
    Close(reader);
    tvk_freeIOContext(reader);
    // 8 thread directories, 8 * 5 files, and /shared make 49 entries.
    EXPECT_EQ(List("/", true).size(), 8u + 8u * 5u + 1u);
}

// ---- failpoints ----

TEST_P(Conformance, FailpointCodeAndMessage) {
    // After "msg=", the rest of the value becomes the message, semicolons and equals signs
    // included.
    auto s = Open({{"tvk.failpoint.mkdir", "code=3005;msg=boom; with ; and = inside"},
                   {"tvk.failpoint.getFileStatus", "code=3001"}});
    ASSERT_TRUE(s->inited()) << s->init().msg;
    Ctx m(*s);
    EXPECT_FALSE(tvk_mkdir(m, "/x", true, 0777, nullptr));
    EXPECT_EQ(m.code(), 3005);
    EXPECT_EQ(m.msg(), "boom; with ; and = inside");
    Ctx g(*s);
    EXPECT_EQ(tvk_getFileStatus(g, "/", nullptr), nullptr);
    EXPECT_EQ(g.code(), 3001);
    // Without msg, the message is "failpoint " followed by the call name.
    EXPECT_EQ(g.msg(), "failpoint getFileStatus");
    // The check goes through the fixture's store, which shares the root, so a failpointed call
    // makes no change at all.
    EXPECT_FALSE(Exists("/x"));  // the call did not run
}

TEST_P(Conformance, FailpointReturnValueWithoutCode) {
    ASSERT_EQ(WriteFile(store(), "/f", "0123456789").code, 0);
    // With ret and no code, the call succeeds with code 0 but returns the given value.
    // skip=1;times=1 lets the first open run and hits the second one.
    auto s = Open({{"tvk.failpoint.exists", "ret=0"},
                   {"tvk.failpoint.read", "ret=3;times=2"},
                   {"tvk.failpoint.pread", "ret=-2"},
                   {"tvk.failpoint.open", "ret=0;skip=1;times=1"},
                   {"tvk.failpoint.tell", "ret=42"}});
    ASSERT_TRUE(s->inited()) << s->init().msg;
    {
        Ctx ctx(*s);
        // The file exists, yet the failpoint makes exists answer false with no code.
        EXPECT_FALSE(tvk_exists(ctx, "/f", nullptr));
        EXPECT_EQ(ctx.code(), 0);
    }
    Ctx o(*s);
    TvkIOContext_t r = tvk_open(o, "/f", TVK_O_READ, 0, nullptr);
    ASSERT_NE(r, nullptr);  // skipped
    char buf[16];
    std::vector<int64_t> got;
    for (int i = 0; i < 3; ++i) {
        Ctx ctx(*s, r);
        got.push_back(tvk_read(ctx, buf, 8, nullptr));
        EXPECT_EQ(ctx.code(), 0);
    }
    // Two real short reads of at most 3 bytes, then a normal read.
    EXPECT_EQ(got, (std::vector<int64_t>{3, 3, 4}));
    EXPECT_EQ(std::string(buf, 4), "6789");
    {
        Ctx ctx(*s, r);
        // For pread the value -2 comes back as is, with code 0.
        EXPECT_EQ(tvk_pread(ctx, buf, 8, 0, nullptr), -2);
        EXPECT_EQ(ctx.code(), 0);
        EXPECT_EQ(tvk_tell(ctx, nullptr), 42);
    }
    {
        Ctx ctx(*s);
        // The second open is the one hit: it returns null with code 0.
        EXPECT_EQ(tvk_open(ctx, "/f", TVK_O_READ, 0, nullptr), nullptr);
        EXPECT_EQ(ctx.code(), 0);
    }
    {
        Ctx ctx(*s);  // times=1 is over
        TvkIOContext_t again = tvk_open(ctx, "/f", TVK_O_READ, 0, nullptr);
        EXPECT_NE(again, nullptr);
        tvk_freeIOContext(again);
    }
    tvk_freeIOContext(r);
}

TEST_P(Conformance, FailpointSkipTimesAndDelay) {
    // skip=2;times=2 lets the first two calls through, fails the next two, and lets the rest run
    // normally.
    auto s = Open({{"tvk.failpoint.mkdir", "skip=2;times=2;code=3007"},
                   {"tvk.failpoint.exists", "delay=50"}});
    ASSERT_TRUE(s->inited()) << s->init().msg;
    std::vector<int> codes;
    for (int i = 0; i < 6; ++i) {
        Ctx ctx(*s);
        tvk_mkdir(ctx, ("/m" + std::to_string(i)).c_str(), true, 0777, nullptr);
        codes.push_back(ctx.code());
    }
    EXPECT_EQ(codes, (std::vector<int>{0, 0, 3007, 3007, 0, 0}));
    auto start = std::chrono::steady_clock::now();
    Ctx ctx(*s);
    EXPECT_TRUE(tvk_exists(ctx, "/m0", nullptr));  // delayed, then run normally
    // delay=50 holds the call for at least 50 ms and then runs it, so the existing /m0 is still
    // reported.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_P(Conformance, AGatedCallMarksItsArrivalAndWaitsUntilItsGateExists) {
    FileGate gate;
    // times=1 with the gate item from FileGate holds the first mkdir at its gate.
    auto s = Open({{"tvk.failpoint.mkdir", "times=1;" + gate.item()}});
    ASSERT_TRUE(s->inited()) << s->init().msg;
    std::promise<Outcome> held;
    std::future<Outcome> outcome = held.get_future();
    // The held call runs on its own thread; the promise carries its outcome back to this one.
    std::thread caller([&] {
        Ctx ctx(*s);
        // Non-recursive, so it succeeds only if /late exists when the call really runs.
        tvk_mkdir(ctx, "/late/x", false, 0777, nullptr);
        held.set_value(ctx.outcome());
    });
    EXPECT_TRUE(gate.WaitArrived()) << "the call never marked its arrival";
    // Looks for a return that must not come: a call held at its gate stays
    // there until the gate opens, so this wait can only be too short to see
    // a call that ignores its gate, never fail one that keeps it.
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The held call finds the parent that is made while it waits.
    EXPECT_EQ(Mkdir("/late", false).code, 0);
    // Once the gate opens, the held call proceeds, and its success shows that the parent is
    // checked after the wait, not before.
    gate.open();
    caller.join();
    Outcome done = outcome.get();
    EXPECT_EQ(done.code, 0) << done.msg;
    EXPECT_TRUE(Exists("/late/x"));
}

TEST_P(Conformance, OnlyTheCallsAFailpointHitsMarkTheirArrival) {
    TempDir marks;
    const std::string mark = marks.path() + "/arrived";
    // skip=1;times=1 with only an arrive mark: just the second call creates the file at mark.
    auto s = Open({{"tvk.failpoint.exists", "skip=1;times=1;arrive=" + mark}});
    ASSERT_TRUE(s->inited()) << s->init().msg;
    std::vector<bool> marked;
    for (int i = 0; i < 3; ++i) {
        Ctx ctx(*s);
        // Without `code` or `ret`, a marked call runs as it would unmarked.
        EXPECT_TRUE(tvk_exists(ctx, "/", nullptr)) << ctx.msg();
        // std::filesystem::remove returns true only if the mark existed, and removing it resets it
        // for the next round, so each round records whether that call was marked.
        marked.push_back(std::filesystem::remove(mark));
    }
    EXPECT_EQ(marked, (std::vector<bool>{false, true, false}));
}

TEST_P(Conformance, FailpointOnCloseKeepsTheWriterOpen) {
    auto s = Open({{"tvk.failpoint.close", "code=3005;times=1"}});
    ASSERT_TRUE(s->inited());
    Ctx o(*s);
    // Opened through the failpointed store; the writer is checked later through the fixture's
    // store on the same root.
    TvkIOContext_t w = tvk_open(o, "/c", TVK_O_WRITE, 0644, nullptr);
    ASSERT_NE(w, nullptr);
    Ctx wr(*s, w);
    tvk_write(wr, "abc", 3, nullptr);
    Ctx c1(*s, w);
    // The first close fails with the injected code, and the content is not yet visible.
    EXPECT_FALSE(tvk_close(c1, nullptr));
    EXPECT_EQ(c1.code(), 3005);
    EXPECT_FALSE(Exists("/c"));
    Ctx c2(*s, w);
    // The writer stayed open, so a second close commits "abc".
    EXPECT_TRUE(tvk_close(c2, nullptr));
    tvk_freeIOContext(w);
    EXPECT_EQ(ReadFile(store(), "/c"), "abc");
}

TEST_P(Conformance, BadFailpointOptionsFailInit) {
    // Each value is malformed in its own way: a non-numeric code, a key with no value, an unknown
    // item, a negative skip, a zero code, an unknown call name, trailing characters after ret, and
    // gate or arrive names that are empty or contain a slash.
    const std::pair<std::string, std::string> cases[] = {
        {"tvk.failpoint.mkdir", "code=abc"}, {"tvk.failpoint.mkdir", "code"},
        {"tvk.failpoint.mkdir", "color=1"},  {"tvk.failpoint.mkdir", "skip=-1"},
        {"tvk.failpoint.mkdir", "code=0"},   {"tvk.failpoint.nosuchcall", "code=3005"},
        {"tvk.failpoint.read", "ret=1x"},    {"tvk.failpoint.read", "gate="},
        {"tvk.failpoint.read", "gate=a/b"},  {"tvk.failpoint.read", "arrive="},
        {"tvk.failpoint.read", "arrive=a/b"},
    };
    for (const auto &[key, value] : cases) {
        Store s(uri_, {{key, value}});
        // A bad failpoint makes init fail, with TVK_EINVAL and a message naming the option key.
        EXPECT_FALSE(s.inited()) << key << "=" << value;
        EXPECT_EQ(s.init().code, TVK_EINVAL);
        EXPECT_NE(s.init().msg.find(key), std::string::npos) << s.init().msg;
    }
}

TEST_P(Conformance, InitFailpointAndCallsBeforeInit) {
    // The init failpoint sets both the code and the message that init reports.
    Store s(uri_, {{"tvk.failpoint.init", "code=3007;msg=no entry"}});
    EXPECT_FALSE(s.inited());
    EXPECT_EQ(s.init().code, 3007);
    EXPECT_EQ(s.init().msg, "no entry");
    Ctx ctx(s);
    // On a store whose init failed, calls are refused with TVK_EINVAL and a message saying it is
    // not initialised.
    EXPECT_FALSE(tvk_mkdir(ctx, "/a", true, 0777, nullptr));
    EXPECT_EQ(ctx.code(), TVK_EINVAL);
    EXPECT_NE(ctx.msg().find("not initialised"), std::string::npos);
}

}  // namespace
}  // namespace tvktest
