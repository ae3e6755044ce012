// The helpers every test program shares, held to what the tests that use
// them rely on: a temporary folder that is there or fails the test, and an
// aside name recognised wherever a text shows one, and nowhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {
namespace {

TEST(TempDir, IsAFreshFolderRemovedWithWhatItHolds) {
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(path)) << path;
        EXPECT_TRUE(std::filesystem::is_empty(path));
        std::ofstream(path + "/f").put('x');
        std::filesystem::create_directory(path + "/d");
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST(TempDir, OneThatCannotBeMadeFailsTheTestThatWantedIt) {
    TempDir parent;
    const std::string missing = parent.path() + "/missing";
    ScopedEnv tmpdir("TMPDIR", missing.c_str());
    try {
        TempDir dir;
        ADD_FAILURE() << "went on with \"" << dir.path() << "\"";
    } catch (const std::runtime_error &e) {
        const std::string said = e.what();
        EXPECT_NE(said.find(missing + "/tvktest."), std::string::npos) << said;
        EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
    }
}

TEST(Aside, NamesAreShownWhereverATextHoldsThem) {
    const std::string digits = "0123456789abcdef0123456789abcdef";
    const std::string other = "fedcba9876543210fedcba9876543210";
    struct Case {
        std::string text;
        std::string shown;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"/.D.tvk-aside-" + digits, "<aside>", {"/.D.tvk-aside-" + digits}},
        {"/d/.b.tvk-aside-" + digits, "<aside>", {"/d/.b.tvk-aside-" + digits}},
        {"tvk_rename(/b, /.b.tvk-aside-" + digits + ")", "tvk_rename(/b, <aside>)",
         {"/.b.tvk-aside-" + digits}},
        {"kept at mem://t/.b.tvk-aside-" + digits + "; then", "kept at <aside>; then",
         {"mem://t/.b.tvk-aside-" + digits}},
        {"a /.x.tvk-aside-" + digits + ",/.y.tvk-aside-" + other, "a <aside>,<aside>",
         {"/.x.tvk-aside-" + digits, "/.y.tvk-aside-" + other}},
        // Not an aside name: too few digits, digits of another case, no marker.
        {"/.b.tvk-aside-" + digits.substr(1), "/.b.tvk-aside-" + digits.substr(1), {}},
        {"/.b.tvk-aside-0123456789ABCDEF0123456789ABCDEF",
         "/.b.tvk-aside-0123456789ABCDEF0123456789ABCDEF", {}},
        {"/.b.tvk-" + digits, "/.b.tvk-" + digits, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> names;
        EXPECT_EQ(AsideShownIn(c.text, [&](const std::string &name) { names.push_back(name); }),
                  c.shown);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(AsideShownIn(c.text), c.shown);
    }
}

}  // namespace
}  // namespace testsupport
