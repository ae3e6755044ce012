// What a writer must never do to the data at its path: publish bytes after
// one of its writes failed, widen the permission bits of the file it
// replaces, wait on a special file, show its temporary file in listings,
// or take a name it cannot keep; and what a forked child must never do with
// its copy of a stream: publish it, or wait for a lock that a thread of the
// opener held at the fork. Both backends where both apply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TvkTestUtil.h"

namespace tvktest {
namespace {

namespace fs = std::filesystem;

// How long a child may take over its copy of a stream before it counts as
// hung, and a test's wait for a held call to arrive.
constexpr unsigned kChildSeconds = 20;
constexpr std::chrono::seconds kArrival{20};

// A writer of `path` (which holds "old;") opened with `flags` and given
// "half;", whose copy a forked child then closes, or only frees, before
// exiting; the writer then finishes in this process with "rest". The
// child's copy must publish nothing, refuse an explicit close, and leave
// the file and its temporary to this process. With `writingAtFork`, "rest"
// is on its way on another thread at the fork, held inside the library
// where it reads those bytes, holding the stream as every data call does:
// the child must be done with its copy all the same. What went wrong, one
// line each; empty when nothing did.
std::string ForkedCopyProblems(TvkStore_t store, const std::string &path, int flags,
                               bool closeInChild, bool writingAtFork = false) {
    bool append = (flags & TVK_O_APPEND) != 0;
    std::string problems;
    auto check = [&](bool ok, const std::string &what) {
        if (!ok) {
            problems += what + "\n";
        }
    };
    auto close = [&](TvkIOContext_t w) {
        Ctx c(store, w);
        bool closed = tvk_close(c, nullptr);
        return closed ? std::string("closed") : "code " + std::to_string(c.code()) + ": " + c.msg();
    };
    Outcome old = WriteFile(store, path, "old;");
    check(old.code == 0, "writing the old content: " + old.msg);
    Ctx ctx(store);
    TvkIOContext_t w = tvk_open(ctx, path.c_str(), flags, 0644, nullptr);
    if (w == nullptr) {
        return "open: " + ctx.msg();
    }
    {
        Ctx wc(store, w);
        check(tvk_write(wc, "half;", 5, nullptr) == 5, "the first write");
    }
    std::optional<HeldPage> rest;
    std::thread writing;
    int64_t restCount = -1;
    Outcome restWritten;
    if (writingAtFork) {
        rest.emplace();
        writing = std::thread([&] {
            Ctx wc(store, w);
            restCount = tvk_write(wc, rest->data(), 4, nullptr);
            restWritten = wc.outcome();
        });
        check(rest->WaitTouched(kArrival), "the write under way never reached its bytes");
    }
    // Only bytes written in place show before the close.
    const std::string meanwhile = append ? "old;half;" : "old;";
    const pid_t opener = getpid();
    ChildEnd child = InChild(
        [&](int out) {
            std::string said;
            if (closeInChild) {
                std::string expected = "code 3006: close " + path +
                                       ": the writer belongs to process " + std::to_string(opener) +
                                       ", which opened it; its copy in process " +
                                       std::to_string(getpid()) +
                                       " publishes nothing and leaves the file to its opener";
                std::string first = close(w);
                if (first != expected) {
                    said += "the child's close: " + first + "\n";
                }
                if (close(w) != first) {
                    said += "a second close in the child answered otherwise\n";
                }
            }
            tvk_freeIOContext(w);
            // Not while a write is held: a memory store's appender copies
            // into its file's bytes under their lock, which a reader here
            // would wait for. The opener reads them once the child is done.
            if (!writingAtFork) {
                std::string seen = ReadFile(store, path);
                if (seen != meanwhile) {
                    said += "the child sees '" + seen + "'\n";
                }
            }
            Say(out, said);
            return said.empty() ? 0 : 1;
        },
        kChildSeconds);
    check(child.Exited(0) || !child.said.empty(), "the child ended by " + child.How());
    problems += child.said;
    if (writingAtFork) {
        check(rest->Fill("rest"), "the held write could not be given its bytes");
        writing.join();
        check(restCount == 4, "the write under way: " + restWritten.msg);
    }
    std::string seen = ReadFile(store, path);
    const std::string shown = append && writingAtFork ? meanwhile + "rest" : meanwhile;
    check(seen == shown, "after the child, the path holds '" + seen + "'");
    if (!writingAtFork) {
        Ctx wc(store, w);
        check(tvk_write(wc, "rest", 4, nullptr) == 4, "the write after the child: " + wc.msg());
    }
    std::string closed = close(w);
    check(closed == "closed", "the opener's close: " + closed);
    tvk_freeIOContext(w);
    seen = ReadFile(store, path);
    check(seen == (append ? "old;half;rest" : "half;rest"),
          "at the end the path holds '" + seen + "'");
    return problems;
}

// Why a data call cannot be held here inside the library where it touches
// the caller's bytes; empty when it can. The local store hands them to the
// kernel, a memory store copies them itself.
std::string CannotHoldCalls(bool local) {
    HeldPage probe;
    if (!probe.unavailable().empty()) {
        return probe.unavailable();
    }
    if (local && !probe.kernelUnheld().empty()) {
        return "the local store hands a call's bytes to the kernel, and " + probe.kernelUnheld();
    }
    return "";
}

// Every way a forked child may leave its copy of a writer.
struct ForkedCopyCase {
    const char *path;
    int flags;
    bool closeInChild;
};
const ForkedCopyCase kForkedCopyCases[] = {
    {"/closed", TVK_O_WRITE, true},
    {"/freed", TVK_O_WRITE, false},
    {"/appended-closed", TVK_O_WRITE | TVK_O_APPEND, true},
    {"/appended-freed", TVK_O_WRITE | TVK_O_APPEND, false},
};

class WriterSafety : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        uri_ = Local() ? "file://" + dir_.path() : UniqueMemUri("writer-safety");
        store_ = Open();
        ASSERT_TRUE(store_->inited()) << store_->init().msg;
    }

