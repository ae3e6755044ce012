// Asynchronous calls on both backends: completions, perform, wait, cancel,
// freeing call handles, destroying a store with calls queued, and many
// calls at once.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TvkTestUtil.h"

namespace tvktest {
namespace {

using namespace std::chrono_literals;

// What one completion saw. Each completion frees its context and any record
// it was handed, as the binding layer's do.
struct Done {
    // Counts the completion's runs. It is atomic because a worker thread may bump it while the
    // test thread reads it. Every test expects exactly 1, or 0 for a call that must never
    // complete.
    std::atomic<int> runs{0};
    // Starts at -1, not 0, so a completion that never ran cannot pass for a success.
    int code = -1;
    std::string msg;
    bool flag = false;
    int64_t value = 0;
    bool gotRecord = false;
    std::string path;   // of a file status
    int64_t count = 0;  // entries of a listing, files of a summary
    // The thread Record ran on; the perform test compares it with the test's own thread.
    std::thread::id thread;
    // Points at a flag the destroy test raises right after tvk_destroyStore returns, so any
    // completion that runs later fails the test from inside Record.
    std::atomic<bool> *lateFlag = nullptr;  // set when the completion ran after it was raised
    // A delay taken after the outcome is recorded and before runs rises, so the wait test can tell
    // whether tvk_wait returns before or after the completion does.
    std::chrono::milliseconds sleep{0};
    std::atomic<bool> returned{false};
    Signal ran;  // set by Finish, the completion's last touch: the test may free it then

    // Reads the code and message before freeing the context, because they come from the context
    // and are not read again after tvk_freeHandleCtx; the Done keeps its own copies.
    void Record(TvkHandleCtx_t ctx) {
        code = tvk_getHandleCtxErrorCode(ctx);
        msg = tvk_getHandleCtxErrorMsg(ctx);
        thread = std::this_thread::get_id();
        tvk_freeHandleCtx(ctx);
        // The check comes after the context is freed, so a late completion has still released what
        // it was handed when it reports the failure.
        if (lateFlag != nullptr && lateFlag->load()) {
            ADD_FAILURE() << "a completion ran after tvk_destroyStore returned";
        }
        // The sleep sits before ++runs, so a reader that sees runs at 1 knows the sleep is over.
        std::this_thread::sleep_for(sleep);
        ++runs;
    }

    // Sets returned before signalling, so a thread woken by ran always sees returned true. After
    // ran.Set the test may destroy this Done, so nothing may touch it afterwards.
    void Finish() {
        returned = true;
        ran.Set();
    }
};

// Stores the result before Record, so the flag is in place before runs rises and before the test
// is woken.
void BoolDone(TvkHandleCtx_t ctx, bool result, void *userdata) {
    auto *d = static_cast<Done *>(userdata);
    d->flag = result;
    d->Record(ctx);
    d->Finish();
}

void Int64Done(TvkHandleCtx_t ctx, int64_t result, void *userdata) {
    auto *d = static_cast<Done *>(userdata);
    d->value = result;
    d->Record(ctx);
    d->Finish();
}

// Status is null on failure; the missing-file case expects gotRecord false. The path is read only
// when a record came, but the record is freed in every case.
void StatusDone(TvkHandleCtx_t ctx, TvkFileStatus_t status, void *userdata) {
    auto *d = static_cast<Done *>(userdata);
    d->gotRecord = status != nullptr;
    if (status != nullptr) {
        d->path = tvk_getFileStatusPath(status);
    }
    tvk_freeFileStatus(status);
    d->Record(ctx);
    d->Finish();
}

// Records whether a listing arrived, then reads its size and frees it with no null check of its
// own. A cancelled call hands a null listing, and the cancel test expects gotRecord false for it.
void ListDone(TvkHandleCtx_t ctx, TvkListDirResult_t list, void *userdata) {
    auto *d = static_cast<Done *>(userdata);
    d->gotRecord = list != nullptr;
    d->count = tvk_getListDirResultSize(list);
    tvk_freeListDirResult(list);
    d->Record(ctx);
    d->Finish();
}

// Same pattern as ListDone, taking the file count of the summary.
void SummaryDone(TvkHandleCtx_t ctx, TvkContentSummary_t summary, void *userdata) {
    auto *d = static_cast<Done *>(userdata);
    d->gotRecord = summary != nullptr;
    d->count = tvk_getContentSummaryFileCount(summary);
    tvk_freeContentSummary(summary);
    d->Record(ctx);
    d->Finish();
}

// Holds the worker that runs its completion until the test opens it, so a
// one-thread store has calls waiting in its queue for certain.
// The per-call option set of one completion.
class CallOptions {
public:
    // Registers one completion for every result kind and points all of them at the same Done.
    // Whichever asynchronous call is given this set, its outcome lands in that Done. The set is
    // freed when this object goes; the rename test frees it before its call runs.
    explicit CallOptions(Done *done) : opts_(tvk_createOptions()) {
        tvk_setBoolCallback(opts_, BoolDone);
        tvk_setInt64Callback(opts_, Int64Done);
        tvk_setFileStatusCallback(opts_, StatusDone);
        tvk_setListDirResultCallback(opts_, ListDone);
        tvk_setContentSummaryCallback(opts_, SummaryDone);
        tvk_setCallbackContext(opts_, done);
    }
    ~CallOptions() { tvk_freeOptions(opts_); }
    // Converts implicitly so a CallOptions can be passed wherever a TvkOptions_t is wanted, such
    // as straight into a tvk_*Async call.
    operator TvkOptions_t() const { return opts_; }

private:
    TvkOptions_t opts_;
};

// Fixture parameterised by backend name, "local" or "memory". It owns the temporary folder used by
// the local backend and remembers the store URI across Open calls.
class Async : public ::testing::TestWithParam<std::string> {
protected:
    std::unique_ptr<Store> Open(const Options &options = {}) {
        if (uri_.empty()) {
            uri_ = GetParam() == "local" ? "file://" + dir_.path() : UniqueMemUri("async");
        }
        auto s = std::make_unique<Store>(uri_, options);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. The failure is recorded and the store is still returned.
        EXPECT_TRUE(s->inited()) << s->init().msg;
        return s;
    }

