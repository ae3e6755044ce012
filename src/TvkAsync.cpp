// The asynchronous operations of the file system and of its streams.
//
// Each member copies its inputs into a record on the heap, submits one call
// with a per-call option set that carries its completion and the record,
// and returns the task. From the submission on, the record belongs to the
// completion, which takes it back first thing, reads and frees the context
// it is handed, builds the status exactly as the synchronous twin does
// (TvkOutcomes), and calls the caller's completion function, if any.
//
// A submission the library refuses (a code and no call) gets no
// completion from the library; the member runs the completion itself with
// the submission's context, so the record is freed and the caller hears of
// the failure, then returns an empty task.
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "TevraOperation.h"
#include "TevraStreams.h"
#include "TvkCall.h"
#include "TvkFileSystem.h"
#include "TvkOutcomes.h"
#include "TvkRename.h"
#include "tvk_api.h"

// ---- tasks ----

TevraOperation::TevraOperation(TvkStore_t store, TvkOperationCall_t call)
    : TevraOperation(store, nullptr, call) {}

TevraOperation::TevraOperation(TvkStore_t store, TvkIOContext_t stream, TvkOperationCall_t call)
    : _store(store), _stream(stream), _call(call) {}

TevraOperation::~TevraOperation() {
    if (_call != nullptr) {
        tvk_freeOperationCall(_call);
    }
}

TvkStatus TevraOperation::drive(bool (*call)(TvkHandleCtx_t, TvkOperationCall_t),
                                const char *prefix) {
    auto driven =
        CallOnStream(_store, _stream, [&](TvkHandleCtx_t ctx) { return call(ctx, _call); });
    return LibraryStatus(driven.outcome, prefix);
}

TvkStatus TevraOperation::perform() {
    return drive(tvk_perform, "failed to perform, errmsg: ");
}

TvkStatus TevraOperation::wait() {
    return drive(tvk_wait, "failed to wait, errmsg: ");
}

TvkStatus TevraOperation::cancel() {
    return drive(tvk_cancel, "failed to cancel, errmsg: ");
}

