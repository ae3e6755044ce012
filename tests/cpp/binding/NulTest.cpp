// A NUL byte would cut a text short on its way to the library, so that the
// call named another path; every operation refuses such an argument before
// calling anything.
#include <functional>

#include "FakeFixture.h"

namespace {

// Built with an explicit length of 5, so the std::string keeps the NUL and the "/b" after it; a
// plain literal would stop at the NUL and leave nothing to refuse.
const std::string kCut("/a\0/b", 5);  // would reach the library as "/a"

// Every test here runs against a connected file system; the init tests tear that connection down
// first.
class NulTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        Connect();
    }
};

// Each case pairs the prefix its operation puts on any failure with the call to make. Every case
// must answer code 3006 with that prefix followed by the same refusal text, and the shared log
// must stay empty.
TEST_F(NulTest, SynchronousOperationsRefuseATextWithANulByte) {
    TvkFileInfo info;
    TvkListResult list;
    TvkContentSummary summary;
    TvkReaderPtr reader;
    TvkWriterPtr writer;
    // Each text argument is covered on its own: both sides of rename, and path, user and group of
    // setOwner, where the user holds a NUL in the middle and the group is nothing but one NUL
    // byte.
    const std::pair<std::string, std::function<TvkStatus()>> cases[] = {
        {"mkdir failed: ", [&] { return fs->mkdir(kCut, true); }},
        {"delete failed: ", [&] { return fs->remove(kCut, true); }},
        {"exists failed: ", [&] { return fs->exists(kCut); }},
        {"rename failed: ", [&] { return fs->rename(kCut, "/c"); }},
        {"rename failed: ", [&] { return fs->rename("/c", kCut); }},
        {"get status failed: ", [&] { return fs->getFileInfo(kCut, &info); }},
        {"get children failed: ", [&] { return fs->listDir(kCut, true, &list); }},
        {"get content summary failed: ",
         [&] { return fs->getContentSummary(kCut, true, &summary); }},
        {"setPermission failed: ", [&] { return fs->setPermission(kCut, 0600); }},
        {"setOwner failed: ", [&] { return fs->setOwner(kCut, "u", "g"); }},
        {"setOwner failed: ", [&] { return fs->setOwner("/p", std::string("u\0x", 3), "g"); }},
        {"setOwner failed: ", [&] { return fs->setOwner("/p", "u", std::string("\0", 1)); }},
        {"open file reader failed: ", [&] { return fs->openReader(kCut, &reader); }},
        {"open file writer failed: ", [&] { return fs->openWriter(kCut, &writer, true); }},
    };
    for (const auto &[prefix, run] : cases) {
        // The trace puts the prefix into any failure report; the two rename and three setOwner
        // cases share prefixes, so the trace alone does not tell them apart.
        SCOPED_TRACE(prefix);
        TvkStatus status = run();
        EXPECT_EQ(status.code(), 3006);
        EXPECT_EQ(status.errMsg(), prefix + "argument contains a NUL byte");
    }
    // An empty log shows that no refused operation reached the fake, not even to create a context
    // or an option set.
    EXPECT_EQ(fake::calls(), Lines{});
    EXPECT_FALSE(reader);
    EXPECT_FALSE(writer);
}

