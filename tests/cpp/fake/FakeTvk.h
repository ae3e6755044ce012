// FakeTvk: a scripted stand-in for the tvk_* client library, for tests of
// the binding layer.
//
// Every tvk_* function of the interface headers is defined. Each call is
// recorded as one line of text, in order: the function's name, its
// arguments and, where it returns something, " -> " and the result, e.g.
//   tvk_mkdir(ctx#1, /a, true, 511, NULL) -> true
// Handles are fake objects rendered as kind#id (store#1, options#2, ctx#3,
// io#1, call#1, status#1, entry#1, listing#1, summary#1, longs#1,
// buffers#1), numbered per kind from 1 after each reset(); data addresses
// render as addr(p). The option set an operation is given (its last
// argument) shows the options it carries at the time of the call, in key
// order, so that a test sees what the call was asked:
//   tvk_rename(ctx#7, /a, /b, options#2{tvk.rename.noreplace=true}) -> true
//
// A call returns what the test queued for that function with script() (one
// reply per call, in order), else the function's default reply. A reply also
// sets the error code and message of the context the call was given.
// tvk_createOptions returns NULL for a reply that asks for it (Reply::Null).
//
// The fake tracks every handle: freeing one twice, freeing the wrong kind,
// freeing an entry of a listing, or using a freed handle is a fault (see
// faults()); live() lists what was made and never freed.
//
// Asynchronous submissions keep their completion callback and user pointer;
// the test runs the completion when it likes, on any thread, with the code,
// message and result it chooses (complete*). Thread-safe.
#ifndef FAKE_TVK_H
#define FAKE_TVK_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tvk_api.h"

namespace fake {

struct FileStatus {
    std::optional<std::string> path;
    std::optional<std::string> user;
    std::optional<std::string> group;
    int8_t type = TVK_FILE_TYPE_FILE;
    int16_t perm = 0644;
    int64_t size = 0;
    int64_t mtime = 0;
    int64_t atime = 0;
};

struct Listing {
    std::vector<std::optional<FileStatus>> entries;  // nullopt: a NULL entry
    bool truncated = false;
    std::optional<std::string> marker;  // nullopt: NULL marker
};

struct Summary {
    int64_t size = 0;
    int64_t files = 0;
    int64_t dirs = 0;
};

// What one call does.
struct Reply {
    int64_t value = 1;  // boolean results: non-zero is true; integer results as is
    int code = 0;
    std::optional<std::string> msg;  // nullopt: the context's message is NULL
    bool null = false;               // calls that return a handle: return NULL
    std::string data;                // tvk_read/tvk_pread: bytes written to the buffer
    FileStatus status;               // tvk_getFileStatus
    Listing listing;                 // tvk_listDir
    Summary summary;                 // tvk_getContentSummary

    static Reply Value(int64_t v);
    static Reply Fail(int code, std::optional<std::string> msg, int64_t value = 0);
    // A read of data.size() bytes that delivers `data`.
    static Reply Bytes(std::string data);
    static Reply Null(int code = 0, std::optional<std::string> msg = std::nullopt);
    static Reply Status(FileStatus status);
    static Reply List(Listing listing);
    static Reply Sum(Summary summary);
};

// Forgets every call, script, handle, fault and pending completion.
void reset();
void script(const std::string &function, Reply reply);
// The reply of `function` when nothing is queued for it.
void setDefault(const std::string &function, Reply reply);

// Forgets the recorded lines only (handles, scripts and faults stay).
void clearLog();
// Every recorded line.
std::vector<std::string> calls();
// The recorded lines minus the reads of the contexts' codes and messages.
std::vector<std::string> ops();
// Recorded lines that start with `prefix` (for example "tvk_read(").
std::vector<std::string> callsTo(const std::string &prefix);

std::vector<std::string> faults();
// Handles made and not freed (a listing's entries go with it).
std::vector<std::string> live();

// How a data address is rendered in the call log.
std::string addr(const void *p);
// The rendering of a handle made by the fake ("NULL" for NULL).
std::string name(const void *handle);

// Asynchronous submissions whose completion has not been run, oldest first,
// as "call#N tvk_xxxAsync".
std::vector<std::string> pending();
// Runs the completion of the pending call `call` ("call#N"), on the calling
// thread, with a fresh context carrying `code` and `msg`. The value's kind
// must match the callback registered for the call.
void completeBool(const std::string &call, bool result, int code = 0,
                  std::optional<std::string> msg = std::nullopt);
void completeInt64(const std::string &call, int64_t result, int code = 0,
                   std::optional<std::string> msg = std::nullopt);
// `status` nullopt hands NULL; the same for the listing and the summary.
void completeFileStatus(const std::string &call, std::optional<FileStatus> status, int code = 0,
                        std::optional<std::string> msg = std::nullopt);
void completeListing(const std::string &call, std::optional<Listing> listing, int code = 0,
                     std::optional<std::string> msg = std::nullopt);
void completeSummary(const std::string &call, std::optional<Summary> summary, int code = 0,
                     std::optional<std::string> msg = std::nullopt);

}  // namespace fake

#endif  // FAKE_TVK_H
