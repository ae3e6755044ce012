// Calls that a careless or hostile caller can make: NULL handles and NULL
// arguments on every entry point, contexts reused after a failure. None may
// crash; each gets its failure value and, where a context can carry one, a
// code and a message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TvkTestUtil.h"

namespace {

using namespace tvktest;

// One entry point, called on `ctx`; returns its result widened to int64
// (booleans 0/1, handles 0 for NULL and 1 otherwise, a handle handed back
// being freed at once).
struct Entry {
    // Label passed to SCOPED_TRACE, so a failing expectation inside a loop names the entry point
    // that broke it.
    const char *name;
    std::function<int64_t(TvkHandleCtx_t)> call;
    // Expected result when the call is refused. It is 0 for boolean and handle-returning calls and
    // -1 for read, pread, preadv, write, tell, seek and getFileLength, which return counts or
    // offsets.
    int64_t failure;
};

// Collapses a returned handle to 0 or 1 and frees a non-NULL one at once, so a call that wrongly
// succeeds leaks nothing. For example, a non-NULL tvk_listDir result is freed with
// tvk_freeListDirResult and yields 1, which fails the comparison against 0.
template <typename H>
int64_t Handle(H h, void (*free)(H)) {
    // A NULL handle is the refusal; there is nothing to free.
    if (h == nullptr) {
        return 0;
    }
    free(h);
    return 1;
}

// Shared destination for every read entry; each asks for 4 bytes, well within 16. It is global so
// the capture-less lambdas can reach it.
char gBuffer[16];

// Builds the full table on each call, so each test gets its own copy of the entries.
std::vector<Entry> Entries() {
    // Static locals are created once, on the first Entries() call, and the capture-less preadv
    // lambdas can name them without capturing because they have static storage duration.
    static TvkLongs_t longs = tvk_createLongs();
    static TvkFileBuffers_t buffers = tvk_createFileBuffers();
    // The table covers path calls, stream calls, their Async forms, and perform, wait and cancel.
    // Each test walks all of it, so order within the table does not matter.
    return {
        {"init", [](TvkHandleCtx_t c) { return int64_t{tvk_init(c, "u")}; }, 0},
        {"mkdir", [](TvkHandleCtx_t c) { return int64_t{tvk_mkdir(c, "/a", true, 0777, nullptr)}; },
         0},
        {"remove", [](TvkHandleCtx_t c) { return int64_t{tvk_remove(c, "/a", true, nullptr)}; }, 0},
        {"exists", [](TvkHandleCtx_t c) { return int64_t{tvk_exists(c, "/", nullptr)}; }, 0},
        {"rename", [](TvkHandleCtx_t c) { return int64_t{tvk_rename(c, "/a", "/b", nullptr)}; }, 0},
        {"getFileStatus",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_getFileStatus(c, "/", nullptr), tvk_freeFileStatus);
         },
         0},
        {"listDir",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_listDir(c, "/", true, nullptr), tvk_freeListDirResult);
         },
         0},
        {"getContentSummary",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_getContentSummary(c, "/", true, nullptr), tvk_freeContentSummary);
         },
         0},
        {"setPermission",
         [](TvkHandleCtx_t c) { return int64_t{tvk_setPermission(c, "/", 0755, nullptr)}; }, 0},
        {"setOwner",
         [](TvkHandleCtx_t c) { return int64_t{tvk_setOwner(c, "/", "", "", nullptr)}; }, 0},
        {"open",
         [](TvkHandleCtx_t c) {
             // An open IOContext comes back as a handle and is freed with tvk_freeIOContext, just
             // as status, listing and summary results are freed with their own free functions.
             return Handle(tvk_open(c, "/f", TVK_O_WRITE, 0644, nullptr), tvk_freeIOContext);
         },
         0},
        {"read", [](TvkHandleCtx_t c) { return tvk_read(c, gBuffer, 4, nullptr); }, -1},
        {"pread", [](TvkHandleCtx_t c) { return tvk_pread(c, gBuffer, 4, 0, nullptr); }, -1},
        {"preadv", [](TvkHandleCtx_t c) { return tvk_preadv(c, buffers, longs, longs, nullptr); },
         -1},
        {"write", [](TvkHandleCtx_t c) { return tvk_write(c, "x", 1, nullptr); }, -1},
        {"flush", [](TvkHandleCtx_t c) { return int64_t{tvk_flush(c, nullptr)}; }, 0},
        {"tell", [](TvkHandleCtx_t c) { return tvk_tell(c, nullptr); }, -1},
        {"seek", [](TvkHandleCtx_t c) { return tvk_seek(c, 0, nullptr); }, -1},
        {"getFileLength", [](TvkHandleCtx_t c) { return tvk_getFileLength(c, nullptr); }, -1},
        {"close", [](TvkHandleCtx_t c) { return int64_t{tvk_close(c, nullptr)}; }, 0},
        {"mkdirAsync",
         [](TvkHandleCtx_t c) {
             // Every Async entry point returns an operation-call handle, freed here with
             // tvk_freeOperationCall. A refusal is NULL, so the expected value is 0 even where the
             // synchronous form fails with -1.
             return Handle(tvk_mkdirAsync(c, "/a", true, 0777, nullptr), tvk_freeOperationCall);
         },
         0},
        {"removeAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_removeAsync(c, "/a", true, nullptr), tvk_freeOperationCall);
         },
         0},
        {"existsAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_existsAsync(c, "/a", nullptr), tvk_freeOperationCall);
         },
         0},
        {"renameAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_renameAsync(c, "/a", "/b", nullptr), tvk_freeOperationCall);
         },
         0},
        {"getFileStatusAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_getFileStatusAsync(c, "/a", nullptr), tvk_freeOperationCall);
         },
         0},
        {"listDirAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_listDirAsync(c, "/a", true, nullptr), tvk_freeOperationCall);
         },
         0},
        {"getContentSummaryAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_getContentSummaryAsync(c, "/a", true, nullptr),
                           tvk_freeOperationCall);
         },
         0},
        {"setPermissionAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_setPermissionAsync(c, "/a", 0, nullptr), tvk_freeOperationCall);
         },
         0},
        {"setOwnerAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_setOwnerAsync(c, "/a", "u", "g", nullptr), tvk_freeOperationCall);
         },
         0},
        {"readAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_readAsync(c, gBuffer, 4, nullptr), tvk_freeOperationCall);
         },
         0},
        {"preadAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_preadAsync(c, gBuffer, 4, 0, nullptr), tvk_freeOperationCall);
         },
         0},
        {"preadvAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_preadvAsync(c, buffers, longs, longs, nullptr),
                           tvk_freeOperationCall);
         },
         0},
        {"writeAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_writeAsync(c, "x", 1, nullptr), tvk_freeOperationCall);
         },
         0},
        {"flushAsync",
         [](TvkHandleCtx_t c) { return Handle(tvk_flushAsync(c, nullptr), tvk_freeOperationCall); },
         0},
        {"tellAsync",
         [](TvkHandleCtx_t c) { return Handle(tvk_tellAsync(c, nullptr), tvk_freeOperationCall); },
         0},
        {"seekAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_seekAsync(c, 0, nullptr), tvk_freeOperationCall);
         },
         0},
        {"getFileLengthAsync",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_getFileLengthAsync(c, nullptr), tvk_freeOperationCall);
         },
         0},
        {"closeAsync",
         [](TvkHandleCtx_t c) { return Handle(tvk_closeAsync(c, nullptr), tvk_freeOperationCall); },
         0},
        {"perform", [](TvkHandleCtx_t c) { return int64_t{tvk_perform(c, nullptr)}; }, 0},
        {"wait", [](TvkHandleCtx_t c) { return int64_t{tvk_wait(c, nullptr)}; }, 0},
        {"cancel", [](TvkHandleCtx_t c) { return int64_t{tvk_cancel(c, nullptr)}; }, 0},
    };
}