namespace {

// ---- the shared pattern ----

// Calls the caller's completion function when there is one. It runs on a
// library thread, where an exception has nowhere to go: it is dropped.
template <typename Function, typename... Values>
void Notify(const Function &function, Values &&...values) noexcept {
    if (!function) {
        return;
    }
    try {
        function(std::forward<Values>(values)...);
    } catch (...) {
    }
}

// The body of every completion: take the record back (the heap copy is
// gone before anything else happens), let `take` deal with what the library
// handed over, read and free the handed context, then `finish` with the
// record, the outcome and what `take` returned.
template <typename Args, typename Take, typename Finish>
void Complete(TvkHandleCtx_t ctx, void *userdata, Take take, Finish finish) noexcept {
    try {
        Args args = [userdata] {
            std::unique_ptr<Args> owned(static_cast<Args *>(userdata));
            return std::move(*owned);
        }();
        auto taken = take(args);
        TvkCallOutcome outcome = TakeOutcome(ctx);
        finish(args, outcome, taken);
    } catch (...) {
        // Only allocation can fail here; nothing may cross into the library.
    }
}

// The same for completions that take nothing from the handed objects.
template <typename Args, typename Finish>
void Complete(TvkHandleCtx_t ctx, void *userdata, Finish finish) noexcept {
    Complete<Args>(
        ctx, userdata, [](Args &) { return 0; },
        [&](Args &args, const TvkCallOutcome &outcome, int) { finish(args, outcome); });
}

// What a refused submission must not do to its stream. A close the library
// refused never reached the stream: it stays open, so that its destructor
// still closes it rather than abandon what a writer wrote.
template <typename Args>
void ForgetRefused(Args * /*record*/) {}

struct CloseReaderArgs;
struct CloseWriterArgs;
void ForgetRefused(CloseReaderArgs *record);
void ForgetRefused(CloseWriterArgs *record);

// Submits one call. `record` goes to the library as the completion's user
// pointer; `submit(ctx, options)` makes the call.
template <typename Args, typename Result, typename Submitter>
TvkTaskPtr Submit(TvkStore_t store, TvkIOContext_t stream, std::unique_ptr<Args> record,
                  void (*setCallback)(TvkOptions_t, void (*)(TvkHandleCtx_t, Result, void *)),
                  void (*completion)(TvkHandleCtx_t, Result, void *), Submitter submit) {
    TvkHandleCtx_t ctx =
        stream != nullptr ? tvk_createHandleCtx2(store, stream) : tvk_createHandleCtx1(store);
    TvkCallOptions options;
    setCallback(options.get(), completion);
    Args *handed = record.release();
    tvk_setCallbackContext(options.get(), handed);
    TvkOperationCall_t call = submit(ctx, options.get());
    // From here on the record is the completion's, which may have run already.
    if (call == nullptr && tvk_getHandleCtxErrorCode(ctx) != 0) {
        // Refused: no completion will come from the library, so the record
        // is still ours to hand to it, with the refusal as its outcome.
        options.reset();
        ForgetRefused(handed);
        completion(ctx, Result{}, handed);
        return {};
    }
    TakeOutcome(ctx);  // an accepted submission's outcome arrives at the completion
    options.reset();
    return std::make_shared<TevraOperation>(store, stream, call);
}

// ---- file-system records and completions ----

struct MkdirArgs {
    std::string path;
    bool recursive;
    TvkStatusCallback callback;
};

struct RenameArgs {
    std::string oldpath;
    std::string newpath;
    TvkStore_t store;
    std::string aside;  // where the destination waits; empty when it was not moved
    TvkStatusCallback callback;
};

struct RemoveArgs {
    std::string path;
    bool recursive;
    TvkStatusCallback callback;
};

struct ExistsArgs {
    std::string path;
    TvkStatusCallback callback;
};

struct GetFileInfoArgs {
    std::string path;
    TvkFileInfoCallback callback;
};

struct listDirArgs {
    std::string path;
    TvkListResultCallback callback;
};

struct GetContentSummaryArgs {
    std::string path;
    TvkContentSummaryResultCallback callback;
};

struct SetPermissionArgs {
    std::string path;
    int16_t perm;
    TvkStatusCallback callback;
};

struct SetOwnerArgs {
    std::string path;
    std::string user;
    std::string group;
    TvkStatusCallback callback;
};

void mkdirCallback(TvkHandleCtx_t ctx, bool result, void *userdata) {
    Complete<MkdirArgs>(ctx, userdata, [&](MkdirArgs &args, const TvkCallOutcome &outcome) {
        Notify(args.callback, MkdirStatus(outcome, result, args.path));
    });
}

void renameCallback(TvkHandleCtx_t ctx, bool result, void *userdata) {
    Complete<RenameArgs>(ctx, userdata, [&](RenameArgs &args, const TvkCallOutcome &outcome) {
        // The destination comes back unless the rename took place, also
        // when it was cancelled or its submission refused.
        Notify(args.callback,
               FinishRename(args.store, args.oldpath, args.newpath, args.aside,
                            RenameStatus(outcome, result, args.oldpath, args.newpath)));
    });
}

void removeCallback(TvkHandleCtx_t ctx, bool result, void *userdata) {
    Complete<RemoveArgs>(ctx, userdata, [&](RemoveArgs &args, const TvkCallOutcome &outcome) {
        Notify(args.callback, RemoveStatus(outcome, result, args.path, args.recursive));
    });
}

void existsCallback(TvkHandleCtx_t ctx, bool result, void *userdata) {
    Complete<ExistsArgs>(ctx, userdata, [&](ExistsArgs &args, const TvkCallOutcome &outcome) {
        Notify(args.callback, ExistsStatus(outcome, result, args.path));
    });
}

void setPermissionCallback(TvkHandleCtx_t ctx, bool result, void *userdata) {
    Complete<SetPermissionArgs>(
        ctx, userdata, [&](SetPermissionArgs &args, const TvkCallOutcome &outcome) {
            Notify(args.callback, SetPermissionStatus(outcome, result, args.path));
        });
}

void setOwnerCallback(TvkHandleCtx_t ctx, bool result, void *userdata) {
    Complete<SetOwnerArgs>(ctx, userdata, [&](SetOwnerArgs &args, const TvkCallOutcome &outcome) {
        Notify(args.callback, SetOwnerStatus(outcome, result, args.path));
    });
}

// The record is filled from a handed status whatever the code, so a failure
// that still names the entry passes it on; the status goes before the
// context is read.
void getFileInfoCallback(TvkHandleCtx_t ctx, TvkFileStatus_t fileStatus, void *userdata) {
    Complete<GetFileInfoArgs>(
        ctx, userdata,
        [&](GetFileInfoArgs &) {
            auto info = std::make_shared<TvkFileInfo>();
            if (fileStatus != nullptr) {
                covertToFileInfo(fileStatus, info.get());
            }
            tvk_freeFileStatus(fileStatus);
            return info;
        },
        [&](GetFileInfoArgs &args, const TvkCallOutcome &outcome,
            std::shared_ptr<TvkFileInfo> &info) {
            Notify(args.callback, FileInfoStatus(outcome, args.path), std::move(info));
        });
}

void listDirCallback(TvkHandleCtx_t ctx, TvkListDirResult_t listResult, void *userdata) {
    Complete<listDirArgs>(ctx, userdata, [&](listDirArgs &args, const TvkCallOutcome &outcome) {
        auto result = std::make_shared<TvkListResult>();
        if (outcome.failed()) {
            // Whatever the library hands is ours to free, even with a failure.
            if (listResult != nullptr) {
                tvk_freeListDirResult(listResult);
            }
            Notify(args.callback, LibraryStatus(outcome, kListDirFailed), std::move(result));
            return;
        }
        TakeListing(listResult, result.get());
        Notify(args.callback, TvkStatus::OK(), std::move(result));
    });
}

void getContentSummaryCallback(TvkHandleCtx_t ctx, TvkContentSummary_t contentSummary,
                               void *userdata) {
    Complete<GetContentSummaryArgs>(
        ctx, userdata, [&](GetContentSummaryArgs &args, const TvkCallOutcome &outcome) {
            auto result = std::make_shared<TvkContentSummary>();
            if (outcome.failed()) {
                if (contentSummary != nullptr) {
                    tvk_freeContentSummary(contentSummary);
                }
                Notify(args.callback, LibraryStatus(outcome, kContentSummaryFailed),
                       std::move(result));
                return;
            }
            TakeContentSummary(contentSummary, result.get());
            Notify(args.callback, TvkStatus::OK(), std::move(result));
        });
}

// ---- stream records and completions ----

struct ReadArgs {
    TvkStore_t store;
    TvkIOContext_t reader;
    std::string name;
    uint64_t n;
    std::string_view *result;
    char *scratch;
    TvkStatusCallback callback;
};

struct PreadArgs {
    TvkStore_t store;
    TvkIOContext_t reader;
    std::string name;
    int64_t offset;
    uint64_t n;
    std::string_view *result;
    char *scratch;
    TvkStatusCallback callback;
};

struct PreadvArgs {
    TvkStore_t store;
    TvkIOContext_t reader;
    std::string name;
    TvkLongs_t lengths;
    TvkLongs_t offsets;
    TvkFileBuffers_t buffers;
    TvkStatusCallback callback;
};

struct Int64Args {
    TvkStore_t store;
    TvkIOContext_t reader;
    TvkIOContext_t writer;
    TvkInt64ResultCallback callback;
};

struct CloseReaderArgs {
    TvkStore_t store;
    TvkIOContext_t reader;
    std::string name;
    std::atomic<bool> *isClosed;
    TvkStatusCallback callback;
};

struct CloseWriterArgs {
    TvkStore_t store;
    TvkIOContext_t writer;
    std::string name;
    std::atomic<bool> *isClosed;
    TvkStatusCallback callback;
};

void ForgetRefused(CloseReaderArgs *record) {
    record->isClosed = nullptr;
}

void ForgetRefused(CloseWriterArgs *record) {
    record->isClosed = nullptr;
}

struct WriteArgs {
    TvkStore_t store;
    TvkIOContext_t writer;
    std::string name;
    TvkStatusCallback callback;
};

struct FlushArgs {
    TvkStore_t store;
    TvkIOContext_t writer;
    std::string name;
    TvkStatusCallback callback;
};

// The handed count is the first read of the loop; a short read is finished
// here, on the completion's thread, into the rest of the same buffer.
void readCallback(TvkHandleCtx_t ctx, int64_t num_read, void *userdata) {
    Complete<ReadArgs>(ctx, userdata, [&](ReadArgs &args, const TvkCallOutcome &outcome) {
        TvkReadRequest request{args.store, args.reader,  args.name,   false, 0,
                               args.n,     args.scratch, args.result, true};
        Notify(args.callback, FinishRead(request, outcome, num_read));
    });
}

void preadCallback(TvkHandleCtx_t ctx, int64_t num_read, void *userdata) {
    Complete<PreadArgs>(ctx, userdata, [&](PreadArgs &args, const TvkCallOutcome &outcome) {
        TvkReadRequest request{args.store, args.reader,  args.name,   true, args.offset,
                               args.n,     args.scratch, args.result, true};
        Notify(args.callback, FinishRead(request, outcome, num_read));
    });
}

// The range count is taken while the buffers are still there; the arrays
// go after the context, whatever the outcome.
void preadvCallback(TvkHandleCtx_t ctx, int64_t /*ret*/, void *userdata) {
    Complete<PreadvArgs>(
        ctx, userdata,
        [](PreadvArgs &args) {
            return static_cast<uint64_t>(tvk_getFileBuffersSize(args.buffers));
        },
        [](PreadvArgs &args, const TvkCallOutcome &outcome, uint64_t count) {
            FreeRanges({args.offsets, args.lengths, args.buffers});
            Notify(args.callback, PreadvStatus(outcome, args.name, count));
        });
}

template <const char *Prefix>
void Int64Completion(TvkHandleCtx_t ctx, int64_t result, void *userdata) {
    Complete<Int64Args>(ctx, userdata, [&](Int64Args &args, const TvkCallOutcome &outcome) {
        Notify(args.callback, LibraryStatus(outcome, Prefix), result);
    });
}

constexpr char kTellFailed[] = "file tell failed: ";
constexpr char kSeekFailed[] = "file seek failed: ";

void tellCallback(TvkHandleCtx_t ctx, int64_t result, void *userdata) {
    Int64Completion<kTellFailed>(ctx, result, userdata);
}

void seekCallback(TvkHandleCtx_t ctx, int64_t result, void *userdata) {
    Int64Completion<kSeekFailed>(ctx, result, userdata);
}

void getFileLengthCallback(TvkHandleCtx_t ctx, int64_t result, void *userdata) {
    Int64Completion<kFileLengthFailed>(ctx, result, userdata);
}

// A close that completed, even with a failure, leaves the stream closed
// (a refused one has no flag to set).
template <typename Args>
void CloseCompletion(TvkHandleCtx_t ctx, bool result, void *userdata) {
    Complete<Args>(ctx, userdata, [&](Args &args, const TvkCallOutcome &outcome) {
        if (args.isClosed != nullptr) {
            args.isClosed->store(true);
        }
        Notify(args.callback, CloseStatus(outcome, result, args.name));
    });
}

void closeReaderCallback(TvkHandleCtx_t ctx, bool result, void *userdata) {
    CloseCompletion<CloseReaderArgs>(ctx, result, userdata);
}

void closeWriterCallback(TvkHandleCtx_t ctx, bool result, void *userdata) {
    CloseCompletion<CloseWriterArgs>(ctx, result, userdata);
}

void flushCallback(TvkHandleCtx_t ctx, bool result, void *userdata) {
    Complete<FlushArgs>(ctx, userdata, [&](FlushArgs &args, const TvkCallOutcome &outcome) {
        Notify(args.callback, FlushStatus(outcome, result, args.name));
    });
}

void writeCallback(TvkHandleCtx_t ctx, int64_t result, void *userdata) {
    Complete<WriteArgs>(ctx, userdata, [&](WriteArgs &args, const TvkCallOutcome &outcome) {
        Notify(args.callback, WriteStatus(outcome, result, args.name));
    });
}

// An argument refused before submission: the caller hears of it through
// its completion function, and there is no task.
template <typename Function, typename... Extra>
TvkTaskPtr Refuse(const Function &callback, TvkStatus status, Extra... extra) {
    Notify(callback, std::move(status), std::move(extra)...);
    return {};
}

template <typename Args>
std::unique_ptr<Args> Record(Args args) {
    return std::make_unique<Args>(std::move(args));
}

}  // namespace

