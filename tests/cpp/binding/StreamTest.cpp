/*
 * Tests the reader and writer wrappers against the fake tvk library. Each test opens a stream
 * through the connected file system, then compares returned statuses, out values or the fake's
 * call log with what each operation must do. Handle labels such as ctx#3 or io#2 come from the
 * fake's per-kind counters, so every expected log depends on how many handles of that kind were
 * made since the fixture connected. The read-loop tests run the shared ReadCases table once
 * through read and once through pread, each with its own wording for a library failure.
 */
#include <cstring>
#include <functional>

#include "FakeFixture.h"
#include "ReadCases.h"

namespace {

using fake::Reply;

// Connects in SetUp, so each test starts with a live file system whose first open gets ctx#2.
class StreamTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        Connect();
    }

    // A reader on io#1 for "/f", with the log cleared.
    TvkReaderPtr OpenReader() {
        // Clearing the log after the open leaves only the calls of the operation under test; an
        // open that fails here is reported through EXPECT, but the empty pointer is still
        // returned.
        TvkReaderPtr reader;
        EXPECT_TRUE(fs->openReader("/f", &reader).ok());
        fake::clearLog();
        return reader;
    }

    // Same as OpenReader for a writer on "/w"; which io#n it gets depends on how many streams the
    // test opened before it.
    TvkWriterPtr OpenWriter() {
        TvkWriterPtr writer;
        EXPECT_TRUE(fs->openWriter("/w", &writer).ok());
        fake::clearLog();
        return writer;
    }

    // The first context a stream operation makes after opening.
    static constexpr const char *kCtx = "ctx#3";
};

// ---- opening ----

TEST_F(StreamTest, OpenUsesTheFlagsOfEachKind) {
    // Each open makes a fresh context, ctx#2 to ctx#4 in order, and passes its own flag value with
    // the same mode 511 and no option set; a writer opened with true as its third argument gets a
    // flag value of its own.
    TvkReaderPtr reader;
    TvkWriterPtr writer;
    TvkWriterPtr appender;
    ASSERT_TRUE(fs->openReader("/r", &reader).ok());
    ASSERT_TRUE(fs->openWriter("/w", &writer).ok());
    ASSERT_TRUE(fs->openWriter("/a", &appender, true).ok());
    EXPECT_EQ(fake::callsTo("tvk_open"), (Lines{
                                             "tvk_open(ctx#2, /r, 65536, 511, NULL) -> io#1",
                                             "tvk_open(ctx#3, /w, 3, 511, NULL) -> io#2",
                                             "tvk_open(ctx#4, /a, 1027, 511, NULL) -> io#3",
                                         }));
    // name() hands back the path given at open; the same view is reused for each stream.
    std::string_view name;
    ASSERT_TRUE(reader->name(&name).ok());
    EXPECT_EQ(name, "/r");
    ASSERT_TRUE(appender->name(&name).ok());
    EXPECT_EQ(name, "/a");
    EXPECT_FALSE(reader->closed());
    EXPECT_FALSE(writer->closed());
}

// A failed open keeps the library's code, puts the open prefix before its message, and never
// replaces what the out pointer held.
TEST_F(StreamTest, OpenFailuresKeepTheCodeAndLeaveTheHandleAlone) {
    TvkReaderPtr reader = OpenReader();
    TvkReader *before = reader.get();
    // Reply::Null makes tvk_open return no handle, while its code and message land on the context,
    // where the binding reads them.
    fake::script("tvk_open", Reply::Null(3001, "no file"));
    TvkStatus status = fs->openReader("/missing", &reader);
    EXPECT_EQ(status.code(), 3001);
    EXPECT_EQ(status.errMsg(), "open file reader failed: no file");
    // The held reader is the same object as before, neither reset nor replaced.
    EXPECT_EQ(reader.get(), before);

    TvkWriterPtr writer;
    fake::script("tvk_open", Reply::Null(3004, "is a dir"));
    status = fs->openWriter("/d", &writer);
    EXPECT_EQ(status.code(), 3004);
    EXPECT_EQ(status.errMsg(), "open file writer failed: is a dir");
    EXPECT_FALSE(writer);

    // An I/O context handed together with a failure is freed, not used.
    fake::script("tvk_open", Reply::Fail(3005, "half open"));
    // Reply::Fail is not a null reply, so the fake still creates an io handle here even though a
    // failure code is set.
    status = fs->openWriter("/d", &writer);
    EXPECT_EQ(status.errMsg(), "open file writer failed: half open");
    EXPECT_FALSE(writer);
}