// With no context there is nowhere to put a code or message, so only the return value is checked:
// 0 for boolean and handle calls, -1 for the byte-count and offset calls.
TEST(HostileCalls, EveryCallGivenANullContextReturnsItsFailureValue) {
    for (const auto &e : Entries()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.call(nullptr), e.failure);
    }
}

// A context bound to no store must refuse every entry, init included, and record TVK_EINVAL with a
// non-empty message.
TEST(HostileCalls, EveryCallOnAContextOfNoStoreFailsWithACode) {
    for (const auto &e : Entries()) {
        SCOPED_TRACE(e.name);
        // A new context for each entry keeps one entry's code from carrying into the next check.
        Ctx ctx(nullptr);
        EXPECT_EQ(e.call(ctx), e.failure);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
        EXPECT_FALSE(ctx.msg().empty());
    }
}

// Two stores are used: one is never initialised, and the other is initialised and then destroyed.
// Both must refuse every entry in the same way as a context with no store.
TEST(HostileCalls, EveryCallOnAStoreNotInitialisedOrDestroyedFailsWithACode) {
    TvkStore_t fresh = tvk_createStore(nullptr, UniqueMemUri("hostile").c_str());
    TvkStore_t destroyed = tvk_createStore(nullptr, UniqueMemUri("hostile").c_str());
    {
        Ctx init(destroyed);
        // ASSERT stops the test here, because if init failed the "destroyed" store would be no
        // different from the fresh one.
        ASSERT_TRUE(tvk_init(init, "u"));
    }
    // Destroying is separate from freeing; both stores are still freed with tvk_freeStore after
    // the loop.
    tvk_destroyStore(destroyed);
    for (TvkStore_t store : {fresh, destroyed}) {
        for (const auto &e : Entries()) {
            SCOPED_TRACE(std::string(e.name) +
                         (store == fresh ? " before init" : " after destroy"));
            // Only the fresh store skips init. On the destroyed store, init is expected to fail
            // like everything else.
            if (store == fresh && std::string(e.name) == "init") {
                continue;  // the one call a fresh store takes
            }
            Ctx ctx(store);
            EXPECT_EQ(e.call(ctx), e.failure);
            EXPECT_EQ(ctx.code(), TVK_EINVAL);
            EXPECT_FALSE(ctx.msg().empty());
        }
    }
    tvk_freeStore(fresh);
    tvk_freeStore(destroyed);
}

