/*
 * Turns the outcome of a library call into a status whose messages are shared by the synchronous
 * and completion paths, copies library records into the binding's own types and frees them, and
 * completes reads. Boolean operations and stream close, flush and write all go through BoolStatus
 * with their prefix and a builder for their own failure. A read starts in ReadAll, whose first
 * ReadAt call feeds FinishRead; that loop calls ReadAt for the remainder and ends through
 * ReadStopped or ReadCallFailed when it cannot finish. MakeRanges builds the three arrays of a
 * vectored read, which FreeRanges releases after the call.
 */
#include "TvkOutcomes.h"

#include <utility>

namespace {

// A false result without a code is the binding layer's own failure, built
// by `onFalse`; a library code always wins over the result.
template <typename OnFalse>
TvkStatus BoolStatus(const TvkCallOutcome &outcome, bool done, const char *prefix,
                     OnFalse onFalse) {
    if (outcome.failed()) {
        return LibraryStatus(outcome, prefix);
    }
    return done ? TvkStatus::OK() : onFalse();
}

// Offsets are added in unsigned arithmetic so that no sum can overflow a
// signed number; the library refuses a position past the signed range.
int64_t OffsetPlus(int64_t offset, uint64_t count) {
    // Example: offset 1000 plus count 24 gives 1024, the position of the 25th byte.
    return static_cast<int64_t>(static_cast<uint64_t>(offset) + count);
}

// Reads into scratch just past the total bytes already in and asks only for the rest: with n 100
// and total 40 it reads up to 60 bytes at scratch + 40, positioned at offset + 40, or from the
// stream's current position for a sequential read.
TvkCallResult<int64_t> ReadAt(const TvkReadRequest &request, uint64_t total) {
    return CallOnStream(request.store, request.reader, [&](TvkHandleCtx_t ctx) {
        char *at = request.scratch + total;
        uint64_t want = request.n - total;
        return request.positioned
                   ? tvk_pread(ctx, at, want, OffsetPlus(request.offset, total), nullptr)
                   : tvk_read(ctx, at, want, nullptr);
    });
}

// `done` is where the failed call was asked to start. A synchronous read
// names its position as an unsigned count, a completion as a signed one.
TvkStatus ReadCallFailed(const TvkReadRequest &request, const TvkCallOutcome &outcome,
                         uint64_t done, int64_t numRead) {
    // A sequential read names no offset; the size printed is always what was left to read from
    // done.
    if (!request.positioned) {
        return TvkStatus::InternalError(outcome.code, "failed to read ", request.name, " size ",
                                        request.n - done, " readed ", numRead,
                                        ", errmsg: ", outcome.msg);
    }
    int64_t position = OffsetPlus(request.offset, done);
    // A handed read prints the position signed and a synchronous one unsigned; both show the same
    // number while it stays within the signed range.
    if (request.handed) {
        return TvkStatus::InternalError(outcome.code, "failed to read ", request.name, " offset ",
                                        position, " size ", request.n - done, " readed ", numRead,
                                        ", errmsg: ", outcome.msg);
    }
    return TvkStatus::InternalError(outcome.code, "failed to read ", request.name, " offset ",
                                    static_cast<uint64_t>(position), " size ", request.n - done,
                                    " readed ", numRead, ", errmsg: ", outcome.msg);
}

// The read ends short: the bytes read so far stay usable through the view.
TvkStatus ReadStopped(const TvkReadRequest &request, uint64_t total, int64_t numRead) {
    *request.result = std::string_view(request.scratch, total);
    // -1 is the one count taken as the end of the data, giving a message that starts with
    // kTvkEndOfDataPrefix, for example 40 bytes were read out of 100 bytes requested; any other
    // count that stops the read gives the generic failure.
    if (numRead == -1) {
        return TvkStatus::IOError(kTvkEndOfDataPrefix, total, " bytes were read out of ", request.n,
                                  " bytes requested.");
    }
    return TvkStatus::IOError("Failed to read, ", request.name, ", expect read ", request.n,
                              " bytes, but ", total, " bytes readed, last read ", numRead,
                              " bytes");
}

// A library that keeps answering 0 makes no progress; after this many empty
// answers in a row the read ends as a failed read instead of spinning.
constexpr int kMaxEmptyReads = 64;

}  // namespace