    bool Local() const { return GetParam() == "local"; }
    std::unique_ptr<Store> Open(const Options &options = {}) {
        return std::make_unique<Store>(uri_, options);
    }
    TvkStore_t store() const { return store_->get(); }

    TvkIOContext_t OpenStream(TvkStore_t s, const std::string &path, int flags,
                              Outcome *outcome = nullptr, int mode = 0777) {
        Ctx ctx(s);
        TvkIOContext_t stream = tvk_open(ctx, path.c_str(), flags, mode, nullptr);
        EXPECT_EQ(stream == nullptr, ctx.code() != 0);
        if (outcome != nullptr) {
            *outcome = ctx.outcome();
        }
        return stream;
    }
    static Outcome Write(TvkStore_t s, TvkIOContext_t stream, const std::string &data) {
        Ctx ctx(s, stream);
        tvk_write(ctx, data.data(), data.size(), nullptr);
        return ctx.outcome();
    }
    static Outcome Flush(TvkStore_t s, TvkIOContext_t stream) {
        Ctx ctx(s, stream);
        tvk_flush(ctx, nullptr);
        return ctx.outcome();
    }
    static Outcome Close(TvkStore_t s, TvkIOContext_t stream) {
        Ctx ctx(s, stream);
        bool ok = tvk_close(ctx, nullptr);
        EXPECT_EQ(ok, ctx.code() == 0);
        return ctx.outcome();
    }
    // Paths of the entries listed below `path`, recursively.
    std::vector<std::string> List(const std::string &path) {
        Outcome listed;
        std::vector<std::string> paths = ListedPaths(store(), path, true, &listed);
        EXPECT_EQ(listed.code, 0) << listed.msg;
        return paths;
    }
    // Every forked-copy case on a store that logs to a folder of its own;
    // what went wrong. The child's refused closes leave no line in the log:
    // one would take the log's lock, which a thread of the opener may have
    // held at the fork.
    std::string ForkedCopiesProblems(bool writingAtFork) {
        TempDir logs;
        auto logged = Open({{"logger.appender", "file"}, {"logger.dir", logs.path()}});
        std::string problems;
        for (const ForkedCopyCase &c : kForkedCopyCases) {
            std::string found =
                ForkedCopyProblems(*logged, c.path, c.flags, c.closeInChild, writingAtFork);
            if (!found.empty()) {
                problems += std::string(c.path) + ":\n" + found;
            }
        }
        std::string log = Slurp(logs.path() + "/tevrasdk.log");
        if (log.find("store created") == std::string::npos ||
            log.find("close failed") != std::string::npos) {
            problems += "the log holds:\n" + log;
        }
        return problems;
    }
    // -1 when the call failed.
    int PermOf(const std::string &path) {
        Ctx ctx(store());
        TvkFileStatus_t st = tvk_getFileStatus(ctx, path.c_str(), nullptr);
        int perm = st != nullptr ? tvk_getFileStatusPerm(st) : -1;
        tvk_freeFileStatus(st);
        return perm;
    }

    TempDir dir_;
    std::string uri_;
    std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, WriterSafety, ::testing::Values("local", "memory"),
                         [](const auto &info) { return info.param; });

// ---- a failed write or flush is never published ----

