/*
 * Tests the metadata operations of a connected TvkFileSystem against the recording fake. It checks
 * how true, false and coded library answers become a TvkStatus. It checks how file status, listing
 * and summary handles are copied into TvkFileInfo, TvkListResult and TvkContentSummary, then
 * freed. It also checks how rename guards an existing destination by moving it to a hidden aside
 * name and removing it, or moving things back when a step fails. The fixture connects before each
 * test, so the first operation's context is ctx#2. Looping tests destroy, reset the fake and
 * reconnect so that numbering starts over for every case.
 */
#include <functional>
#include <tuple>

#include "FakeFixture.h"
#include "TvkRename.h"

namespace {

using fake::Reply;

class MetadataTest : public FakeTest {
protected:
    // Connecting here uses ctx#1 for init, which is why expected calls begin at ctx#2.
    void SetUp() override {
        FakeTest::SetUp();
        Connect();
    }
};

// A boolean operation: what it calls and what it reports.
struct BoolOperation {
    const char *library;  // the function the fake scripts
    std::string call;     // its recorded line, without the result
    // Runs the operation on the given file system and returns its status.
    std::function<TvkStatus(TvkFileSystem &)> run;
    // Prefix of the message when the library reports a nonzero code; the library's own message
    // follows it.
    std::string prefix;
    // Code and message used when the library answers false with no code.
    int falseCode;
    std::string falseMsg;
};

// The recorded calls show the arguments as the library sees them. The mkdir and remove recursive
// flags pass through unchanged, and 0644 appears as its decimal value 420. exists answers false
// with 3001 and "doesn't exist" rather than 3005. remove's false message carries the flag as 1 or
// 0.
std::vector<BoolOperation> BoolOperations() {
    return {
        {"tvk_mkdir", "tvk_mkdir(ctx#2, /d, true, 511, NULL)",
         [](TvkFileSystem &fs) { return fs.mkdir("/d", true); }, "mkdir failed: ", 3005,
         "mkdir failed: /d"},
        {"tvk_mkdir", "tvk_mkdir(ctx#2, /d, false, 511, NULL)",
         [](TvkFileSystem &fs) { return fs.mkdir("/d", false); }, "mkdir failed: ", 3005,
         "mkdir failed: /d"},
        {"tvk_remove", "tvk_remove(ctx#2, /p, true, NULL)",
         [](TvkFileSystem &fs) { return fs.remove("/p", true); }, "delete failed: ", 3005,
         "delete failed: /p recursive 1"},
        {"tvk_remove", "tvk_remove(ctx#2, /p, false, NULL)",
         [](TvkFileSystem &fs) { return fs.remove("/p", false); }, "delete failed: ", 3005,
         "delete failed: /p recursive 0"},
        {"tvk_exists", "tvk_exists(ctx#2, /e, NULL)",
         [](TvkFileSystem &fs) { return fs.exists("/e"); }, "exists failed: ", 3001,
         "/e doesn't exist."},
        {"tvk_setPermission", "tvk_setPermission(ctx#2, /p, 420, NULL)",
         [](TvkFileSystem &fs) { return fs.setPermission("/p", 0644); },
         "setPermission failed: ", 3005, "setPermission failed: /p"},
        // A negative 16-bit value reaches the library sign-extended.
        {"tvk_setPermission", "tvk_setPermission(ctx#2, /p, -1, NULL)",
         [](TvkFileSystem &fs) { return fs.setPermission("/p", -1); },
         "setPermission failed: ", 3005, "setPermission failed: /p"},
        {"tvk_setOwner", "tvk_setOwner(ctx#2, /p, u, g, NULL)",
         [](TvkFileSystem &fs) { return fs.setOwner("/p", "u", "g"); }, "setOwner failed: ", 3005,
         "setOwner failed: /p"},
    };
}

// A nonzero code decides the outcome even when the value is 1: Fail(3007, "denied", 1) must give
// 3007 and prefix plus "denied". A missing message leaves the prefix alone. Only code 0 with value
// 0 falls back to the operation's own false code and message.
TEST_F(MetadataTest, BooleanOperationsReportTrueFalseAndLibraryCodes) {
    struct Outcome {
        const char *what;
        Reply reply;
    };
    const Outcome outcomes[] = {
        {"true", Reply::Value(1)},
        {"false", Reply::Value(0)},
        {"code with message", Reply::Fail(3007, "denied", 1)},
        {"code without message", Reply::Fail(3001, std::nullopt, 0)},
    };
    for (const auto &op : BoolOperations()) {
        for (const auto &outcome : outcomes) {
            SCOPED_TRACE(op.call + " answering " + outcome.what);
            // Destroy, reset and reconnect before every case so the scripted reply meets the
            // operation on ctx#2.
            fs->destroy();
            fake::reset();
            Connect();
            fake::script(op.library, outcome.reply);

            TvkStatus status = op.run(*fs);

            const auto &r = outcome.reply;
            if (r.code != 0) {
                EXPECT_EQ(status.code(), r.code);
                EXPECT_EQ(status.errMsg(), op.prefix + r.msg.value_or(""));
            } else if (r.value == 0) {
                EXPECT_EQ(status.code(), op.falseCode);
                EXPECT_EQ(status.errMsg(), op.falseMsg);
            } else {
                EXPECT_TRUE(status.ok()) << status;
            }
        }
    }
}

// No reply is scripted, and the expected line ends in "-> true". Each operation opens exactly one
// context, calls the library once and frees that context.
TEST_F(MetadataTest, BooleanOperationsCallTheLibraryOnceOnAFreshContext) {
    for (const auto &op : BoolOperations()) {
        SCOPED_TRACE(op.call);
        fs->destroy();
        fake::reset();
        Connect();
        op.run(*fs);
        EXPECT_EQ(fake::ops(), (Lines{"tvk_createHandleCtx1(store#1) -> ctx#2",
                                      op.call + " -> true", "tvk_freeHandleCtx(ctx#2)"}));
    }
}

// Every field comes from its own getter, and 0640 appears as 416 in the recorded perm call. The
// context is freed right after tvk_getFileStatus, before any field is read, and the status handle
// is freed last.
TEST_F(MetadataTest, GetFileInfoFillsEveryFieldFromTheStatus) {
    fake::FileStatus st;
    st.path = "/f";
    st.user = "u";
    st.group = "g";
    st.type = 2;
    st.perm = 0640;
    st.size = 12;
    st.mtime = 1000;
    st.atime = 2000;
    fake::script("tvk_getFileStatus", Reply::Status(st));
    TvkFileInfo info;
    ASSERT_TRUE(fs->getFileInfo("/f", &info).ok());
    EXPECT_EQ(info.getPath(), "/f");
    EXPECT_EQ(info.getUser(), "u");
    EXPECT_EQ(info.getGroup(), "g");
    EXPECT_EQ(info.getType(), 2);
    EXPECT_EQ(info.getPerm(), 0640);
    EXPECT_EQ(info.getLength(), 12);
    EXPECT_EQ(info.getMtime(), 1000);
    EXPECT_EQ(info.getAtime(), 2000);
    EXPECT_EQ(fake::ops(), (Lines{
                               "tvk_createHandleCtx1(store#1) -> ctx#2",
                               "tvk_getFileStatus(ctx#2, /f, NULL) -> status#1",
                               "tvk_freeHandleCtx(ctx#2)",
                               "tvk_getFileStatusPath(status#1) -> /f",
                               "tvk_getFileStatusUser(status#1) -> u",
                               "tvk_getFileStatusGroup(status#1) -> g",
                               "tvk_getFileStatusType(status#1) -> 2",
                               "tvk_getFileStatusPerm(status#1) -> 416",
                               "tvk_getFileStatusSize(status#1) -> 12",
                               "tvk_getFileStatusMtime(status#1) -> 1000",
                               "tvk_getFileStatusAtime(status#1) -> 2000",
                               "tvk_freeFileStatus(status#1)",
                           }));
}

// Type 1 gets a trailing slash unless it already has one. Types 2 and 3 keep the path exactly,
// even a file path ending in a slash. A status without a path leaves the default empty path even
// for a directory, so it never becomes "/". User and group stay empty when the status gives none.
TEST_F(MetadataTest, DirectoryPathsEndInASlashAndMissingTextsKeepTheDefaults) {
    struct Case {
        std::optional<std::string> path;
        int8_t type;
        std::string expected;
    };
    const Case cases[] = {
        {"/d", 1, "/d/"}, {"/d/", 1, "/d/"},     {"/f", 2, "/f"},       {"/f/", 2, "/f/"},
        {"/l", 3, "/l"},  {std::nullopt, 2, ""}, {std::nullopt, 1, ""},  // no path given: not
                                                                         // posing as the root
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.value_or("NULL") + " type " + std::to_string(c.type));
        fake::FileStatus st;
        st.path = c.path;
        st.type = c.type;
        fake::script("tvk_getFileStatus", Reply::Status(st));
        TvkFileInfo info;
        ASSERT_TRUE(fs->getFileInfo("/x", &info).ok());
        EXPECT_EQ(info.getPath(), c.expected);
        EXPECT_EQ(info.getUser(), "");
        EXPECT_EQ(info.getGroup(), "");
        EXPECT_EQ(info.getType(), c.type);
    }
}

