/*
 * Tests TvkConfig, a map from string keys to stored text, whose typed getters parse that text and
 * whose setters store text forms of their values. Most parsing cases go through CheckParses, which
 * stores one text under "k", captures stderr around one typed getter, and checks the returned
 * value, the exact diagnostic and the unchanged stored text. Refused or out-of-range text gives
 * the caller's default plus one stderr line naming the type and the text, while an absent key
 * gives the default silently. Further tests cover setter text formats, reading up to a zero byte,
 * and getAll as a sorted copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "TvkConfig.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// One stored text read through one typed getter.
struct ParseCase {
    std::string text;
    double expected;  // every value of these cases is exact in a double
    // The exact stderr text the getter must print, empty where it must stay silent.
    std::string diagnostic;
};

// Each getter is wrapped to return a double so that one table type serves every typed getter;
// `type` only labels the trace.
void CheckParses(const char *type, const std::function<double(const TvkConfig &)> &get,
                 const std::vector<ParseCase> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(type) + " of \"" + c.text + "\"");
        // A fresh config per case, so a value stored for one case cannot be read by the next.
        TvkConfig config;
        config.setString("k", c.text);
        // Capture starts just before the getter, so only the getter's own output is compared; each
        // capture must be closed by GetCapturedStderr before the next one starts.
        CaptureStderr();
        double value = get(config);
        EXPECT_EQ(GetCapturedStderr(), c.diagnostic);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(config.getString("k", "?"), c.text) << "a getter never changes the map";
    }
}

TEST(TvkConfigTest, Int32ParsesBaseZeroAndRefusesTheRest) {
    // Must equal the -7 passed to getInt32, since every refused case expects it back.
    const double def = -7;
    // The cases show prefix-chosen bases, where "0x1F" is hex 31 and "010" is octal 8, a leading
    // space taken but a trailing one refused, and empty text read as 0 with no diagnostic.
    CheckParses("int32", [](const TvkConfig &c) { return c.getInt32("k", -7); },
                {
                    {"", 0, ""},
                    {"0x1F", 31, ""},
                    {"0X10", 16, ""},
                    {"010", 8, ""},
                    {" 7", 7, ""},
                    {"-2147483648", -2147483648.0, ""},
                    {"2147483647", 2147483647, ""},
                    {"7 ", def, "Invalid int32_t type: 7 \n"},
                    {"-", def, "Invalid int32_t type: -\n"},
                    {"abc", def, "Invalid int32_t type: abc\n"},
                    {"2147483648", def, "Underflow/Overflow int32_t type: 2147483648\n"},
                    {"-2147483649", def, "Underflow/Overflow int32_t type: -2147483649\n"},
                    {"99999999999999999999", def,
                     "Underflow/Overflow int32_t type: 99999999999999999999\n"},
                });
}

TEST(TvkConfigTest, Int64ParsesTheWholeRange) {
    const double def = 5;
    // Values beyond 2^53 do not fit a double exactly; the limits are checked
    // separately below.
    CheckParses(
        "int64", [](const TvkConfig &c) { return double(c.getInt64("k", 5)); },
        {
            {"", 0, ""},
            {"0x10", 16, ""},
            {"-12", -12, ""},
            {"12x", def, "Invalid int64_t type: 12x\n"},
            {"9223372036854775808", def, "Underflow/Overflow int64_t type: 9223372036854775808\n"},
            {"-9223372036854775809", def,
             "Underflow/Overflow int64_t type: -9223372036854775809\n"},
        });
    TvkConfig config;
    config.setString("k", "-9223372036854775808");
    // Compared as int64 directly, because the limits would lose exactness as doubles.
    EXPECT_EQ(config.getInt64("k", 0), std::numeric_limits<int64_t>::min());
    config.setString("k", "9223372036854775807");
    EXPECT_EQ(config.getInt64("k", 0), std::numeric_limits<int64_t>::max());
}

TEST(TvkConfigTest, DoubleRefusesInfinitiesAndTrailingText) {
    const double def = 2.5;
    // "0x1p4" shows hex floats are read, 1 times 2^4 = 16, and infinities are reported as overflow
    // just like 1e400.
    CheckParses("double", [](const TvkConfig &c) { return c.getDouble("k", 2.5); },
                {
                    {"0", 0, ""},
                    {"-1.5", -1.5, ""},
                    {"1e3", 1000, ""},
                    {"0x1p4", 16, ""},
                    {" 4", 4, ""},
                    {"1.5x", def, "Invalid double type: 1.5x\n"},
                    {"abc", def, "Invalid double type: abc\n"},
                    {"inf", def, "Underflow/Overflow double type: inf\n"},
                    {"-Infinity", def, "Underflow/Overflow double type: -Infinity\n"},
                    {"1e400", def, "Underflow/Overflow double type: 1e400\n"},
                });
    TvkConfig config;
    // NaN is checked outside the table because NaN never equals itself under EXPECT_EQ; it is
    // accepted without a diagnostic.
    config.setString("k", "nan");
    CaptureStderr();
    EXPECT_TRUE(std::isnan(config.getDouble("k", 1)));
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(TvkConfigTest, BoolTakesTrueFalseOneAndZeroOnly) {
    // With default true, every refused text reads back as 1. Case is ignored for true and false,
    // yet "01" is refused although "1" is taken.
    CheckParses("bool", [](const TvkConfig &c) { return double(c.getBool("k", true)); },
                {
                    {"TRUE", 1, ""},
                    {"true", 1, ""},
                    {"1", 1, ""},
                    {"False", 0, ""},
                    {"0", 0, ""},
                    {"01", 1, "Invalid bool type: 01\n"},
                    {"yes", 1, "Invalid bool type: yes\n"},
                    {"", 1, "Invalid bool type: \n"},
                });
    TvkConfig config;
    // Default false here shows that a refusal returns the caller's default rather than a fixed
    // value.
    config.setString("k", "no");
    CaptureStderr();
    EXPECT_FALSE(config.getBool("k", false));
    EXPECT_EQ(GetCapturedStderr(), "Invalid bool type: no\n");
}

TEST(TvkConfigTest, TextIsReadUpToItsFirstZeroByte) {
    TvkConfig config;
    // The explicit length keeps the zero byte and "ab" in the stored text; the getter stops at the
    // zero byte, so "12" parses cleanly, and for "x\0y" the diagnostic shows only "x".
    config.setString("n", std::string("12\0ab", 5));
    config.setString("bad", std::string("x\0y", 3));
    CaptureStderr();
    EXPECT_EQ(config.getInt32("n", 0), 12);
    EXPECT_EQ(config.getInt64("bad", 3), 3);
    EXPECT_EQ(GetCapturedStderr(), "Invalid int64_t type: x\n");
    EXPECT_EQ(config.getString("n", ""), std::string("12\0ab", 5));
}

TEST(TvkConfigTest, AbsentKeysGiveTheDefaultSilentlyAndAreNotAdded) {
    TvkConfig config;
    CaptureStderr();
    EXPECT_EQ(config.getString("a", "d"), "d");
    EXPECT_EQ(config.getInt32("a", 3), 3);
    EXPECT_EQ(config.getInt64("a", -4), -4);
    EXPECT_EQ(config.getDouble("a", 0.5), 0.5);
    EXPECT_TRUE(config.getBool("a", true));
    EXPECT_EQ(GetCapturedStderr(), "");
    // Reading an absent key must not insert it.
    EXPECT_FALSE(config.contains("a"));
    EXPECT_TRUE(config.getAll().empty());
}

TEST(TvkConfigTest, SettersStoreTheirTextForms) {
    struct SetCase {
        std::function<void(TvkConfig &)> set;
        std::string text;
    };
    // setDouble writes six fixed decimals, so 1e-7 becomes "0.000000", a negative tiny value keeps
    // its sign, and 1e20 is spelled out in full.
    const SetCase cases[] = {
        {[](TvkConfig &c) { c.setDouble("k", 0.1); }, "0.100000"},
        {[](TvkConfig &c) { c.setDouble("k", -2.5); }, "-2.500000"},
        {[](TvkConfig &c) { c.setDouble("k", 0.0000001); }, "0.000000"},
        {[](TvkConfig &c) { c.setDouble("k", -0.0000001); }, "-0.000000"},
        {[](TvkConfig &c) { c.setDouble("k", 1e20); }, "100000000000000000000.000000"},
        {[](TvkConfig &c) { c.setInt32("k", -5); }, "-5"},
        {[](TvkConfig &c) { c.setInt64("k", std::numeric_limits<int64_t>::min()); },
         "-9223372036854775808"},
        {[](TvkConfig &c) { c.setBool("k", true); }, "1"},
        {[](TvkConfig &c) { c.setBool("k", false); }, "0"},
        {[](TvkConfig &c) { c.setString("k", "as is "); }, "as is "},
    };
    for (const auto &c : cases) {
        TvkConfig config;
        // "old" is stored first so that each setter must overwrite an existing key.
        config.setString("k", "old");
        c.set(config);
        EXPECT_EQ(config.getString("k", ""), c.text);
    }
    TvkConfig config;
    config.setDouble("k", 0.0000001);
    // The six-decimal text loses 1e-7, so it reads back as 0, not the default 9.
    EXPECT_EQ(config.getDouble("k", 9), 0);
}

TEST(TvkConfigTest, GetAllIsASeparateCopyInByteOrder) {
    std::map<std::string, std::string> initial{{"b", "2"}};
    TvkConfig config(initial);
    config.setString("ab", "1");
    config.setString("a", "0");
    config.setString("B", "3");
    auto all = config.getAll();
    std::vector<std::string> keys;
    for (auto &entry : all) {
        keys.push_back(entry.first);
    }
    // Keys follow byte order: "B" (0x42) sorts before lowercase letters, and "a" precedes its
    // extension "ab".
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
    // Changes made after getAll do not reach the returned map.
    config.setString("a", "changed");
    config.setString("z", "new");
    EXPECT_EQ(all.at("a"), "0");
    EXPECT_EQ(all.count("z"), 0u);
    EXPECT_TRUE(TvkConfig().getAll().empty());
}

}  // namespace