// An asynchronous refusal is reported through the completion as well as by the empty task, and
// nothing is submitted.
TEST_F(NulTest, AsynchronousOperationsReportTheRefusalAndSubmitNothing) {
    std::vector<TvkStatus> statuses;
    // The trailing auto pack lets one lambda stand in for every completion signature, whatever
    // follows the status.
    auto keep = [&](TvkStatus s, auto...) { statuses.push_back(s); };
    const std::pair<std::string, std::function<TvkTaskPtr()>> cases[] = {
        {"mkdir failed: ", [&] { return fs->mkdirAsync(kCut, true, keep); }},
        {"delete failed: ", [&] { return fs->removeAsync(kCut, true, keep); }},
        {"exists failed: ", [&] { return fs->existsAsync(kCut, keep); }},
        {"rename failed: ", [&] { return fs->renameAsync("/c", kCut, keep); }},
        {"get status failed: ", [&] { return fs->getFileInfoAsync(kCut, keep); }},
        {"get children failed: ", [&] { return fs->listDirAsync(kCut, true, keep); }},
        {"get content summary failed: ",
         [&] { return fs->getContentSummaryAsync(kCut, true, keep); }},
        {"setPermission failed: ", [&] { return fs->setPermissionAsync(kCut, 0600, keep); }},
        {"setOwner failed: ", [&] { return fs->setOwnerAsync("/p", "u", kCut, keep); }},
    };
    for (const auto &[prefix, submit] : cases) {
        SCOPED_TRACE(prefix);
        // Cleared per case, so the count below sees only this submission's reports.
        statuses.clear();
        EXPECT_FALSE(submit());
        // The completion has already run exactly once by the time submit returns; ASSERT stops
        // here so statuses[0] is never read from an empty vector.
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].code(), 3006);
        EXPECT_EQ(statuses[0].errMsg(), prefix + "argument contains a NUL byte");
    }
    EXPECT_EQ(fake::calls(), Lines{});
}

TEST_F(NulTest, InitRefusesAUriOrUserWithANulByte) {
    // Init is retried from scratch: the connected file system is destroyed and the fake is reset,
    // which also clears its log and handle counters.
    fs->destroy();
    fake::reset();
    // One case per argument: a NUL inside the URI (9 bytes in all) and a NUL at the end of the
    // user (2 bytes).
    for (const auto &[uri, user] :
         {std::pair<std::string, std::string>{std::string("mem://a\0b", 9), "u"},
          std::pair<std::string, std::string>{"mem://a", std::string("u\0", 2)}}) {
        TvkStatus status = fs->init(uri, user, std::make_shared<TvkConfig>());
        // A NUL in the URI or user fails as an init error, 1000, whereas a NUL in an option fails
        // with 3006 below.
        EXPECT_EQ(status.code(), 1000);
        // The message repeats the URI and user as given, NUL byte included, and has two spaces
        // after "error:".
        EXPECT_EQ(status.errMsg(), "init failed create tvk filesystem failed, uri: " + uri +
                                       ", user: " + user +
                                       ", error:  argument contains a NUL byte");
    }
    EXPECT_EQ(fake::calls(), Lines{});
}

// Cut at the NUL, the first key would switch a failpoint on.
TEST_F(NulTest, InitRefusesAnOptionWhoseNameOrValueHoldsANulByte) {
    fs->destroy();
    fake::reset();
    // The NUL sits in an option name (24 bytes in all), in a value (15 bytes), and alone as a
    // one-byte name with an empty value.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("tvk.failpoint.mkdir\0 off", 24), "code=3005"},
        {"logger.dir", std::string("/tmp\0/elsewhere", 15)},
        {std::string("\0", 1), ""},
    };
    for (const auto &[key, value] : cases) {
        SCOPED_TRACE(key);
        auto config = std::make_shared<TvkConfig>();
        // A valid option is set first in every config, so the refusal cannot depend on the
        // offending option being the only one.
        config->setString("a.clean.option", "1");
        config->setString(key, value);
        TvkStatus status = fs->init("mem://a", "u", config);
        EXPECT_EQ(status.code(), 3006);
        EXPECT_EQ(status.errMsg(),
                  "init failed create tvk filesystem failed, uri: mem://a, user: u, error:  "
                  "option name or value contains a NUL byte");
        // Checked per case, so each refused attempt, not just the last, is shown to leave the
        // library untouched.
        EXPECT_EQ(fake::calls(), Lines{});
    }
    // Nothing was kept from the refused attempts.
    ASSERT_TRUE(fs->init("mem://a", "u", std::make_shared<TvkConfig>()).ok());
}

}  // namespace