TEST_F(StreamTest, OpeningIntoAHeldReaderClosesAndFreesTheOldOne) {
    // Opening into reader, which already holds io#1 on "/f", yields io#2 on "/g".
    TvkReaderPtr reader = OpenReader();
    ASSERT_TRUE(fs->openReader("/g", &reader).ok());
    // The new stream is opened and its context freed first; only then is the old stream closed
    // through a context bound to io#1 and its I/O context freed, so a failed open leaves the old
    // reader untouched, as the previous test shows.
    EXPECT_EQ(fake::ops(), (Lines{
                               "tvk_createHandleCtx1(store#1) -> ctx#3",
                               "tvk_open(ctx#3, /g, 65536, 511, NULL) -> io#2",
                               "tvk_freeHandleCtx(ctx#3)",
                               "tvk_createHandleCtx2(store#1, io#1) -> ctx#4",
                               "tvk_close(ctx#4, NULL) -> true",
                               "tvk_freeHandleCtx(ctx#4)",
                               "tvk_freeIOContext(io#1)",
                           }));
}

// ---- the read loop ----

TEST_F(StreamTest, ReadLoopsUntilTheCountTheEndOrAFailure) {
    // For read, a library failure names only the size asked for in the failing call and that
    // call's answer, not how much was done before.
    TvkReaderPtr reader = OpenReader();
    auto failed = [](size_t, size_t size, int64_t readed, const std::string &msg) {
        return "failed to read /f size " + std::to_string(size) + " readed " +
               std::to_string(readed) + ", errmsg: " + msg;
    };
    // Every case in the shared table runs through read; CheckRead scripts the replies, checks the
    // status and view, and compares each tvk_read's target address and count.
    for (const auto &c : ReadCases(failed)) {
        CheckRead(
            c, "tvk_read",
            [&](size_t n, std::string_view *view, char *scratch) {
                return reader->read(n, view, scratch);
            },
            [](char *at, size_t count, size_t) {
                return "tvk_read(ctx, " + fake::addr(at) + ", " + std::to_string(count) + ", NULL)";
            });
    }
}

// pread must ask for each remaining piece at 100 plus the bytes done so far; in "short reads are
// joined" the offsets are 100, 103 and 103, since the empty answer in between adds nothing.
TEST_F(StreamTest, PreadAsksForEachPieceAtItsOwnOffset) {
    TvkReaderPtr reader = OpenReader();
    // Here the failure names the offset of the failing piece: "library code after 5 bytes" reads
    // "offset 105 size 20 readed 0".
    auto failed = [](size_t done, size_t size, int64_t readed, const std::string &msg) {
        return "failed to read /f offset " + std::to_string(100 + done) + " size " +
               std::to_string(size) + " readed " + std::to_string(readed) + ", errmsg: " + msg;
    };
    for (const auto &c : ReadCases(failed)) {
        CheckRead(
            c, "tvk_pread",
            [&](size_t n, std::string_view *view, char *scratch) {
                return reader->pread(100, n, view, scratch);
            },
            [](char *at, size_t count, size_t done) {
                return "tvk_pread(ctx, " + fake::addr(at) + ", " + std::to_string(count) + ", " +
                       std::to_string(100 + done) + ", NULL)";
            });
    }
}