TvkStatus RefuseNul(const char *prefix, std::initializer_list<const std::string *> texts) {
    for (const std::string *text : texts) {
        // find scans the whole string, embedded NULs included, because std::string keeps its own
        // length; the first text holding one ends the check.
        if (text->find('\0') != std::string::npos) {
            return TvkStatus::InternalError(TVK_EINVAL, prefix, kHoldsNul);
        }
    }
    return TvkStatus::OK();
}

TvkStatus MkdirStatus(const TvkCallOutcome &outcome, bool done, const std::string &path) {
    return BoolStatus(outcome, done, kMkdirFailed,
                      [&] { return TvkStatus::IOError(kMkdirFailed, path); });
}

TvkStatus RemoveStatus(const TvkCallOutcome &outcome, bool done, const std::string &path,
                       bool recursive) {
    return BoolStatus(outcome, done, kDeleteFailed, [&] {
        return TvkStatus::IOError(kDeleteFailed, path, " recursive ", recursive);
    });
}

TvkStatus ExistsStatus(const TvkCallOutcome &outcome, bool present, const std::string &path) {
    // For exists a false result is a NotFound status rather than an IOError, so an absent path can
    // be told from a failed check.
    return BoolStatus(outcome, present, kExistsFailed,
                      [&] { return TvkStatus::NotFound(path, " doesn't exist."); });
}

TvkStatus RenameStatus(const TvkCallOutcome &outcome, bool done, const std::string &oldpath,
                       const std::string &newpath) {
    return BoolStatus(outcome, done, kRenameFailed, [&] {
        return TvkStatus::IOError("rename failed, from ", oldpath, " to ", newpath);
    });
}

TvkStatus SetPermissionStatus(const TvkCallOutcome &outcome, bool done, const std::string &path) {
    return BoolStatus(outcome, done, kSetPermissionFailed,
                      [&] { return TvkStatus::IOError(kSetPermissionFailed, path); });
}

TvkStatus SetOwnerStatus(const TvkCallOutcome &outcome, bool done, const std::string &path) {
    return BoolStatus(outcome, done, kSetOwnerFailed,
                      [&] { return TvkStatus::IOError(kSetOwnerFailed, path); });
}

TvkStatus WriteStatus(const TvkCallOutcome &outcome, int64_t written, std::string_view name) {
    return BoolStatus(outcome, written >= 0, kWriteFailed,
                      [&] { return TvkStatus::IOError(kWriteFailed, name); });
}

TvkStatus FlushStatus(const TvkCallOutcome &outcome, bool done, std::string_view name) {
    return BoolStatus(outcome, done, kFlushFailed,
                      [&] { return TvkStatus::IOError(kFlushFailed, name); });
}

TvkStatus CloseStatus(const TvkCallOutcome &outcome, bool done, std::string_view name) {
    return BoolStatus(outcome, done, kCloseFailed,
                      [&] { return TvkStatus::IOError(kCloseFailed, name); });
}

TvkStatus FileInfoStatus(const TvkCallOutcome &outcome, const std::string &path) {
    // Only the library's not-found code is singled out; any other outcome, success included, goes
    // to LibraryStatus under the get-status prefix.
    if (outcome.code == TvkStatus::kNotFound) {
        return TvkStatus::NotFound("cant not found ", path);
    }
    return LibraryStatus(outcome, kGetStatusFailed);
}

void covertToFileInfo(TvkFileStatus_t fileStatus, TvkFileInfo *info) {
    if (const char *path = tvk_getFileStatusPath(fileStatus)) {
        info->setPath(path);
    }
    if (const char *user = tvk_getFileStatusUser(fileStatus)) {
        info->setUser(user);
    }
    if (const char *group = tvk_getFileStatusGroup(fileStatus)) {
        info->setGroup(group);
    }
    info->setType(tvk_getFileStatusType(fileStatus));
    info->setPerm(tvk_getFileStatusPerm(fileStatus));
    info->setLength(tvk_getFileStatusSize(fileStatus));
    info->setMtime(tvk_getFileStatusMtime(fileStatus));
    info->setAtime(tvk_getFileStatusAtime(fileStatus));
    // An entry without a path stays without one rather than posing as the
    // root.
    const std::string &path = info->getPath();
    // Example: a directory reported as /data becomes /data/, while /data/ stays as it is and a
    // plain file keeps its path.
    if (info->isDir() && !path.empty() && path.back() != '/') {
        info->setPath(path + "/");
    }
}

