// The cases of the read loop, shared by the synchronous reads and the read
// completions, which finish a short read the same way.
#ifndef BINDING_READ_CASES_H
#define BINDING_READ_CASES_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FakeFixture.h"

using fake::Reply;

struct ReadCase {
    const char *what;
    size_t n;
    std::vector<Reply> replies;
    int code;
    std::string msg;
    std::optional<std::string> view;  // nullopt: the view is left as it was
    std::vector<size_t> asked;        // the count of each library read, in order
};

// How a read names a library failure: after `done` bytes, asking for `size`,
// the call answered `readed` with `msg`.
using FailedMessage =
    std::function<std::string(size_t done, size_t size, int64_t readed, const std::string &msg)>;

inline std::vector<ReadCase> ReadCases(const FailedMessage &failed) {
    return {
        {"one read", 5, {Reply::Bytes("hello")}, 0, "", "hello", {5}},
        {"short reads are joined",
         25,
         {Reply::Bytes("abc"), Reply::Value(0), Reply::Bytes("defghijklmnopqrstuvwxy")},
         0,
         "",
         "abcdefghijklmnopqrstuvwxy",
         {25, 22, 22}},
        {"end of file after 10",
         25,
         {Reply::Bytes("0123456789"), Reply::Value(-1)},
         3005,
         "EOF reached, 10 bytes were read out of 25 bytes requested.",
         "0123456789",
         {25, 15}},
        {"end of file at once",
         4,
         {Reply::Value(-1)},
         3005,
         "EOF reached, 0 bytes were read out of 4 bytes requested.",
         "",
         {4}},
        {"failed count after 4",
         25,
         {Reply::Bytes("abcd"), Reply::Value(-2)},
         3005,
         "Failed to read, /f, expect read 25 bytes, but 4 bytes readed, last read -2 bytes",
         "abcd",
         {25, 21}},
        {"library code on the first call",
         25,
         {Reply::Fail(9, "broken", -1)},
         9,
         failed(0, 25, -1, "broken"),
         std::nullopt,
         {25}},
        {"library code after 5 bytes",
         25,
         {Reply::Bytes("abcde"), Reply::Fail(3005, std::nullopt, 0)},
         3005,
         failed(5, 20, 0, ""),
         std::nullopt,
         {25, 20}},
        {"more than was asked for",
         4,
         {Reply::Bytes("ab"), Reply::Value(3)},
         3005,
         "Failed to read, /f, expect read 4 bytes, but 2 bytes readed, last read 3 bytes",
         "ab",
         {4, 2}},
    };
}

// Runs one case through `read` (n, view, scratch) and checks the outcome and
// where each library read wrote.
// `handed` replies at the front are not library reads of `function` (an
// asynchronous read's first count is handed to its completion).
inline void CheckRead(const ReadCase &c, const char *function,
                      const std::function<TvkStatus(size_t, std::string_view *, char *)> &read,
                      const std::function<std::string(char *, size_t, size_t)> &expectedCall,
                      size_t handed = 0) {
    SCOPED_TRACE(c.what);
    fake::clearLog();
    for (size_t i = handed; i < c.replies.size(); ++i) {
        fake::script(function, c.replies[i]);
    }
    std::vector<char> scratch(c.n + 1, '.');
    const std::string_view untouched("untouched");
    std::string_view view = untouched;

    TvkStatus status = read(c.n, &view, scratch.data());

    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.errMsg(), c.msg);
    if (c.view) {
        EXPECT_EQ(view.data(), scratch.data());
        EXPECT_EQ(view, *c.view);
    } else {
        EXPECT_EQ(view.data(), untouched.data());
    }
    Lines expected;
    size_t done = 0;
    for (size_t i = 0; i < c.asked.size(); ++i) {
        if (i >= handed) {
            expected.push_back(expectedCall(scratch.data() + done, c.asked[i], done) + " -> " +
                               std::to_string(c.replies[i].value));
        }
        if (c.replies[i].value > 0) {
            done += c.replies[i].value;
        }
    }
    Lines seen = fake::callsTo(std::string(function) + "(");
    // The contexts differ from call to call; compare what follows them.
    for (auto *lines : {&expected, &seen}) {
        for (auto &line : *lines) {
            line = line.substr(line.find(','));
        }
    }
    EXPECT_EQ(seen, expected);
}

#endif  // BINDING_READ_CASES_H