// A zero count succeeds without any library call and still points the view at the scratch buffer
// with length 0, for read and pread alike.
TEST_F(StreamTest, ZeroBytesNeedNoCall) {
    TvkReaderPtr reader = OpenReader();
    char scratch[1];
    std::string_view view("x");
    EXPECT_TRUE(reader->read(0, &view, scratch).ok());
    EXPECT_EQ(view.data(), scratch);
    EXPECT_EQ(view.size(), 0u);
    view = "x";
    EXPECT_TRUE(reader->pread(7, 0, &view, scratch).ok());
    EXPECT_EQ(view.data(), scratch);
    EXPECT_EQ(view.size(), 0u);
    EXPECT_EQ(fake::calls(), Lines{});
}

// With both reads answering 0 by default, the loop gives up after 64 empty answers: read makes one
// call for "ab" plus 64 empty ones, pread makes 64, and each ends in the "last read 0 bytes"
// failure.
TEST_F(StreamTest, AReadThatNeverProgressesStopsAfterABoundedNumberOfEmptyAnswers) {
    TvkReaderPtr reader = OpenReader();
    fake::setDefault("tvk_read", Reply::Value(0));
    fake::setDefault("tvk_pread", Reply::Value(0));
    char scratch[8];
    std::string_view view;
    fake::script("tvk_read", Reply::Bytes("ab"));
    TvkStatus status = reader->read(8, &view, scratch);
    EXPECT_EQ(status.code(), 3005);
    EXPECT_EQ(status.errMsg(),
              "Failed to read, /f, expect read 8 bytes, but 2 bytes readed, last read 0 bytes");
    EXPECT_EQ(view, "ab");
    EXPECT_EQ(fake::callsTo("tvk_read(").size(), 1u + 64u);

    // The negative offset is passed on as it is; only the empty answers end this read.
    status = reader->pread(-3, 8, &view, scratch);
    EXPECT_EQ(status.errMsg(),
              "Failed to read, /f, expect read 8 bytes, but 0 bytes readed, last read 0 bytes");
    EXPECT_EQ(fake::callsTo("tvk_pread(").size(), 64u);
}

