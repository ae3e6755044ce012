/*
 * Checks the binding's asynchronous members against the scripted library in `fake::`. Each test
 * submits through `fs`, a reader or a writer, compares the recorded library calls (`fake::ops`,
 * `calls`, `callsTo`) with the lines it expects, then drives the pending call with a
 * `fake::complete*` helper and checks the status the caller's completion received. `Received`
 * collects what completions hand over. `AsyncTest` reconnects between table cases, so each case
 * again sees `call#1` and the same context numbers. The rename tests follow the aside protocol:
 * the destination is moved aside before the submission, and the completion removes it or moves it
 * back.
 */
#include <cstring>
#include <functional>
#include <thread>

#include "FakeFixture.h"
#include "ReadCases.h"
#include "TevraOperation.h"

namespace {

// What the caller's completion functions received.
struct Received {
    // Every status handed to a completion made by `status()` or `value()`, in arrival order;
    // `only()` expects exactly one.
    std::vector<TvkStatus> statuses;
    std::vector<int64_t> values;
    std::shared_ptr<TvkFileInfo> info;
    std::shared_ptr<TvkListResult> list;
    std::shared_ptr<TvkContentSummary> summary;
    // Set only by the `status()` completion, so it tells which thread ran the last status
    // callback; `value()` leaves it alone.
    std::thread::id thread;

    // The completion captures `this`, so the `Received` must outlive every task whose completion
    // may still run.
    TvkStatusCallback status() {
        return [this](TvkStatus s) {
            statuses.push_back(s);
            thread = std::this_thread::get_id();
        };
    }
    // Pushes the status and the value together, so `statuses[i]` and `values[i]` always belong to
    // the same completion.
    TvkInt64ResultCallback value() {
        return [this](TvkStatus s, int64_t v) {
            statuses.push_back(s);
            values.push_back(v);
        };
    }
    // Flags a count other than one through `EXPECT_EQ` and still returns something: with nothing
    // received, a static status with code -1, so later checks fail by comparison instead of
    // reading an empty vector.
    const TvkStatus &only() const {
        EXPECT_EQ(statuses.size(), 1u);
        static const TvkStatus none(-1, "no status");
        return statuses.empty() ? none : statuses.back();
    }
};

// The name of the newest pending call ("call#N").
std::string Newest() {
    // A pending entry begins with the call's name, followed by a space; the text before that first
    // space is the name. Gives "" when nothing is pending, which no `complete*` helper can match.
    auto pending = fake::pending();
    return pending.empty() ? "" : pending.back().substr(0, pending.back().find(' '));
}

// Every test starts connected, so `fs` is ready to submit.
class AsyncTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        Connect();
    }

    // Destroys the file system before `fake::reset()` so its frees are logged before the log
    // restarts. Table-driven tests call this per case so each case again sees `call#1`, `ctx#2`
    // and `options#2`.
    void Reconnect() {
        fs->destroy();
        fake::reset();
        Connect();
    }
};

// ---- tasks ----

TEST_F(AsyncTest, ASubmissionUsesOneContextAndOneOptionSetAndFreesBoth) {
    Received got;
    TvkTaskPtr task = fs->mkdirAsync("/d", true, got.status());
    ASSERT_TRUE(task);
    // One context and one option set serve the submission, with the Boolean callback and the
    // record registered on the options. Both are freed as soon as the call exists, so the
    // completion cannot rely on either.
    EXPECT_EQ(fake::ops(), (Lines{
                               "tvk_createHandleCtx1(store#1) -> ctx#2",
                               "tvk_createOptions() -> options#2",
                               "tvk_setBoolCallback(options#2)",
                               "tvk_setCallbackContext(options#2, record)",
                               "tvk_mkdirAsync(ctx#2, /d, true, 511, options#2) -> call#1",
                               "tvk_freeHandleCtx(ctx#2)",
                               "tvk_freeOptions(options#2)",
                           }));
    // Submitting never completes anything by itself.
    EXPECT_TRUE(got.statuses.empty());
    fake::clearLog();
    // The completion arrives on a fresh context, `ctx#3`, and the binding frees that context after
    // building the status.
    fake::completeBool("call#1", true);
    EXPECT_TRUE(got.only().ok());
    EXPECT_EQ(fake::ops(), (Lines{
                               "<complete call#1 tvk_mkdirAsync>(ctx#3, true)",
                               "tvk_freeHandleCtx(ctx#3)",
                           }));
    fake::clearLog();
    // Only releasing the task frees the call handle; the completion above did not.
    task.reset();
    EXPECT_EQ(fake::calls(), Lines{"tvk_freeOperationCall(call#1)"});
}