// Code 3001 with no status becomes "cant not found " with the requested path. Other codes keep the
// library message after "get status failed: ". In every case the record keeps its defaults of
// length -1 and perm 0755, and no field getter is called.
TEST_F(MetadataTest, GetFileInfoFailuresLeaveTheRecordUntouched) {
    struct Case {
        Reply reply;
        int code;
        std::string msg;
    };
    const Case cases[] = {
        {Reply::Null(3001, "gone"), 3001, "cant not found /f"},
        {Reply::Null(3006, "bad path"), 3006, "get status failed: bad path"},
        // A status handed with a failure is still freed, and not read.
        {Reply::Fail(3005, "io"), 3005, "get status failed: io"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        fake::script("tvk_getFileStatus", c.reply);
        TvkFileInfo info;
        TvkStatus status = fs->getFileInfo("/f", &info);
        EXPECT_EQ(status.code(), c.code);
        EXPECT_EQ(status.errMsg(), c.msg);
        EXPECT_EQ(info.getLength(), -1);
        EXPECT_EQ(info.getPerm(), 0755);
        EXPECT_EQ(fake::callsTo("tvk_getFileStatusPath"), Lines{});
    }
}

// A success that returns no status still succeeds and leaves the record at its defaults.
// tvk_freeFileStatus is still called, with NULL.
TEST_F(MetadataTest, ASuccessWithoutAStatusLeavesTheRecordAndStillFreesIt) {
    fake::script("tvk_getFileStatus", Reply::Null());
    TvkFileInfo info;
    ASSERT_TRUE(fs->getFileInfo("/f", &info).ok());
    EXPECT_EQ(info.getLength(), -1);
    EXPECT_EQ(info.getPath(), "");
    EXPECT_EQ(fake::ops(), (Lines{
                               "tvk_createHandleCtx1(store#1) -> ctx#2",
                               "tvk_getFileStatus(ctx#2, /f, NULL) -> NULL",
                               "tvk_freeHandleCtx(ctx#2)",
                               "tvk_freeFileStatus(NULL)",
                           }));
}

TEST_F(MetadataTest, ListDirAppendsEntriesSkippingNullOnes) {
    fake::FileStatus dir;
    dir.path = "/top/d";
    dir.type = 1;
    fake::FileStatus file;
    file.path = "/top/f";
    file.size = 3;
    fake::Listing listing;
    listing.entries = {dir, std::nullopt, file};
    listing.truncated = true;
    listing.marker = "next";
    fake::script("tvk_listDir", Reply::List(listing));
    TvkListResult result;
    // The result already holds one entry, to show that listDir appends rather than replaces.
    result.infos.resize(1);
    result.infos[0].setPath("/earlier");

    // The null entry at index 1 is still asked for but adds nothing, so three infos result: the
    // earlier one plus two. The directory entry gains its slash, and the listing is freed once.
    ASSERT_TRUE(fs->listDir("/top", true, &result).ok());

    ASSERT_EQ(result.infos.size(), 3u);
    EXPECT_EQ(result.infos[0].getPath(), "/earlier");
    EXPECT_EQ(result.infos[1].getPath(), "/top/d/");
    EXPECT_EQ(result.infos[2].getPath(), "/top/f");
    EXPECT_EQ(result.infos[2].getLength(), 3);
    EXPECT_TRUE(result.isTruncated());
    EXPECT_EQ(result.getNextMarker(), "next");
    EXPECT_EQ(fake::callsTo("tvk_listDir"),
              Lines{"tvk_listDir(ctx#2, /top, true, NULL) -> listing#1"});
    EXPECT_EQ(fake::callsTo("tvk_getListDirFileStatus"),
              (Lines{"tvk_getListDirFileStatus(listing#1, 0) -> entry#1",
                     "tvk_getListDirFileStatus(listing#1, 1) -> NULL",
                     "tvk_getListDirFileStatus(listing#1, 2) -> entry#2"}));
    EXPECT_EQ(fake::callsTo("tvk_freeListDirResult"), Lines{"tvk_freeListDirResult(listing#1)"});
}

// A listing without a marker resets the truncated flag to false but leaves the record's earlier
// marker in place.
TEST_F(MetadataTest, ListDirWithoutAMarkerKeepsTheRecordsMarker) {
    fake::script("tvk_listDir", Reply::List({}));
    TvkListResult result;
    result.setNextMarker("kept");
    result.setTruncated(true);
    ASSERT_TRUE(fs->listDir("/", false, &result).ok());
    EXPECT_EQ(result.getNextMarker(), "kept");
    EXPECT_FALSE(result.isTruncated());
    EXPECT_TRUE(result.infos.empty());
}

TEST_F(MetadataTest, ListDirAndSummaryFailuresCarryTheirPrefixes) {
    fake::script("tvk_listDir", Reply::Null(3003, "not a dir"));
    fake::script("tvk_getContentSummary", Reply::Null(3001, "gone"));
    TvkListResult list;
    TvkStatus listed = fs->listDir("/f", false, &list);
    EXPECT_EQ(listed.code(), 3003);
    EXPECT_EQ(listed.errMsg(), "get children failed: not a dir");
    // Prefilled totals show that a failed summary leaves the record untouched: file size stays 1.
    TvkContentSummary summary{1, 2, 3};
    TvkStatus summed = fs->getContentSummary("/g", true, &summary);
    EXPECT_EQ(summed.code(), 3001);
    EXPECT_EQ(summed.errMsg(), "get content summary failed: gone");
    EXPECT_EQ(summary.getFileSize(), 1);
}

TEST_F(MetadataTest, ContentSummaryCopiesTheThreeTotals) {
    // The assertions read Sum's three values as file size, file count and directory count, in that
    // order.
    fake::script("tvk_getContentSummary", Reply::Sum({100, 7, 2}));
    TvkContentSummary summary;
    ASSERT_TRUE(fs->getContentSummary("/d", true, &summary).ok());
    EXPECT_EQ(summary.getFileSize(), 100);
    EXPECT_EQ(summary.getFileCount(), 7);
    EXPECT_EQ(summary.getDirCount(), 2);
    EXPECT_EQ(fake::callsTo("tvk_getContentSummary("),
              Lines{"tvk_getContentSummary(ctx#2, /d, true, NULL) -> summary#1"});
    EXPECT_EQ(fake::callsTo("tvk_freeContentSummary"), Lines{"tvk_freeContentSummary(summary#1)"});
}

// ---- rename and its destination guard ----

fake::FileStatus At(const char *path, int8_t type = TVK_FILE_TYPE_FILE) {
    // Only path and type are set; every other field keeps the fake::FileStatus default.
    fake::FileStatus st;
    st.path = path;
    st.type = type;
    return st;
}

constexpr int8_t kDir = TVK_FILE_TYPE_DIRECTORY;

// The calls a rename makes on paths, in order, the aside name shown as
// "<aside>".
Lines RenameCalls() {
    // "tvk_getFileStatus(" keeps its parenthesis so the getFileStatusPath-style field getters are
    // left out.
    return AsideShown(fake::ops(),
                      {"tvk_exists", "tvk_getFileStatus(", "tvk_remove", "tvk_rename"});
}

// Rename first asks whether the destination exists. When it is absent, or the check fails
// (recorded as false), it renames straight away on ctx#3. When it exists, it looks up the source
// on ctx#3 and the destination on ctx#4. When that is safe, it moves the destination aside on
// ctx#5, renames on ctx#6 and removes the aside copy non-recursively on ctx#7. A missing source or
// a destination gone by its lookup skips the aside step.
TEST_F(MetadataTest, RenameMovesAnExistingDestinationAsideOnlyWhenThatCanLoseNothing) {
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, Reply>> script;
        Lines expected;  // the operations on paths, in order
    };
    // The source and destination as the store names them; neither is moved
    // aside when the rename can only be refused or change nothing.
    auto kept = [](const char *what, fake::FileStatus source, fake::FileStatus destination) {
        // Both lookups succeed, yet the rename runs directly on ctx#5 with no aside move or
        // remove.
        return Case{what,
                    {{"tvk_getFileStatus", Reply::Status(source)},
                     {"tvk_getFileStatus", Reply::Status(destination)}},
                    {"tvk_exists(ctx#2, /b, NULL) -> true",
                     "tvk_getFileStatus(ctx#3, /a, NULL) -> status#1",
                     "tvk_getFileStatus(ctx#4, /b, NULL) -> status#2",
                     "tvk_rename(ctx#5, /a, /b, NULL) -> true"}};
    };
    const Case cases[] = {
        {"absent destination",
         {{"tvk_exists", Reply::Value(0)}},
         {"tvk_exists(ctx#2, /b, NULL) -> false", "tvk_rename(ctx#3, /a, /b, NULL) -> true"}},
        {"destination lookup failing",
         {{"tvk_exists", Reply::Fail(3005, "io")}},
         {"tvk_exists(ctx#2, /b, NULL) -> false", "tvk_rename(ctx#3, /a, /b, NULL) -> true"}},
        {"existing file destination, other source",
         {{"tvk_getFileStatus", Reply::Status(At("/a"))},
          {"tvk_getFileStatus", Reply::Status(At("/b"))}},
         {"tvk_exists(ctx#2, /b, NULL) -> true", "tvk_getFileStatus(ctx#3, /a, NULL) -> status#1",
          "tvk_getFileStatus(ctx#4, /b, NULL) -> status#2",
          "tvk_rename(ctx#5, /b, <aside>, NULL) -> true", "tvk_rename(ctx#6, /a, /b, NULL) -> true",
          "tvk_remove(ctx#7, <aside>, false, NULL) -> true"}},
        {"existing directory destination",
         {{"tvk_getFileStatus", Reply::Status(At("/a", kDir))},
          {"tvk_getFileStatus", Reply::Status(At("/b", kDir))}},
         {"tvk_exists(ctx#2, /b, NULL) -> true", "tvk_getFileStatus(ctx#3, /a, NULL) -> status#1",
          "tvk_getFileStatus(ctx#4, /b, NULL) -> status#2",
          "tvk_rename(ctx#5, /b, <aside>, NULL) -> true", "tvk_rename(ctx#6, /a, /b, NULL) -> true",
          "tvk_remove(ctx#7, <aside>, false, NULL) -> true"}},
        {"missing source",
         {{"tvk_getFileStatus", Reply::Null(3001, "gone")}},
         {"tvk_exists(ctx#2, /b, NULL) -> true", "tvk_getFileStatus(ctx#3, /a, NULL) -> NULL",
          "tvk_rename(ctx#4, /a, /b, NULL) -> true"}},
        {"destination vanishing after the check",
         {{"tvk_getFileStatus", Reply::Status(At("/a"))},
          {"tvk_getFileStatus", Reply::Null(3001, "gone")}},
         {"tvk_exists(ctx#2, /b, NULL) -> true", "tvk_getFileStatus(ctx#3, /a, NULL) -> status#1",
          "tvk_getFileStatus(ctx#4, /b, NULL) -> NULL", "tvk_rename(ctx#5, /a, /b, NULL) -> true"}},
        kept("source is the destination once normalised", At("/b"), At("/b")),
        kept("source is the root", At("/", kDir), At("/b")),
        kept("destination below the source", At("/a", kDir), At("/a/b")),
        kept("destination below the source, deeper", At("/a", kDir), At("/a/x/b", kDir)),
        kept("destination is the root", At("/a"), At("/", kDir)),
        kept("destination holds the source", At("/b/a"), At("/b", kDir)),
        kept("source unnamed by the store", fake::FileStatus{}, At("/b")),
        kept("destination unnamed by the store", At("/a"), fake::FileStatus{}),
    };
    // Reconnecting per case keeps the context numbers in each expected list valid.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs->destroy();
        fake::reset();
        Connect();
        for (const auto &[function, reply] : c.script) {
            fake::script(function, reply);
        }
        EXPECT_TRUE(fs->rename("/a", "/b").ok());
        EXPECT_EQ(RenameCalls(), c.expected);
    }
}