// ---- file-system members ----

TvkTaskPtr TvkFileSystem::mkdirAsync(const std::string &path, bool recursive,
                                     TvkStatusCallback callback) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return {};
    }
    if (TvkStatus refused = RefuseNul(kMkdirFailed, {&path}); !refused.ok()) {
        return Refuse(callback, refused);
    }
    return Submit(store, nullptr, Record(MkdirArgs{path, recursive, std::move(callback)}),
                  tvk_setBoolCallback, mkdirCallback,
                  [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_mkdirAsync(ctx, path.c_str(), recursive, 0777, options);
                  });
}

TvkTaskPtr TvkFileSystem::renameAsync(const std::string &oldpath, const std::string &newpath,
                                      TvkStatusCallback callback) {
    auto [store, status] = GetTvkStore(oldpath);
    if (!status.ok()) {
        return {};
    }
    if (TvkStatus refused = RefuseNul(kRenameFailed, {&oldpath, &newpath}); !refused.ok()) {
        return Refuse(callback, refused);
    }
    // Made first, so that once the destination is aside nothing but the
    // submission stands between it and the completion that ends its stay.
    auto record = Record(RenameArgs{oldpath, newpath, store, {}, std::move(callback)});
    if (!clearRenameDestination(store, oldpath, newpath, &record->aside).ok()) {
        return {};
    }
    return Submit(store, nullptr, std::move(record), tvk_setBoolCallback, renameCallback,
                  [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_renameAsync(ctx, oldpath.c_str(), newpath.c_str(), options);
                  });
}