    // Submits `submit(ctx, options)` with a completion recording into `done`
    // and waits for it.
    template <typename F>
    void RunAndWait(TvkStore_t store, TvkIOContext_t stream, Done *done, F submit) {
        // The option set lives until RunAndWait returns, well after the wait, so the completion
        // never outlives its registration here.
        CallOptions opts(done);
        TvkOperationCall_t call;
        {
            // The submitting context lives only inside this scope, and a separate context drives
            // the wait. The call is therefore shown not to depend on the context it was submitted
            // with.
            Ctx ctx(store, stream);
            call = submit(ctx.get(), static_cast<TvkOptions_t>(opts));
            // ASSERT leaves RunAndWait on a null call, so no wait or free is attempted on it.
            ASSERT_NE(call, nullptr) << ctx.msg();
            EXPECT_EQ(ctx.code(), 0);
        }
        Ctx w(store, stream);
        EXPECT_TRUE(tvk_wait(w, call));
        EXPECT_EQ(w.code(), 0);
        tvk_freeOperationCall(call);
        // Checked after tvk_wait returns true. Wait returns only once the completion has returned,
        // so a count other than 1 is a real failure, not a race.
        EXPECT_EQ(done->runs.load(), 1);
    }

    // Holds the local backend's files and removes them when the fixture goes.
    TempDir dir_;
    std::string uri_;
};

// Uses the parameter as the test-name suffix, giving names such as Backends/Async.X/local.
INSTANTIATE_TEST_SUITE_P(Backends, Async, ::testing::Values("local", "memory"),
                         [](const auto &info) { return info.param; });

TEST_P(Async, FileSystemCallsCompleteWithTheOutcomeOfTheirSyncTwins) {
    auto s = Open();
    ASSERT_EQ(WriteFile(*s, "/d/f", "12345").code, 0);
    struct Case {
        const char *name;
        std::function<TvkOperationCall_t(TvkHandleCtx_t, TvkOptions_t)> submit;
        int code;
        bool flag;
    };
    // The cases share one store and run in order, each depending on the ones before. mkdir creates
    // /new/dir, rename moves /new to /renamed, and the last case removes /renamed recursively.
    // That leaves only /d and /d/f behind.
    const Case cases[] = {
        {"mkdir", [](auto c, auto o) { return tvk_mkdirAsync(c, "/new/dir", true, 0777, o); }, 0,
         true},
        {"mkdir on a file", [](auto c, auto o) { return tvk_mkdirAsync(c, "/d/f", true, 0777, o); },
         TVK_EEXIST, false},
        {"exists", [](auto c, auto o) { return tvk_existsAsync(c, "/d/f", o); }, 0, true},
        {"exists absent", [](auto c, auto o) { return tvk_existsAsync(c, "/nope", o); }, 0, false},
        {"rename", [](auto c, auto o) { return tvk_renameAsync(c, "/new", "/renamed", o); }, 0,
         true},
        {"setPermission", [](auto c, auto o) { return tvk_setPermissionAsync(c, "/d/f", 0600, o); },
         0, true},
        {"setOwner",  // to a name any user may give its own file
         [me = OwnAccount().user](auto c, auto o) {
             // Captures the account name by value; an empty group is passed alongside it.
             return tvk_setOwnerAsync(c, "/d/f", me.c_str(), "", o);
         },
         0, true},
        {"remove non-empty", [](auto c, auto o) { return tvk_removeAsync(c, "/d", false, o); },
         TVK_ENOTEMPTY, false},
        {"remove", [](auto c, auto o) { return tvk_removeAsync(c, "/renamed", true, o); }, 0, true},
    };
    // Each case gets a fresh Done, so no result carries over from the previous case.
    for (const auto &c : cases) {
        Done done;
        RunAndWait(*s, nullptr, &done, c.submit);
        EXPECT_EQ(done.code, c.code) << c.name << ": " << done.msg;
        EXPECT_EQ(done.flag, c.flag) << c.name;
    }
    Done status;
    RunAndWait(*s, nullptr, &status,
               [](auto c, auto o) { return tvk_getFileStatusAsync(c, "/d/f", o); });
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.path, "/d/f");
    Done missing;
    RunAndWait(*s, nullptr, &missing,
               [](auto c, auto o) { return tvk_getFileStatusAsync(c, "/gone", o); });
    EXPECT_EQ(missing.code, TVK_ENOENT);
    EXPECT_FALSE(missing.gotRecord);
    Done list;
    RunAndWait(*s, nullptr, &list,
               [](auto c, auto o) { return tvk_listDirAsync(c, "/", true, o); });
    EXPECT_EQ(list.code, 0);
    // A recursive listing of "/" after the cases sees /d and /d/f, which makes 2.
    EXPECT_EQ(list.count, 2);
    Done summary;
    RunAndWait(*s, nullptr, &summary,
               [](auto c, auto o) { return tvk_getContentSummaryAsync(c, "/", true, o); });
    EXPECT_EQ(summary.code, 0);
    // The summary's file count includes only /d/f, so it is 1.
    EXPECT_EQ(summary.count, 1);
}

// The buffers belong to the caller and must stay valid until the call completes. RunAndWait waits
// every time, so stack arrays are enough here.
TEST_P(Async, StreamCallsUseTheCallersBuffers) {
    auto s = Open();
    ASSERT_EQ(WriteFile(*s, "/data", "0123456789").code, 0);
    Ctx open(*s);
    TvkIOContext_t r = tvk_open(open, "/data", TVK_O_READ, 0, nullptr);
    ASSERT_NE(r, nullptr);
    char buf[16] = {};
    Done read;
    // Reads 4 bytes from the start of "0123456789", giving "0123" with a result of 4.
    RunAndWait(*s, r, &read, [&](auto c, auto o) { return tvk_readAsync(c, buf, 4, o); });
    EXPECT_EQ(read.value, 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    Done pread;
    // Reads 3 bytes at offset 7, giving "789".
    RunAndWait(*s, r, &pread, [&](auto c, auto o) { return tvk_preadAsync(c, buf, 3, 7, o); });
    EXPECT_EQ(pread.value, 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    char a[2], b[2];
    TvkFileBuffers_t bufs = tvk_createFileBuffers();
    TvkLongs_t lens = tvk_createLongs();
    TvkLongs_t offs = tvk_createLongs();
    // Two 2-byte buffers read at offsets 0 and 8 give "01" and "89", so the result is the total,
    // 4.
    tvk_appendFileBuffer(bufs, a);
    tvk_appendFileBuffer(bufs, b);
    tvk_appendLong(lens, 2);
    tvk_appendLong(lens, 2);
    tvk_appendLong(offs, 0);
    tvk_appendLong(offs, 8);
    Done preadv;
    RunAndWait(*s, r, &preadv,
               [&](auto c, auto o) { return tvk_preadvAsync(c, bufs, lens, offs, o); });
    EXPECT_EQ(preadv.value, 4);
    EXPECT_EQ(std::string(a, 2) + std::string(b, 2), "0189");
    tvk_freeFileBuffers(bufs);
    tvk_freeLongs(lens);
    tvk_freeLongs(offs);
    Done seek, tell, length, eof, negative, close;
    RunAndWait(*s, r, &seek, [](auto c, auto o) { return tvk_seekAsync(c, 9, o); });
    RunAndWait(*s, r, &tell, [](auto c, auto o) { return tvk_tellAsync(c, o); });
    RunAndWait(*s, r, &length, [](auto c, auto o) { return tvk_getFileLengthAsync(c, o); });
    EXPECT_EQ(tell.value, 9);
    EXPECT_EQ(length.value, 10);
    RunAndWait(*s, r, &eof, [&](auto c, auto o) { return tvk_readAsync(c, buf, 8, o); });
    EXPECT_EQ(eof.value, 1);
    // A negative offset fails in the completion with TVK_EINVAL, not at submission.
    RunAndWait(*s, r, &negative, [](auto c, auto o) { return tvk_seekAsync(c, -3, o); });
    EXPECT_EQ(negative.code, TVK_EINVAL);
    RunAndWait(*s, r, &close, [](auto c, auto o) { return tvk_closeAsync(c, o); });
    EXPECT_EQ(close.code, 0);
    EXPECT_TRUE(close.flag);
    // Closing the stream and freeing its context are separate steps; the context is freed only
    // after the asynchronous close has completed.
    tvk_freeIOContext(r);

    TvkIOContext_t w = tvk_open(open, "/out", TVK_O_WRITE, 0644, nullptr);
    ASSERT_NE(w, nullptr);
    Done write, flush, wtell, wclose;
    // The literal stays alive for the whole program, so it outlives the call.
    RunAndWait(*s, w, &write, [](auto c, auto o) { return tvk_writeAsync(c, "abcdef", 6, o); });
    EXPECT_EQ(write.value, 6);
    RunAndWait(*s, w, &flush, [](auto c, auto o) { return tvk_flushAsync(c, o); });
    EXPECT_TRUE(flush.flag);
    RunAndWait(*s, w, &wtell, [](auto c, auto o) { return tvk_tellAsync(c, o); });
    EXPECT_EQ(wtell.value, 6);
    RunAndWait(*s, w, &wclose, [](auto c, auto o) { return tvk_closeAsync(c, o); });
    EXPECT_EQ(wclose.code, 0);
    tvk_freeIOContext(w);
    // ReadFile sees all six bytes only because the write, flush and close before it have each
    // completed.
    EXPECT_EQ(ReadFile(*s, "/out"), "abcdef");
}

TEST_P(Async, AsyncCallsHitTheFailpointsOfTheirSyncTwins) {
    // The mkdir failpoint sets an error code and message; the read failpoint sets only a return
    // value.
    auto s =
        Open({{"tvk.failpoint.mkdir", "code=3005;msg=no room"}, {"tvk.failpoint.read", "ret=-2"}});
    Done mkdir;
    RunAndWait(*s, nullptr, &mkdir,
               [](auto c, auto o) { return tvk_mkdirAsync(c, "/x", true, 0777, o); });
    EXPECT_EQ(mkdir.code, 3005);
    EXPECT_EQ(mkdir.msg, "no room");
    ASSERT_EQ(WriteFile(*s, "/f", "abc").code, 0);
    Ctx open(*s);
    TvkIOContext_t r = tvk_open(open, "/f", TVK_O_READ, 0, nullptr);
    char buf[4];
    Done read;
    RunAndWait(*s, r, &read, [&](auto c, auto o) { return tvk_readAsync(c, buf, 4, o); });
    EXPECT_EQ(read.code, 0);
    // The read failpoint's value arrives as the call's result, with error code 0, not as an error.
    EXPECT_EQ(read.value, -2);
    tvk_freeIOContext(r);
}

TEST_P(Async, PerformRunsAWaitingCallOnTheCallingThread) {
    // One worker, held busy by the blocker, keeps the mkdir in the queue until perform takes it.
    auto s = Open({{"tvk.async.threads", "1"}});
    HeldCall blocker;
    TvkOperationCall_t block = HoldWorker(*s, &blocker);
    Done done;
    CallOptions opts(&done);
    Ctx ctx(*s);
    TvkOperationCall_t call = tvk_mkdirAsync(ctx, "/performed", false, 0777, opts);
    ASSERT_NE(call, nullptr);
    Ctx p(*s);
    EXPECT_TRUE(tvk_perform(p, call));
    EXPECT_EQ(p.code(), 0);
    EXPECT_EQ(done.runs.load(), 1);  // done before perform returned
    EXPECT_EQ(done.thread, std::this_thread::get_id());
    // The blocker has not run, so the mkdir ran on this thread and not on the worker.
    EXPECT_EQ(blocker.runs.load(), 0);  // the worker is still busy
    EXPECT_TRUE(tvk_perform(p, call));  // again: already done, nothing runs twice
    blocker.Open();
    // Opens the gate before waiting on the blocking call; otherwise the wait would never return.
    EXPECT_TRUE(tvk_wait(p, block));
    EXPECT_EQ(blocker.runs.load(), 1);
    tvk_freeOperationCall(call);
    tvk_freeOperationCall(block);
    Ctx e(*s);
    EXPECT_TRUE(tvk_exists(e, "/performed", nullptr));
    EXPECT_EQ(done.runs.load(), 1);
}

TEST_P(Async, CancelStopsACallThatHasNotStarted) {
    // All four calls queue behind the held worker, so each is still waiting when it is cancelled.
    auto s = Open({{"tvk.async.threads", "1"}});
    HeldCall blocker;
    TvkOperationCall_t block = HoldWorker(*s, &blocker);
    Done mkdir, status, list, summary;
    CallOptions mkdirOpts(&mkdir), statusOpts(&status), listOpts(&list), summaryOpts(&summary);
    Ctx ctx(*s);
    std::vector<TvkOperationCall_t> calls = {
        tvk_mkdirAsync(ctx, "/never", true, 0777, mkdirOpts),
        tvk_getFileStatusAsync(ctx, "/", statusOpts),
        tvk_listDirAsync(ctx, "/", false, listOpts),
        tvk_getContentSummaryAsync(ctx, "/", false, summaryOpts),
    };
    for (auto call : calls) {
        ASSERT_NE(call, nullptr);
        Ctx c(*s);
        // The first cancel returns true and the second false, and neither sets an error code. Wait
        // then returns at once, because a cancelled call has already completed.
        EXPECT_TRUE(tvk_cancel(c, call));
        EXPECT_EQ(c.code(), 0);
        EXPECT_FALSE(tvk_cancel(c, call));  // once only
        EXPECT_EQ(c.code(), 0);
        EXPECT_TRUE(tvk_wait(c, call));  // a completed call: at once
        tvk_freeOperationCall(call);
    }
    // Each cancelled completion ran once, with TVK_ECANCELED, a non-empty message, a false flag
    // and no record.
    for (Done *d : {&mkdir, &status, &list, &summary}) {
        EXPECT_EQ(d->runs.load(), 1);
        EXPECT_EQ(d->code, TVK_ECANCELED);
        EXPECT_FALSE(d->msg.empty());
        EXPECT_FALSE(d->flag);
        EXPECT_FALSE(d->gotRecord);
    }
    // Too late to cancel a call that has started.
    Ctx c(*s);
    // The blocker has already started on the worker, so cancel returns false without an error.
    EXPECT_FALSE(tvk_cancel(c, block));
    EXPECT_EQ(c.code(), 0);
    blocker.Open();
    EXPECT_TRUE(tvk_wait(c, block));
    EXPECT_EQ(blocker.code, 0);
    tvk_freeOperationCall(block);
    Ctx e(*s);
    // The cancelled mkdir left no trace in the store.
    EXPECT_FALSE(tvk_exists(e, "/never", nullptr));
}

TEST_P(Async, WaitReturnsOnceTheCompletionHasReturned) {
    auto s = Open();
    Done done;
    done.sleep = 100ms;
    CallOptions opts(&done);
    Ctx ctx(*s);
    TvkOperationCall_t call = tvk_existsAsync(ctx, "/", opts);
    ASSERT_NE(call, nullptr);
    Ctx w(*s);
    EXPECT_TRUE(tvk_wait(w, call));
    EXPECT_TRUE(done.returned.load());
    tvk_freeOperationCall(call);
}

TEST_P(Async, FreeingTheHandleDoesNotCancel) {
    auto s = Open({{"tvk.async.threads", "1"}});
    HeldCall blocker;
    // The handle of the blocking call is freed at once; the call itself still holds the worker
    // until the gate opens.
    tvk_freeOperationCall(HoldWorker(*s, &blocker));
    Done done;
    {
        CallOptions opts(&done);
        Ctx ctx(*s);
        tvk_freeOperationCall(tvk_mkdirAsync(ctx, "/kept", false, 0777, opts));
    }
    EXPECT_EQ(done.runs.load(), 0);  // still queued behind the gate
    blocker.Open();
    // The wait is bounded, so a call lost after its handle was freed fails the test instead of
    // hanging it.
    EXPECT_TRUE(done.ran.WaitFor(20s));
    EXPECT_EQ(done.runs.load(), 1);
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(blocker.runs.load(), 1);
}

TEST_P(Async, SubmissionsCopyTheirTexts) {
    auto s = Open({{"tvk.async.threads", "1"}});
    HeldCall blocker;
    TvkOperationCall_t block = HoldWorker(*s, &blocker);
    Done done;
    CallOptions opts(&done);
    char path[] = "/copied";
    Ctx ctx(*s);
    TvkOperationCall_t call = tvk_mkdirAsync(ctx, path, false, 0777, opts);
    // "/changd" has the same 7 characters as "/copied", so it fits the 8-byte array. The call is
    // still queued behind the gate when the text is overwritten.
    std::strcpy(path, "/changd");  // before the call can run
    blocker.Open();
    Ctx w(*s);
    tvk_wait(w, call);
    EXPECT_EQ(done.code, 0);
    Ctx e(*s);
    EXPECT_TRUE(tvk_exists(e, "/copied", nullptr));
    EXPECT_FALSE(tvk_exists(e, "/changd", nullptr));
    // Waits on the blocking call before freeing both handles.
    tvk_wait(w, block);
    tvk_freeOperationCall(call);
    tvk_freeOperationCall(block);
}

// A rename asked not to replace refuses an existing destination as its
// synchronous twin does, with the option it was submitted with: its set may
// be freed before the call runs.
TEST_P(Async, ARenameKeepsTheOptionItWasSubmittedWith) {
    auto s = Open({{"tvk.async.threads", "1"}});
    ASSERT_EQ(WriteFile(*s, "/f", "file").code, 0);
    ASSERT_EQ(WriteFile(*s, "/g", "other").code, 0);
    HeldCall blocker;
    TvkOperationCall_t block = HoldWorker(*s, &blocker);
    Done done;
    TvkOperationCall_t call;
    {
        CallOptions opts(&done);
        // The option is set on this call's own set, which is freed when the scope ends, before the
        // gate opens.
        tvk_setOption(opts, "tvk.rename.noreplace", "true");
        Ctx ctx(*s);
        call = tvk_renameAsync(ctx, "/f", "/g", opts);
        ASSERT_NE(call, nullptr) << ctx.msg();
    }
    blocker.Open();
    Ctx w(*s);
    EXPECT_TRUE(tvk_wait(w, call));
    EXPECT_EQ(done.code, TVK_EEXIST);
    // Both files keep their contents, so the refused rename changed nothing.
    EXPECT_EQ(done.msg, "rename /f to /g: File exists");
    EXPECT_FALSE(done.flag);
    EXPECT_EQ(ReadFile(*s, "/f"), "file");
    EXPECT_EQ(ReadFile(*s, "/g"), "other");
    tvk_wait(w, block);
    tvk_freeOperationCall(call);
    tvk_freeOperationCall(block);
}

TEST_P(Async, CallsWithoutACompletionStillRun) {
    auto s = Open();
    Ctx ctx(*s);
    // Null options: no completion runs, and any result is dropped, yet the call still runs and can
    // be waited on.
    TvkOperationCall_t mk = tvk_mkdirAsync(ctx, "/silent", false, 0777, nullptr);
    TvkOperationCall_t ls = tvk_listDirAsync(ctx, "/", false, nullptr);  // its listing is freed
    ASSERT_NE(mk, nullptr);
    ASSERT_NE(ls, nullptr);
    Ctx w(*s);
    EXPECT_TRUE(tvk_wait(w, mk));
    EXPECT_TRUE(tvk_wait(w, ls));
    tvk_freeOperationCall(mk);
    tvk_freeOperationCall(ls);
    Ctx e(*s);
    EXPECT_TRUE(tvk_exists(e, "/silent", nullptr));
}

TEST_P(Async, SubmissionsWithInvalidHandlesAreRefused) {
    auto s = Open();
    Done done;
    CallOptions opts(&done);
    // A null context refuses the submission outright; there is then no context to read a code
    // from.
    EXPECT_EQ(tvk_mkdirAsync(nullptr, "/x", true, 0777, opts), nullptr);
    {
        // A context made with a null store returns null from the submission and gets TVK_EINVAL.
        Ctx noStore(nullptr);
        EXPECT_EQ(tvk_existsAsync(noStore, "/", opts), nullptr);
        EXPECT_EQ(noStore.code(), TVK_EINVAL);
    }
    {
        // A context without a stream refuses stream calls.
        Ctx noStream(*s);
        EXPECT_EQ(tvk_readAsync(noStream, nullptr, 0, opts), nullptr);
        EXPECT_EQ(noStream.code(), TVK_EINVAL);
        EXPECT_EQ(tvk_closeAsync(noStream, opts), nullptr);
    }
    {
        // A store made by tvk_createStore but never initialised refuses submissions too.
        TvkStore_t raw = tvk_createStore(nullptr, UniqueMemUri("uninit").c_str());
        Ctx uninit(raw);
        EXPECT_EQ(tvk_existsAsync(uninit, "/", opts), nullptr);
        EXPECT_EQ(uninit.code(), TVK_EINVAL);
        tvk_freeStore(raw);
    }
    {
        Ctx ctx(*s);
        // perform, wait and cancel return false on a null call, and freeing a null call is
        // accepted.
        EXPECT_FALSE(tvk_perform(ctx, nullptr));
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
        EXPECT_FALSE(tvk_wait(ctx, nullptr));
        EXPECT_FALSE(tvk_cancel(ctx, nullptr));
        tvk_freeOperationCall(nullptr);
    }
    // A bad argument is not a bad handle: the call is accepted and fails when it runs.
    Done bad;
    RunAndWait(*s, nullptr, &bad, [](auto c, auto o) { return tvk_existsAsync(c, nullptr, o); });
    EXPECT_EQ(bad.code, TVK_EINVAL);
    // No refused submission ran the shared completion.
    EXPECT_EQ(done.runs.load(), 0);
}

TEST_P(Async, DestroyFinishesOrCancelsEveryPendingCall) {
    // One held worker leaves all 50 mkdirs waiting in the queue when destroy starts.
    auto s = Open({{"tvk.async.threads", "1"}});
    std::atomic<bool> destroyed{false};
    HeldCall blocker;
    TvkOperationCall_t block = HoldWorker(*s, &blocker);
    std::vector<std::unique_ptr<Done>> dones;
    std::vector<TvkOperationCall_t> calls;
    for (int i = 0; i < 50; ++i) {
        dones.push_back(std::make_unique<Done>());
        dones.back()->lateFlag = &destroyed;
        CallOptions opts(dones.back().get());
        Ctx ctx(*s);
        calls.push_back(tvk_mkdirAsync(ctx, ("/q" + std::to_string(i)).c_str(), true, 0777, opts));
        ASSERT_NE(calls.back(), nullptr);
    }
    // The running call is finished, not cancelled: destroy waits for it.
    // The gate opens once destroy has cancelled the last queued call (it
    // cancels them in order), and, should destroy wait for the running call
    // first, after a while all the same, so that the test fails, not hangs.
    Signal &lastCancelled = dones.back()->ran;
    // Opens the gate once the last queued call's completion has run, or after 60 s at most. The
    // opener is joined after destroy returns.
    std::thread opener([&] {
        lastCancelled.WaitFor(60s);
        blocker.Open();
    });
    // Cancels the queued calls and finishes the running one, so it cannot return before the opener
    // has opened the gate.
    tvk_destroyStore(*s);
    // Raised only after destroy returns; any completion that sees it set fails in Record.
    destroyed = true;
    opener.join();
    EXPECT_EQ(blocker.runs.load(), 1);
    EXPECT_EQ(blocker.code, 0);
    for (auto &d : dones) {
        EXPECT_EQ(d->runs.load(), 1);
        EXPECT_EQ(d->code, TVK_ECANCELED);
    }
    // Handles outlive the store's pool: waiting on them returns at once.
    Ctx w(*s);
    // Handles stay valid after destroy, and every one is freed here, the blocker's included.
    for (auto call : calls) {
        EXPECT_TRUE(tvk_wait(w, call));
        tvk_freeOperationCall(call);
    }
    tvk_freeOperationCall(block);
    // After destroy, submissions are refused and run nothing.
    Done late;
    CallOptions opts(&late);
    Ctx ctx(*s);
    // A submission after destroy is refused with TVK_EINVAL.
    EXPECT_EQ(tvk_existsAsync(ctx, "/", opts), nullptr);
    EXPECT_EQ(ctx.code(), TVK_EINVAL);
    // Looks for a completion that must not come: a refused submission hands
    // its completion to no one, and destroy has joined the store's workers,
    // so this wait can only be too short to see a fault, never fail correct
    // code.
    EXPECT_FALSE(late.ran.WaitFor(20ms));
    EXPECT_EQ(late.runs.load(), 0);
}

// Frees its context, then destroys the store passed as the callback context, from inside a
// completion.
void DestroyFromCompletion(TvkHandleCtx_t ctx, bool, void *userdata) {
    tvk_freeHandleCtx(ctx);
    tvk_destroyStore(static_cast<TvkStore_t>(userdata));
}

TEST_P(Async, ACompletionMayDestroyItsOwnStore) {
    auto s = Open();
    TvkOptions_t opts = tvk_createOptions();
    tvk_setBoolCallback(opts, DestroyFromCompletion);
    tvk_setCallbackContext(opts, s->get());
    Ctx ctx(*s);
    TvkOperationCall_t call = tvk_existsAsync(ctx, "/", opts);
    // The option set is freed right after submission; the call keeps what it needs.
    tvk_freeOptions(opts);
    ASSERT_NE(call, nullptr);
    Ctx w(*s);
    EXPECT_TRUE(tvk_wait(w, call));
    tvk_freeOperationCall(call);
    Ctx after(*s);
    // After the completion destroyed the store, later calls on it fail with TVK_EINVAL.
    EXPECT_FALSE(tvk_exists(after, "/", nullptr));
    EXPECT_EQ(after.code(), TVK_EINVAL);
}

TEST_P(Async, ManyConcurrentCallsOnOneStore) {
    // Three workers serve six submitting threads.
    auto s = Open({{"tvk.async.threads", "3"}});
    ASSERT_EQ(WriteFile(*s, "/src", std::string(64 * 1024, 'z')).code, 0);
    Ctx open(*s);
    TvkIOContext_t r = tvk_open(open, "/src", TVK_O_READ, 0, nullptr);
    ASSERT_NE(r, nullptr);
    constexpr int kThreads = 6;
    constexpr int kCalls = 150;
    std::vector<std::vector<std::unique_ptr<Done>>> dones(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each call gets its own 1024-byte slot in this thread's buffer, so concurrent preads
            // never share bytes.
            std::vector<char> buf(1024 * kCalls);
            for (int i = 0; i < kCalls; ++i) {
                dones[t].push_back(std::make_unique<Done>());
                CallOptions opts(dones[t].back().get());
                Ctx ctx(*s, r);
                std::string path = "/t" + std::to_string(t) + "/d" + std::to_string(i);
                TvkOperationCall_t call;
                // i % 4 picks the call kind and i % 3 how it is driven. For example, i = 4 gives a
                // mkdir that is cancelled and, being even, also waited on.
                switch (i % 4) {
                    case 0:
                        call = tvk_mkdirAsync(ctx, path.c_str(), true, 0777, opts);
                        break;
                    case 1:
                        // Every pread in every thread goes through the one shared stream r.
                        call = tvk_preadAsync(ctx, buf.data() + 1024 * i, 1024, 1024 * i, opts);
                        break;
                    case 2:
                        call = tvk_listDirAsync(ctx, "/", false, opts);
                        break;
                    default:
                        call = tvk_getFileStatusAsync(ctx, "/src", opts);
                }
                Ctx drive(*s, r);
                switch (i % 3) {
                    case 0:
                        tvk_perform(drive, call);
                        break;
                    case 1:
                        tvk_cancel(drive, call);
                        break;
                    default:
                        break;  // left to the pool
                }
                // Only even calls are waited on. The odd ones are freed while they may still be
                // pending, which relies on freeing a handle not cancelling its call.
                if (i % 2 == 0) {
                    tvk_wait(drive, call);
                }
                tvk_freeOperationCall(call);
            }
            // Wait for the rest before the buffers go.
            for (auto &d : dones[t]) {
                // Unwaited preads may still write into buf, so the thread waits for every
                // completion before buf is destroyed.
                d->ran.Wait();
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (auto &per : dones) {
        for (auto &d : per) {
            EXPECT_EQ(d->runs.load(), 1);
            // Every completion ran once, either succeeding or cancelled, whichever way it was
            // driven.
            EXPECT_TRUE(d->code == 0 || d->code == TVK_ECANCELED) << d->code << " " << d->msg;
        }
    }
    Ctx c(*s, r);
    // The shared stream is closed synchronously and then freed, after all threads have joined.
    tvk_close(c, nullptr);
    tvk_freeIOContext(r);
}

TEST(AsyncOptions, BadThreadCountsFailInit) {
    // Zero, negative, non-numeric, empty and oversized counts each fail init with TVK_EINVAL and a
    // message naming the option.
    for (const char *value : {"0", "-1", "x", "", "100000"}) {
        Store s(UniqueMemUri("threads"), {{"tvk.async.threads", value}});
        EXPECT_FALSE(s.inited()) << value;
        EXPECT_EQ(s.init().code, TVK_EINVAL);
        EXPECT_NE(s.init().msg.find("tvk.async.threads"), std::string::npos);
    }
}

// A forked child's calls run on a pool of its own: its copy of the pool the
// parent started has no workers. Each call the child accepts completes
// exactly once there, and the child's destroy finishes or cancels them as
// any destroy does; the parent's pool goes on serving the parent.
TEST_P(Async, AForkedChildsCallsRunOnAPoolOfItsOwn) {
    // ChildThreadsRefused returns a reason to skip, or null when the test may run.
    if (const char *why = ChildThreadsRefused()) {
        GTEST_SKIP() << why;
    }
    auto s = Open({{"tvk.async.threads", "2"}});
    Done first;
    // The first call starts the parent's workers before the fork, so the child starts with its
    // copy of a pool that has no workers.
    RunAndWait(*s, nullptr, &first, [](auto c, auto o) { return tvk_existsAsync(c, "/", o); });
    ChildEnd child = InChild(
        [&](int out) {
            constexpr int kCalls = 8;
            std::string said;
            std::vector<std::unique_ptr<Done>> dones;
            std::vector<TvkOperationCall_t> calls;
            for (int i = 0; i < kCalls; ++i) {
                dones.push_back(std::make_unique<Done>());
                CallOptions opts(dones.back().get());
                Ctx ctx(*s);
                std::string path = "/child/d" + std::to_string(i);
                calls.push_back(tvk_mkdirAsync(ctx, path.c_str(), true, 0777, opts));
                // A refused submission is noted but does not stop the loop; its null handle is
                // skipped by the checks.
                if (calls.back() == nullptr) {
                    said += path + " refused: " + ctx.msg() + "\n";
                }
            }
            // Half waited for, the rest left to the destroy.
            for (int i = 0; i < kCalls; i += 2) {
                Ctx w(*s);
                if (calls[i] != nullptr && (!tvk_wait(w, calls[i]) || dones[i]->code != 0)) {
                    said += "call " + std::to_string(i) + ": code " +
                            std::to_string(dones[i]->code) + ": " + dones[i]->msg + "\n";
                }
            }
            tvk_destroyStore(*s);
            for (int i = 0; i < kCalls; ++i) {
                const Done &d = *dones[i];
                if (calls[i] != nullptr &&
                    (d.runs.load() != 1 || (d.code != 0 && d.code != TVK_ECANCELED))) {
                    said += "call " + std::to_string(i) + " completed " +
                            std::to_string(d.runs.load()) + " times, code " +
                            std::to_string(d.code) + "\n";
                }
                // Frees every handle, null ones from refused submissions included.
                tvk_freeOperationCall(calls[i]);
            }
            Say(out, said);
            return said.empty() ? 0 : 1;
        },
        30);
    EXPECT_TRUE(child.Exited(0)) << "the child ended by " << child.How();
    EXPECT_EQ(child.said, "");
    Done after;
    // The parent's pool still serves the parent after the child has ended.
    RunAndWait(*s, nullptr, &after, [](auto c, auto o) { return tvk_existsAsync(c, "/", o); });
    EXPECT_EQ(after.code, 0);
    EXPECT_TRUE(after.flag);
}

// For a child: limits its address space to what it uses now and `room`
// bytes more; false where that cannot be measured or set.
bool LimitAddressSpace(size_t room) {
    // The first field of /proc/self/statm is the process size in pages. For example, 10000 pages
    // of 4096 bytes is 40960000 bytes, and room is added on top of that.
    long pages = 0;
    struct rlimit limit;
    if (!(std::ifstream("/proc/self/statm") >> pages) || getrlimit(RLIMIT_AS, &limit) != 0) {
        return false;
    }
    // Only the soft limit changes; the hard limit is written back as getrlimit returned it.
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) + room;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// The first call starts the store's workers. Where the system gives some
// and then no more (a limit on threads or memory), the call is refused with
// the system's reason, the workers already started end, and a later call
// starts them again. Run in a child, whose address space is limited to
// leave room for two workers' stacks of four.
TEST_P(Async, AFirstCallWhoseWorkersTheSystemRefusesIsRefused) {
    // Skips when either kind of child limit is unavailable.
    for (const char *why : {ChildThreadsRefused(), AddressLimitRefused()}) {
        if (why != nullptr) {
            GTEST_SKIP() << why;
        }
    }
    if (access("/proc/self/statm", R_OK) != 0) {
        GTEST_SKIP() << "no /proc/self/statm to measure the address space by";
    }
    auto s = Open({{"tvk.async.threads", "4"}});
    ChildEnd child = InChild(
        [&](int out) {
            // With 256 MiB as the default thread stack, stacks dominate what threads take. The
            // limit of two and a half stacks lets two workers start and refuses a third of the
            // four.
            constexpr size_t kStack = size_t{256} << 20;  // dwarfs what else a thread takes
            pthread_attr_t attr;
            struct rlimit old;
            if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kStack) != 0 ||
                pthread_setattr_default_np(&attr) != 0 || getrlimit(RLIMIT_AS, &old) != 0 ||
                !LimitAddressSpace(2 * kStack + kStack / 2)) {
                Say(out, "cannot set up the child");
                return 1;
            }
            std::string said;
            {
                Done refused;
                CallOptions opts(&refused);
                Ctx ctx(*s);
                TvkOperationCall_t call = tvk_existsAsync(ctx, "/", opts);
                // The refusal must carry TVK_EIO with the system's reason, and must not run the
                // completion.
                if (call != nullptr || ctx.code() != TVK_EIO ||
                    ctx.msg() != "cannot submit: Resource temporarily unavailable" ||
                    refused.runs.load() != 0) {
                    said += "refused: code " + std::to_string(ctx.code()) + ": " + ctx.msg() + "\n";
                }
                tvk_freeOperationCall(call);
            }
            // Restores the address space, so the next call can start all four workers again.
            setrlimit(RLIMIT_AS, &old);
            Done later;
            CallOptions opts(&later);
            Ctx ctx(*s);
            TvkOperationCall_t call = tvk_existsAsync(ctx, "/", opts);
            Ctx w(*s);
            if (call == nullptr || !tvk_wait(w, call) || later.code != 0 || !later.flag) {
                said += "later: " + ctx.msg() + "\n";
            }
            tvk_freeOperationCall(call);
            // The child destroys the store before reporting, so its workers are gone before it
            // exits.
            tvk_destroyStore(*s);
            Say(out, said);
            return said.empty() ? 0 : 1;
        },
        30);
    EXPECT_TRUE(child.Exited(0)) << "the child ended by " << child.How();
    EXPECT_EQ(child.said, "");
}

// A text argument an asynchronous call cannot copy (out of memory) refuses
// the call through its context like any other failure, never by an
// exception out of the C interface. Run in a child, whose address space is
// limited to leave no room for the copy.
TEST_P(Async, ACallWhoseTextCannotBeCopiedIsRefused) {
    if (const char *why = AddressLimitRefused()) {
        GTEST_SKIP() << why;
    }
    if (access("/proc/self/statm", R_OK) != 0) {
        GTEST_SKIP() << "no /proc/self/statm to measure the address space by";
    }
    auto s = Open();
    ChildEnd child = InChild(
        [&](int out) {
            constexpr size_t kText = size_t{256} << 20;
            // The 256 MiB path is built before the limit, leaving only a quarter of its size as
            // room, too little for the call to copy it.
            std::string path(kText, 'a');
            if (!LimitAddressSpace(kText / 4)) {
                Say(out, "cannot limit the address space");
                return 1;
            }
            Done never;
            CallOptions opts(&never);
            Ctx ctx(*s);
            TvkOperationCall_t call = tvk_mkdirAsync(ctx, path.c_str(), true, 0777, opts);
            std::string said;
            // The call must be refused through the context with TVK_EIO and the out-of-memory
            // message, and must not run its completion.
            if (call != nullptr || ctx.code() != TVK_EIO ||
                ctx.msg() != "cannot submit: out of memory" || never.runs.load() != 0) {
                said = "code " + std::to_string(ctx.code()) + ": " + ctx.msg();
            }
            tvk_freeOperationCall(call);
            Say(out, said);
            return said.empty() ? 0 : 1;
        },
        30);
    EXPECT_TRUE(child.Exited(0)) << "the child ended by " << child.How();
    EXPECT_EQ(child.said, "");
}

}  // namespace
}  // namespace tvktest
