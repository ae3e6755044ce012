// Stores, contexts and options: URIs checked at init, NULL handles, option
// sets, shared memory trees, destroyed stores and logging.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TvkTestUtil.h"

namespace tvktest {
namespace {

// Exercises stores from the outside: each test makes a store, either through the Store wrapper,
// which creates, initialises for a user and later destroys and frees it, or by the raw create,
// init, destroy and free calls in that order. Calls then run through fresh contexts, and each
// outcome's code and message are read back from that context. Memory stores get their names from
// UniqueMemUri, so each test has a tree of its own unless it reuses one URI on purpose. The
// logging tests inspect what a store writes between its creation and its destruction.
TEST(StoreInit, BadUrisAreReportedByInit) {
    TempDir dir;
    std::string file = dir.path() + "/plain";
    std::ofstream(file) << "x";
    struct Case {
        std::string uri;
        int code;
        std::string inMessage;
    };
    // Init must name the offending URI or path in its message. A file URI must be absolute and
    // name an existing directory, and a memory URI with an empty name or a slash in its name is
    // refused.
    const Case cases[] = {
        {"s3://bucket/x", TVK_EINVAL, "s3://bucket/x"},
        {"relative/dir", TVK_EINVAL, "relative/dir"},
        {"file://relative", TVK_EINVAL, "file://relative"},
        {"mem://", TVK_EINVAL, "mem://"},
        {"mem://a/b", TVK_EINVAL, "mem://a/b"},
        {"file://" + dir.path() + "/missing", TVK_ENOENT, dir.path() + "/missing"},
        {"file://" + file, TVK_ENOTDIR, file},
    };
    for (const auto &c : cases) {
        // The Store constructor already calls init, so s.init() holds that outcome and no separate
        // init is needed.
        Store s(c.uri);
        EXPECT_FALSE(s.inited()) << c.uri;
        EXPECT_EQ(s.init().code, c.code) << c.uri << ": " << s.init().msg;
        EXPECT_NE(s.init().msg.find(c.inMessage), std::string::npos) << s.init().msg;
    }
    // A trailing slash after the directory is accepted.
    Store good("file://" + dir.path() + "/");
    EXPECT_TRUE(good.inited()) << good.init().msg;
}

TEST(StoreInit, InitTwiceIsRefusedAndTheStoreKeepsWorking) {
    Store s(UniqueMemUri("twice"));
    ASSERT_TRUE(s.inited());
    Ctx again(s);
    // A second init on a store that is already initialised answers EINVAL, and the mkdir below
    // shows the store is still usable.
    EXPECT_FALSE(tvk_init(again, "someone"));
    EXPECT_EQ(again.code(), TVK_EINVAL);
    Ctx ctx(s);
    EXPECT_TRUE(tvk_mkdir(ctx, "/ok", false, 0777, nullptr));
}

TEST(StoreInit, NullArgumentsNeverCrash) {
    // With no options and no URI a handle is still returned; the failure only surfaces at init,
    // whose message mentions NULL.
    TvkStore_t store = tvk_createStore(nullptr, nullptr);
    ASSERT_NE(store, nullptr);
    {
        Ctx ctx(store);
        EXPECT_FALSE(tvk_init(ctx, nullptr));
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
        EXPECT_NE(ctx.msg().find("NULL"), std::string::npos);
    }
    // Destroy comes before free, the same order the Store destructor uses.
    tvk_destroyStore(store);
    tvk_freeStore(store);

    // A null context still answers with EINVAL and a non-null message, so callers can always print
    // something.
    EXPECT_EQ(tvk_getHandleCtxErrorCode(nullptr), TVK_EINVAL);
    EXPECT_NE(tvk_getHandleCtxErrorMsg(nullptr), nullptr);
    EXPECT_FALSE(tvk_init(nullptr, "u"));
    EXPECT_FALSE(tvk_mkdir(nullptr, "/a", true, 0777, nullptr));
    EXPECT_EQ(tvk_read(nullptr, nullptr, 1, nullptr), -1);
    EXPECT_EQ(tvk_open(nullptr, "/a", TVK_O_READ, 0, nullptr), nullptr);
    {
        Ctx ctx(nullptr);  // a context of no store
        EXPECT_FALSE(tvk_exists(ctx, "/", nullptr));
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
        EXPECT_FALSE(ctx.msg().empty());
    }
    // Each setter and free on null is expected simply to return, and the getters below answer null
    // or 0.
    tvk_setOption(nullptr, "k", "v");
    tvk_freeOptions(nullptr);
    tvk_destroyStore(nullptr);
    tvk_freeStore(nullptr);
    tvk_freeHandleCtx(nullptr);
    tvk_freeIOContext(nullptr);
    tvk_freeFileStatus(nullptr);
    tvk_freeListDirResult(nullptr);
    tvk_freeContentSummary(nullptr);
    tvk_freeLongs(nullptr);
    tvk_freeFileBuffers(nullptr);
    EXPECT_EQ(tvk_getFileStatusPath(nullptr), nullptr);
    EXPECT_EQ(tvk_getFileStatusSize(nullptr), 0);
    EXPECT_EQ(tvk_getListDirResultSize(nullptr), 0);
    EXPECT_EQ(tvk_getListDirFileStatus(nullptr, 0), nullptr);
    EXPECT_EQ(tvk_getContentSummaryFileCount(nullptr), 0);
    EXPECT_EQ(tvk_getLongsSize(nullptr), 0);
    EXPECT_EQ(tvk_getFileBuffersSize(nullptr), 0);
}

TEST(StoreOptions, TheLastSettingCountsAndTheStoreKeepsACopy) {
    TvkOptions_t opts = tvk_createOptions();
    // The same key set twice: the later value decides, so mkdir fails with 3008 and not 3005.
    tvk_setOption(opts, "tvk.failpoint.mkdir", "code=3005");
    tvk_setOption(opts, "tvk.failpoint.mkdir", "code=3008");
    TvkStore_t store = tvk_createStore(opts, UniqueMemUri("options").c_str());
    // The store copied the options at creation, so this later change and the free below do not
    // reach it.
    tvk_setOption(opts, "tvk.failpoint.mkdir", "code=3001");  // too late to matter
    tvk_freeOptions(opts);
    {
        Ctx init(store);
        ASSERT_TRUE(tvk_init(init, "me"));
        Ctx ctx(store);
        EXPECT_FALSE(tvk_mkdir(ctx, "/a", true, 0777, nullptr));
        EXPECT_EQ(ctx.code(), 3008);
    }
    tvk_destroyStore(store);
    tvk_freeStore(store);
}

TEST(StoreMemory, StoresOfOneNameShareATree) {
    std::string uri = UniqueMemUri("shared");
    auto first = std::make_unique<Store>(uri, Options{}, "alice");
    ASSERT_EQ(WriteFile(*first, "/from-first", "1").code, 0);
    // Resetting destroys and frees the first store; the tree stays under its URI for the next
    // store of that name.
    first.reset();  // the tree outlives its stores
    Store second(uri, {}, "bob");
    EXPECT_EQ(ReadFile(second, "/from-first"), "1");
    // A fresh counter value gives a different name, so this store sees an empty tree.
    Store other(UniqueMemUri("shared"));
    Ctx ctx(other);
    EXPECT_FALSE(tvk_exists(ctx, "/from-first", nullptr));
    // Entries belong to the user of the store that made them.
    ASSERT_EQ(WriteFile(second, "/from-second", "2").code, 0);
    // Each entry reports as its owner the user its creating store was initialised with: alice for
    // the first file, bob for the second.
    for (auto [path, user] : {std::pair{"/from-first", "alice"}, {"/from-second", "bob"}}) {
        Ctx c(second);
        TvkFileStatus_t st = tvk_getFileStatus(c, path, nullptr);
        ASSERT_NE(st, nullptr);
        EXPECT_STREQ(tvk_getFileStatusUser(st), user);
        tvk_freeFileStatus(st);
    }
}

TEST(StoreLifecycle, ADestroyedStoreRefusesCallsAndItsHandlesStaySafe) {
    TvkStore_t store = tvk_createStore(nullptr, UniqueMemUri("destroyed").c_str());
    {
        Ctx init(store);
        ASSERT_TRUE(tvk_init(init, "me"));
    }
    ASSERT_EQ(WriteFile(store, "/f", "abc").code, 0);
    Ctx open(store);
    TvkIOContext_t stream = tvk_open(open, "/f", TVK_O_READ, 0, nullptr);
    ASSERT_NE(stream, nullptr);
    // This context binds the stream before the store is destroyed, so it outlives the store in the
    // checks below.
    TvkHandleCtx_t late = tvk_createHandleCtx2(store, stream);
    tvk_destroyStore(store);
    tvk_destroyStore(store);  // idempotent
    {
        Ctx ctx(store);
        EXPECT_FALSE(tvk_exists(ctx, "/f", nullptr));
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
        EXPECT_NE(ctx.msg().find("destroyed"), std::string::npos);
    }
    // The store is freed before late and stream, which must then fail with -1 and EINVAL instead
    // of touching freed state.
    tvk_freeStore(store);
    // A context and a stream that outlive their store fail cleanly.
    char buf[4];
    EXPECT_EQ(tvk_read(late, buf, 4, nullptr), -1);
    EXPECT_EQ(tvk_getHandleCtxErrorCode(late), TVK_EINVAL);
    tvk_freeHandleCtx(late);
    tvk_freeIOContext(stream);
}

TEST(StoreLogging, FileAppenderWritesCreationFailuresAndDestruction) {
    TempDir logs;
    std::string uri = UniqueMemUri("logged");
    {
        Store s(uri, {{"logger.appender", "file"}, {"logger.dir", logs.path()}});
        ASSERT_TRUE(s.inited());
        Ctx ctx(s);
        // The path holds a newline; the log shows it as a space (checked below), so the entry
        // stays on one line.
        EXPECT_FALSE(tvk_remove(ctx, "/missing\nfile", false, nullptr));
        Ctx ok(s);
        EXPECT_TRUE(tvk_mkdir(ok, "/fine", false, 0777, nullptr));
    }
    std::string log = Slurp(logs.path() + "/tevrasdk.log");
    std::vector<std::string> lines;
    std::stringstream in(log);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Exactly three lines: creation, the failed remove and destruction. The successful mkdir
    // writes nothing.
    ASSERT_EQ(lines.size(), 3u) << log;
    EXPECT_NE(lines[0].find("store created: " + uri), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("remove failed with code 3001"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("/missing file"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("store destroyed: " + uri), std::string::npos) << lines[2];

    // A second store appends to the same file.
    { Store s(uri, {{"logger.appender", "file"}, {"logger.dir", logs.path()}}); }
    // The earlier content must be an unchanged prefix and the file longer, which shows appending
    // rather than rewriting.
    EXPECT_EQ(Slurp(logs.path() + "/tevrasdk.log").substr(0, log.size()), log);
    EXPECT_GT(Slurp(logs.path() + "/tevrasdk.log").size(), log.size());
}

TEST(StoreLogging, StderrAppenderAndNoAppender) {
    TempDir logs;
    testing::internal::CaptureStderr();
    {
        Store s(UniqueMemUri("stderr"), {{"logger.appender", "stderr"}});
        Ctx ctx(s);
        tvk_remove(ctx, "/nothing", false, nullptr);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("store created"), std::string::npos) << err;
    EXPECT_NE(err.find("remove failed with code 3001"), std::string::npos) << err;
    EXPECT_NE(err.find("store destroyed"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    {
        // With the appender set to none, the logger.dir option produces no file and nothing goes
        // to stderr.
        Store s(UniqueMemUri("quiet"), {{"logger.appender", "none"}, {"logger.dir", logs.path()}});
        Ctx ctx(s);
        tvk_remove(ctx, "/nothing", false, nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(logs.path() + "/tevrasdk.log"));
}

TEST(StoreLogging, AnUnwritableLogFolderFailsNothing) {
    // A log folder that cannot be created must not fail init, and calls keep their own codes, here
    // ENOENT.
    Store s(UniqueMemUri("nolog"),
            {{"logger.appender", "file"}, {"logger.dir", "/nonexistent/folder/for/logs"}});
    ASSERT_TRUE(s.inited()) << s.init().msg;
    Ctx ctx(s);
    EXPECT_FALSE(tvk_remove(ctx, "/nothing", false, nullptr));
    EXPECT_EQ(ctx.code(), TVK_ENOENT);
}

}  // namespace
}  // namespace tvktest