// A properly initialised store with a real file, so any refusal must come from the NULL argument
// itself and not from the store's state.
TEST(HostileCalls, NullArgumentsFailWithACode) {
    Store store(UniqueMemUri("nulls"));
    ASSERT_TRUE(store.inited());
    // "/f" holds "abcd"; the last check reads it back to show the refused calls left it unchanged.
    ASSERT_EQ(WriteFile(store, "/f", "abcd").code, 0);
    Ctx open(store);
    // A read-only stream opened through its own context. It is bound into each stream-case
    // context.
    TvkIOContext_t reader = tvk_open(open, "/f", TVK_O_READ, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    // Each path-taking call is given a NULL path. Rename is tried twice, once with a NULL source
    // and once with a NULL target.
    const std::vector<Entry> cases = {
        {"mkdir", [](TvkHandleCtx_t c) { return int64_t{tvk_mkdir(c, nullptr, true, 0, nullptr)}; },
         0},
        {"remove", [](TvkHandleCtx_t c) { return int64_t{tvk_remove(c, nullptr, true, nullptr)}; },
         0},
        {"exists", [](TvkHandleCtx_t c) { return int64_t{tvk_exists(c, nullptr, nullptr)}; }, 0},
        {"rename from NULL",
         [](TvkHandleCtx_t c) { return int64_t{tvk_rename(c, nullptr, "/b", nullptr)}; }, 0},
        {"rename to NULL",
         [](TvkHandleCtx_t c) { return int64_t{tvk_rename(c, "/f", nullptr, nullptr)}; }, 0},
        {"getFileStatus",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_getFileStatus(c, nullptr, nullptr), tvk_freeFileStatus);
         },
         0},
        {"listDir",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_listDir(c, nullptr, true, nullptr), tvk_freeListDirResult);
         },
         0},
        {"getContentSummary",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_getContentSummary(c, nullptr, true, nullptr),
                           tvk_freeContentSummary);
         },
         0},
        {"setPermission",
         [](TvkHandleCtx_t c) { return int64_t{tvk_setPermission(c, nullptr, 0, nullptr)}; }, 0},
        {"setOwner",
         [](TvkHandleCtx_t c) { return int64_t{tvk_setOwner(c, nullptr, "u", "g", nullptr)}; }, 0},
        {"open",
         [](TvkHandleCtx_t c) {
             return Handle(tvk_open(c, nullptr, TVK_O_READ, 0, nullptr), tvk_freeIOContext);
         },
         0},
    };
    for (const auto &e : cases) {
        SCOPED_TRACE(e.name);
        Ctx ctx(store);
        EXPECT_EQ(e.call(ctx), e.failure);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
        EXPECT_FALSE(ctx.msg().empty());
    }
    // Stream calls get a NULL buffer, NULL vectors or NULL source data. Write is tried on the read
    // stream, and the expected code is still TVK_EINVAL.
    const std::vector<Entry> streamCases = {
        {"read", [](TvkHandleCtx_t c) { return tvk_read(c, nullptr, 4, nullptr); }, -1},
        {"pread", [](TvkHandleCtx_t c) { return tvk_pread(c, nullptr, 4, 0, nullptr); }, -1},
        {"preadv",
         [](TvkHandleCtx_t c) { return tvk_preadv(c, nullptr, nullptr, nullptr, nullptr); }, -1},
        {"write", [](TvkHandleCtx_t c) { return tvk_write(c, nullptr, 4, nullptr); }, -1},
    };
    for (const auto &e : streamCases) {
        SCOPED_TRACE(e.name);
        // Binding both store and reader gives the stream calls a real open stream, so the only bad
        // input is the NULL argument.
        Ctx ctx(store, reader);
        EXPECT_EQ(e.call(ctx), e.failure);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
        EXPECT_FALSE(ctx.msg().empty());
    }
    {
        // The stream is closed through a context carrying it (the result is ignored), and only
        // then is its handle freed.
        Ctx c(store, reader);
        tvk_close(c, nullptr);
    }
    tvk_freeIOContext(reader);
    // Read back after the reader is released, to show the refused calls changed nothing in the
    // file.
    EXPECT_EQ(ReadFile(store, "/f"), "abcd") << "nothing was changed by the refused calls";
}