// Each of perform, wait and cancel creates a context of its own with
// `tvk_createHandleCtx2(store#1, NULL)` and frees it. A library failure keeps its code and gains a
// prefix naming the step.
TEST_F(AsyncTest, PerformWaitAndCancelDriveTheCallOnAContextOfTheirOwn) {
    Received got;
    TvkTaskPtr task = fs->existsAsync("/e", got.status());
    fake::clearLog();
    struct Case {
        const char *library;
        std::function<TvkStatus()> run;
        std::string prefix;
    };
    const Case cases[] = {
        {"tvk_perform", [&] { return task->perform(); }, "failed to perform, errmsg: "},
        {"tvk_wait", [&] { return task->wait(); }, "failed to wait, errmsg: "},
        {"tvk_cancel", [&] { return task->cancel(); }, "failed to cancel, errmsg: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.library);
        fake::clearLog();
        EXPECT_TRUE(c.run().ok());
        // The first logged op ends in "-> ctx#N". Searching it for "ctx#" finds only that result,
        // because the function name is spelled "Ctx". So the second op must be the library call
        // made on the context just created, answering true.
        EXPECT_EQ(fake::ops()[1], std::string(c.library) + "(" +
                                      fake::ops()[0].substr(fake::ops()[0].find("ctx#")) +
                                      ", call#1) -> true");
        EXPECT_EQ(fake::ops()[0].rfind("tvk_createHandleCtx2(store#1, NULL)", 0), 0u);
        // Scripted only after the successful run, so the failing run of the same case is the one
        // that gets it.
        fake::script(c.library, Reply::Fail(7, "went wrong"));
        TvkStatus status = c.run();
        EXPECT_EQ(status.code(), 7);
        EXPECT_EQ(status.errMsg(), c.prefix + "went wrong");
    }
    // Completes the task's call so that nothing is left pending when the test ends.
    fake::completeBool("call#1", true);
}

TEST_F(AsyncTest, ATaskWithoutACallFreesNothing) {
    { TevraOperation task(nullptr, nullptr); }
    EXPECT_EQ(fake::calls(), Lines{});
}

// ---- file-system members ----

TEST_F(AsyncTest, NothingIsSubmittedWithoutAConnection) {
    // Without a connection, every member returns an empty task, never calls the completion and
    // calls no library function.
    fs->destroy();
    fake::clearLog();
    int called = 0;
    // Generic, so the one counter fits the status, value, info, listing and summary completion
    // types alike.
    auto count = [&](auto...) { ++called; };
    TvkTaskPtr tasks[] = {
        fs->mkdirAsync("/a", true, count),
        fs->renameAsync("/a", "/b", count),
        fs->removeAsync("/a", true, count),
        fs->existsAsync("/a", count),
        fs->getFileInfoAsync("/a", count),
        fs->listDirAsync("/a", true, count),
        fs->getContentSummaryAsync("/a", true, count),
        fs->setPermissionAsync("/a", 0644, count),
        fs->setOwnerAsync("/a", "u", "g", count),
    };
    for (const auto &task : tasks) {
        EXPECT_FALSE(task);
    }
    EXPECT_EQ(called, 0);
    EXPECT_EQ(fake::calls(), Lines{});
}

// `submitted` is the logged submission without its " -> call#1" result. `falseCode` and `falseMsg`
// give the status a completion of false with code 0 must produce.
struct BoolMember {
    const char *submitted;  // the recorded submission, without its result
    std::function<TvkTaskPtr(TvkFileSystem &, TvkStatusCallback)> submit;
    std::string prefix;
    int falseCode;
    std::string falseMsg;
};

// In the rename entry, `tvk_exists` answers 0, so the destination counts as absent: no aside move
// and no completion-time clean-up. Earlier calls take `ctx#2`, so the submission runs on `ctx#3`.
std::vector<BoolMember> BoolMembers() {
    return {
        {"tvk_mkdirAsync(ctx#2, /d, false, 511, options#2)",
         [](TvkFileSystem &fs, TvkStatusCallback cb) { return fs.mkdirAsync("/d", false, cb); },
         "mkdir failed: ", 3005, "mkdir failed: /d"},
        {"tvk_removeAsync(ctx#2, /p, true, options#2)",
         [](TvkFileSystem &fs, TvkStatusCallback cb) { return fs.removeAsync("/p", true, cb); },
         "delete failed: ", 3005, "delete failed: /p recursive 1"},
        {"tvk_existsAsync(ctx#2, /e, options#2)",
         [](TvkFileSystem &fs, TvkStatusCallback cb) { return fs.existsAsync("/e", cb); },
         "exists failed: ", 3001, "/e doesn't exist."},
        {"tvk_setPermissionAsync(ctx#2, /p, -2, options#2)",
         [](TvkFileSystem &fs, TvkStatusCallback cb) {
             // A mode of -2 reaches the library unchanged, as the expected line shows.
             return fs.setPermissionAsync("/p", -2, cb);
         },
         "setPermission failed: ", 3005, "setPermission failed: /p"},
        {"tvk_setOwnerAsync(ctx#2, /p, u, g, options#2)",
         [](TvkFileSystem &fs, TvkStatusCallback cb) {
             return fs.setOwnerAsync("/p", "u", "g", cb);
         },
         "setOwner failed: ", 3005, "setOwner failed: /p"},
        // Absent destination: nothing to clear before the submission.
        {"tvk_renameAsync(ctx#3, /a, /b, options#2)",
         [](TvkFileSystem &fs, TvkStatusCallback cb) {
             fake::script("tvk_exists", Reply::Value(0));
             return fs.renameAsync("/a", "/b", cb);
         },
         "rename failed: ", 3005, "rename failed, from /a to /b"},
    };
}

// For each member, four completions are checked. True with code 0 is OK. False with code 0 gives
// the member's own code and message. Any nonzero code wins even over true and becomes prefix plus
// message. A code without a message leaves the prefix alone, for example "mkdir failed: ".
TEST_F(AsyncTest, BooleanCompletionsBuildTheStatusesOfTheirSynchronousTwins) {
    struct Outcome {
        const char *what;
        bool result;
        int code;
        std::optional<std::string> msg;
    };
    const Outcome outcomes[] = {
        {"true", true, 0, std::nullopt},
        {"false", false, 0, std::nullopt},
        {"code wins over true", true, 3007, "denied"},
        {"code without message", false, 3006, std::nullopt},
    };
    for (const auto &member : BoolMembers()) {
        for (const auto &outcome : outcomes) {
            SCOPED_TRACE(std::string(member.submitted) + " completing " + outcome.what);
            Reconnect();
            Received got;
            TvkTaskPtr task = member.submit(*fs, got.status());
            ASSERT_TRUE(task);
            // The first ten characters ("tvk_mkdirA", "tvk_rename", …) select the submission. For
            // rename, "tvk_rename" would also match an aside move, but the absent destination
            // means none is made, so exactly one line is expected.
            EXPECT_EQ(fake::callsTo(std::string(member.submitted).substr(0, 10)),
                      Lines{std::string(member.submitted) + " -> call#1"});
            fake::completeBool("call#1", outcome.result, outcome.code, outcome.msg);
            const TvkStatus &status = got.only();
            if (outcome.code != 0) {
                EXPECT_EQ(status.code(), outcome.code);
                EXPECT_EQ(status.errMsg(), member.prefix + outcome.msg.value_or(""));
            } else if (!outcome.result) {
                EXPECT_EQ(status.code(), member.falseCode);
                EXPECT_EQ(status.errMsg(), member.falseMsg);
            } else {
                EXPECT_TRUE(status.ok()) << status;
            }
        }
    }
}

// The completion runs on whichever thread completes the call, not the submitting one; `got.thread`
// proves it.
TEST_F(AsyncTest, CompletionsRunOnWhicheverThreadTheLibraryUses) {
    Received got;
    TvkTaskPtr task = fs->removeAsync("/p", false, got.status());
    std::thread::id library;
    std::thread worker([&] {
        library = std::this_thread::get_id();
        fake::completeBool("call#1", false);
    });
    worker.join();
    EXPECT_EQ(got.thread, library);
    EXPECT_NE(got.thread, std::this_thread::get_id());
    // A false result with no code names the non-recursive removal: "recursive 0".
    EXPECT_EQ(got.only().errMsg(), "delete failed: /p recursive 0");
}

// Null completion functions are accepted; all four completions still run without one, and the test
// ends with each task held.
TEST_F(AsyncTest, AnEmptyCompletionFunctionStillCompletesAndFreesEverything) {
    fake::FileStatus st;
    st.path = "/x";
    fake::Listing listing;
    listing.entries = {st};
    TvkTaskPtr tasks[] = {
        fs->mkdirAsync("/a", false, nullptr),
        fs->getFileInfoAsync("/a", nullptr),
        fs->listDirAsync("/a", false, nullptr),
        fs->getContentSummaryAsync("/a", false, nullptr),
    };
    fake::completeBool("call#1", true);
    fake::completeFileStatus("call#2", st);
    fake::completeListing("call#3", listing);
    fake::completeSummary("call#4", fake::Summary{1, 2, 3});
    for (const auto &task : tasks) {
        EXPECT_TRUE(task);
    }
}

// Every completion hands over an info record. It is filled from a handed status even when the code
// is 3001, and a directory's path gains a trailing "/" ("/d" becomes "/d/"). Without a status, the
// path is empty and the length is -1. A 3001 message names the asked path, not the library's text.
TEST_F(AsyncTest, FileInfoCompletionFillsTheRecordWhateverTheCode) {
    fake::FileStatus st;
    st.path = "/d";
    st.type = 1;
    st.size = 0;
    st.mtime = 5;
    struct Case {
        const char *what;
        std::optional<fake::FileStatus> handed;
        int code;
        int expectedCode;
        std::string expectedMsg;
        std::string path;
    };
    const Case cases[] = {
        {"success", st, 0, 0, "", "/d/"},
        {"missing path with a status", st, 3001, 3001, "cant not found /p", "/d/"},
        {"missing path without one", std::nullopt, 3001, 3001, "cant not found /p", ""},
        {"other failure", std::nullopt, 3005, 3005, "get status failed: io", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reconnect();
        std::vector<TvkStatus> statuses;
        std::shared_ptr<TvkFileInfo> info;
        TvkTaskPtr task = fs->getFileInfoAsync("/p", [&](TvkStatus s, auto i) {
            statuses.push_back(s);
            info = i;
        });
        fake::completeFileStatus("call#1", c.handed, c.code, "io");
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].code(), c.expectedCode);
        EXPECT_EQ(statuses[0].errMsg(), c.expectedMsg);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->getPath(), c.path);
        EXPECT_EQ(info->getLength(), c.handed ? 0 : -1);
        // The status object is freed exactly once per completion, also when the library handed
        // NULL.
        EXPECT_EQ(fake::callsTo("tvk_freeFileStatus").size(), 1u) << "freed, also when NULL";
    }
}

