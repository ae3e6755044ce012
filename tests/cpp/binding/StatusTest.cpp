/*
 * Checks the TvkStatus builders through a table of built statuses and their expected code and
 * message, then checks that assigning to a copy leaves the original alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "TvkStatus.h"

namespace {

// One row: a label for the trace, the status under test, and the code and message it must carry.
struct BuiltStatus {
    const char *what;
    TvkStatus status;
    int32_t code;
    std::string msg;
};

TEST(TvkStatusTest, BuildersGiveTheirCodesAndJoinArgumentsWithNothingBetween) {
    // Built once so that the IOError case can wrap a whole status, whose code and message it
    // spells out as "code: 1000 msg: init failed ".
    const TvkStatus initFailed = TvkStatus::InitError();
    const BuiltStatus cases[] = {
        {"default", TvkStatus(), 0, ""},
        {"OK", TvkStatus::OK(), 0, ""},
        {"bare InitError", TvkStatus::InitError(), 1000, "init failed "},
        {"InitError", TvkStatus::InitError("already inited"), 1000, "init failed already inited"},
        {"NotFound", TvkStatus::NotFound("/p", " doesn't exist."), 3001, "/p doesn't exist."},
        {"IOError of a status", TvkStatus::IOError(initFailed), 3005,
         "code: 1000 msg: init failed "},
        {"bool prints as a digit", TvkStatus::IOError("delete failed: ", "/p", " recursive ", true),
         3005, "delete failed: /p recursive 1"},
        {"false prints as 0", TvkStatus::IOError("x", false), 3005, "x0"},
        {"signed and unsigned counts",
         TvkStatus::IOError("last read ", int64_t{-2}, " of ", uint64_t{18446744073709551615u}),
         3005, "last read -2 of 18446744073709551615"},
        {"InternalError keeps the code", TvkStatus::InternalError(3001, "get: ", "gone"), 3001,
         "get: gone"},
        {"from a C string", TvkStatus(7, static_cast<const char *>(nullptr)), 7, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status.code(), c.code);
        EXPECT_EQ(c.status.errMsg(), c.msg);
        EXPECT_EQ(c.status.ok(), c.code == 0);
        // Every builder leaves _tid at 0.
        EXPECT_EQ(c.status._tid, 0u);
    }
}

TEST(TvkStatusTest, CopiesAreIndependent) {
    TvkStatus first = TvkStatus::IOError("a");
    TvkStatus second = first;
    // Reassigning the copy must not reach back into first.
    second = TvkStatus::NotFound("b");
    EXPECT_EQ(first.code(), 3005);
    EXPECT_EQ(first.errMsg(), "a");
    EXPECT_EQ(second.code(), 3001);
}

}  // namespace