TvkTaskPtr TvkFileSystem::removeAsync(const std::string &path, bool recursive,
                                      TvkStatusCallback callback) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return {};
    }
    if (TvkStatus refused = RefuseNul(kDeleteFailed, {&path}); !refused.ok()) {
        return Refuse(callback, refused);
    }
    return Submit(store, nullptr, Record(RemoveArgs{path, recursive, std::move(callback)}),
                  tvk_setBoolCallback, removeCallback,
                  [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_removeAsync(ctx, path.c_str(), recursive, options);
                  });
}

TvkTaskPtr TvkFileSystem::existsAsync(const std::string &path, TvkStatusCallback callback) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return {};
    }
    if (TvkStatus refused = RefuseNul(kExistsFailed, {&path}); !refused.ok()) {
        return Refuse(callback, refused);
    }
    return Submit(store, nullptr, Record(ExistsArgs{path, std::move(callback)}),
                  tvk_setBoolCallback, existsCallback,
                  [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_existsAsync(ctx, path.c_str(), options);
                  });
}

TvkTaskPtr TvkFileSystem::getFileInfoAsync(const std::string &path, TvkFileInfoCallback callback) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return {};
    }
    if (TvkStatus refused = RefuseNul(kGetStatusFailed, {&path}); !refused.ok()) {
        return Refuse(callback, refused, std::make_shared<TvkFileInfo>());
    }
    return Submit(store, nullptr, Record(GetFileInfoArgs{path, std::move(callback)}),
                  tvk_setFileStatusCallback, getFileInfoCallback,
                  [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_getFileStatusAsync(ctx, path.c_str(), options);
                  });
}

