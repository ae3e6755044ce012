// The fixture of the binding tests: a fresh fake library for every test,
// and, after it, proof that every handle the binding layer received was
// freed exactly once and that no handle was used after it was freed.
#ifndef BINDING_FAKE_FIXTURE_H
#define BINDING_FAKE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FakeTvk.h"
#include "TestSupport.h"
#include "TvkFileSystem.h"

using Lines = std::vector<std::string>;

class FakeTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }

    void TearDown() override {
        fs.reset();
        EXPECT_EQ(fake::faults(), Lines{});
        EXPECT_EQ(fake::live(), Lines{});
        EXPECT_EQ(fake::pending(), Lines{});
    }

    // A connected file system (store#1, options#1, init on ctx#1), with the
    // call log cleared so that a test sees only its own calls.
    void Connect() {
        ASSERT_TRUE(fs->init("mem://t", "alice", std::make_shared<TvkConfig>()).ok());
        fake::clearLog();
    }

    std::unique_ptr<TvkFileSystem> fs = std::make_unique<TvkFileSystem>();
};

using testsupport::IsAsideDigits;

// `text` with every hidden name a rename moves its destination to shown as
// "<aside>" (see testsupport::AsideShownIn). Each name met must start with
// `prefix` and, given `seen`, be the name *seen holds (one rename moves one
// destination); *seen takes the first name met when it is empty.
inline std::string AsideReplaced(const std::string &text, const std::string &prefix,
                                 std::string *seen = nullptr) {
    return testsupport::AsideShownIn(text, [&](const std::string &name) {
        EXPECT_EQ(name.substr(0, name.size() - 32), prefix);
        if (seen != nullptr) {
            if (seen->empty()) {
                *seen = name;
            }
            EXPECT_EQ(name, *seen) << "a second aside name";
        }
    });
}

// The lines of `lines` that start with one of `functions`, with the hidden
// name a rename moves its destination to shown as "<aside>". Every aside
// name met must be the same one (one rename moves one destination), a
// hidden name in the folder `folder` that carries `name` and 32 random hex
// digits.
inline Lines AsideShown(const Lines &lines, std::initializer_list<const char *> functions,
                        const std::string &folder = "/", const std::string &name = "b") {
    const std::string prefix = folder + "." + name + ".tvk-aside-";
    std::string seen;
    Lines shown;
    for (const auto &line : lines) {
        bool wanted = false;
        for (const char *function : functions) {
            wanted = wanted || line.rfind(function, 0) == 0;
        }
        if (wanted) {
            shown.push_back(AsideReplaced(line, prefix, &seen));
        }
    }
    return shown;
}

// `parts`, one after another.
inline Lines Joined(std::initializer_list<Lines> parts) {
    Lines joined;
    for (const Lines &part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// The calls of one move back of a rename (of the old destination, or of
// the source when the rename is undone): a library rename asked to refuse
// an existing destination, on ctx#`ctx`, through the option set `set`
// ("options#N") made for it alone and freed after it; `took` is its answer.
inline Lines MoveBackCalls(const std::string &set, int ctx, const std::string &from,
                           const std::string &to, bool took) {
    return {"tvk_createOptions() -> " + set,
            "tvk_setOption(" + set + ", tvk.rename.noreplace, true)",
            "tvk_rename(ctx#" + std::to_string(ctx) + ", " + from + ", " + to + ", " + set +
                "{tvk.rename.noreplace=true}) -> " + (took ? "true" : "false"),
            "tvk_freeOptions(" + set + ")"};
}

// The scoped environment variable of every test program, under the name
// these tests know it by.
using EnvVar = testsupport::ScopedEnv;

#endif  // BINDING_FAKE_FIXTURE_H