// The log shows every field read from the handed status, and the status freed, before the
// context's error code and message are read; the context is freed last.
TEST_F(AsyncTest, FileInfoCompletionTakesTheStatusBeforeReadingTheContext) {
    fake::FileStatus st;
    st.path = "/p";
    std::vector<TvkStatus> statuses;
    TvkTaskPtr task = fs->getFileInfoAsync("/p", [&](TvkStatus s, auto) { statuses.push_back(s); });
    fake::clearLog();
    fake::completeFileStatus("call#1", st, 3001, "gone");
    EXPECT_EQ(fake::calls(), (Lines{
                                 "<complete call#1 tvk_getFileStatusAsync>(ctx#3, status#1)",
                                 "tvk_getFileStatusPath(status#1) -> /p",
                                 "tvk_getFileStatusUser(status#1) -> NULL",
                                 "tvk_getFileStatusGroup(status#1) -> NULL",
                                 "tvk_getFileStatusType(status#1) -> 2",
                                 "tvk_getFileStatusPerm(status#1) -> 420",
                                 "tvk_getFileStatusSize(status#1) -> 0",
                                 "tvk_getFileStatusMtime(status#1) -> 0",
                                 "tvk_getFileStatusAtime(status#1) -> 0",
                                 "tvk_freeFileStatus(status#1)",
                                 "tvk_getHandleCtxErrorCode(ctx#3) -> 3001",
                                 "tvk_getHandleCtxErrorMsg(ctx#3) -> gone",
                                 "tvk_freeHandleCtx(ctx#3)",
                             }));
    ASSERT_EQ(statuses.size(), 1u);
    // Code 3001 rebuilds the message from the asked path, so "gone" does not appear.
    EXPECT_EQ(statuses[0].errMsg(), "cant not found /p");
}

// Three handed entries, one of them NULL, give two infos; the directory `b` (type 1) gets its
// slash. A failing code yields an empty, untruncated listing with no marker, even though the same
// listing was handed.
TEST_F(AsyncTest, ListingCompletionSkipsNullEntriesAndFailsWithAnEmptyListing) {
    fake::FileStatus a;
    a.path = "/t/a";
    fake::FileStatus b;
    b.path = "/t/b";
    b.type = 1;
    fake::Listing listing;
    listing.entries = {a, std::nullopt, b};
    listing.truncated = true;
    listing.marker = "m";

    std::vector<TvkStatus> statuses;
    std::vector<std::shared_ptr<TvkListResult>> lists;
    auto keep = [&](TvkStatus s, std::shared_ptr<TvkListResult> l) {
        statuses.push_back(s);
        lists.push_back(l);
    };
    // Two submissions in a row take separate contexts and option sets (`ctx#2`/`options#2` and
    // `ctx#3`/`options#3`).
    TvkTaskPtr ok = fs->listDirAsync("/t", true, keep);
    TvkTaskPtr failed = fs->listDirAsync("/t", false, keep);
    EXPECT_EQ(fake::callsTo("tvk_listDirAsync"),
              (Lines{"tvk_listDirAsync(ctx#2, /t, true, options#2) -> call#1",
                     "tvk_listDirAsync(ctx#3, /t, false, options#3) -> call#2"}));
    fake::completeListing("call#1", listing);
    fake::completeListing("call#2", listing, 3003, "not a dir");

    ASSERT_EQ(lists.size(), 2u);
    EXPECT_TRUE(statuses[0].ok());
    ASSERT_EQ(lists[0]->infos.size(), 2u);
    EXPECT_EQ(lists[0]->infos[0].getPath(), "/t/a");
    EXPECT_EQ(lists[0]->infos[1].getPath(), "/t/b/");
    EXPECT_TRUE(lists[0]->isTruncated());
    EXPECT_EQ(lists[0]->getNextMarker(), "m");
    EXPECT_EQ(statuses[1].code(), 3003);
    EXPECT_EQ(statuses[1].errMsg(), "get children failed: not a dir");
    EXPECT_TRUE(lists[1]->infos.empty());
    EXPECT_FALSE(lists[1]->isTruncated());
    EXPECT_EQ(lists[1]->getNextMarker(), "");
}