// Perform, wait and cancel are called on a context with a store but no operation call, and each
// must fail with TVK_EINVAL and a message.
TEST(HostileCalls, DrivingANullCallFailsWithACode) {
    Store store(UniqueMemUri("drive"));
    const std::vector<Entry> cases = {
        {"perform", [](TvkHandleCtx_t c) { return int64_t{tvk_perform(c, nullptr)}; }, 0},
        {"wait", [](TvkHandleCtx_t c) { return int64_t{tvk_wait(c, nullptr)}; }, 0},
        {"cancel", [](TvkHandleCtx_t c) { return int64_t{tvk_cancel(c, nullptr)}; }, 0},
    };
    for (const auto &e : cases) {
        SCOPED_TRACE(e.name);
        Ctx ctx(store);
        EXPECT_EQ(e.call(ctx), e.failure);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
        EXPECT_FALSE(ctx.msg().empty());
    }
    // Freeing a NULL operation call must simply return; there is no result to check, only the
    // absence of a crash.
    tvk_freeOperationCall(nullptr);
}

// One context is reused across failures and successes. Its code and message must describe only the
// most recent call, with nothing left over from earlier ones.
TEST(HostileCalls, AContextReusedAfterAFailureReportsItsLatestCallOnly) {
    Store store(UniqueMemUri("reuse"));
    Ctx ctx(store);
    // A path that climbs above the root is refused with TVK_EINVAL.
    EXPECT_FALSE(tvk_exists(ctx, "/../outside", nullptr));
    EXPECT_EQ(ctx.code(), TVK_EINVAL);
    // A success right after a failure must reset the code to 0 and the message to empty.
    EXPECT_TRUE(tvk_exists(ctx, "/", nullptr));
    EXPECT_EQ(ctx.code(), 0);
    EXPECT_EQ(ctx.msg(), "");
    // A non-recursive remove of a missing path fails with TVK_ENOENT, and the message has to name
    // that path.
    EXPECT_FALSE(tvk_remove(ctx, "/missing", false, nullptr));
    EXPECT_EQ(ctx.code(), TVK_ENOENT);
    EXPECT_NE(ctx.msg().find("/missing"), std::string::npos);
    // After another success, both the code and the message must be cleared again.
    EXPECT_TRUE(tvk_mkdir(ctx, "/d", false, 0777, nullptr));
    EXPECT_EQ(ctx.code(), 0);
    EXPECT_EQ(ctx.msg(), "");
}

}  // namespace
