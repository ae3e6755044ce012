// TvkFileSystem: one connection to the store, with its readers, writers and
// asynchronous tasks.
//
// Every operation returns a TvkStatus and never throws; results go into
// records the caller owns (written only on success). The ...Async twins
// submit one call to the client library and return a TvkTaskPtr at once;
// the outcome arrives once, through the completion function, on a library
// thread. An empty TvkTaskPtr means nothing was submitted; when the library
// refuses a submission, or an argument is refused before it, the completion
// function has already been called with the reason.
//
// Texts reach the library as C strings: a path, user, group or URI holding a
// NUL byte is refused (3006 after the operation's prefix) before any call;
// init refuses such a URI or user (1000) and such an option name or value
// (3006) before it calls anything.
//
// Lifetime: readers and writers keep the raw store handle of the file system
// that opened them, so the file system must stay initialised (and alive)
// while any of them exists, and until every submitted call has completed.
//
// Threads: no lock. init and destroy must not overlap any other call on the
// same object (destroy frees the store that a running operation may still
// use); every other operation may run on several threads at once.
// TvkReader::read serialises itself; nothing else does.
#ifndef TVK_FILE_SYSTEM_H
#define TVK_FILE_SYSTEM_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TvkConfig.h"
#include "TvkContentSummary.h"
#include "TvkFileInfo.h"
#include "TvkListResult.h"
#include "TvkStatus.h"
#include "tvk_common.h"

// Completion functions of the asynchronous operations; any may be empty.
// (The C interface already has TvkInt64Callback and TvkContentSummaryCallback
// for its own function pointers, hence the longer names here.)
using TvkStatusCallback = std::function<void(TvkStatus)>;
using TvkInt64ResultCallback = std::function<void(TvkStatus, int64_t)>;
using TvkFileInfoCallback = std::function<void(TvkStatus, std::shared_ptr<TvkFileInfo>)>;
using TvkListResultCallback = std::function<void(TvkStatus, std::shared_ptr<TvkListResult>)>;
using TvkContentSummaryResultCallback =
    std::function<void(TvkStatus, std::shared_ptr<TvkContentSummary>)>;

// One submitted asynchronous call.
class TvkTask {
public:
    virtual ~TvkTask() = default;
    virtual TvkStatus perform() = 0;
    virtual TvkStatus wait() = 0;
    virtual TvkStatus cancel() = 0;
};
using TvkTaskPtr = std::shared_ptr<TvkTask>;

// A file open for reading. Views point into the caller's scratch buffer.
class TvkReader {
public:
    virtual ~TvkReader() = default;
    virtual bool closed() const = 0;
    virtual TvkStatus name(std::string_view *result) const = 0;
    // Reads exactly n bytes unless the file ends first; at the end the view
    // covers the bytes read and the status is 3005 "EOF reached, ...".
    virtual TvkStatus read(size_t n, std::string_view *result, char *scratch) = 0;
    virtual TvkTaskPtr readAsync(uint64_t n, std::string_view *result, char *scratch,
                                 TvkStatusCallback callback) = 0;
    virtual TvkStatus pread(int64_t offset, size_t n, std::string_view *result, char *scratch) = 0;
    virtual TvkTaskPtr preadAsync(int64_t offset, uint64_t n, std::string_view *result,
                                  char *scratch, TvkStatusCallback callback) = 0;
    virtual TvkStatus preadv(const std::vector<int64_t> &offsets,
                             const std::vector<uint64_t> &lengths,
                             const std::vector<char *> &scratches) = 0;
    virtual TvkTaskPtr preadvAsync(const std::vector<int64_t> &offsets,
                                   const std::vector<uint64_t> &lengths,
                                   const std::vector<char *> &scratches,
                                   TvkStatusCallback callback) = 0;
    virtual TvkStatus tell(int64_t *offset) = 0;
    virtual TvkTaskPtr tellAsync(TvkInt64ResultCallback callback) = 0;
    virtual TvkStatus seek(int64_t offset) = 0;
    virtual TvkTaskPtr seekAsync(int64_t offset, TvkInt64ResultCallback callback) = 0;
    virtual TvkStatus getFileLength(int64_t *length) = 0;
    virtual TvkTaskPtr getFileLengthAsync(TvkInt64ResultCallback callback) = 0;
    virtual TvkStatus close() = 0;
    virtual TvkTaskPtr closeAsync(TvkStatusCallback callback) = 0;
};
using TvkReaderPtr = std::unique_ptr<TvkReader>;