TvkTaskPtr TvkFileSystem::listDirAsync(const std::string &path, bool recursive,
                                       TvkListResultCallback callback) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return {};
    }
    if (TvkStatus refused = RefuseNul(kListDirFailed, {&path}); !refused.ok()) {
        return Refuse(callback, refused, std::make_shared<TvkListResult>());
    }
    return Submit(store, nullptr, Record(listDirArgs{path, std::move(callback)}),
                  tvk_setListDirResultCallback, listDirCallback,
                  [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_listDirAsync(ctx, path.c_str(), recursive, options);
                  });
}

TvkTaskPtr TvkFileSystem::getContentSummaryAsync(const std::string &path, bool recursive,
                                                 TvkContentSummaryResultCallback callback) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return {};
    }
    if (TvkStatus refused = RefuseNul(kContentSummaryFailed, {&path}); !refused.ok()) {
        return Refuse(callback, refused, std::make_shared<TvkContentSummary>());
    }
    return Submit(store, nullptr, Record(GetContentSummaryArgs{path, std::move(callback)}),
                  tvk_setContentSummaryCallback, getContentSummaryCallback,
                  [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_getContentSummaryAsync(ctx, path.c_str(), recursive, options);
                  });
}

TvkTaskPtr TvkFileSystem::setPermissionAsync(const std::string &path, int16_t perm,
                                             TvkStatusCallback callback) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return {};
    }
    if (TvkStatus refused = RefuseNul(kSetPermissionFailed, {&path}); !refused.ok()) {
        return Refuse(callback, refused);
    }
    return Submit(
        store, nullptr, Record(SetPermissionArgs{path, perm, std::move(callback)}),
        tvk_setBoolCallback, setPermissionCallback, [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
            return tvk_setPermissionAsync(ctx, path.c_str(), static_cast<int>(perm), options);
        });
}

