// TvkOutcomes: how a library outcome becomes a status or a record.
//
// Each synchronous operation and its asynchronous twin report the same
// statuses with the same messages, so both build them here: the synchronous
// member from the outcome of its own call, the completion from the context
// the library hands it. The read loop lives here for the same reason: the
// synchronous reads and the read completions finish a short read alike.
//
// Internal to the binding layer; not installed.
#ifndef TVK_OUTCOMES_H
#define TVK_OUTCOMES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "TvkCall.h"
#include "TvkContentSummary.h"
#include "TvkFileInfo.h"
#include "TvkListResult.h"
#include "TvkStatus.h"
#include "tvk_api.h"

// Prefixes that a synchronous member and its completion share.
inline constexpr char kMkdirFailed[] = "mkdir failed: ";
inline constexpr char kDeleteFailed[] = "delete failed: ";
inline constexpr char kExistsFailed[] = "exists failed: ";
inline constexpr char kRenameFailed[] = "rename failed: ";
inline constexpr char kSetPermissionFailed[] = "setPermission failed: ";
inline constexpr char kSetOwnerFailed[] = "setOwner failed: ";
inline constexpr char kGetStatusFailed[] = "get status failed: ";
inline constexpr char kOpenReaderFailed[] = "open file reader failed: ";
inline constexpr char kOpenWriterFailed[] = "open file writer failed: ";
inline constexpr char kCloseFailed[] = "close file failed: ";
inline constexpr char kFlushFailed[] = "flush file failed: ";
inline constexpr char kWriteFailed[] = "write file failed: ";
inline constexpr char kFileLengthFailed[] = "get file length failed: ";
inline constexpr char kListDirFailed[] = "get children failed: ";
inline constexpr char kContentSummaryFailed[] = "get content summary failed: ";

// Texts reach the library as C strings, where a NUL byte would end them
// early and name another path (remove "/a\0/b" would remove "/a"): an
// argument holding one is refused before any call, with 3006 after
// `prefix`. OK when every text is clean.
TvkStatus RefuseNul(const char *prefix, std::initializer_list<const std::string *> texts);
inline constexpr char kHoldsNul[] = "argument contains a NUL byte";
// The same refusal at init for an option: its name or value holds a NUL.
inline constexpr char kOptionHoldsNul[] = "option name or value contains a NUL byte";

// Boolean operations: a library code wins over the result; a false result
// without a code is the binding layer's own failure.
TvkStatus MkdirStatus(const TvkCallOutcome &outcome, bool done, const std::string &path);
TvkStatus RemoveStatus(const TvkCallOutcome &outcome, bool done, const std::string &path,
                       bool recursive);
TvkStatus ExistsStatus(const TvkCallOutcome &outcome, bool present, const std::string &path);
TvkStatus RenameStatus(const TvkCallOutcome &outcome, bool done, const std::string &oldpath,
                       const std::string &newpath);
TvkStatus SetPermissionStatus(const TvkCallOutcome &outcome, bool done, const std::string &path);
TvkStatus SetOwnerStatus(const TvkCallOutcome &outcome, bool done, const std::string &path);
// Stream calls with a failure value: a false close or flush, or a negative
// write count, fails whatever the code, naming the stream; a library code
// wins as above. A close that failed leaves the stream open.
TvkStatus WriteStatus(const TvkCallOutcome &outcome, int64_t written, std::string_view name);
TvkStatus FlushStatus(const TvkCallOutcome &outcome, bool done, std::string_view name);
TvkStatus CloseStatus(const TvkCallOutcome &outcome, bool done, std::string_view name);
// A missing path (3001) is reported as not found, naming the path.
TvkStatus FileInfoStatus(const TvkCallOutcome &outcome, const std::string &path);

// Fills `info` from a non-NULL file status: texts the store gives replace
// the record's, the numbers always do, and a directory's path ends in "/".
// The name's spelling is kept on purpose: callers know it by this name.
void covertToFileInfo(TvkFileStatus_t fileStatus, TvkFileInfo *info);
// Appends the listing's entries to `result` (NULL entries skipped), takes
// its flag and marker, then frees the listing.
void TakeListing(TvkListDirResult_t listing, TvkListResult *result);
// Copies the three totals into `result`, then frees the summary.
void TakeContentSummary(TvkContentSummary_t summary, TvkContentSummary *result);

// One sequential or positioned read of `n` bytes into `scratch`.
struct TvkReadRequest {
    TvkStore_t store;
    TvkIOContext_t reader;
    std::string_view name;
    bool positioned;
    int64_t offset;  // of the first byte; positioned reads only
    uint64_t n;
    char *scratch;
    std::string_view *result;
    // The first count was handed to a completion rather than returned to
    // this layer: a failure handed with it counts that count as done, and
    // positions print signed.
    bool handed = false;
};

// Finishes a read whose first library call returned `first` with `outcome`:
// reads on into the rest of `scratch` until `n` bytes are in, the file ends
// or a call fails. On the end of the file or a failed count the view covers
// the bytes read; on a library code it is left as it was.
TvkStatus FinishRead(const TvkReadRequest &request, TvkCallOutcome outcome, int64_t first);

// The whole read made here: a count of 0 gives an empty view at once.
TvkStatus ReadAll(const TvkReadRequest &request);

// The three library arrays of a vectored read, each filled in order from
// its own sequence.
struct TvkRanges {
    TvkLongs_t offsets;
    TvkLongs_t lengths;
    TvkFileBuffers_t buffers;
};
TvkRanges MakeRanges(const std::vector<int64_t> &offsets, const std::vector<uint64_t> &lengths,
                     const std::vector<char *> &scratches);
// Frees the buffers, the lengths and the offsets, in this order.
void FreeRanges(const TvkRanges &ranges);

TvkStatus PreadvStatus(const TvkCallOutcome &outcome, std::string_view name, uint64_t ranges);

#endif  // TVK_OUTCOMES_H