// On success the three totals come through in order; on failure the summary is still handed, with
// every total zero.
TEST_F(AsyncTest, SummaryCompletionGivesTheTotalsOrZeros) {
    std::vector<TvkStatus> statuses;
    std::vector<std::shared_ptr<TvkContentSummary>> sums;
    auto keep = [&](TvkStatus s, std::shared_ptr<TvkContentSummary> c) {
        statuses.push_back(s);
        sums.push_back(c);
    };
    TvkTaskPtr ok = fs->getContentSummaryAsync("/d", true, keep);
    TvkTaskPtr failed = fs->getContentSummaryAsync("/d", false, keep);
    fake::completeSummary("call#1", fake::Summary{10, 2, 1});
    fake::completeSummary("call#2", std::nullopt, 3001, "gone");
    ASSERT_EQ(sums.size(), 2u);
    EXPECT_TRUE(statuses[0].ok());
    EXPECT_EQ(sums[0]->getFileSize(), 10);
    EXPECT_EQ(sums[0]->getFileCount(), 2);
    EXPECT_EQ(sums[0]->getDirCount(), 1);
    EXPECT_EQ(statuses[1].errMsg(), "get content summary failed: gone");
    EXPECT_EQ(sums[1]->getFileSize(), 0);
    EXPECT_EQ(sums[1]->getFileCount(), 0);
    EXPECT_EQ(sums[1]->getDirCount(), 0);
    EXPECT_EQ(fake::callsTo("tvk_getContentSummaryAsync(ctx#2, /d, true"
                            ", options#2)")
                  .size(),
              1u);
}

// A NULL call from the library means refusal. The completion runs at once with the prefixed
// message, and the member returns an empty task. `getFileInfoAsync` still hands an info, of length
// -1.
TEST_F(AsyncTest, ARefusedSubmissionReportsThroughTheCompletionAndReturnsNoTask) {
    Received got;
    fake::script("tvk_mkdirAsync", Reply::Null(3006, "bad handle"));
    EXPECT_FALSE(fs->mkdirAsync("/d", true, got.status()));
    EXPECT_EQ(got.only().code(), 3006);
    EXPECT_EQ(got.only().errMsg(), "mkdir failed: bad handle");

    std::vector<TvkStatus> statuses;
    std::shared_ptr<TvkFileInfo> info;
    fake::script("tvk_getFileStatusAsync", Reply::Null(3006, "bad handle"));
    EXPECT_FALSE(fs->getFileInfoAsync("/d", [&](TvkStatus s, auto i) {
        statuses.push_back(s);
        info = i;
    }));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].errMsg(), "get status failed: bad handle");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->getLength(), -1);
    // TearDown proves that the refused submissions left nothing behind.
}

// The source and destination as the store names them.
void ScriptRenameOfTwoFiles() {
    // Two status look-ups answered in turn: first `/a`, then `/b`. Different paths, one not below
    // the other, so the destination is moved aside when it exists.
    fake::FileStatus src;
    src.path = "/a";
    fake::FileStatus dst;
    dst.path = "/b";
    fake::script("tvk_getFileStatus", Reply::Status(src));
    fake::script("tvk_getFileStatus", Reply::Status(dst));
}