// The offset in a pread failure prints as an unsigned 64-bit count: -5 shows as
// 18446744073709551611 (2^64 - 5), and after 2 bytes the failing piece at -3 shows as
// 18446744073709551613 with size 2.
TEST_F(StreamTest, PreadFailuresPrintTheirPositionAsAnUnsignedCount) {
    TvkReaderPtr reader = OpenReader();
    struct Case {
        int64_t offset;
        std::vector<Reply> replies;
        std::string msg;
    };
    const Case cases[] = {
        {-5,
         {Reply::Fail(3006, "negative", -1)},
         "failed to read /f offset 18446744073709551611 size 4 readed -1, errmsg: negative"},
        {-5,
         {Reply::Bytes("ab"), Reply::Fail(3006, "negative", -1)},
         "failed to read /f offset 18446744073709551613 size 2 readed -1, errmsg: negative"},
        {9223372036854775807,
         {Reply::Fail(3006, "too far", 0)},
         "failed to read /f offset 9223372036854775807 size 4 readed 0, errmsg: too far"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        // Replies queue per function and are used in order, so the second case answers 2 bytes
        // first and then fails.
        for (const auto &reply : c.replies) {
            fake::script("tvk_pread", reply);
        }
        char scratch[4];
        std::string_view view;
        TvkStatus status = reader->pread(c.offset, 4, &view, scratch);
        // The library's own code, 3006, is kept rather than replaced by a read error code.
        EXPECT_EQ(status.code(), 3006);
        EXPECT_EQ(status.errMsg(), c.msg);
    }
}

// ---- vectored reads ----

TEST_F(StreamTest, PreadvBuildsTheArraysInOrderAndFreesThemAfterTheContext) {
    // Offsets and lengths each become a longs array and the buffers a file-buffers array, built in
    // argument order and filled one item at a time. tvk_preadv takes them as buffers, lengths,
    // offsets; after the context is freed, the three arrays are freed in the reverse order of
    // their creation.
    TvkReaderPtr reader = OpenReader();
    char a[4];
    char b[8];
    ASSERT_TRUE(reader->preadv({10, 20}, {4, 8}, {a, b}).ok());
    EXPECT_EQ(fake::ops(), (Lines{
                               "tvk_createHandleCtx2(store#1, io#1) -> ctx#3",
                               "tvk_createLongs() -> longs#1",
                               "tvk_appendLong(longs#1, 10)",
                               "tvk_appendLong(longs#1, 20)",
                               "tvk_createLongs() -> longs#2",
                               "tvk_appendLong(longs#2, 4)",
                               "tvk_appendLong(longs#2, 8)",
                               "tvk_createFileBuffers() -> buffers#1",
                               "tvk_appendFileBuffer(buffers#1, " + fake::addr(a) + ")",
                               "tvk_appendFileBuffer(buffers#1, " + fake::addr(b) + ")",
                               "tvk_preadv(ctx#3, buffers#1, longs#2, longs#1, NULL) -> 0",
                               "tvk_freeHandleCtx(ctx#3)",
                               "tvk_freeFileBuffers(buffers#1)",
                               "tvk_freeLongs(longs#2)",
                               "tvk_freeLongs(longs#1)",
                           }));
}

// A failed preadv names the file, the number of ranges and the library's message.
TEST_F(StreamTest, PreadvFailuresCountTheRanges) {
    TvkReaderPtr reader = OpenReader();
    char a[4];
    fake::script("tvk_preadv", Reply::Fail(3005, "io"));
    TvkStatus status = reader->preadv({0}, {4}, {a});
    EXPECT_EQ(status.code(), 3005);
    EXPECT_EQ(status.errMsg(), "failed to preadv /f ranges 1, errmsg: io");

    fake::clearLog();
    // Two offsets and buffers but one length: the binding refuses before building anything, and
    // the count it reports is 2.
    status = reader->preadv({0, 4}, {4}, {a, a});
    EXPECT_EQ(status.code(), 3005);
    EXPECT_EQ(status.errMsg(),
              "failed to preadv /f ranges 2, errmsg: offsets, lengths and buffers differ in count");
    EXPECT_EQ(fake::calls(), Lines{}) << "mismatched sequences never reach the library";
}

// ---- position, length, seek ----

TEST_F(StreamTest, TellAndLengthHandBackTheValueEvenOnFailure) {
    // tell and getFileLength hand back the library's answer through the out value whether or not
    // the call failed; a writer's tell uses the same prefix as a reader's.
    TvkReaderPtr reader = OpenReader();
    TvkWriterPtr writer;
    ASSERT_TRUE(fs->openWriter("/w", &writer).ok());
    struct Case {
        const char *library;
        std::function<TvkStatus(int64_t *)> run;
        std::string prefix;
    };
    const Case cases[] = {
        {"tvk_tell", [&](int64_t *v) { return reader->tell(v); }, "tell file failed: "},
        {"tvk_getFileLength", [&](int64_t *v) { return reader->getFileLength(v); },
         "get file length failed: "},
        {"tvk_tell", [&](int64_t *v) { return writer->tell(v); }, "tell file failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        int64_t value = 0;
        // Each case first scripts a success of 42, then a failure whose answer, -9, must still
        // reach value.
        fake::script(c.library, Reply::Value(42));
        EXPECT_TRUE(c.run(&value).ok());
        EXPECT_EQ(value, 42);
        fake::script(c.library, Reply::Fail(3006, "bad handle", -9));
        TvkStatus status = c.run(&value);
        EXPECT_EQ(status.code(), 3006);
        EXPECT_EQ(status.errMsg(), c.prefix + "bad handle");
        EXPECT_EQ(value, -9);
    }
}

TEST_F(StreamTest, SeekPassesTheOffsetAndReportsFailures) {
    TvkReaderPtr reader = OpenReader();
    // The offset goes to tvk_seek unchanged, through the first context made after opening.
    EXPECT_TRUE(reader->seek(77).ok());
    EXPECT_EQ(fake::callsTo("tvk_seek"), Lines{"tvk_seek(ctx#3, 77, NULL) -> 0"});
    fake::script("tvk_seek", Reply::Fail(3006, "negative", -1));
    // A negative offset is passed on too; only the scripted failure makes this call fail.
    TvkStatus status = reader->seek(-1);
    EXPECT_EQ(status.code(), 3006);
    EXPECT_EQ(status.errMsg(), "seek file failed: negative");
}

// ---- closing ----

TEST_F(StreamTest, AReaderClosesAgainOnEverySecondClose) {
    // A failed close leaves the reader open, and the next close succeeds and marks it closed. A
    // third close still goes to the library and reports its failure, while the reader stays
    // closed.
    TvkReaderPtr reader = OpenReader();
    fake::script("tvk_close", Reply::Fail(3005, "flaky", 0));
    TvkStatus status = reader->close();
    EXPECT_EQ(status.code(), 3005);
    EXPECT_EQ(status.errMsg(), "close file failed: flaky");
    EXPECT_FALSE(reader->closed());
    EXPECT_TRUE(reader->close().ok());
    EXPECT_TRUE(reader->closed());
    fake::script("tvk_close", Reply::Fail(3006, "closed already"));
    EXPECT_EQ(reader->close().errMsg(), "close file failed: closed already");
    EXPECT_TRUE(reader->closed());
    EXPECT_EQ(fake::callsTo("tvk_close").size(), 3u);
    fake::clearLog();
    // Destroying a reader that is already closed only frees its I/O context.
    reader.reset();
    EXPECT_EQ(fake::ops(), Lines{"tvk_freeIOContext(io#1)"}) << "a closed reader is only freed";
}

TEST_F(StreamTest, AnOpenStreamIsClosedQuietlyWhenDestroyed) {
    // Destroying an open stream closes it through a new context bound to that stream, then frees
    // that context and the stream. The reader's scripted close failure is logged as false and
    // reported nowhere, and the writer's unscripted close answers true.
    TvkReaderPtr reader = OpenReader();
    TvkWriterPtr writer;
    ASSERT_TRUE(fs->openWriter("/w", &writer).ok());
    fake::clearLog();
    fake::script("tvk_close", Reply::Fail(3005, "ignored"));
    reader.reset();
    writer.reset();
    // Nothing reads the outcome of a quiet close.
    EXPECT_EQ(fake::calls(), (Lines{
                                 "tvk_createHandleCtx2(store#1, io#1) -> ctx#4",
                                 "tvk_close(ctx#4, NULL) -> false",
                                 "tvk_freeHandleCtx(ctx#4)",
                                 "tvk_freeIOContext(io#1)",
                                 "tvk_createHandleCtx2(store#1, io#2) -> ctx#5",
                                 "tvk_close(ctx#5, NULL) -> true",
                                 "tvk_freeHandleCtx(ctx#5)",
                                 "tvk_freeIOContext(io#2)",
                             }));
}

// ---- writers ----

TEST_F(StreamTest, WriteHandsTheWholeViewOverInOneCall) {
    // write passes the view's own data pointer and its full length, 10 bytes, in a single
    // tvk_write on a fresh context.
    TvkWriterPtr writer = OpenWriter();
    const std::string data = "some bytes";
    ASSERT_TRUE(writer->write(data).ok());
    EXPECT_EQ(fake::ops(), (Lines{
                               "tvk_createHandleCtx2(store#1, io#1) -> ctx#3",
                               "tvk_write(ctx#3, " + fake::addr(data.data()) + ", 10, NULL) -> 0",
                               "tvk_freeHandleCtx(ctx#3)",
                           }));
}

TEST_F(StreamTest, WriterFailuresCarryTheirPrefixes) {
    TvkWriterPtr writer = OpenWriter();
    struct Case {
        const char *library;
        std::function<TvkStatus()> run;
        std::string prefix;
    };
    // Each case scripts one failure. The second run finds the queue empty and gets the fake's
    // fallback answer, so it succeeds, which for close also shows that the failed close left the
    // writer open.
    const Case cases[] = {
        {"tvk_write", [&] { return writer->write("x"); }, "write file failed: "},
        {"tvk_flush", [&] { return writer->flush(); }, "flush file failed: "},
        {"tvk_close", [&] { return writer->close(); }, "close file failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        fake::script(c.library, Reply::Fail(3005, "disk full"));
        TvkStatus status = c.run();
        EXPECT_EQ(status.code(), 3005);
        EXPECT_EQ(status.errMsg(), c.prefix + "disk full");
        EXPECT_TRUE(c.run().ok());
    }
}

// A failure value answered without a code is a failure all the same; a
// close that failed leaves the stream open, so that it can be tried again.
TEST_F(StreamTest, FailureValuesFailWhateverTheCode) {
    // The reader is io#1 on "/f" and the writer io#2 on "/w"; the path at the end of each message
    // shows which stream failed.
    TvkReaderPtr reader = OpenReader();
    TvkWriterPtr writer = OpenWriter();
    struct Case {
        const char *library;
        Reply reply;
        std::function<TvkStatus()> run;
        std::string msg;
        std::function<bool()> closed;  // of the stream, after the call
    };
    // The failure values are a negative write count and a false answer from flush and close.
    // Reply::Value sets no code, yet each call fails with 3005 and the prefix followed by the
    // stream's path.
    const Case cases[] = {
        {"tvk_write", Reply::Value(-1), [&] { return writer->write("x"); }, "write file failed: /w",
         [&] { return writer->closed(); }},
        {"tvk_flush", Reply::Value(0), [&] { return writer->flush(); }, "flush file failed: /w",
         [&] { return writer->closed(); }},
        {"tvk_close", Reply::Value(0), [&] { return writer->close(); }, "close file failed: /w",
         [&] { return writer->closed(); }},
        {"tvk_close", Reply::Value(0), [&] { return reader->close(); }, "close file failed: /f",
         [&] { return reader->closed(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        fake::script(c.library, c.reply);
        TvkStatus status = c.run();
        EXPECT_EQ(status.code(), 3005);
        EXPECT_EQ(status.errMsg(), c.msg);
        EXPECT_FALSE(c.closed());
    }
    // Any count that is not negative is a write that went through.
    fake::script("tvk_write", Reply::Value(1));
    EXPECT_TRUE(writer->write("x").ok());
}

// After a successful close, every writer operation, close included, answers 3005 "Already closed."
// without reaching the library; tell leaves its out value at 5, and destroying the writer only
// frees its I/O context.
TEST_F(StreamTest, AClosedWriterRefusesEverythingWithoutCallingTheLibrary) {
    TvkWriterPtr writer = OpenWriter();
    ASSERT_TRUE(writer->close().ok());
    EXPECT_TRUE(writer->closed());
    fake::clearLog();
    int64_t offset = 5;
    const std::function<TvkStatus()> operations[] = {
        [&] { return writer->close(); },
        [&] { return writer->write("x"); },
        [&] { return writer->flush(); },
        [&] { return writer->tell(&offset); },
    };
    for (const auto &operation : operations) {
        TvkStatus status = operation();
        EXPECT_EQ(status.code(), 3005);
        EXPECT_EQ(status.errMsg(), "Already closed.");
    }
    EXPECT_EQ(offset, 5);
    writer.reset();
    EXPECT_EQ(fake::calls(), Lines{"tvk_freeIOContext(io#1)"});
}

}  // namespace