TEST_P(WriterSafety, AWriterWhoseWriteOrFlushFailedPublishesNothing) {
    struct Case {
        const char *option;
        const char *value;  // hits the writer's second call of that kind
        int code;           // of the close
        const char *says;   // in the close's message
    };
    const Case cases[] = {
        {"tvk.failpoint.write", "skip=1;times=1;code=3005;msg=disk full", TVK_EIO,
         "an earlier write failed (disk full)"},
        {"tvk.failpoint.write", "skip=1;times=1;code=3007;msg=quota", TVK_EACCES,
         "an earlier write failed (quota)"},
        // A write that answers without running lost its bytes all the same.
        {"tvk.failpoint.write", "skip=1;times=1;ret=-1", TVK_EIO, "an earlier write failed"},
        {"tvk.failpoint.write", "skip=1;times=1;ret=5", TVK_EIO, "an earlier write failed"},
        {"tvk.failpoint.flush", "skip=1;times=1;code=3005;msg=flush lost", TVK_EIO,
         "an earlier flush failed (flush lost)"},
        {"tvk.failpoint.flush", "skip=1;times=1;ret=0", TVK_EIO, "an earlier flush failed"},
    };
    ASSERT_EQ(WriteFile(store(), "/kept", "old content").code, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + "=" + c.value);
        for (const std::string path : {"/kept", "/new/file"}) {
            auto failing = Open({{c.option, c.value}});  // counters are per store
            TvkIOContext_t w = OpenStream(*failing, path, TVK_O_WRITE);
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(Write(*failing, w, "first ").code, 0);
            EXPECT_EQ(Flush(*failing, w).code, 0);
            Write(*failing, w, "second ");
            Flush(*failing, w);
            EXPECT_EQ(Write(*failing, w, "third").code, 0);  // later success clears nothing
            Outcome closed = Close(*failing, w);
            EXPECT_EQ(closed.code, c.code);
            EXPECT_NE(closed.msg.find("close " + path + ": " + c.says), std::string::npos)
                << closed.msg;
            EXPECT_NE(closed.msg.find("nothing was published"), std::string::npos) << closed.msg;
            Outcome again = Close(*failing, w);
            EXPECT_EQ(again.code, closed.code);
            EXPECT_EQ(again.msg, closed.msg);
            tvk_freeIOContext(w);
        }
        EXPECT_EQ(ReadFile(store(), "/kept"), "old content");
        Ctx ctx(store());
        EXPECT_FALSE(tvk_exists(ctx, "/new/file", nullptr));
        EXPECT_EQ(List("/"), (std::vector<std::string>{"/kept", "/new"}));
    }
}

TEST_P(WriterSafety, AnAppendingWriterKeepsWhatItAppendedButItsCloseStillFails) {
    ASSERT_EQ(WriteFile(store(), "/log", "old;").code, 0);
    auto failing = Open({{"tvk.failpoint.write", "skip=1;times=1;code=3005;msg=disk full"}});
    TvkIOContext_t a = OpenStream(*failing, "/log", TVK_O_WRITE | TVK_O_APPEND);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Write(*failing, a, "one;").code, 0);
    EXPECT_EQ(Write(*failing, a, "two;").code, TVK_EIO);
    Outcome closed = Close(*failing, a);
    EXPECT_EQ(closed.code, TVK_EIO);
    EXPECT_NE(closed.msg.find("close /log: an earlier write failed (disk full)"),
              std::string::npos)
        << closed.msg;
    EXPECT_EQ(Close(*failing, a).msg, closed.msg);
    tvk_freeIOContext(a);
    EXPECT_EQ(ReadFile(store(), "/log"), "old;one;");
}

TEST_P(WriterSafety, AFailedWriteOfOneWriterLeavesAnotherAlone) {
    auto failing = Open({{"tvk.failpoint.write", "skip=1;times=1;code=3005;msg=x"}});
    TvkIOContext_t good = OpenStream(*failing, "/good", TVK_O_WRITE);
    TvkIOContext_t bad = OpenStream(*failing, "/bad", TVK_O_WRITE);
    EXPECT_EQ(Write(*failing, good, "fine").code, 0);
    EXPECT_EQ(Write(*failing, bad, "lost").code, TVK_EIO);
    EXPECT_EQ(Close(*failing, good).code, 0);
    EXPECT_EQ(Close(*failing, bad).code, TVK_EIO);
    tvk_freeIOContext(good);
    tvk_freeIOContext(bad);
    EXPECT_EQ(ReadFile(store(), "/good"), "fine");
    EXPECT_EQ(List("/"), std::vector<std::string>{"/good"});
}

TEST_P(WriterSafety, ACancelledAsynchronousWriteCountsAsFailed) {
    // One worker, held, so that the write is still queued when it is
    // cancelled.
    auto s = Open({{"tvk.async.threads", "1"}});
    ASSERT_EQ(WriteFile(*s, "/f", "old").code, 0);
    TvkIOContext_t w = OpenStream(*s, "/f", TVK_O_WRITE);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Write(*s, w, "new").code, 0);
    HeldCall held;
    TvkOperationCall_t slow = HoldWorker(*s, &held);
    Ctx wctx(*s, w);
    const std::string more = "more";
    TvkOperationCall_t write = tvk_writeAsync(wctx, more.data(), more.size(), nullptr);
    Ctx c(*s, w);
    bool cancelled = write != nullptr && tvk_cancel(c, write);
    held.Open();
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(write, nullptr);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(tvk_wait(c, slow));
    Outcome closed = Close(*s, w);
    EXPECT_EQ(closed.code, TVK_ECANCELED);
    EXPECT_NE(closed.msg.find("an earlier write failed"), std::string::npos) << closed.msg;
    tvk_freeOperationCall(slow);
    tvk_freeOperationCall(write);
    tvk_freeIOContext(w);
    EXPECT_EQ(ReadFile(*s, "/f"), "old");
}