// The destination goes aside before the submission; the completion removes
// it when the rename took place and puts it back otherwise, whether the
// rename failed, was cancelled or its submission refused, but only where its
// place is still free: each move back is a rename that the library is asked
// to refuse when its place is taken.
TEST_F(AsyncTest, RenameMovesTheDestinationAsideAndTheCompletionEndsItsStay) {
    // `complete` is empty for a refused submission, whose completion already ran inside
    // `renameAsync`. `script` queues replies for the calls made while finishing the rename, in the
    // order they are made.
    struct Case {
        const char *what;
        std::function<void()> complete;  // of call#1, if submitted
        Reply submission;
        std::vector<std::pair<const char *, Reply>> script;  // for the completion's calls
        int code;
        std::string msg;  // "<aside>" for the aside name
        Lines after;      // the completion (ctx#7) and the calls it makes; for a refused
                          // submission, the calls after it
    };
    // The reply of a move back refused because its place is taken.
    const Reply taken = Reply::Fail(3002, "rename: File exists");
    // The sixth case traces the worst path: the rename took place, removing the aside copy fails,
    // and undoing `/a` to `/b` is refused. The message therefore gains "; /a is now at /b", then
    // "; the old destination is kept at <aside>". The seventh case succeeds in moving `/b` back to
    // `/a`, but the aside copy's return to `/b` is refused.
    const Case cases[] = {
        {"the rename took place",
         [] { fake::completeBool("call#1", true); },
         Reply::Value(1),
         {},
         0,
         "",
         {"<complete call#1 tvk_renameAsync>(ctx#7, true)",
          "tvk_remove(ctx#8, <aside>, false, NULL) -> true"}},
        {"the rename failed",
         [] { fake::completeBool("call#1", false, 3005, "disk"); },
         Reply::Value(1),
         {},
         3005,
         "rename failed: disk",
         Joined({{"<complete call#1 tvk_renameAsync>(ctx#7, false)"},
                 MoveBackCalls("options#3", 8, "<aside>", "/b", true)})},
        {"the rename answered false",
         [] { fake::completeBool("call#1", false); },
         Reply::Value(1),
         {},
         3005,
         "rename failed, from /a to /b",
         Joined({{"<complete call#1 tvk_renameAsync>(ctx#7, false)"},
                 MoveBackCalls("options#3", 8, "<aside>", "/b", true)})},
        {"the rename was cancelled",
         [] { fake::completeBool("call#1", false, 3009, "cancelled"); },
         Reply::Value(1),
         {},
         3009,
         "rename failed: cancelled",
         Joined({{"<complete call#1 tvk_renameAsync>(ctx#7, false)"},
                 MoveBackCalls("options#3", 8, "<aside>", "/b", true)})},
        {"the rename was cancelled after another entry took the destination",
         [] { fake::completeBool("call#1", false, 3009, "cancelled"); },
         Reply::Value(1),
         {{"tvk_rename", taken}},
         3009,
         "rename failed: cancelled; the old destination is kept at <aside>",
         Joined({{"<complete call#1 tvk_renameAsync>(ctx#7, false)"},
                 MoveBackCalls("options#3", 8, "<aside>", "/b", false)})},
        {"the rename took place, and neither the aside copy nor the source could go",
         [] { fake::completeBool("call#1", true); },
         Reply::Value(1),
         {{"tvk_remove", Reply::Fail(3005, "io")}, {"tvk_rename", taken}},
         3005,
         "delete failed: io; /a is now at /b; the old destination is kept at <aside>",
         Joined({{"<complete call#1 tvk_renameAsync>(ctx#7, true)",
                  "tvk_remove(ctx#8, <aside>, false, NULL) -> false"},
                 MoveBackCalls("options#3", 9, "/b", "/a", false)})},
        {"the rename was undone after another entry took the destination",
         [] { fake::completeBool("call#1", true); },
         Reply::Value(1),
         {{"tvk_remove", Reply::Fail(3005, "io")},
          {"tvk_rename", Reply::Value(1)},
          {"tvk_rename", taken}},
         3005,
         "delete failed: io; the old destination is kept at <aside>",
         Joined({{"<complete call#1 tvk_renameAsync>(ctx#7, true)",
                  "tvk_remove(ctx#8, <aside>, false, NULL) -> false"},
                 MoveBackCalls("options#3", 9, "/b", "/a", true),
                 MoveBackCalls("options#4", 10, "<aside>", "/b", false)})},
        // The completion runs at once, with the submission's own context.
        {"the submission was refused",
         [] {},
         Reply::Null(3006, "bad handle"),
         {},
         3006,
         "rename failed: bad handle",
         MoveBackCalls("options#3", 7, "<aside>", "/b", true)},
    };
    // Only calls starting with these names are compared, with the random aside path written as
    // "<aside>", so context and option numbering of other calls does not matter.
    const std::initializer_list<const char *> shown = {
        "tvk_rename",        "tvk_remove",    "tvk_exists",     "<complete",
        "tvk_createOptions", "tvk_setOption", "tvk_freeOptions"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reconnect();
        ScriptRenameOfTwoFiles();
        // Replies are consumed in call order: the existence check, the aside move with no option
        // (a plain replacing rename), then the submission.
        fake::script("tvk_exists", Reply::Value(1));  // the destination is there
        fake::script("tvk_rename", Reply::Value(1));  // the aside move
        fake::script("tvk_renameAsync", c.submission);
        // Queued behind the shared replies, so they answer only the calls made while the rename is
        // finished.
        for (const auto &[function, reply] : c.script) {
            fake::script(function, reply);
        }
        Received got;
        TvkTaskPtr task = fs->renameAsync("/a", "/b", got.status());
        // A task is returned exactly when the submission's reply is not NULL.
        EXPECT_EQ(bool(task), c.submission.null == false);
        Lines submitted = AsideShown(fake::ops(), shown);
        ASSERT_GE(submitted.size(), 5u);
        // The submission's option set carries its completion, and no option.
        EXPECT_EQ(Lines(submitted.begin(), submitted.begin() + 5),
                  (Lines{"tvk_exists(ctx#2, /b, NULL) -> true",
                         "tvk_rename(ctx#5, /b, <aside>, NULL) -> true",
                         "tvk_createOptions() -> options#2",
                         std::string("tvk_renameAsync(ctx#6, /a, /b, options#2) -> ") +
                             (task ? "call#1" : "NULL"),
                         "tvk_freeOptions(options#2)"}));
        fake::clearLog();
        c.complete();
        // A refused submission finishes inside `renameAsync`, so its moves back are the lines
        // logged after the first five. Otherwise the completion's calls are logged after
        // `clearLog`.
        Lines calls =
            task ? AsideShown(fake::ops(), shown) : Lines(submitted.begin() + 5, submitted.end());
        EXPECT_EQ(calls, c.after);
        EXPECT_EQ(got.only().code(), c.code) << got.only();
        // For "/b", the aside name is "/.b.tvk-aside-" followed by 32 hex digits; replacing it
        // makes the message comparable with the table's "<aside>".
        EXPECT_EQ(AsideReplaced(got.only().errMsg(), "/.b.tvk-aside-"), c.msg);
    }
}

// Neither a missing source nor one that names the destination itself ("//b" is looked up as "/b")
// moves the destination aside. Three look-up replies are queued for the two renames.
TEST_F(AsyncTest, RenameKeepsTheDestinationOfAMissingOrIdenticalSource) {
    fake::FileStatus same;
    same.path = "/b";
    fake::script("tvk_getFileStatus", Reply::Null(3001, "gone"));
    fake::script("tvk_getFileStatus", Reply::Status(same));
    fake::script("tvk_getFileStatus", Reply::Status(same));
    Received got;
    TvkTaskPtr missing = fs->renameAsync("/a", "/b", got.status());
    TvkTaskPtr identical = fs->renameAsync("//b", "/b", got.status());
    ASSERT_TRUE(missing);
    ASSERT_TRUE(identical);
    fake::completeBool("call#1", false, 3001, "no source");
    fake::completeBool("call#2", true);
    EXPECT_EQ(got.statuses.size(), 2u);
    // Nothing was moved, so nothing is removed or moved back.
    EXPECT_EQ(fake::callsTo("tvk_remove"), Lines{});
    // The "(" keeps `tvk_renameAsync` from matching, so this counts only aside moves and moves
    // back.
    EXPECT_EQ(fake::callsTo("tvk_rename("), Lines{});
}

