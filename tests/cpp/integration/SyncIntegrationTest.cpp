/*
 * Runs the binding layer's synchronous calls against both the local and the memory store and
 * checks the status codes and exact error messages the library returns. Most tests use the
 * fixture's already connected `fs`. Tests that need a failpoint connect a second TvkFileSystem to
 * the same store with extra options. The cases cover refused connections and reconnecting,
 * metadata calls, rename, writers and readers, how short or failing reads are reported, NUL bytes
 * in paths and options, and a forked child releasing streams its parent is still using.
 */
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "StoreFixture.h"

namespace {

using SyncTest = StoreTest;

TEST_P(SyncTest, ConnectionsAreRefusedWithTheLibrarysReason) {
    TvkFileSystem refused;
    TvkStatus status = refused.init("file:///no/such/dir/here", "u", Config());
    // The message is checked only as a prefix, since the library's own reason follows the two
    // spaces after "error:".
    EXPECT_EQ(status.code(), 1000);
    EXPECT_EQ(status.errMsg().rfind("init failed create tvk filesystem failed, uri: "
                                    "file:///no/such/dir/here, user: u, error:  ",
                                    0),
              0u)
        << status;
    // A call on a file system whose init failed is refused with an empty reason after "init failed
    // ".
    EXPECT_EQ(refused.mkdir("/a", false).errMsg(), "init failed ");

    TvkFileSystem failing;
    // The init failpoint's msg ends up verbatim after "error:  ", so here the whole message,
    // including the fixture's uri, can be checked exactly.
    status = Connect(failing, {{"tvk.failpoint.init", "code=3005;msg=boom"}});
    EXPECT_EQ(status.code(), 1000);
    EXPECT_EQ(status.errMsg(), "init failed create tvk filesystem failed, uri: " + uri +
                                   ", user: tester, error:  boom");
}

TEST_P(SyncTest, AFileSystemConnectsAgainAfterDestroy) {
    Put("/kept", "data");
    ASSERT_TRUE(fs.destroy().ok());
    // Once destroyed, calls are refused with 3005 rather than reaching the store.
    EXPECT_EQ(fs.exists("/kept").code(), 3005);
    ASSERT_TRUE(Connect(fs, {}).ok());
    // The file written before destroy is still there, for both backends, because Connect reuses
    // the fixture's uri.
    EXPECT_TRUE(fs.exists("/kept").ok());
    EXPECT_EQ(Get("/kept"), "data");
    // A second init on a connected file system is refused, not redone.
    EXPECT_EQ(Connect(fs, {}).errMsg(), "init failed already inited");
}

TEST_P(SyncTest, MetadataOperationsEndToEnd) {
    ASSERT_TRUE(fs.mkdir("/top/sub", true).ok());
    // Without the recursive flag a missing parent (/x) makes mkdir fail with 3001.
    EXPECT_EQ(fs.mkdir("/x/y", false).code(), 3001);
    Put("/top/b.txt", "12345");
    Put("/top/a.txt", "1");

    TvkFileInfo info;
    ASSERT_TRUE(fs.getFileInfo("/top/sub", &info).ok());
    // Directories come back with a trailing slash.
    EXPECT_EQ(info.getPath(), "/top/sub/");
    EXPECT_TRUE(info.isDir());
    // Doubled slashes and "." components are normalised away in the reported path.
    ASSERT_TRUE(fs.getFileInfo("//top/./b.txt", &info).ok());
    EXPECT_EQ(info.getPath(), "/top/b.txt");
    EXPECT_EQ(info.getLength(), 5);
    EXPECT_EQ(info.getType(), 2);
    EXPECT_GT(info.getMtime(), 0);

    TvkFileInfo missing;
    TvkStatus status = fs.getFileInfo("/nope", &missing);
    EXPECT_EQ(status.code(), 3001);
    EXPECT_EQ(status.errMsg(), "cant not found /nope");
    // A failed lookup leaves the info's length at -1.
    EXPECT_EQ(missing.getLength(), -1);

    status = fs.exists("/nope");
    EXPECT_EQ(status.code(), 3001);
    EXPECT_EQ(status.errMsg(), "/nope doesn't exist.");

    TvkListResult list;
    ASSERT_TRUE(fs.listDir("/top", false, &list).ok());
    // The listing is ordered by path, and the subdirectory sorts after the files.
    ASSERT_EQ(list.infos.size(), 3u);
    EXPECT_EQ(list.infos[0].getPath(), "/top/a.txt");
    EXPECT_EQ(list.infos[1].getPath(), "/top/b.txt");
    EXPECT_EQ(list.infos[2].getPath(), "/top/sub/");
    EXPECT_FALSE(list.isTruncated());
    status = fs.listDir("/top/a.txt", false, &list);
    EXPECT_EQ(status.code(), 3003);
    EXPECT_EQ(status.errMsg().rfind("get children failed: ", 0), 0u);

    TvkContentSummary summary;
    ASSERT_TRUE(fs.getContentSummary("/top", true, &summary).ok());
    // 5 bytes of b.txt plus 1 of a.txt; the two directories are /top and /top/sub.
    EXPECT_EQ(summary.getFileSize(), 6);
    EXPECT_EQ(summary.getFileCount(), 2);
    EXPECT_EQ(summary.getDirCount(), 2);

    ASSERT_TRUE(fs.setPermission("/top/a.txt", 0600).ok());
    ASSERT_TRUE(fs.getFileInfo("/top/a.txt", &info).ok());
    // Only the permission bits are compared.
    EXPECT_EQ(info.getPerm() & 0777, 0600);
    std::string owner = info.getUser();
    // Empty owner and group leave the owner as it was.
    ASSERT_TRUE(fs.setOwner("/top/a.txt", "", "").ok());
    ASSERT_TRUE(fs.getFileInfo("/top/a.txt", &info).ok());
    EXPECT_EQ(info.getUser(), owner);

    status = fs.remove("/top", false);
    // A non-recursive remove of a non-empty directory fails with 3008.
    EXPECT_EQ(status.code(), 3008);
    EXPECT_EQ(status.errMsg().rfind("delete failed: ", 0), 0u);
    ASSERT_TRUE(fs.remove("/top", true).ok());
    EXPECT_EQ(fs.exists("/top").code(), 3001);
}

TEST_P(SyncTest, RenameReplacesADestinationButNeverLosesOne) {
    Put("/a", "source");
    Put("/b", "destination");
    ASSERT_TRUE(fs.rename("/a", "/b").ok());
    EXPECT_EQ(Get("/b"), "source");
    EXPECT_EQ(fs.exists("/a").code(), 3001);

    // The same path under another spelling: nothing is removed.
    for (const char *self : {"/b", "//b", "/./b", "b"}) {
        // Every spelling, including the relative "b", resolves to /b itself.
        SCOPED_TRACE(self);
        TvkStatus status = fs.rename(self, "/b");
        EXPECT_TRUE(status.ok()) << status;
        EXPECT_EQ(Get("/b"), "source");
    }

    // A missing source leaves the destination where it is.
    TvkStatus status = fs.rename("/gone", "/b");
    // The destination read below must still hold "source" after the failure.
    EXPECT_EQ(status.code(), 3001);
    EXPECT_EQ(status.errMsg().rfind("rename failed: ", 0), 0u);
    EXPECT_EQ(Get("/b"), "source");
}

TEST_P(SyncTest, WritersAndReadersEndToEnd) {
    Put("/dir/f", "hello ");
    // The second Put appends, so the file becomes 11 bytes.
    Put("/dir/f", "world", true);
    EXPECT_EQ(Get("/dir/f"), "hello world");

    TvkReaderPtr reader;
    ASSERT_TRUE(fs.openReader("/dir/f", &reader).ok());
    char scratch[32];
    std::string_view view;
    ASSERT_TRUE(reader->read(5, &view, scratch).ok());
    EXPECT_EQ(view, "hello");
    int64_t offset = -1;
    ASSERT_TRUE(reader->tell(&offset).ok());
    EXPECT_EQ(offset, 5);
    // From offset 5, only 6 of the 11 bytes remain: the status is 3005, yet the view still holds
    // the 6 bytes read.
    TvkStatus status = reader->read(20, &view, scratch);
    EXPECT_EQ(status.code(), 3005);
    EXPECT_EQ(status.errMsg(), "EOF reached, 6 bytes were read out of 20 bytes requested.");
    EXPECT_EQ(view, " world");

    ASSERT_TRUE(reader->pread(6, 5, &view, scratch).ok());
    EXPECT_EQ(view, "world");
    ASSERT_TRUE(reader->seek(0).ok());
    ASSERT_TRUE(reader->read(1, &view, scratch).ok());
    EXPECT_EQ(view, "h");
    // A negative offset is refused with 3006.
    EXPECT_EQ(reader->seek(-1).code(), 3006);

    char first[3];
    char second[4];
    // Offsets {0, 7} and lengths {3, 4} of "hello world" give "hel" and "orld".
    ASSERT_TRUE(reader->preadv({0, 7}, {3, 4}, {first, second}).ok());
    EXPECT_EQ(std::string(first, 3), "hel");
    EXPECT_EQ(std::string(second, 4), "orld");

    ASSERT_TRUE(reader->close().ok());
    EXPECT_TRUE(reader->closed());

    TvkWriterPtr writer;
    ASSERT_TRUE(fs.openWriter("/dir/g", &writer).ok());
    ASSERT_TRUE(writer->write("abc").ok());
    ASSERT_TRUE(writer->flush().ok());
    ASSERT_TRUE(writer->tell(&offset).ok());
    EXPECT_EQ(offset, 3);
    ASSERT_TRUE(writer->close().ok());
    // A second close fails rather than doing nothing.
    EXPECT_EQ(writer->close().errMsg(), "Already closed.");
    EXPECT_EQ(Get("/dir/g"), "abc");

    status = fs.openReader("/missing", &reader);
    EXPECT_EQ(status.code(), 3001);
    EXPECT_EQ(status.errMsg().rfind("open file reader failed: ", 0), 0u);
    status = fs.openWriter("/dir", &writer);
    // Opening a writer on a directory fails with 3004.
    EXPECT_EQ(status.code(), 3004);
    EXPECT_EQ(status.errMsg().rfind("open file writer failed: ", 0), 0u);
}

TEST_P(SyncTest, ReadsJoinShortReadsAndReportFailedCounts) {
    Put("/f", "0123456789");
    struct Case {
        const char *failpoint;
        int code;
        std::string msg;
        std::string view;
    };
    // With ret=3 the call still returns all 10 bytes and status 0. With ret=-2 the view is set
    // empty. With an injected error code the view is left as it was.
    const Case cases[] = {
        {"ret=3", 0, "", "0123456789"},
        {"ret=-2", 3005,
         "Failed to read, /f, expect read 10 bytes, but 0 bytes readed, last read -2 bytes", ""},
        {"code=3005;msg=disk", 3005, "failed to read /f size 10 readed -1, errmsg: disk",
         "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failpoint);
        TvkFileSystem other;
        ASSERT_TRUE(Connect(other, {{"tvk.failpoint.read", c.failpoint}}).ok());
        TvkReaderPtr reader;
        ASSERT_TRUE(other.openReader("/f", &reader).ok());
        char scratch[10];
        // Starting from "untouched" shows whether the call assigned the view at all.
        std::string_view view("untouched");
        TvkStatus status = reader->read(10, &view, scratch);
        EXPECT_EQ(status.code(), c.code);
        EXPECT_EQ(status.errMsg(), c.msg);
        EXPECT_EQ(view, c.view);
        // The reader is released before the file system it came from is destroyed.
        reader.reset();
        other.destroy();
    }
}

TEST_P(SyncTest, AFailedShortReadKeepsTheBytesBeforeIt) {
    Put("/f", "0123456789");
    TvkFileSystem other;
    ASSERT_TRUE(Connect(other, {{"tvk.failpoint.read", "skip=1;ret=-2"}}).ok());
    TvkReaderPtr reader;
    ASSERT_TRUE(other.openReader("/f", &reader).ok());
    // The first read passes (all 10 bytes), so ask for more to need a second.
    char scratch[12];
    std::string_view view;
    // Twelve bytes are asked of a 10-byte file, so a second read follows the first one's 10 bytes.
    TvkStatus status = reader->read(12, &view, scratch);
    EXPECT_EQ(status.code(), 3005);
    EXPECT_EQ(status.errMsg(),
              "Failed to read, /f, expect read 12 bytes, but 10 bytes readed, last read -2 bytes");
    // The 10 bytes already read stay in the view despite the failure.
    EXPECT_EQ(view, "0123456789");
    reader.reset();
    other.destroy();
}

TEST_P(SyncTest, APathWithANulByteNeverReachesTheStoreCutShort) {
    Put("/a", "kept");
    // Five characters with a NUL at index 2: cut at the NUL this would be "/a", which a recursive
    // remove would delete.
    const std::string cut("/a\0/b", 5);
    TvkStatus status = fs.remove(cut, true);
    EXPECT_EQ(status.code(), 3006);
    EXPECT_EQ(status.errMsg(), "delete failed: argument contains a NUL byte");
    TvkWriterPtr writer;
    EXPECT_EQ(fs.openWriter(cut, &writer).code(), 3006);
    // /a still exists, so the path was refused whole.
    EXPECT_EQ(Get("/a"), "kept");
}

TEST_P(SyncTest, AnOptionWithANulByteSwitchesNothingOn) {
    TvkFileSystem other;
    // 19 characters of the mkdir failpoint key, the NUL and " never" make 26. Cut at the NUL, the
    // key would switch that failpoint on.
    TvkStatus status =
        Connect(other, {{std::string("tvk.failpoint.mkdir\0 never", 26), "code=3005"}});
    EXPECT_EQ(status.code(), 3006);
    EXPECT_EQ(other.mkdir("/d", false).errMsg(), "init failed ");
    // The same object connects without the option, and mkdir then succeeds, so no failpoint took
    // effect.
    ASSERT_TRUE(Connect(other, {}).ok());
    EXPECT_TRUE(other.mkdir("/d", false).ok());
}

// A forked child lets go of its copies of a writer and a reader as a
// child's finalisation does, through their destructors, while threads of
// the parent are inside a write and a read of them (holding what such calls
// hold); the parent's streams then finish as they would have.
TEST_P(SyncTest, AForkedChildLetsGoOfStreamsThatItsParentIsUsing) {
    // One page holds the write where it reads its bytes, the other holds the read where it stores
    // into its buffer.
    testsupport::HeldPage written;
    testsupport::HeldPage readInto;
    if (!written.unavailable().empty()) {
        GTEST_SKIP() << written.unavailable();
    }
    if (GetParam() == Backend::kLocal && !written.kernelUnheld().empty()) {
        GTEST_SKIP() << "the local store hands a call's bytes to the kernel, and "
                     << written.kernelUnheld();
    }
    Put("/r", "content");
    TvkWriterPtr writer;
    ASSERT_TRUE(fs.openWriter("/w", &writer).ok());
    TvkReaderPtr reader;
    ASSERT_TRUE(fs.openReader("/r", &reader).ok());
    TvkStatus wrote;
    TvkStatus read;
    std::string_view got;
    // The 4 bytes to write lie in the held page and only become "data" when the page is filled.
    std::thread writing([&] { wrote = writer->write(std::string_view(written.data(), 4)); });
    std::thread reading([&] { read = reader->read(7, &got, readInto.data()); });
    // Each page's first touch shows its thread is inside its call.
    const bool held = written.WaitTouched(std::chrono::seconds(20)) &&
                      readInto.WaitTouched(std::chrono::seconds(20));
    // The child drops its copies through their destructors. The alarm ends it after 20 seconds if
    // it hangs.
    testsupport::ChildEnd child = testsupport::InChild(
        [&](int) {
            writer.reset();
            reader.reset();
            return 0;
        },
        20);
    // Filling releases both held calls; the read then writes the content over the zeroed page.
    EXPECT_TRUE(written.Fill("data"));
    EXPECT_TRUE(readInto.Fill(""));
    writing.join();
    reading.join();
    // `held` is checked only after the pages are filled and the threads joined, so a failed wait
    // cannot leave a thread stuck.
    EXPECT_TRUE(held) << "the calls never reached their bytes";
    EXPECT_TRUE(child.Exited(0)) << "the child ended by " << child.How();
    EXPECT_TRUE(wrote.ok()) << wrote;
    EXPECT_TRUE(read.ok()) << read;
    EXPECT_EQ(got, "content");
    // The parent's streams still close after the child let go of its copies.
    EXPECT_TRUE(reader->close().ok());
    EXPECT_TRUE(writer->close().ok());
    EXPECT_EQ(Get("/w"), "data");
}

// The cases are named "Local" and "Memory" through BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, SyncTest, testing::Values(Backend::kLocal, Backend::kMemory),
                         BackendName);

}  // namespace
