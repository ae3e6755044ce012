/*
 * Tests how TvkFileSystem connects to and disconnects from the library, against a fake that
 * records each library call as a line. Initialisation fills one option set from the config, then
 * from the ZDN_* environment overrides, then with a fixed logger appender. It then creates the
 * store and a context, calls tvk_init, and reads and frees that context. Destroying shuts the
 * store down through a fresh context before freeing the store and the options. Every operation
 * outside a live connection fails with code 1000 and "init failed " and never reaches the library,
 * and a second init is refused.
 */
#include <functional>

#include "FakeFixture.h"

namespace {

using fake::Reply;

class LifecycleTest : public FakeTest {};

TEST_F(LifecycleTest, InitPassesOptionsInKeyOrderThenOverridesThenTheLogger) {
    EnvVar endpoint("ZDN_ENDPOINT", "http://env");
    // The access id given std::nullopt yields no fs.zdn.accessKeyId option in the expected calls,
    // while the other two variables do.
    EnvVar id("ZDN_ACCESS_ID", std::nullopt);
    EnvVar key("ZDN_ACCESS_KEY", "secret");
    auto config = std::make_shared<TvkConfig>();
    config->setString("logger.appender", "stderr");
    config->setString("fs.zdn.endpoint", "http://conf");
    config->setString("a", "1");

    TvkStatus status = fs->init("mem://x", "alice", config);

    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(fake::calls(), (Lines{
                                 "tvk_createOptions() -> options#1",
                                 "tvk_setOption(options#1, a, 1)",
                                 "tvk_setOption(options#1, fs.zdn.endpoint, http://conf)",
                                 "tvk_setOption(options#1, logger.appender, stderr)",
                                 "tvk_setOption(options#1, fs.zdn.endpoint, http://env)",
                                 "tvk_setOption(options#1, fs.zdn.accessKeySecret, secret)",
                                 "tvk_setOption(options#1, logger.appender, file)",
                                 "tvk_createStore(options#1, mem://x) -> store#1",
                                 "tvk_createHandleCtx1(store#1) -> ctx#1",
                                 "tvk_init(ctx#1, alice) -> true",
                                 "tvk_getHandleCtxErrorCode(ctx#1) -> 0",
                                 "tvk_getHandleCtxErrorMsg(ctx#1) -> NULL",
                                 "tvk_freeHandleCtx(ctx#1)",
                             }));
}

// An empty ZDN_ENDPOINT still produces a setOption with an empty value. The order is endpoint, id,
// secret, then the forced logger appender.
TEST_F(LifecycleTest, EveryOverrideIsAppliedInOrderAndAnEmptyValueCounts) {
    EnvVar endpoint("ZDN_ENDPOINT", "");
    EnvVar id("ZDN_ACCESS_ID", "i");
    EnvVar key("ZDN_ACCESS_KEY", "k");
    ASSERT_TRUE(fs->init("mem://x", "u", std::make_shared<TvkConfig>()).ok());
    EXPECT_EQ(fake::callsTo("tvk_setOption("),
              (Lines{
                  "tvk_setOption(options#1, fs.zdn.endpoint, )",
                  "tvk_setOption(options#1, fs.zdn.accessKeyId, i)",
                  "tvk_setOption(options#1, fs.zdn.accessKeySecret, k)",
                  "tvk_setOption(options#1, logger.appender, file)",
              }));
}

// The log starts after Connect, whose init used ctx#1, so destroy's own context is ctx#2. It is
// freed before the store, and the store before the options.
TEST_F(LifecycleTest, DestroyShutsTheStoreDownThenFreesItAndTheOptions) {
    Connect();
    EXPECT_TRUE(fs->destroy().ok());
    EXPECT_EQ(fake::calls(), (Lines{
                                 "tvk_createHandleCtx1(store#1) -> ctx#2",
                                 "tvk_destroyStore(store#1)",
                                 "tvk_getHandleCtxErrorCode(ctx#2) -> 0",
                                 "tvk_getHandleCtxErrorMsg(ctx#2) -> NULL",
                                 "tvk_freeHandleCtx(ctx#2)",
                                 "tvk_freeStore(store#1)",
                                 "tvk_freeOptions(options#1)",
                             }));
    // Once destroyed, the file system is back to the unconnected state and refuses operations.
    EXPECT_EQ(fs->mkdir("/a", false).errMsg(), "init failed ");
}

// Destroy succeeds on a file system never connected, and a second destroy after a real one makes
// no library call.
TEST_F(LifecycleTest, DestroyWithoutAConnectionDoesNothing) {
    EXPECT_TRUE(fs->destroy().ok());
    Connect();
    ASSERT_TRUE(fs->destroy().ok());
    fake::clearLog();
    EXPECT_TRUE(fs->destroy().ok());
    EXPECT_EQ(fake::calls(), Lines{});
}

// The library's code 3006 is not passed on: the status is always 1000. A missing library message
// leaves the text ending in "error:  ".
TEST_F(LifecycleTest, FailedInitReleasesEverythingAndReportsTheLibraryMessage) {
    struct Case {
        std::optional<std::string> msg;
        std::string expected;
    };
    const Case cases[] = {
        {"no such dir",
         "init failed create tvk filesystem failed, uri: mem://x, user: bob, error:  no such dir"},
        {std::nullopt,
         "init failed create tvk filesystem failed, uri: mem://x, user: bob, error:  "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // Each case starts a fresh fake so the handles are again store#1 and ctx#1.
        fake::reset();
        fake::script("tvk_init", Reply::Fail(3006, c.msg));
        TvkFileSystem local;
        TvkStatus status = local.init("mem://x", "bob", std::make_shared<TvkConfig>());
        EXPECT_EQ(status.code(), 1000);
        EXPECT_EQ(status.errMsg(), c.expected);
        // live() empty means every handle the failed init created was released. Even so, the store
        // was shut down with tvk_destroyStore.
        EXPECT_EQ(fake::live(), Lines{});
        EXPECT_EQ(fake::callsTo("tvk_destroyStore"), Lines{"tvk_destroyStore(store#1)"});
        EXPECT_EQ(local.mkdir("/a", true).errMsg(), "init failed ");
        // The log is cleared before the loop scope ends, so only the destructor of local can add
        // lines checked below.
        fake::clearLog();
    }
    EXPECT_EQ(fake::calls(), Lines{}) << "the destructor of a failed file system calls nothing";
}

// The refused init makes no library call and leaves the first store in use. mkdir gets ctx#2, the
// next context after init's ctx#1.
TEST_F(LifecycleTest, SecondInitIsRefusedAndTheFirstConnectionKeepsWorking) {
    Connect();
    TvkStatus status = fs->init("mem://other", "x", std::make_shared<TvkConfig>());
    EXPECT_EQ(status.code(), 1000);
    EXPECT_EQ(status.errMsg(), "init failed already inited");
    EXPECT_EQ(fake::calls(), Lines{});
    EXPECT_TRUE(fs->mkdir("/a", false).ok());
    EXPECT_EQ(fake::callsTo("tvk_createHandleCtx1"),
              Lines{"tvk_createHandleCtx1(store#1) -> ctx#2"});
}

// New handles come from a numbering that keeps counting across destroy. ctx#1 was the first init,
// ctx#2 the destroy and ctx#3 the second init, so exists runs on ctx#4.
TEST_F(LifecycleTest, InitAfterDestroyConnectsAgainWithNewHandles) {
    Connect();
    ASSERT_TRUE(fs->destroy().ok());
    fake::clearLog();
    ASSERT_TRUE(fs->init("mem://y", "alice", std::make_shared<TvkConfig>()).ok());
    EXPECT_EQ(fake::callsTo("tvk_createStore"),
              Lines{"tvk_createStore(options#2, mem://y) -> store#2"});
    EXPECT_TRUE(fs->exists("/a").ok());
    EXPECT_EQ(fake::callsTo("tvk_exists"), Lines{"tvk_exists(ctx#4, /a, NULL) -> true"});
}

TEST_F(LifecycleTest, DestroyingAConnectedFileSystemShutsItsStoreDownFirst) {
    Connect();
    // Resetting the pointer runs the destructor of a connected file system.
    fs.reset();
    EXPECT_EQ(fake::ops(), (Lines{
                               "tvk_createHandleCtx1(store#1) -> ctx#2",
                               "tvk_destroyStore(store#1)",
                               "tvk_freeHandleCtx(ctx#2)",
                               "tvk_freeStore(store#1)",
                               "tvk_freeOptions(options#1)",
                           }));
}

// Besides the error status, each output argument must stay at its default: reader and writer null,
// info length -1. The second round repeats every check after a connect and destroy.
TEST_F(LifecycleTest, EveryOperationBeforeInitFailsWithoutCallingTheLibrary) {
    TvkFileInfo info;
    TvkListResult list;
    TvkContentSummary summary;
    TvkReaderPtr reader;
    TvkWriterPtr writer;
    // Each operation is paired with its name so SCOPED_TRACE reports which one broke.
    const std::pair<const char *, std::function<TvkStatus()>> operations[] = {
        {"mkdir", [&] { return fs->mkdir("/a", true); }},
        {"remove", [&] { return fs->remove("/a", true); }},
        {"rename", [&] { return fs->rename("/a", "/b"); }},
        {"getFileInfo", [&] { return fs->getFileInfo("/a", &info); }},
        {"listDir", [&] { return fs->listDir("/a", true, &list); }},
        {"getContentSummary", [&] { return fs->getContentSummary("/a", true, &summary); }},
        {"setPermission", [&] { return fs->setPermission("/a", 0644); }},
        {"setOwner", [&] { return fs->setOwner("/a", "u", "g"); }},
        {"openReader", [&] { return fs->openReader("/a", &reader); }},
        {"openWriter", [&] { return fs->openWriter("/a", &writer); }},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto &[name, operation] : operations) {
            SCOPED_TRACE(name);
            TvkStatus status = operation();
            EXPECT_EQ(status.code(), 1000);
            EXPECT_EQ(status.errMsg(), "init failed ");
        }
        // exists wraps the status, so that it can never read as "absent".
        TvkStatus status = fs->exists("/a");
        EXPECT_EQ(status.code(), 3005);
        EXPECT_EQ(status.errMsg(), "code: 1000 msg: init failed ");
        EXPECT_EQ(fake::calls(), Lines{});
        EXPECT_FALSE(reader);
        EXPECT_FALSE(writer);
        EXPECT_EQ(info.getLength(), -1);
        // The same after a connection has come and gone.
        Connect();
        ASSERT_TRUE(fs->destroy().ok());
        fake::clearLog();
    }
}

}  // namespace