// A file open for writing. What is written becomes visible at close. A
// library that answers a write with a negative count, or a flush or close
// with false, has failed whatever its code: 3005 after the call's prefix,
// naming the file, and a close that failed leaves the writer open. The
// same holds for a reader's close.
class TvkWriter {
public:
    virtual ~TvkWriter() = default;
    virtual bool closed() const = 0;
    virtual TvkStatus name(std::string_view *result) const = 0;
    virtual TvkStatus write(std::string_view data) = 0;
    virtual TvkTaskPtr writeAsync(std::string_view data, TvkStatusCallback callback) = 0;
    virtual TvkStatus flush() = 0;
    virtual TvkTaskPtr flushAsync(TvkStatusCallback callback) = 0;
    virtual TvkStatus tell(int64_t *offset) = 0;
    virtual TvkTaskPtr tellAsync(TvkInt64ResultCallback callback) = 0;
    virtual TvkStatus close() = 0;
    virtual TvkTaskPtr closeAsync(TvkStatusCallback callback) = 0;
};
using TvkWriterPtr = std::unique_ptr<TvkWriter>;

class TvkFileSystem {
public:
    TvkFileSystem() = default;
    TvkFileSystem(const TvkFileSystem &) = delete;
    TvkFileSystem &operator=(const TvkFileSystem &) = delete;
    virtual ~TvkFileSystem();

    TvkStatus init(const std::string &uri, const std::string &user, const TvkConfigPtr &config);
    TvkStatus destroy();

    TvkStatus openReader(const std::string &path, TvkReaderPtr *result);
    // `append` keeps an existing file's content and writes after it.
    TvkStatus openWriter(const std::string &path, TvkWriterPtr *result, bool append = false);

    TvkStatus mkdir(const std::string &path, bool recursive);
    TvkTaskPtr mkdirAsync(const std::string &path, bool recursive, TvkStatusCallback callback);
    // Replaces an existing destination, and never loses it: a rename that
    // does not take place (refused, failed or cancelled) leaves both entries
    // as they were. The destination is moved aside under a hidden name in
    // its folder while the rename runs, then removed or moved back. Since it
    // is removed rather than renamed over, a file may replace an empty
    // directory and a directory a file, which the library alone refuses.
    // The old destination goes back only where its place is still free: when
    // another client has put an entry there meanwhile, that entry stays, the
    // old destination stays at its hidden name, and the status ends with
    // "; the old destination is kept at <hidden name>". The same holds for
    // moving the source back when the rename has to be undone.
    TvkStatus rename(const std::string &oldpath, const std::string &newpath);
    // The destination is moved aside before the submission and its stay
    // ended by the completion. When it cannot be moved aside, nothing is
    // touched or submitted: an empty task, and `callback` is not called.
    TvkTaskPtr renameAsync(const std::string &oldpath, const std::string &newpath,
                           TvkStatusCallback callback);
    TvkStatus remove(const std::string &path, bool recursive);
    TvkTaskPtr removeAsync(const std::string &path, bool recursive, TvkStatusCallback callback);
    // OK when present, 3001 when absent, anything else is an error.
    TvkStatus exists(const std::string &path);
    TvkTaskPtr existsAsync(const std::string &path, TvkStatusCallback callback);
    TvkStatus getFileInfo(const std::string &path, TvkFileInfo *stat);
    TvkTaskPtr getFileInfoAsync(const std::string &path, TvkFileInfoCallback callback);
    // Appends the entries to result->infos.
    TvkStatus listDir(const std::string &dir, bool recursive, TvkListResult *result);
    TvkTaskPtr listDirAsync(const std::string &dir, bool recursive, TvkListResultCallback callback);
    TvkStatus getContentSummary(const std::string &dir, bool recursive, TvkContentSummary *result);
    TvkTaskPtr getContentSummaryAsync(const std::string &dir, bool recursive,
                                      TvkContentSummaryResultCallback callback);
    TvkStatus setPermission(const std::string &path, int16_t perm);
    TvkTaskPtr setPermissionAsync(const std::string &path, int16_t perm,
                                  TvkStatusCallback callback);
    TvkStatus setOwner(const std::string &path, const std::string &user, const std::string &group);
    TvkTaskPtr setOwnerAsync(const std::string &path, const std::string &user,
                             const std::string &group, TvkStatusCallback callback);

private:
    TvkStatus getFileInfoInternal(TvkStore_t store, const std::string &path, TvkFileInfo *stat);
    // Takes the path or URI of the operation and ignores it: every operation
    // passes one, so the shape stays for callers who expect it.
    std::pair<TvkStore_t, TvkStatus> GetTvkStore(const std::string &uri);
    // Moves an existing destination of a rename aside (its new path in
    // *aside), unless the source is missing or the rename is certain to be
    // refused or to change nothing. OK to go on with the rename; otherwise
    // nothing was moved.
    TvkStatus clearRenameDestination(TvkStore_t store, const std::string &oldpath,
                                     const std::string &newpath, std::string *aside);
    void releaseHandles();

    // A defence, not a permission (callers must still keep other calls away
    // from init): the store is published before _inited is set and _inited
    // is read atomically, so a caller that breaks the rule sees "init
    // failed " or a whole store, never half of one.
    std::atomic<TvkStore_t> _store{nullptr};
    TvkOptions_t _options = nullptr;
    std::atomic<bool> _inited{false};
};

using TvkFileSystemPtr = std::shared_ptr<TvkFileSystem>;

#endif  // TVK_FILE_SYSTEM_H