// ---- a writer publishes only in the process that opened it ----

TEST_P(WriterSafety, AForkedChildsCopyOfAWriterPublishesNothing) {
    EXPECT_EQ(ForkedCopiesProblems(false), "");
}

// A thread of the opener inside a write at the fork holds the stream as
// every data call does, and never lets go of it in the child.
TEST_P(WriterSafety, AForkedChildIsDoneWithItsCopyOfAWriterThatItsOpenerWasWritingTo) {
    if (std::string why = CannotHoldCalls(Local()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(ForkedCopiesProblems(true), "");
}

// The checks of a close's handles need no lock, and answer in a child what
// they answer in the opener, before the copy is recognised as inherited.
TEST_P(WriterSafety, AForkedChildsCloseChecksItsHandlesFirst) {
    Store other(UniqueMemUri("other"));
    TvkIOContext_t w = OpenStream(store(), "/f", TVK_O_WRITE);
    ASSERT_NE(w, nullptr);
    struct Case {
        const char *what;
        TvkStore_t store;
    };
    const Case cases[] = {
        {"a context of another store", other.get()},
        {"a context made for a NULL store", nullptr},
    };
    auto outcomes = [&] {
        std::string said;
        for (const Case &c : cases) {
            TvkHandleCtx_t ctx = tvk_createHandleCtx2(c.store, w);
            bool closed = tvk_close(ctx, nullptr);
            said += std::string(c.what) + ": " + (closed ? "closed" : "refused") + ", code " +
                    std::to_string(tvk_getHandleCtxErrorCode(ctx)) + ": " +
                    tvk_getHandleCtxErrorMsg(ctx) + "\n";
            tvk_freeHandleCtx(ctx);
        }
        said +=
            tvk_close(nullptr, nullptr) ? "a NULL context: closed\n" : "a NULL context: refused\n";
        return said;
    };
    const std::string opener = outcomes();
    EXPECT_EQ(
        opener,
        "a context of another store: refused, code 3006: the stream of /f belongs to another "
        "store\n"
        "a context made for a NULL store: refused, code 3006: the handle context has no store "
        "(created for a NULL store)\n"
        "a NULL context: refused\n");
    ChildEnd child = InChild(
        [&](int out) {
            Say(out, outcomes());
            return 0;
        },
        kChildSeconds);
    EXPECT_TRUE(child.Exited(0)) << "the child ended by " << child.How();
    EXPECT_EQ(child.said, opener);
    EXPECT_EQ(Write(store(), w, "still open").code, 0);
    EXPECT_EQ(Close(store(), w).code, 0);
    tvk_freeIOContext(w);
    EXPECT_EQ(ReadFile(store(), "/f"), "still open");
}

// A reader's copy closes in the child, without waiting for a read of the
// opener's that was under way at the fork; later calls of the copy find it
// closed, and the opener's read ends as it would have.
TEST_P(WriterSafety, AForkedChildClosesItsCopyOfAReaderThatItsOpenerWasReading) {
    if (std::string why = CannotHoldCalls(Local()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(WriteFile(store(), "/r", "content").code, 0);
    for (bool positioned : {false, true}) {
        SCOPED_TRACE(positioned ? "pread" : "read");
        TvkIOContext_t r = OpenStream(store(), "/r", TVK_O_READ);
        ASSERT_NE(r, nullptr);
        HeldPage into;
        int64_t got = -2;
        std::thread reading([&] {
            Ctx rc(store(), r);
            got = positioned ? tvk_pread(rc, into.data(), 7, 0, nullptr)
                             : tvk_read(rc, into.data(), 7, nullptr);
        });
        EXPECT_TRUE(into.WaitTouched(kArrival)) << "the read never reached its buffer";
        ChildEnd child = InChild(
            [&](int out) {
                std::string said;
                for (int i = 0; i < 2; ++i) {
                    Ctx c(store(), r);
                    if (!tvk_close(c, nullptr) || c.code() != 0) {
                        said += "the child's close: code " + std::to_string(c.code()) + ": " +
                                c.msg() + "\n";
                    }
                }
                Ctx after(store(), r);
                char byte;
                if (tvk_pread(after, &byte, 1, 0, nullptr) != -1 ||
                    after.msg() != "/r: stream is closed") {
                    said += "a read after the close: " + after.msg() + "\n";
                }
                tvk_freeIOContext(r);
                Say(out, said);
                return said.empty() ? 0 : 1;
            },
            kChildSeconds);
        EXPECT_TRUE(child.Exited(0)) << "the child ended by " << child.How() << "\n" << child.said;
        EXPECT_TRUE(into.Fill(""));
        reading.join();
        EXPECT_EQ(got, 7);
        EXPECT_EQ(std::string(into.data(), 7), "content");
        EXPECT_EQ(Close(store(), r).code, 0);
        tvk_freeIOContext(r);
    }
}

// ---- modes ----

TEST_P(WriterSafety, NewEntriesGetOpensModesLessTheUmask) {
    ScopedUmask mask(027);
    Ctx ctx(store());
    ASSERT_TRUE(tvk_mkdir(ctx, "/made", false, 0777, nullptr));
    ASSERT_EQ(WriteFile(store(), "/file", "x").code, 0);  // asks for 0644
    TvkIOContext_t w = OpenStream(store(), "/parent/asked-0777", TVK_O_WRITE);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Close(store(), w).code, 0);
    tvk_freeIOContext(w);
    TvkIOContext_t a = OpenStream(store(), "/appended", TVK_O_WRITE | TVK_O_APPEND);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Close(store(), a).code, 0);
    tvk_freeIOContext(a);
    // The local store follows the process's umask; a memory store always
    // gives what the usual umask 022 would.
    const int dirs = Local() ? 0750 : 0755;
    EXPECT_EQ(PermOf("/made"), dirs);
    EXPECT_EQ(PermOf("/parent"), dirs);
    EXPECT_EQ(PermOf("/file"), Local() ? 0640 : 0644);
    EXPECT_EQ(PermOf("/parent/asked-0777"), Local() ? 0640 : 0644);
    EXPECT_EQ(PermOf("/appended"), Local() ? 0640 : 0644);
}

TEST_P(WriterSafety, ARewriteKeepsTheModeOfTheFileItReplaces) {
    ScopedUmask mask(022);
    for (int perm : {0600, 0640, 0444, 0755, 04755, 02755, 06750}) {
        SCOPED_TRACE(perm);
        ASSERT_EQ(WriteFile(store(), "/f", "old").code, 0);
        Ctx ctx(store());
        ASSERT_TRUE(tvk_setPermission(ctx, "/f", perm, nullptr));
        ASSERT_EQ(WriteFile(store(), "/f", "new").code, 0);
        EXPECT_EQ(PermOf("/f"), perm);
        EXPECT_EQ(ReadFile(store(), "/f"), "new");
    }
}

TEST_P(WriterSafety, ARewriteKeepsTheOwnerAndGroupWhereAllowed) {
    // A memory store keeps any names; a local one keeps the ids where the
    // process may give them away (root), and otherwise still publishes.
    const bool mayChown = !Local() || geteuid() == 0;
    const std::string user = Local() ? "65534" : "alice";
    const std::string group = Local() ? "65534" : "staff";
    ASSERT_EQ(WriteFile(store(), "/owned", "old").code, 0);
    if (mayChown) {
        Ctx ctx(store());
        ASSERT_TRUE(tvk_setOwner(ctx, "/owned", user.c_str(), group.c_str(), nullptr))
            << ctx.msg();
    }
    auto before = [&] {
        Ctx ctx(store());
        TvkFileStatus_t st = tvk_getFileStatus(ctx, "/owned", nullptr);
        std::string owner = st != nullptr ? std::string(tvk_getFileStatusUser(st)) + ":" +
                                                tvk_getFileStatusGroup(st)
                                          : "<none>";
        tvk_freeFileStatus(st);
        return owner;
    };
    const std::string owner = before();
    ASSERT_EQ(WriteFile(store(), "/owned", "new").code, 0);
    EXPECT_EQ(before(), owner);
    EXPECT_EQ(ReadFile(store(), "/owned"), "new");
    if (Local() && mayChown) {
        struct stat st;
        ASSERT_EQ(stat((dir_.path() + "/owned").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

// ---- names ----

TEST_P(WriterSafety, ANameLongerThanTheSystemAllowsIsRefusedAtOpen) {
    const std::string longest = "/" + std::string(255, 'n');
    const std::string tooLong = "/" + std::string(256, 'n');
    for (int flags : {TVK_O_WRITE, TVK_O_WRITE | TVK_O_APPEND}) {
        SCOPED_TRACE(flags);
        Outcome o;
        EXPECT_EQ(OpenStream(store(), tooLong, flags, &o), nullptr);
        EXPECT_EQ(o.code, TVK_EINVAL);
        EXPECT_NE(o.msg.find("File name too long"), std::string::npos) << o.msg;
        EXPECT_EQ(OpenStream(store(), tooLong + "/below", flags, &o), nullptr);
        EXPECT_EQ(o.code, TVK_EINVAL);
        EXPECT_EQ(WriteFile(store(), longest, "fits", flags).code, 0);
    }
    EXPECT_EQ(ReadFile(store(), longest), "fitsfits");
    EXPECT_EQ(List("/"), std::vector<std::string>{longest});
}

TEST_P(WriterSafety, NamesOfTheShapeOfAWritersTemporaryAreReserved) {
    const std::string reserved = "/.f.tvk-123-0123456789abcdef.tmp";
    for (int flags : {TVK_O_WRITE, TVK_O_WRITE | TVK_O_APPEND}) {
        Outcome o;
        EXPECT_EQ(OpenStream(store(), reserved, flags, &o), nullptr);
        EXPECT_EQ(o.code, TVK_EINVAL);
        EXPECT_NE(o.msg.find("reserved"), std::string::npos) << o.msg;
    }
    ASSERT_EQ(WriteFile(store(), "/f", "x").code, 0);
    Ctx ctx(store());
    EXPECT_FALSE(tvk_rename(ctx, "/f", reserved.c_str(), nullptr));
    EXPECT_EQ(ctx.code(), TVK_EINVAL);
    // Names that only resemble it are anyone's.
    for (const std::string name :
         {"/.f.tvk-123-0123456789ABCDEF.tmp", "/.f.tvk-x-0123456789abcdef.tmp",
          "/.f.tvk-123-0123456789abcde.tmp", "/f.tvk-123-0123456789abcdef.tmp",
          "/..tvk-123-0123456789abcdef.tmp", "/.f.tvk-123-0123456789abcdef.tmp2"}) {
        EXPECT_EQ(WriteFile(store(), name, "mine").code, 0) << name;
        EXPECT_EQ(ReadFile(store(), name), "mine") << name;
    }
    EXPECT_EQ(List("/").size(), 7u);
}

// ---- the local store only ----

class LocalWriter : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_unique<Store>("file://" + dir_.path());
        ASSERT_TRUE(store_->inited()) << store_->init().msg;
    }
    TvkStore_t store() { return store_->get(); }
    fs::path Root() const { return dir_.path(); }

    // Runs `body` in a child process that ends within `seconds`; its exit
    // status is the number of failed expectations (the child's own gtest
    // output goes to the same stream).
    void InChild(unsigned seconds, const std::function<int()> &body) {
        ChildEnd end = tvktest::InChild([&](int) { return body(); }, seconds);
        ASSERT_TRUE(WIFEXITED(end.status)) << "the child hung or crashed (" << end.How() << ")";
        EXPECT_EQ(WEXITSTATUS(end.status), 0);
    }

    TempDir dir_;
    std::unique_ptr<Store> store_;
};

TEST_F(LocalWriter, SpecialFilesAreRefusedAtOnceForEveryMode) {
    ASSERT_EQ(mkfifo((Root() / "fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string sockPath = (Root() / "sock").string();
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // A child, so that an open that waits cannot hold the test run.
    InChild(20, [&] {
        int failed = 0;
        for (const char *path : {"/fifo", "/sock"}) {
            for (int flags : {TVK_O_READ, TVK_O_WRITE, TVK_O_WRITE | TVK_O_APPEND}) {
                Ctx ctx(store());
                TvkIOContext_t s = tvk_open(ctx, path, flags, 0777, nullptr);
                if (s != nullptr || ctx.code() != TVK_EINVAL ||
                    ctx.msg() != std::string("open ") + path + ": not a regular file") {
                    fprintf(stderr, "%s flags %#x: code %d, %s\n", path, flags, ctx.code(),
                            ctx.msg().c_str());
                    ++failed;
                }
                tvk_freeIOContext(s);
            }
        }
        return failed;
    });
    close(sock);
    // Still what they were: nothing was put in their place.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(Root() / "fifo")));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(Root() / "sock")));
}

TEST_F(LocalWriter, TemporariesLeftByKilledWritersNeverShow) {
    fs::create_directories(Root() / "d");
    std::ofstream(Root() / "f") << "12345";
    std::ofstream(Root() / ".f.tvk-4242-00000000deadbeef.tmp") << "half written";
    std::ofstream(Root() / "d" / ".g.tvk-1-0123456789abcdef.tmp") << "half";
    fs::create_directories(Root() / ".dir.tvk-1-0123456789abcdef.tmp");  // not a writer's
    Outcome outcome;
    std::vector<std::string> listed = ListedPaths(store(), "/", true, &outcome);
    ASSERT_EQ(outcome.code, 0) << outcome.msg;
    EXPECT_EQ(listed, (std::vector<std::string>{"/.dir.tvk-1-0123456789abcdef.tmp", "/d", "/f"}));
    Ctx ctx(store());
    for (bool recursive : {false, true}) {
        TvkContentSummary_t sum = tvk_getContentSummary(ctx, "/", recursive, nullptr);
        ASSERT_NE(sum, nullptr) << ctx.msg();
        EXPECT_EQ(tvk_getContentSummaryFileCount(sum), 1);
        EXPECT_EQ(tvk_getContentSummaryFileSize(sum), 5);
        tvk_freeContentSummary(sum);
    }
    // A recursive remove still takes them away with their directory.
    EXPECT_TRUE(tvk_remove(ctx, "/d", true, nullptr)) << ctx.msg();
    EXPECT_FALSE(fs::exists(Root() / "d"));
}

TEST_F(LocalWriter, AnOpenWriterLeavesNoNameBehindItsPath) {
    ASSERT_EQ(WriteFile(store(), "/f", "old").code, 0);
    Ctx ctx(store());
    TvkIOContext_t w = tvk_open(ctx, "/f", TVK_O_WRITE, 0777, nullptr);
    ASSERT_NE(w, nullptr);
    Ctx wc(store(), w);
    ASSERT_EQ(tvk_write(wc, "new", 3, nullptr), 3);
    // Whether the system gives it a name or not, nobody listing sees one.
    TvkListDirResult_t r = tvk_listDir(ctx, "/", false, nullptr);
    EXPECT_EQ(tvk_getListDirResultSize(r), 1);
    tvk_freeListDirResult(r);
    EXPECT_TRUE(tvk_close(wc, nullptr)) << wc.msg();
    tvk_freeIOContext(w);
    std::vector<std::string> onDisk;
    for (const auto &e : fs::directory_iterator(Root())) {
        onDisk.push_back(e.path().filename());
    }
    EXPECT_EQ(onDisk, std::vector<std::string>{"f"});
    EXPECT_EQ(ReadFile(store(), "/f"), "new");
}

TEST_F(LocalWriter, OutOfDescriptorsAtCloseNothingIsPublished) {
    ASSERT_EQ(WriteFile(store(), "/f", "old").code, 0);
    InChild(20, [&] {
        Ctx ctx(store());
        TvkIOContext_t w = tvk_open(ctx, "/f", TVK_O_WRITE, 0777, nullptr);
        Ctx wc(store(), w);
        if (w == nullptr || tvk_write(wc, "new", 3, nullptr) != 3) {
            return 1;
        }
        // Every descriptor taken: the sync of the directory cannot open one.
        struct rlimit lim {64, 64};
        setrlimit(RLIMIT_NOFILE, &lim);
        std::vector<int> held;
        for (int fd; (fd = dup(0)) >= 0;) {
            held.push_back(fd);
        }
        bool closed = tvk_close(wc, nullptr);
        int code = wc.code();
        for (int fd : held) {
            close(fd);
        }
        if (closed || code == 0) {
            fprintf(stderr, "close succeeded without a descriptor to sync with\n");
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(Slurp(Root() / "f"), "old");
}

// The regular files this process holds open, by device and inode, with
// their modes: a writer's temporary, named or not, is among them.
std::map<std::pair<dev_t, ino_t>, mode_t> OpenFiles() {
    std::map<std::pair<dev_t, ino_t>, mode_t> files;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        struct stat st;
        if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files[{st.st_dev, st.st_ino}] = st.st_mode & 07777;
        }
    }
    return files;
}

TEST_F(LocalWriter, ARewriteByAnOrdinaryUserKeepsTheSetIdBitsOfTheirOwnFile) {
    // The system clears the set-id bits when a process without the right to
    // keep them writes to a file; root has that right, so the child gives
    // it up, in a folder of its own.
    if (std::string why = NobodyCannotReachTemp(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (geteuid() == 0) {
        ASSERT_EQ(chown(Root().c_str(), kNobody, kNobody), 0);
    }
    InChild(20, [&] {
        if (!DropRootRights()) {
            fprintf(stderr, "cannot give up root's rights\n");
            return 1;
        }
        ScopedUmask mask(022);
        Store own("file://" + Root().string());
        int failed = 0;
        for (mode_t perm : {04755, 02755, 06750, 0600}) {
            Ctx ctx(own);
            if (WriteFile(own, "/f", "old").code != 0 ||
                !tvk_setPermission(ctx, "/f", perm, nullptr)) {
                fprintf(stderr, "%o: cannot make the file: %s\n", perm, ctx.msg().c_str());
                return failed + 1;
            }
            auto before = OpenFiles();
            TvkIOContext_t w = tvk_open(ctx, "/f", TVK_O_WRITE, 0777, nullptr);
            Ctx wc(own, w);
            bool written = w != nullptr && tvk_write(wc, "new", 3, nullptr) == 3;
            // While it is written, the new content is its owner's alone.
            std::vector<mode_t> open;
            for (const auto &[file, mode] : OpenFiles()) {
                if (before.count(file) == 0) {
                    open.push_back(mode);
                }
            }
            bool closed = tvk_close(wc, nullptr);
            tvk_freeIOContext(w);
            struct stat st;
            if (!written || !closed || stat((Root() / "f").c_str(), &st) != 0 ||
                (st.st_mode & 07777) != perm || Slurp(Root() / "f") != "new") {
                fprintf(stderr, "%o: rewritten as %o (%s)\n", perm, st.st_mode & 07777,
                        wc.msg().c_str());
                ++failed;
            }
            if (open.size() != 1 || (open[0] & 077) != 0) {
                fprintf(stderr, "%o: %zu temporaries open, the first %o\n", perm, open.size(),
                        open.empty() ? 0u : open[0]);
                ++failed;
            }
        }
        return failed;
    });
}

// Makes every openat asking for an unnamed temporary file fail as it does on
// a file system without them. For this process (a test's child) only.
bool RefuseUnnamedFiles() {
    constexpr uint32_t kTmpfileBit = 020000000;  // O_TMPFILE less O_DIRECTORY
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return FilterSystemCalls(code, sizeof code / sizeof code[0]);
}

TEST_F(LocalWriter, WithoutUnnamedFilesANamedTemporaryStaysHiddenAndLeavesNoTrace) {
    ASSERT_EQ(WriteFile(store(), "/f", "old").code, 0);
    const std::string longest(255, 'n');
    InChild(20, [&] {
        int failed = 0;
        auto check = [&](bool ok, const char *what) {
            if (!ok) {
                fprintf(stderr, "failed: %s\n", what);
                ++failed;
            }
        };
        auto onDisk = [&] {
            std::vector<std::string> names;
            for (const auto &e : fs::directory_iterator(Root())) {
                names.push_back(e.path().filename());
            }
            std::sort(names.begin(), names.end());
            return names;
        };
        if (!RefuseUnnamedFiles()) {
            fprintf(stderr, "cannot install the filter: %s\n", strerror(errno));
            return 1;
        }
        Ctx ctx(store());
        // A file replaced, then a new one whose name leaves the temporary's
        // no room to spare.
        for (const std::string &leaf : {std::string("f"), longest}) {
            TvkIOContext_t w = tvk_open(ctx, ("/" + leaf).c_str(), TVK_O_WRITE, 0777, nullptr);
            check(w != nullptr, "open with a named temporary");
            Ctx wc(store(), w);
            check(tvk_write(wc, "new", 3, nullptr) == 3, "write");
            // The temporary is there, with a name, and yet nobody listing sees it.
            check(onDisk().size() == 2u, "a named temporary on disk");
            TvkListDirResult_t r = tvk_listDir(ctx, "/", false, nullptr);
            check(tvk_getListDirResultSize(r) == 1, "the listing hides it");
            tvk_freeListDirResult(r);
            TvkContentSummary_t sum = tvk_getContentSummary(ctx, "/", true, nullptr);
            check(tvk_getContentSummaryFileCount(sum) == 1, "the summary hides it");
            tvk_freeContentSummary(sum);
            check(tvk_close(wc, nullptr), "close publishes");
            tvk_freeIOContext(w);
            check(ReadFile(store(), "/" + leaf) == "new", "the new content");
        }
        check(onDisk() == (std::vector<std::string>{"f", longest}), "no temporary left");
        // A failed write: the named temporary goes, the old content stays.
        Store failing("file://" + Root().string(),
                      {{"tvk.failpoint.write", "skip=1;code=3005;msg=disk full"}});
        Ctx fctx(failing);
        TvkIOContext_t w = tvk_open(fctx, "/f", TVK_O_WRITE, 0777, nullptr);
        Ctx wc(failing, w);
        tvk_write(wc, "a", 1, nullptr);
        tvk_write(wc, "b", 1, nullptr);
        check(!tvk_close(wc, nullptr), "the close of a failed writer fails");
        tvk_freeIOContext(w);
        check(ReadFile(store(), "/f") == "new", "the old content stays");
        check(onDisk() == (std::vector<std::string>{"f", longest}), "no temporary left");
        return failed;
    });
}

// A named temporary is the parent's as much as an unnamed one: a child
// neither renames it into place nor removes it, nor waits for a write of
// the parent's that was under way at the fork.
TEST_F(LocalWriter, AForkedChildLeavesANamedTemporaryToItsOpener) {
    for (bool writingAtFork : {false, true}) {
        SCOPED_TRACE(writingAtFork ? "a write under way at the fork" : "no write under way");
        if (std::string why = CannotHoldCalls(true); writingAtFork && !why.empty()) {
            GTEST_SKIP() << "with a write under way at the fork: " << why;
        }
        InChild(120, [&] {
            if (!RefuseUnnamedFiles()) {
                fprintf(stderr, "cannot install the filter: %s\n", strerror(errno));
                return 1;
            }
            int failed = 0;
            for (const ForkedCopyCase &c : kForkedCopyCases) {
                std::string problems =
                    ForkedCopyProblems(store(), c.path, c.flags, c.closeInChild, writingAtFork);
                if (!problems.empty()) {
                    fprintf(stderr, "%s:\n%s", c.path, problems.c_str());
                    ++failed;
                }
            }
            return failed;
        });
    }
}

}  // namespace
}  // namespace tvktest