TvkTaskPtr TvkFileSystem::setOwnerAsync(const std::string &path, const std::string &user,
                                        const std::string &group, TvkStatusCallback callback) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return {};
    }
    if (TvkStatus refused = RefuseNul(kSetOwnerFailed, {&path, &user, &group}); !refused.ok()) {
        return Refuse(callback, refused);
    }
    return Submit(
        store, nullptr, Record(SetOwnerArgs{path, user, group, std::move(callback)}),
        tvk_setBoolCallback, setOwnerCallback, [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
            return tvk_setOwnerAsync(ctx, path.c_str(), user.c_str(), group.c_str(), options);
        });
}

// ---- reader members ----

TvkTaskPtr TevraReader::readAsync(uint64_t n, std::string_view *result, char *scratch,
                                  TvkStatusCallback callback) {
    return Submit(_store, _reader,
                  Record(ReadArgs{_store, _reader, _name, n, result, scratch, std::move(callback)}),
                  tvk_setInt64Callback, readCallback,
                  [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_readAsync(ctx, scratch, n, options);
                  });
}

TvkTaskPtr TevraReader::preadAsync(int64_t offset, uint64_t n, std::string_view *result,
                                   char *scratch, TvkStatusCallback callback) {
    return Submit(
        _store, _reader,
        Record(PreadArgs{_store, _reader, _name, offset, n, result, scratch, std::move(callback)}),
        tvk_setInt64Callback, preadCallback, [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
            return tvk_preadAsync(ctx, scratch, n, offset, options);
        });
}