void TakeListing(TvkListDirResult_t listing, TvkListResult *result) {
    // The count comes from the listing itself; a count of zero or less adds no entries but still
    // takes the flag and marker. Entries are appended without clearing result, and the listing is
    // freed here, so the caller must not free it.
    int64_t count = tvk_getListDirResultSize(listing);
    for (int64_t i = 0; i < count; ++i) {
        TvkFileStatus_t entry = tvk_getListDirFileStatus(listing, i);
        if (entry == nullptr) {
            continue;
        }
        TvkFileInfo info;
        covertToFileInfo(entry, &info);
        result->infos.push_back(std::move(info));
    }
    result->setTruncated(tvk_isListDirResultTruncated(listing));
    if (const char *marker = tvk_getListDirResultNextMarker(listing)) {
        result->setNextMarker(marker);
    }
    tvk_freeListDirResult(listing);
}

void TakeContentSummary(TvkContentSummary_t summary, TvkContentSummary *result) {
    result->setFileSize(tvk_getContentSummaryFileSize(summary));
    result->setFileCount(tvk_getContentSummaryFileCount(summary));
    result->setDirCount(tvk_getContentSummaryDirectoryCount(summary));
    tvk_freeContentSummary(summary);
}

// Each pass first looks at the outcome of the latest call, then checks its count against what is
// still wanted, adds it to total and ends with OK once total reaches n; otherwise it issues the
// next ReadAt. total never passes n, since a count larger than the remainder stops the loop before
// it is added.
TvkStatus FinishRead(const TvkReadRequest &request, TvkCallOutcome outcome, int64_t first) {
    uint64_t total = 0;
    int64_t numRead = first;
    int emptyReads = 0;
    bool firstCall = true;
    for (;;) {
        if (outcome.failed()) {
            // A completion is handed its first count together with the
            // failure, and names the read as if that count had been read.
            uint64_t done = firstCall && request.handed ? static_cast<uint64_t>(numRead) : total;
            return ReadCallFailed(request, outcome, done, numRead);
        }
        firstCall = false;
        // More than was asked for cannot be trusted: stop, keeping what came
        // before it.
        if (numRead < 0 || static_cast<uint64_t>(numRead) > request.n - total) {
            return ReadStopped(request, total, numRead);
        }
        total += static_cast<uint64_t>(numRead);
        if (total == request.n) {
            *request.result = std::string_view(request.scratch, request.n);
            return TvkStatus::OK();
        }
        // Example: n 10 with counts 4 and then 0 sixty-four times ends with total 4 and a failure
        // naming a last read of 0 bytes; any nonzero count in between resets the run.
        emptyReads = numRead == 0 ? emptyReads + 1 : 0;
        if (emptyReads == kMaxEmptyReads) {
            return ReadStopped(request, total, 0);
        }
        auto next = ReadAt(request, total);
        numRead = next.value;
        outcome = std::move(next.outcome);
    }
}

TvkStatus ReadAll(const TvkReadRequest &request) {
    // Returns before any library call, with an empty view at the start of scratch.
    if (request.n == 0) {
        *request.result = std::string_view(request.scratch, 0);
        return TvkStatus::OK();
    }
    auto first = ReadAt(request, 0);
    return FinishRead(request, std::move(first.outcome), first.value);
}

TvkStatus PreadvStatus(const TvkCallOutcome &outcome, std::string_view name, uint64_t ranges) {
    if (!outcome.failed()) {
        return TvkStatus::OK();
    }
    return TvkStatus::InternalError(outcome.code, "failed to preadv ", name, " ranges ", ranges,
                                    ", errmsg: ", outcome.msg);
}

TvkRanges MakeRanges(const std::vector<int64_t> &offsets, const std::vector<uint64_t> &lengths,
                     const std::vector<char *> &scratches) {
    // Each array is filled in its input's order, so the i-th offset, length and buffer make up the
    // i-th range; preadv has already checked that the three counts match.
    TvkRanges ranges{};
    ranges.offsets = tvk_createLongs();
    for (int64_t offset : offsets) {
        tvk_appendLong(ranges.offsets, offset);
    }
    ranges.lengths = tvk_createLongs();
    for (uint64_t length : lengths) {
        // Lengths go in as signed longs, the same array type as the offsets.
        tvk_appendLong(ranges.lengths, static_cast<int64_t>(length));
    }
    ranges.buffers = tvk_createFileBuffers();
    for (char *scratch : scratches) {
        tvk_appendFileBuffer(ranges.buffers, scratch);
    }
    return ranges;
}

void FreeRanges(const TvkRanges &ranges) {
    tvk_freeFileBuffers(ranges.buffers);
    tvk_freeLongs(ranges.lengths);
    tvk_freeLongs(ranges.offsets);
}
