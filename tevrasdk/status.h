// Status: the outcome of one internal operation of the client library, a
// TVK_E* code (0 for success) and a message naming the path. Internal code
// returns a Status and never throws for an expected failure; the C entry
// points copy it into the caller's handle context.
#ifndef TEVRASDK_STATUS_H
#define TEVRASDK_STATUS_H

#include <sstream>
#include <string>
#include <utility>

#include "tvk_common.h"

namespace tvk {

class Status {
public:
    Status() = default;
    Status(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}

    static Status OK() { return Status(); }

    bool ok() const { return code_ == TVK_OK; }
    int code() const { return code_; }
    const std::string &message() const { return msg_; }

private:
    int code_ = TVK_OK;
    std::string msg_;
};

// Joins any streamable arguments into one message (failure paths only).
template <typename... Args>
std::string StrCat(Args &&...args) {
    std::ostringstream out;
    (out << ... << std::forward<Args>(args));
    return out.str();
}

// The one place where an errno value becomes a library code. The message is
// "<op> <path>: <system text>".
Status ErrnoStatus(int err, const char *op, const std::string &path);

// The system's text for an errno value, for messages that say more.
std::string ErrnoText(int err);

// Shorthands for the codes the library reports without an errno.
Status InvalidArgument(std::string msg);

}  // namespace tvk

#endif  // TEVRASDK_STATUS_H