// When the aside move is refused, nothing is submitted, no completion runs and no task is
// returned; the destination stays where it was.
TEST_F(AsyncTest, RenameSubmitsNothingWhenTheDestinationCannotBeMovedAside) {
    ScriptRenameOfTwoFiles();
    fake::script("tvk_rename", Reply::Fail(3007, "denied"));
    Received got;
    EXPECT_FALSE(fs->renameAsync("/a", "/b", got.status()));
    EXPECT_TRUE(got.statuses.empty());
    EXPECT_EQ(fake::callsTo("tvk_renameAsync"), Lines{});
    EXPECT_EQ(fake::callsTo("tvk_remove"), Lines{});

    // A failing existence check lets the submission go on.
    fake::script("tvk_exists", Reply::Fail(3005, "io"));
    TvkTaskPtr task = fs->renameAsync("/a", "/b", got.status());
    ASSERT_TRUE(task);
    // The earlier attempt changed the call numbering, so the newest pending call is completed by
    // name.
    fake::completeBool(Newest(), true);
    EXPECT_TRUE(got.only().ok());
}

// ---- stream members ----

class AsyncStreamTest : public AsyncTest {
protected:
    // Each test starts with a reader on "/f" (`io#1`) and a writer on "/w" (`io#2`), with a
    // cleared log, so expected lines begin with the test's own calls.
    void SetUp() override {
        AsyncTest::SetUp();
        ASSERT_TRUE(fs->openReader("/f", &reader).ok());
        ASSERT_TRUE(fs->openWriter("/w", &writer).ok());
        fake::clearLog();
    }
    // Drops the streams before the base teardown, so their closes and frees happen while the
    // connection still exists.
    void TearDown() override {
        reader.reset();
        writer.reset();
        AsyncTest::TearDown();
    }

    TvkReaderPtr reader;  // io#1
    TvkWriterPtr writer;  // io#2
};

// The first reply of each case is handed to the completion (its bytes put
// in the buffer as the library would); the rest answer continuation reads.
TvkStatus ReadThroughCompletion(const ReadCase &c, char *scratch,
                                const std::function<TvkTaskPtr(TvkStatusCallback)> &submit) {
    // The first reply stands for the library's asynchronous answer. Its bytes are copied into the
    // buffer before the completion, because the completion only receives a count. Continuation
    // reads for a short count are answered by the remaining replies through `tvk_read` or
    // `tvk_pread`.
    Received got;
    TvkTaskPtr task = submit(got.status());
    EXPECT_TRUE(task);
    const Reply &first = c.replies[0];
    std::memcpy(scratch, first.data.data(), first.data.size());
    fake::completeInt64(Newest(), first.value, first.code, first.msg);
    return got.only();
}

// A failure handed to a completion together with its first count names the
// read as if that count had been read (the count wraps as an unsigned one).
size_t HandedDone(size_t done, int64_t readed) {
    // With nothing read yet, the handed count is taken as done, cast to `size_t`. A count of -1
    // wraps to SIZE_MAX, so for a 10-byte read `asked = 10 + 0 - SIZE_MAX` wraps to 11, matching
    // "size 11 readed -1".
    return done == 0 ? static_cast<size_t>(readed) : done;
}

TEST_F(AsyncStreamTest, ReadCompletionsFinishAShortReadInPlace) {
    auto failed = [](size_t done, size_t size, int64_t readed, const std::string &msg) {
        // The size named is what remained when the failing read began: the total, minus what the
        // earlier reads already delivered.
        size_t asked = size + done - HandedDone(done, readed);
        return "failed to read /f size " + std::to_string(asked) + " readed " +
               std::to_string(readed) + ", errmsg: " + msg;
    };
    for (const auto &c : ReadCases(failed)) {
        CheckRead(
            c, "tvk_read",
            [&](size_t n, std::string_view *view, char *scratch) {
                return ReadThroughCompletion(c, scratch, [&](TvkStatusCallback cb) {
                    return reader->readAsync(n, view, scratch, cb);
                });
            },
            [](char *at, size_t count, size_t) {
                return "tvk_read(ctx, " + fake::addr(at) + ", " + std::to_string(count) + ", NULL)";
            },
            1);
    }
}

TEST_F(AsyncStreamTest, PositionedReadCompletionsReadOnAtTheirOffset) {
    auto failed = [](size_t done, size_t size, int64_t readed, const std::string &msg) {
        // `at` is printed as signed after adding 100. A handed -1 wraps to SIZE_MAX, which cast
        // back to int64 is -1, giving offset 99.
        size_t at = HandedDone(done, readed);
        return "failed to read /f offset " + std::to_string(100 + static_cast<int64_t>(at)) +
               " size " + std::to_string(size + done - at) + " readed " + std::to_string(readed) +
               ", errmsg: " + msg;
    };
    for (const auto &c : ReadCases(failed)) {
        CheckRead(
            c, "tvk_pread",
            [&](size_t n, std::string_view *view, char *scratch) {
                return ReadThroughCompletion(c, scratch, [&](TvkStatusCallback cb) {
                    return reader->preadAsync(100, n, view, scratch, cb);
                });
            },
            [](char *at, size_t count, size_t done) {
                return "tvk_pread(ctx, " + fake::addr(at) + ", " + std::to_string(count) + ", " +
                       std::to_string(100 + done) + ", NULL)";
            },
            1);
    }
}