TvkTaskPtr TevraReader::preadvAsync(const std::vector<int64_t> &offsets,
                                    const std::vector<uint64_t> &lengths,
                                    const std::vector<char *> &scratches,
                                    TvkStatusCallback callback) {
    TvkRanges ranges = MakeRanges(offsets, lengths, scratches);
    return Submit(
        _store, _reader,
        Record(PreadvArgs{_store, _reader, _name, ranges.lengths, ranges.offsets, ranges.buffers,
                          std::move(callback)}),
        tvk_setInt64Callback, preadvCallback, [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
            return tvk_preadvAsync(ctx, ranges.buffers, ranges.lengths, ranges.offsets, options);
        });
}

TvkTaskPtr TevraReader::tellAsync(TvkInt64ResultCallback callback) {
    return Submit(_store, _reader, Record(Int64Args{_store, _reader, nullptr, std::move(callback)}),
                  tvk_setInt64Callback, tellCallback, [](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_tellAsync(ctx, options);
                  });
}

TvkTaskPtr TevraReader::seekAsync(int64_t offset, TvkInt64ResultCallback callback) {
    return Submit(_store, _reader, Record(Int64Args{_store, _reader, nullptr, std::move(callback)}),
                  tvk_setInt64Callback, seekCallback,
                  [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_seekAsync(ctx, offset, options);
                  });
}

TvkTaskPtr TevraReader::getFileLengthAsync(TvkInt64ResultCallback callback) {
    return Submit(_store, _reader, Record(Int64Args{_store, _reader, nullptr, std::move(callback)}),
                  tvk_setInt64Callback, getFileLengthCallback,
                  [](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_getFileLengthAsync(ctx, options);
                  });
}

TvkTaskPtr TevraReader::closeAsync(TvkStatusCallback callback) {
    return Submit(
        _store, _reader,
        Record(CloseReaderArgs{_store, _reader, _name, &_is_closed, std::move(callback)}),
        tvk_setBoolCallback, closeReaderCallback,
        [](TvkHandleCtx_t ctx, TvkOptions_t options) { return tvk_closeAsync(ctx, options); });
}

// ---- writer members: no closed check, as the library judges ----

TvkTaskPtr TevraWriter::writeAsync(std::string_view data, TvkStatusCallback callback) {
    return Submit(_store, _writer, Record(WriteArgs{_store, _writer, _name, std::move(callback)}),
                  tvk_setInt64Callback, writeCallback,
                  [&](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_writeAsync(ctx, data.data(), data.size(), options);
                  });
}

TvkTaskPtr TevraWriter::flushAsync(TvkStatusCallback callback) {
    return Submit(_store, _writer, Record(FlushArgs{_store, _writer, _name, std::move(callback)}),
                  tvk_setBoolCallback, flushCallback, [](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_flushAsync(ctx, options);
                  });
}

TvkTaskPtr TevraWriter::tellAsync(TvkInt64ResultCallback callback) {
    return Submit(_store, _writer, Record(Int64Args{_store, nullptr, _writer, std::move(callback)}),
                  tvk_setInt64Callback, tellCallback, [](TvkHandleCtx_t ctx, TvkOptions_t options) {
                      return tvk_tellAsync(ctx, options);
                  });
}

TvkTaskPtr TevraWriter::closeAsync(TvkStatusCallback callback) {
    return Submit(
        _store, _writer,
        Record(CloseWriterArgs{_store, _writer, _name, &_is_closed, std::move(callback)}),
        tvk_setBoolCallback, closeWriterCallback,
        [](TvkHandleCtx_t ctx, TvkOptions_t options) { return tvk_closeAsync(ctx, options); });
}