// The aside name sits in the destination's directory, prefixed with a dot and suffixed with
// ".tvk-aside-" and 32 hex digits. A trailing slash on the destination is dropped first. The
// original base name keeps at most 100 bytes and never ends in the middle of a two-byte sequence.
// Each call yields a different name.
TEST_F(MetadataTest, AsideNamesAreHiddenFreshAndShortEnoughForAFileName) {
    struct Case {
        std::string destination;
        std::string prefix;  // of the aside name, before its 32 hex digits
    };
    // 1 + 99 bytes: a cut at 100 would fall inside the next two-byte letter.
    std::string accents;
    // 150 two-byte sequences make 300 bytes, so the base name is 301 bytes long.
    for (int i = 0; i < 150; ++i) {
        accents += "\xc3\xa9";
    }
    const Case cases[] = {
        {"/d/b", "/d/.b.tvk-aside-"},
        {"/d/b/", "/d/.b.tvk-aside-"},  // a directory as the store names it
        {"/b", "/.b.tvk-aside-"},
        {"b", ".b.tvk-aside-"},
        {"mem://t/d/b", "mem://t/d/.b.tvk-aside-"},
        {"/d/x" + accents, "/d/.x" + accents.substr(0, 98) + ".tvk-aside-"},
        {"/d/" + std::string(255, 'n'), "/d/." + std::string(100, 'n') + ".tvk-aside-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.destination);
        std::string aside = RenameAsideName(c.destination);
        ASSERT_EQ(aside.size(), c.prefix.size() + 32);
        EXPECT_EQ(aside.substr(0, c.prefix.size()), c.prefix);
        EXPECT_TRUE(IsAsideDigits(aside.substr(c.prefix.size()))) << aside;
        // The last component must fit a 255-byte file name; for 255 n's it is 1 + 100 + 11 + 32 =
        // 144 bytes.
        EXPECT_LE(aside.size() - aside.rfind('/') - 1, 255u);
        // A second call for the same destination must give a new name.
        EXPECT_NE(RenameAsideName(c.destination), aside);
    }
}

// A name that only shares its start with the source is no path below it.
TEST_F(MetadataTest, RenameTellsAPathBelowFromAPathSharingItsStart) {
    // The first scripted status answers the source lookup and the second the destination lookup.
    // Because "/ab" is not below "/a", the aside move, rename and remove all happen.
    fake::script("tvk_getFileStatus", Reply::Status(At("/a", kDir)));
    fake::script("tvk_getFileStatus", Reply::Status(At("/ab")));
    EXPECT_TRUE(fs->rename("/a", "/ab").ok());
    EXPECT_EQ(AsideShown(fake::ops(), {"tvk_rename", "tvk_remove"}, "/", "ab"),
              (Lines{"tvk_rename(ctx#5, /ab, <aside>, NULL) -> true",
                     "tvk_rename(ctx#6, /a, /ab, NULL) -> true",
                     "tvk_remove(ctx#7, <aside>, false, NULL) -> true"}));
}

// With the destination aside, every way the rename can end. Each move back
// is a rename that the library is asked to refuse when its place is taken,
// looked up by nobody before.
TEST_F(MetadataTest, ADestinationMovedAsideIsRemovedOrPutBack) {
    // Every case shares a start: the destination exists, the source and destination lookups name
    // /a and /b, and the aside move succeeds. After that, a failed rename moves the aside copy
    // back to /b. A failed remove first undoes the rename (/b to /a) and then moves the aside copy
    // back, each with its own option set. A failed undo stops there and keeps the aside copy.
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, Reply>> script;  // after the aside move
        int code;
        std::string msg;  // "<aside>" for the aside name
        Lines expected;   // the calls after the aside move
    };
    // The reply each case uses when another entry already occupies the place a move back wants.
    const Reply taken = Reply::Fail(3002, "rename: File exists");
    // The main rename always runs on ctx#6, so the first move back uses ctx#7.
    const Lines renameFailed = {"tvk_rename(ctx#6, /a, /b, NULL) -> false"};
    // After a remove on ctx#7 fails, the undo is on ctx#8 with options#2 and the aside move back
    // on ctx#9 with options#3.
    const Lines removeFailed = {"tvk_rename(ctx#6, /a, /b, NULL) -> true",
                                "tvk_remove(ctx#7, <aside>, false, NULL) -> false"};
    const Case cases[] = {
        {"the rename fails",
         {{"tvk_rename", Reply::Fail(3005, "disk")}},
         3005,
         "rename failed: disk",
         Joined({renameFailed, MoveBackCalls("options#2", 7, "<aside>", "/b", true)})},
        {"the rename answers false",
         {{"tvk_rename", Reply::Value(0)}},
         3005,
         "rename failed, from /a to /b",
         Joined({renameFailed, MoveBackCalls("options#2", 7, "<aside>", "/b", true)})},
        {"the rename fails and so does the way back",
         {{"tvk_rename", Reply::Fail(3005, "disk")}, {"tvk_rename", Reply::Fail(3005, "disk")}},
         3005,
         "rename failed: disk; the old destination is kept at <aside>",
         Joined({renameFailed, MoveBackCalls("options#2", 7, "<aside>", "/b", false)})},
        // Without its option the move back would replace: it is not made.
        {"the rename fails and the move back's option set cannot be made",
         {{"tvk_rename", Reply::Fail(3005, "disk")}, {"tvk_createOptions", Reply::Null()}},
         3005,
         "rename failed: disk; the old destination is kept at <aside>",
         Joined({renameFailed, {"tvk_createOptions() -> NULL"}})},
        {"the rename fails and another entry has taken the destination",
         {{"tvk_rename", Reply::Fail(3005, "disk")}, {"tvk_rename", taken}},
         3005,
         "rename failed: disk; the old destination is kept at <aside>",
         Joined({renameFailed, MoveBackCalls("options#2", 7, "<aside>", "/b", false)})},
        // As when the destination could not be removed before the rename.
        {"the aside copy cannot be removed",
         {{"tvk_remove", Reply::Fail(3008, "not empty")}},
         3008,
         "delete failed: not empty",
         Joined({removeFailed, MoveBackCalls("options#2", 8, "/b", "/a", true),
                 MoveBackCalls("options#3", 9, "<aside>", "/b", true)})},
        {"the aside copy is refused without a code",
         {{"tvk_remove", Reply::Value(0)}},
         3005,
         "delete failed: /b recursive 0",
         Joined({removeFailed, MoveBackCalls("options#2", 8, "/b", "/a", true),
                 MoveBackCalls("options#3", 9, "<aside>", "/b", true)})},
        // The rename took place for good: the message says so.
        {"the aside copy cannot be removed, nor the rename undone",
         {{"tvk_rename", Reply::Value(1)},
          {"tvk_remove", Reply::Fail(3005, "io")},
          {"tvk_rename", Reply::Fail(3005, "io")}},
         3005,
         "delete failed: io; /a is now at /b; the old destination is kept at <aside>",
         Joined({removeFailed, MoveBackCalls("options#2", 8, "/b", "/a", false)})},
        {"the aside copy cannot be removed and another entry has taken the source",
         {{"tvk_rename", Reply::Value(1)},
          {"tvk_remove", Reply::Fail(3005, "io")},
          {"tvk_rename", taken}},
         3005,
         "delete failed: io; /a is now at /b; the old destination is kept at <aside>",
         Joined({removeFailed, MoveBackCalls("options#2", 8, "/b", "/a", false)})},
        {"the rename is undone and another entry has taken the destination",
         {{"tvk_rename", Reply::Value(1)},
          {"tvk_remove", Reply::Fail(3005, "io")},
          {"tvk_rename", Reply::Value(1)},
          {"tvk_rename", taken}},
         3005,
         "delete failed: io; the old destination is kept at <aside>",
         Joined({removeFailed, MoveBackCalls("options#2", 8, "/b", "/a", true),
                 MoveBackCalls("options#3", 9, "<aside>", "/b", false)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs->destroy();
        fake::reset();
        Connect();
        // These replies are queued before the case's own, so a case's first tvk_rename reply meets
        // the main rename. That is why later cases script Value(1) first: their next rename
        // replies then reach the undo.
        fake::script("tvk_exists", Reply::Value(1));  // the destination is there
        fake::script("tvk_getFileStatus", Reply::Status(At("/a")));
        fake::script("tvk_getFileStatus", Reply::Status(At("/b")));
        fake::script("tvk_rename", Reply::Value(1));  // the aside move
        for (const auto &[function, reply] : c.script) {
            fake::script(function, reply);
        }
        TvkStatus status = fs->rename("/a", "/b");
        // The option calls are kept so each move back's option set shows, or its absence when
        // tvk_createOptions returns NULL.
        Lines calls =
            AsideShown(fake::ops(), {"tvk_rename", "tvk_remove", "tvk_exists", "tvk_createOptions",
                                     "tvk_setOption", "tvk_freeOptions"});
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0], "tvk_exists(ctx#2, /b, NULL) -> true");
        EXPECT_EQ(calls[1], "tvk_rename(ctx#5, /b, <aside>, NULL) -> true");
        EXPECT_EQ(Lines(calls.begin() + 2, calls.end()), c.expected);
        EXPECT_EQ(status.code(), c.code);
        // The real aside name in the message is swapped for "<aside>" so it can be compared with
        // the expected text.
        EXPECT_EQ(AsideReplaced(status.errMsg(), "/.b.tvk-aside-"), c.msg);
    }
}

// When the aside move is refused, its own outcome is the status: false gives 3005 naming both
// paths, and a coded failure keeps code and message. No main rename or remove follows.
TEST_F(MetadataTest, RenameTouchesNothingElseWhenTheDestinationCannotBeMovedAside) {
    for (const auto &[refusal, code, msg] :
         {std::tuple{Reply::Value(0), 3005, "rename failed, from /a to /b"},
          std::tuple{Reply::Fail(3007, "denied"), 3007, "rename failed: denied"}}) {
        SCOPED_TRACE(msg);
        fs->destroy();
        fake::reset();
        Connect();
        fake::script("tvk_getFileStatus", Reply::Status(At("/a")));
        fake::script("tvk_getFileStatus", Reply::Status(At("/b")));
        fake::script("tvk_rename", refusal);
        TvkStatus status = fs->rename("/a", "/b");
        EXPECT_EQ(status.code(), code);
        EXPECT_EQ(status.errMsg(), msg);
        EXPECT_EQ(AsideShown(fake::ops(), {"tvk_rename", "tvk_remove"}),
                  Lines{"tvk_rename(ctx#5, /b, <aside>, NULL) -> false"});
    }
}

TEST_F(MetadataTest, RenameReportsItsOwnOutcome) {
    // With exists answering false by default, both renames go straight to the library without
    // lookups or an aside move.
    fake::setDefault("tvk_exists", Reply::Value(0));
    fake::script("tvk_rename", Reply::Value(0));
    TvkStatus status = fs->rename("/a", "/b");
    EXPECT_EQ(status.code(), 3005);
    EXPECT_EQ(status.errMsg(), "rename failed, from /a to /b");
    // A coded failure carries the library code, and its message follows "rename failed: ".
    fake::script("tvk_rename", Reply::Fail(3001, "no source"));
    status = fs->rename("/a", "/b");
    EXPECT_EQ(status.code(), 3001);
    EXPECT_EQ(status.errMsg(), "rename failed: no source");
}

}  // namespace