// A failure handed with its count never updates the view and never triggers a continuation read.
// Its message is built from the handed count: at offset 100 with 3 handed, "offset 103 size 7".
TEST_F(AsyncStreamTest, AHandedFailureNamesTheReadFromTheHandedCount) {
    struct Case {
        const char *what;
        bool positioned;
        int64_t offset;
        int64_t handed;
        std::string msg;
    };
    const Case cases[] = {
        {"positioned, nothing read", true, 100, 0,
         "failed to read /f offset 100 size 10 readed 0, errmsg: m"},
        {"positioned, 3 handed", true, 100, 3,
         "failed to read /f offset 103 size 7 readed 3, errmsg: m"},
        {"positioned, -1 handed", true, 100, -1,
         "failed to read /f offset 99 size 11 readed -1, errmsg: m"},
        {"negative offset prints signed", true, -5, 0,
         "failed to read /f offset -5 size 10 readed 0, errmsg: m"},
        {"sequential, 3 handed", false, 0, 3, "failed to read /f size 7 readed 3, errmsg: m"},
        {"sequential, -2 handed", false, 0, -2, "failed to read /f size 12 readed -2, errmsg: m"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char scratch[10];
        const std::string_view untouched("untouched");
        std::string_view view = untouched;
        Received got;
        TvkTaskPtr task = c.positioned
                              ? reader->preadAsync(c.offset, 10, &view, scratch, got.status())
                              : reader->readAsync(10, &view, scratch, got.status());
        fake::clearLog();
        fake::completeInt64(Newest(), c.handed, 9, "m");
        EXPECT_EQ(got.only().code(), 9);
        EXPECT_EQ(got.only().errMsg(), c.msg);
        EXPECT_EQ(view.data(), untouched.data());
        EXPECT_EQ(fake::callsTo("tvk_read"), Lines{}) << "a failure is not read on from";
        EXPECT_EQ(fake::callsTo("tvk_pread"), Lines{});
    }
}

// A zero-byte read is still submitted, on a context bound to the reader's `io#1`, with the
// caller's buffer. Completing with 0 points the view at that buffer with size 0. A later perform
// creates yet another context for the same stream.
TEST_F(AsyncStreamTest, ReadSubmissionsPassTheBufferAndAZeroCountGoesThrough) {
    char scratch[10];
    std::string_view view("x");
    Received got;
    TvkTaskPtr task = reader->readAsync(0, &view, scratch, got.status());
    EXPECT_EQ(fake::ops(),
              (Lines{
                  "tvk_createHandleCtx2(store#1, io#1) -> ctx#4",
                  "tvk_createOptions() -> options#2",
                  "tvk_setInt64Callback(options#2)",
                  "tvk_setCallbackContext(options#2, record)",
                  "tvk_readAsync(ctx#4, " + fake::addr(scratch) + ", 0, options#2) -> call#1",
                  "tvk_freeHandleCtx(ctx#4)",
                  "tvk_freeOptions(options#2)",
              }));
    fake::completeInt64("call#1", 0);
    EXPECT_TRUE(got.only().ok());
    EXPECT_EQ(view.data(), scratch);
    EXPECT_EQ(view.size(), 0u);
    fake::clearLog();
    task->perform();
    EXPECT_EQ(fake::ops()[0], "tvk_createHandleCtx2(store#1, io#1) -> ctx#6");
}

// The refused read names its whole size and nothing read, and leaves the caller's view as it was.
TEST_F(AsyncStreamTest, ARefusedReadReportsItsFailureAndLeavesTheView) {
    char scratch[10];
    std::string_view view("untouched");
    Received got;
    fake::script("tvk_readAsync", Reply::Null(3006, "bad stream"));
    EXPECT_FALSE(reader->readAsync(10, &view, scratch, got.status()));
    EXPECT_EQ(got.only().code(), 3006);
    EXPECT_EQ(got.only().errMsg(), "failed to read /f size 10 readed 0, errmsg: bad stream");
    EXPECT_EQ(view, "untouched");
}

// Even empty vectors are turned into library arrays: one buffer array and two long arrays. Only
// the completion frees them, after its context, in the order shown. The count in the message comes
// from the handed size of the buffers.
TEST_F(AsyncStreamTest, PreadvSubmitsTheArraysAndItsCompletionFreesThem) {
    Received got;
    TvkTaskPtr task = reader->preadvAsync({}, {}, {}, got.status());
    EXPECT_EQ(fake::callsTo("tvk_preadvAsync"),
              Lines{"tvk_preadvAsync(ctx#4, buffers#1, longs#2, longs#1, options#2) -> call#1"});
    fake::clearLog();
    fake::completeInt64("call#1", -1, 3005, "io");
    EXPECT_EQ(got.only().code(), 3005);
    EXPECT_EQ(got.only().errMsg(), "failed to preadv /f ranges 0, errmsg: io");
    EXPECT_EQ(fake::calls(), (Lines{
                                 "<complete call#1 tvk_preadvAsync>(ctx#5, -1)",
                                 "tvk_getFileBuffersSize(buffers#1) -> 0",
                                 "tvk_getHandleCtxErrorCode(ctx#5) -> 3005",
                                 "tvk_getHandleCtxErrorMsg(ctx#5) -> io",
                                 "tvk_freeHandleCtx(ctx#5)",
                                 "tvk_freeFileBuffers(buffers#1)",
                                 "tvk_freeLongs(longs#2)",
                                 "tvk_freeLongs(longs#1)",
                             }));

    // The sequences are not compared here: each array gets its own.
    char a[2];
    // Vectors of different lengths are still passed to the library; here the refusal reports
    // "ranges 1".
    fake::script("tvk_preadvAsync", Reply::Null(3006, "uneven"));
    EXPECT_FALSE(reader->preadvAsync({1, 2}, {2}, {a}, got.status()));
    EXPECT_EQ(got.statuses.back().errMsg(), "failed to preadv /f ranges 1, errmsg: uneven");
}

// Value completions hand over whatever value came, also on failure: -4 arrives together with code
// 3006. Each case checks that the submission runs on a context bound to the right stream.
TEST_F(AsyncStreamTest, ValueCompletionsPassTheHandedValueAlways) {
    struct Case {
        const char *what;
        std::function<TvkTaskPtr(TvkInt64ResultCallback)> submit;
        std::string stream;     // the I/O context of the submission
        std::string submitted;  // the submission, from its name up to its option set
        std::string prefix;
    };
    const Case cases[] = {
        {"reader tell", [&](auto cb) { return reader->tellAsync(cb); }, "io#1", "tvk_tellAsync(",
         "file tell failed: "},
        {"seek", [&](auto cb) { return reader->seekAsync(33, cb); }, "io#1", "tvk_seekAsync(",
         "file seek failed: "},
        {"length", [&](auto cb) { return reader->getFileLengthAsync(cb); }, "io#1",
         "tvk_getFileLengthAsync(", "get file length failed: "},
        {"writer tell", [&](auto cb) { return writer->tellAsync(cb); }, "io#2", "tvk_tellAsync(",
         "file tell failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::clearLog();
        Received got;
        TvkTaskPtr ok = c.submit(got.value());
        TvkTaskPtr failing = c.submit(got.value());
        Lines ops = fake::ops();
        // The context's name is the text after "-> " in the first op. Op 4 is the submission,
        // after the context, option set, callback and record.
        std::string ctx = ops[0].substr(ops[0].find("-> ") + 3);
        EXPECT_EQ(ops[0], "tvk_createHandleCtx2(store#1, " + c.stream + ") -> " + ctx);
        EXPECT_EQ(ops[4].rfind(c.submitted + ctx, 0), 0u) << ops[4];
        if (std::string(c.what) == "seek") {
            EXPECT_NE(ops[4].find(", 33, options#"), std::string::npos) << ops[4];
        }
        auto pending = fake::pending();
        ASSERT_EQ(pending.size(), 2u);
        fake::completeInt64(pending[0].substr(0, pending[0].find(' ')), 12);
        fake::completeInt64(pending[1].substr(0, pending[1].find(' ')), -4, 3006, "bad");
        ASSERT_EQ(got.statuses.size(), 2u);
        EXPECT_TRUE(got.statuses[0].ok());
        EXPECT_EQ(got.statuses[1].code(), 3006);
        EXPECT_EQ(got.statuses[1].errMsg(), c.prefix + "bad");
        EXPECT_EQ(got.values, (std::vector<int64_t>{12, -4}));
    }
}

// Completing a close marks the stream closed even when it fails, so the destructors that follow
// only free the I/O contexts and close nothing again.
TEST_F(AsyncStreamTest, AnAsynchronousCloseMarksTheStreamClosedEvenWhenItFails) {
    Received got;
    TvkTaskPtr closing = reader->closeAsync(got.status());
    TvkTaskPtr closingWriter = writer->closeAsync(got.status());
    EXPECT_FALSE(reader->closed());
    std::thread([&] {
        fake::completeBool("call#1", false, 3005, "flush lost");
        fake::completeBool("call#2", true);
    }).join();
    ASSERT_EQ(got.statuses.size(), 2u);
    EXPECT_EQ(got.statuses[0].errMsg(), "close file failed: flush lost");
    EXPECT_TRUE(got.statuses[1].ok());
    EXPECT_TRUE(reader->closed());
    EXPECT_TRUE(writer->closed());
    fake::clearLog();
    reader.reset();
    writer.reset();
    EXPECT_EQ(fake::ops(), (Lines{"tvk_freeIOContext(io#1)", "tvk_freeIOContext(io#2)"}));
}

// The completions judge the handed value as the synchronous calls do.
TEST_F(AsyncStreamTest, HandedFailureValuesFailWhateverTheCode) {
    // A write count of -1 and a false flush or close with code 0 each become code 3005, naming the
    // stream's path.
    Received got;
    TvkTaskPtr written = writer->writeAsync("x", got.status());
    TvkTaskPtr flushed = writer->flushAsync(got.status());
    TvkTaskPtr closedReader = reader->closeAsync(got.status());
    TvkTaskPtr closedWriter = writer->closeAsync(got.status());
    fake::completeInt64("call#1", -1);
    fake::completeBool("call#2", false);
    fake::completeBool("call#3", false);
    fake::completeBool("call#4", false);
    ASSERT_EQ(got.statuses.size(), 4u);
    const char *messages[] = {"write file failed: /w", "flush file failed: /w",
                              "close file failed: /f", "close file failed: /w"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got.statuses[i].code(), 3005) << i;
        EXPECT_EQ(got.statuses[i].errMsg(), messages[i]);
    }
}

// A refused close leaves the stream open. Releasing the writer then closes it synchronously, on a
// new context.
TEST_F(AsyncStreamTest, ARefusedCloseLeavesTheStreamOpenForItsDestructorToClose) {
    Received got;
    fake::script("tvk_closeAsync", Reply::Null(3006, "busy"));
    fake::script("tvk_closeAsync", Reply::Null(3006, "busy"));
    EXPECT_FALSE(reader->closeAsync(got.status()));
    EXPECT_FALSE(writer->closeAsync(got.status()));
    ASSERT_EQ(got.statuses.size(), 2u);
    EXPECT_EQ(got.statuses[1].errMsg(), "close file failed: busy");
    EXPECT_FALSE(reader->closed());
    EXPECT_FALSE(writer->closed());
    fake::clearLog();
    writer.reset();
    EXPECT_EQ(fake::callsTo("tvk_close("), Lines{"tvk_close(ctx#6, NULL) -> true"});
}

// After a synchronous close, the writer still submits write, flush and close. A nonzero code fails
// each one, even a count of 7 or a true result, each with its own prefix.
TEST_F(AsyncStreamTest, WriterMembersSubmitEvenWhenClosedAndReportTheirOwnPrefixes) {
    ASSERT_TRUE(writer->close().ok());
    fake::clearLog();
    const std::string data = "payload";
    Received got;
    TvkTaskPtr written = writer->writeAsync(data, got.status());
    TvkTaskPtr flushed = writer->flushAsync(got.status());
    TvkTaskPtr closed = writer->closeAsync(got.status());
    EXPECT_EQ(
        fake::callsTo("tvk_writeAsync"),
        Lines{"tvk_writeAsync(ctx#5, " + fake::addr(data.data()) + ", 7, options#2) -> call#1"});
    EXPECT_EQ(fake::pending().size(), 3u);
    fake::completeInt64("call#1", 7, 3006, "closed");
    fake::completeBool("call#2", false, 3006, "closed");
    fake::completeBool("call#3", true, 3006, "closed");
    ASSERT_EQ(got.statuses.size(), 3u);
    EXPECT_EQ(got.statuses[0].errMsg(), "write file failed: closed");
    EXPECT_EQ(got.statuses[1].errMsg(), "flush file failed: closed");
    EXPECT_EQ(got.statuses[2].errMsg(), "close file failed: closed");
}

}  // namespace
