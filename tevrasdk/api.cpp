// The extern "C" entry points of libtevrasdk_python.so. Every function here
// is a thin shell: operations run in operations.cpp, which turns every
// exception into a code; the few entry points that allocate on their own go
// through Guard, so that no C++ exception crosses the C interface.
#include <new>
#include <string>
#include <utility>

#include "async.h"
#include "handles.h"
#include "operations.h"
#include "tvk_api.h"

namespace {

// Runs `f` and returns its result, or `fallback` if it throws.
template <typename R, typename F>
R Guard(R fallback, F &&f) noexcept {
    // Guard is noexcept, so anything escaping it would end the process; this catch-all turns every
    // throw into `fallback` instead. For example, a std::bad_alloc from `new tvk_options` makes
    // tvk_createOptions return NULL.
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

// Like Guard, for calls with no result: the exception is swallowed and the caller is told nothing.
// It wraps stores into strings and containers, and deletes whose destructors may throw.
template <typename F>
void GuardVoid(F &&f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

// A text argument copied for an asynchronous call; NULL stays NULL, so the
// call reports it when it runs.
class TextArg {
public:
    // null_ is kept apart from text_ because a std::string cannot hold NULL: NULL is stored as an
    // empty text and get() turns it back into nullptr, so "" and NULL stay distinct. The copy can
    // throw std::bad_alloc, which Submit catches because makeOp() runs inside its try.
    explicit TextArg(const char *s) : null_(s == nullptr), text_(s != nullptr ? s : "") {}
    // The pointer is valid only while this TextArg lives, that is, while the op lambda holding it
    // lives inside its job.
    const char *get() const { return null_ ? nullptr : text_.c_str(); }

private:
    // True when the caller passed NULL; text_ is then empty and never handed out.
    bool null_;
    std::string text_;
};

// Results that a completion without a callback leaves behind.
void Release(bool) {}
// With no callback, the job owns whatever op returned and frees it by type through these
// overloads; bool and int64_t results need nothing.
void Release(int64_t) {}
// delete on a null pointer does nothing, so a NULL result from a failed operation passes through
// safely.
void Release(tvk_file_status *p) {
    delete p;
}
void Release(tvk_list_dir_result *p) {
    delete p;
}
void Release(tvk_content_summary *p) {
    delete p;
}

// Reports a submission that failed for `why`; the report needs memory of
// its own, so a failure to make it still leaves the code.
void ReportSubmitFailure(TvkHandleCtx_t ctx, tvk::Call call, const char *why) noexcept {
    // Building the report takes memory of its own (StrCat and the Status message), so it can
    // itself throw bad_alloc.
    try {
        tvk::ReportFailure(ctx, call, tvk::Status(TVK_EIO, tvk::StrCat("cannot submit: ", why)));
    } catch (...) {
        // Only the code is written here, which needs no allocation; msg is left as it was.
        ctx->code = TVK_EIO;
    }
}

// Submits one asynchronous call. `makeOp()` makes `op`, which holds copies
// of the call's arguments: made here, where a failure to copy a text is
// reported like any other, never thrown through the C interface. `op(ctx)`
// runs the synchronous operation with a fresh context, and the completion
// (when the option set carries one) gets that context and the result.
// Refused, with a code in `ctx` and NULL, only for invalid handles, a store
// being destroyed, or what the system will not give (memory, workers).
template <typename R, typename Callback, typename MakeOp>
TvkOperationCall_t Submit(TvkHandleCtx_t ctx, tvk::Call call, bool needsStream, Callback callback,
                          void *userdata, MakeOp makeOp) noexcept {
    // With no context there is nowhere to put a code, so NULL comes back silently.
    // tvk_getHandleCtxErrorCode(NULL) still reads TVK_EINVAL.
    if (ctx == nullptr) {
        return nullptr;
    }
    try {
        // Clearing first keeps a code left by an earlier call on this context from being read as
        // this submission's outcome.
        ctx->Clear();
        // needsStream is true for the stream calls (read, pread, preadv, write, flush, tell, seek,
        // getFileLength, close) and false for the path calls. A bad target is reported in ctx
        // before anything is queued.
        tvk::Status s = tvk::CheckCallTarget(*ctx, needsStream);
        if (!s.ok()) {
            tvk::ReportFailure(ctx, call, s);
            return nullptr;
        }
        // The job takes its own shared_ptr to the core and a copy of the stream pointer, so the
        // caller may free ctx right after submitting. The stream is only a pointer and must stay
        // open until the job completes.
        std::shared_ptr<tvk::StoreCore> core = ctx->core;
        TvkIOContext_t stream = ctx->stream;
        // makeOp() runs now, on the caller's thread, so path texts are copied before Submit
        // returns and the caller may reuse its strings at once. The job's flag is true when
        // tvk_cancel runs it and false when tvk_perform does.
        auto job = [core, stream, call, callback, userdata, op = makeOp()](bool cancelled) {
            // Each run gets a fresh context on the same core and stream, so its code and message
            // never mix with the submitter's ctx. The context goes to the callback, or is deleted
            // below.
            auto *done = new tvk_handle_ctx;
            done->core = core;
            done->stream = stream;
            // R{} is false, 0 or NULL, which is what a cancelled call hands its callback.
            R result{};
            // On cancel, op is never called; the context carries TVK_ECANCELED and a message such
            // as the call's name followed by " cancelled".
            if (cancelled) {
                done->Set(
                    tvk::Status(TVK_ECANCELED, tvk::StrCat(tvk::CallName(call), " cancelled")));
                // A cancelled write leaves its writer without those bytes.
                tvk::NoteWriterFailure(done, call, tvk::Status(done->code, done->msg));
            } else {
                // op writes its own code and message into done; the operations turn their failures
                // into codes rather than throwing.
                result = op(done);
            }
            // The callback pointer was copied from the option set at submission, so later changes
            // to the set do not affect this call.
            if (callback != nullptr) {
                callback(done, result, userdata);  // it owns the context and the result now
            } else {
                // Nobody will read this result, so a heap result (file status, listing or summary)
                // is freed together with the context.
                Release(result);
                delete done;
            }
        };
        // The handle stays in a unique_ptr until the end, so a throw from core->Submit or StrCat
        // frees it.
        auto handle = std::make_unique<tvk_operation_call>();
        // An empty call means the store refused the job; that refusal is reported as a destroyed
        // store.
        handle->call = core->Submit(std::move(job));
        if (!handle->call) {
            tvk::ReportFailure(
                ctx, call,
                tvk::InvalidArgument(tvk::StrCat("store ", core->uri().text, " is destroyed")));
            return nullptr;
        }
        // The caller now owns the handle, freed with tvk_freeOperationCall, and ctx stays clear.
        return handle.release();
    } catch (const std::bad_alloc &) {
        ReportSubmitFailure(ctx, call, "out of memory");
    } catch (const std::exception &e) {
        // The store's first call starts its workers, which the system may
        // refuse ("Resource temporarily unavailable"); a later call tries again.
        ReportSubmitFailure(ctx, call, e.what());
    } catch (...) {
        // Exceptions not derived from std::exception get the same message as bad_alloc.
        ReportSubmitFailure(ctx, call, "out of memory");
    }
    return nullptr;
}

// The completion of one kind from an option set (none for a NULL set).
template <typename Callback>
Callback From(TvkOptions_t options, Callback tvk_options::*field) {
    // A pointer-to-member lets one helper read any of the five callback kinds, e.g. From(options,
    // &tvk_options::int64Callback).
    return options != nullptr ? options->*field : nullptr;
}

// userdata is handed back unchanged as the callback's last argument; NULL when there is no option
// set.
void *UserData(TvkOptions_t options) {
    return options != nullptr ? options->userdata : nullptr;
}

// What a rename does with an existing destination, as its per-call options
// ask (a NULL set asks nothing: it replaces).
tvk::Replace ReplaceOf(TvkOptions_t options) noexcept {
    // Refusal needs kRenameNoReplace to match "true" as OptionIs checks it. A missing key or a
    // NULL set allows replacement.
    return options != nullptr && tvk::OptionIs(options->values, tvk::kRenameNoReplace, "true")
               ? tvk::Replace::kRefused
               : tvk::Replace::kAllowed;
}

// Checks the handles of perform, wait and cancel; false with a code when
// the call handle is NULL.
bool CallUsable(TvkHandleCtx_t ctx, TvkOperationCall_t call) {
    // Callers check ctx for NULL before this.
    ctx->Clear();
    // A handle whose shared call is empty is refused just like a NULL handle.
    if (call == nullptr || !call->call) {
        ctx->code = TVK_EINVAL;
        // Setting the message takes memory; if that fails, TVK_EINVAL still stands in ctx.
        GuardVoid([&] { ctx->msg = "NULL operation call"; });
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

/* ---- option sets ---- */

TvkOptions_t tvk_createOptions(void) {
    // NULL only when allocation fails.
    return Guard<TvkOptions_t>(nullptr, [] { return new tvk_options; });
}

void tvk_setOption(TvkOptions_t options, const char *key, const char *value) {
    if (options == nullptr || key == nullptr) {
        return;
    }
    // A NULL value is stored as an empty text, and a repeated key overwrites the earlier value. If
    // allocation fails, the setting is dropped without a code.
    GuardVoid([&] { options->values[key] = value != nullptr ? value : ""; });
}

// Values are read when they are used: tvk_createStore copies the map and async calls copy their
// callback, userdata and rename choice. Freeing a set afterwards affects none of them.
void tvk_freeOptions(TvkOptions_t options) {
    delete options;
}

// Each setter fills one slot. An async call uses only the slot matching its result type, e.g.
// tvk_readAsync uses int64Callback and tvk_mkdirAsync uses boolCallback.
void tvk_setBoolCallback(TvkOptions_t options, TvkBoolCallback callback) {
    if (options != nullptr) {
        options->boolCallback = callback;
    }
}

void tvk_setInt64Callback(TvkOptions_t options, TvkInt64Callback callback) {
    if (options != nullptr) {
        options->int64Callback = callback;
    }
}

void tvk_setFileStatusCallback(TvkOptions_t options, TvkFileStatusCallback callback) {
    if (options != nullptr) {
        options->fileStatusCallback = callback;
    }
}

void tvk_setListDirResultCallback(TvkOptions_t options, TvkListDirResultCallback callback) {
    if (options != nullptr) {
        options->listDirCallback = callback;
    }
}

void tvk_setContentSummaryCallback(TvkOptions_t options, TvkContentSummaryCallback callback) {
    if (options != nullptr) {
        options->contentSummaryCallback = callback;
    }
}

// One userdata pointer is shared by all five callbacks of this set.
void tvk_setCallbackContext(TvkOptions_t options, void *userdata) {
    if (options != nullptr) {
        options->userdata = userdata;
    }
}

/* ---- stores ---- */

TvkStore_t tvk_createStore(TvkOptions_t options, const char *uri) {
    return Guard<TvkStore_t>(nullptr, [&] {
        // The values are copied so the store keeps its options after the set is freed.
        tvk::OptionMap copy;
        if (options != nullptr) {
            copy = options->values;
        }
        auto *store = new tvk_store;
        // store is a raw pointer. If the StoreCore constructor throws, it is deleted here before
        // the exception reaches Guard, which then returns NULL.
        try {
            store->core = std::make_shared<tvk::StoreCore>(std::move(copy), uri);
        } catch (...) {
            delete store;
            throw;
        }
        return store;
    });
}

bool tvk_init(TvkHandleCtx_t ctx, const char *user) {
    // Reports through ctx like every other operation.
    return tvk::Init(ctx, user);
}

void tvk_destroyStore(TvkStore_t store) {
    if (store == nullptr) {
        return;
    }
    // Its own reference: once read, nothing here depends on the handle, and
    // the state this destroy waits on lives until it returns.
    std::shared_ptr<tvk::StoreCore> core = store->core;
    // tvk_freeStore calls this again after any destroy the user already made, so Destroy can run
    // twice; whatever it throws is swallowed.
    if (core) {
        GuardVoid([&] { core->Destroy(); });
    }
}

void tvk_freeStore(TvkStore_t store) {
    if (store == nullptr) {
        return;
    }
    // A store freed without tvk_destroyStore is stopped all the same.
    tvk_destroyStore(store);
    // Contexts and queued jobs hold their own shared_ptr to the core, so deleting this handle does
    // not end the core they use.
    delete store;
}

/* ---- handle contexts ---- */

TvkHandleCtx_t tvk_createHandleCtx1(TvkStore_t store) {
    // A context with no stream, for path operations.
    return tvk_createHandleCtx2(store, nullptr);
}

TvkHandleCtx_t tvk_createHandleCtx2(TvkStore_t store, TvkIOContext_t stream) {
    return Guard<TvkHandleCtx_t>(nullptr, [&] {
        auto *ctx = new tvk_handle_ctx;
        // A NULL store leaves core empty, but the context is still made.
        if (store != nullptr) {
            ctx->core = store->core;
        }
        // The stream is stored as given; NULL is allowed.
        ctx->stream = stream;
        return ctx;
    });
}

int tvk_getHandleCtxErrorCode(TvkHandleCtx_t ctx) {
    // A NULL context reads as TVK_EINVAL without touching anything.
    return ctx != nullptr ? ctx->code : TVK_EINVAL;
}

const char *tvk_getHandleCtxErrorMsg(TvkHandleCtx_t ctx) {
    // The text belongs to the context and changes when its next call clears or sets the message.
    return ctx != nullptr ? ctx->msg.c_str() : "NULL handle context";
}

void tvk_freeHandleCtx(TvkHandleCtx_t ctx) {
    delete ctx;
}

/* ---- file-system operations ---- */

bool tvk_mkdir(TvkHandleCtx_t ctx, const char *path, bool recursive, int mode, TvkOptions_t) {
    // Of the synchronous calls, only tvk_rename reads its per-call options; the others ignore
    // them.
    return tvk::Mkdir(ctx, path, recursive, mode);
}

bool tvk_remove(TvkHandleCtx_t ctx, const char *path, bool recursive, TvkOptions_t) {
    return tvk::Remove(ctx, path, recursive);
}

bool tvk_exists(TvkHandleCtx_t ctx, const char *path, TvkOptions_t) {
    return tvk::Exists(ctx, path);
}

bool tvk_rename(TvkHandleCtx_t ctx, const char *oldpath, const char *newpath,
                TvkOptions_t options) {
    // The no-replace choice is read from the options at the time of the call.
    return tvk::Rename(ctx, oldpath, newpath, ReplaceOf(options));
}

TvkFileStatus_t tvk_getFileStatus(TvkHandleCtx_t ctx, const char *path, TvkOptions_t) {
    // The caller owns the returned status and frees it with tvk_freeFileStatus.
    return tvk::GetFileStatus(ctx, path);
}

TvkListDirResult_t tvk_listDir(TvkHandleCtx_t ctx, const char *path, bool recursive, TvkOptions_t) {
    return tvk::ListDir(ctx, path, recursive);
}

TvkContentSummary_t tvk_getContentSummary(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                          TvkOptions_t) {
    return tvk::GetContentSummary(ctx, path, recursive);
}

bool tvk_setPermission(TvkHandleCtx_t ctx, const char *path, int perm, TvkOptions_t) {
    return tvk::SetPermission(ctx, path, perm);
}

bool tvk_setOwner(TvkHandleCtx_t ctx, const char *path, const char *user, const char *group,
                  TvkOptions_t) {
    return tvk::SetOwner(ctx, path, user, group);
}

TvkOperationCall_t tvk_mkdirAsync(TvkHandleCtx_t ctx, const char *path, bool recursive, int mode,
                                  TvkOptions_t options) {
    return Submit<bool>(ctx, tvk::Call::kMkdir, false, From(options, &tvk_options::boolCallback),
                        UserData(options), [=] {
                            // The returned lambda owns its copied path; recursive and mode are
                            // plain values.
                            return [p = TextArg(path), recursive, mode](TvkHandleCtx_t c) {
                                return tvk::Mkdir(c, p.get(), recursive, mode);
                            };
                        });
}

TvkOperationCall_t tvk_removeAsync(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                   TvkOptions_t options) {
    return Submit<bool>(ctx, tvk::Call::kRemove, false, From(options, &tvk_options::boolCallback),
                        UserData(options), [=] {
                            return [p = TextArg(path), recursive](TvkHandleCtx_t c) {
                                return tvk::Remove(c, p.get(), recursive);
                            };
                        });
}

TvkOperationCall_t tvk_existsAsync(TvkHandleCtx_t ctx, const char *path, TvkOptions_t options) {
    return Submit<bool>(
        ctx, tvk::Call::kExists, false, From(options, &tvk_options::boolCallback),
        UserData(options),
        [=] { return [p = TextArg(path)](TvkHandleCtx_t c) { return tvk::Exists(c, p.get()); }; });
}

TvkOperationCall_t tvk_renameAsync(TvkHandleCtx_t ctx, const char *oldpath, const char *newpath,
                                   TvkOptions_t options) {
    return Submit<bool>(ctx, tvk::Call::kRename, false, From(options, &tvk_options::boolCallback),
                        UserData(options), [=] {
                            // replace is worked out now, during submission, so the option set may
                            // be freed before the job runs.
                            return [from = TextArg(oldpath), to = TextArg(newpath),
                                    replace = ReplaceOf(options)](TvkHandleCtx_t c) {
                                return tvk::Rename(c, from.get(), to.get(), replace);
                            };
                        });
}

TvkOperationCall_t tvk_getFileStatusAsync(TvkHandleCtx_t ctx, const char *path,
                                          TvkOptions_t options) {
    // The status pointer passes to fileStatusCallback, which then owns it; with no callback the
    // job frees it.
    return Submit<TvkFileStatus_t>(
        ctx, tvk::Call::kGetFileStatus, false, From(options, &tvk_options::fileStatusCallback),
        UserData(options), [=] {
            return [p = TextArg(path)](TvkHandleCtx_t c) { return tvk::GetFileStatus(c, p.get()); };
        });
}

TvkOperationCall_t tvk_listDirAsync(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                    TvkOptions_t options) {
    return Submit<TvkListDirResult_t>(ctx, tvk::Call::kListDir, false,
                                      From(options, &tvk_options::listDirCallback),
                                      UserData(options), [=] {
                                          return [p = TextArg(path), recursive](TvkHandleCtx_t c) {
                                              return tvk::ListDir(c, p.get(), recursive);
                                          };
                                      });
}

TvkOperationCall_t tvk_getContentSummaryAsync(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                              TvkOptions_t options) {
    return Submit<TvkContentSummary_t>(ctx, tvk::Call::kGetContentSummary, false,
                                       From(options, &tvk_options::contentSummaryCallback),
                                       UserData(options), [=] {
                                           return [p = TextArg(path), recursive](TvkHandleCtx_t c) {
                                               return tvk::GetContentSummary(c, p.get(), recursive);
                                           };
                                       });
}

TvkOperationCall_t tvk_setPermissionAsync(TvkHandleCtx_t ctx, const char *path, int perm,
                                          TvkOptions_t options) {
    return Submit<bool>(ctx, tvk::Call::kSetPermission, false,
                        From(options, &tvk_options::boolCallback), UserData(options), [=] {
                            return [p = TextArg(path), perm](TvkHandleCtx_t c) {
                                return tvk::SetPermission(c, p.get(), perm);
                            };
                        });
}

TvkOperationCall_t tvk_setOwnerAsync(TvkHandleCtx_t ctx, const char *path, const char *user,
                                     const char *group, TvkOptions_t options) {
    return Submit<bool>(ctx, tvk::Call::kSetOwner, false, From(options, &tvk_options::boolCallback),
                        UserData(options), [=] {
                            return [p = TextArg(path), u = TextArg(user),
                                    g = TextArg(group)](TvkHandleCtx_t c) {
                                return tvk::SetOwner(c, p.get(), u.get(), g.get());
                            };
                        });
}

/* ---- streams ---- */

TvkIOContext_t tvk_open(TvkHandleCtx_t ctx, const char *path, int flags, int mode, TvkOptions_t) {
    // The returned stream reaches tvk_read and the other stream calls through a context made by
    // tvk_createHandleCtx2.
    return tvk::Open(ctx, path, flags, mode);
}

int64_t tvk_read(TvkHandleCtx_t ctx, void *buffer, uint64_t length, TvkOptions_t) {
    return tvk::Read(ctx, buffer, length);
}

int64_t tvk_pread(TvkHandleCtx_t ctx, void *buffer, uint64_t length, int64_t offset, TvkOptions_t) {
    return tvk::Pread(ctx, buffer, length, offset);
}

int64_t tvk_preadv(TvkHandleCtx_t ctx, TvkFileBuffers_t buffers, TvkLongs_t lengths,
                   TvkLongs_t offsets, TvkOptions_t) {
    return tvk::Preadv(ctx, buffers, lengths, offsets);
}

int64_t tvk_write(TvkHandleCtx_t ctx, const void *data, uint64_t length, TvkOptions_t) {
    return tvk::Write(ctx, data, length);
}

bool tvk_flush(TvkHandleCtx_t ctx, TvkOptions_t) {
    return tvk::Flush(ctx);
}

int64_t tvk_tell(TvkHandleCtx_t ctx, TvkOptions_t) {
    return tvk::Tell(ctx);
}

int64_t tvk_seek(TvkHandleCtx_t ctx, int64_t offset, TvkOptions_t) {
    return tvk::Seek(ctx, offset);
}

int64_t tvk_getFileLength(TvkHandleCtx_t ctx, TvkOptions_t) {
    return tvk::GetFileLength(ctx);
}

bool tvk_close(TvkHandleCtx_t ctx, TvkOptions_t) {
    return tvk::Close(ctx);
}

TvkOperationCall_t tvk_readAsync(TvkHandleCtx_t ctx, void *buffer, uint64_t length,
                                 TvkOptions_t options) {
    return Submit<int64_t>(ctx, tvk::Call::kRead, true, From(options, &tvk_options::int64Callback),
                           UserData(options), [=] {
                               // Only the buffer pointer is captured, not the memory behind it,
                               // unlike paths, which TextArg copies. The buffer must stay valid
                               // until the completion has run.
                               return [buffer, length](TvkHandleCtx_t c) {
                                   return tvk::Read(c, buffer, length);
                               };
                           });
}

TvkOperationCall_t tvk_preadAsync(TvkHandleCtx_t ctx, void *buffer, uint64_t length, int64_t offset,
                                  TvkOptions_t options) {
    return Submit<int64_t>(ctx, tvk::Call::kPread, true, From(options, &tvk_options::int64Callback),
                           UserData(options), [=] {
                               return [buffer, length, offset](TvkHandleCtx_t c) {
                                   return tvk::Pread(c, buffer, length, offset);
                               };
                           });
}

TvkOperationCall_t tvk_preadvAsync(TvkHandleCtx_t ctx, TvkFileBuffers_t buffers, TvkLongs_t lengths,
                                   TvkLongs_t offsets, TvkOptions_t options) {
    return Submit<int64_t>(ctx, tvk::Call::kPreadv, true,
                           From(options, &tvk_options::int64Callback), UserData(options), [=] {
                               // The three arrays are captured as pointers, so they must not be
                               // freed or changed until the call completes.
                               return [buffers, lengths, offsets](TvkHandleCtx_t c) {
                                   return tvk::Preadv(c, buffers, lengths, offsets);
                               };
                           });
}

TvkOperationCall_t tvk_writeAsync(TvkHandleCtx_t ctx, const void *data, uint64_t length,
                                  TvkOptions_t options) {
    // data is likewise not copied and stays the caller's to keep alive until completion.
    return Submit<int64_t>(
        ctx, tvk::Call::kWrite, true, From(options, &tvk_options::int64Callback), UserData(options),
        [=] { return [data, length](TvkHandleCtx_t c) { return tvk::Write(c, data, length); }; });
}

TvkOperationCall_t tvk_flushAsync(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return Submit<bool>(ctx, tvk::Call::kFlush, true, From(options, &tvk_options::boolCallback),
                        UserData(options),
                        [=] { return [](TvkHandleCtx_t c) { return tvk::Flush(c); }; });
}

TvkOperationCall_t tvk_tellAsync(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return Submit<int64_t>(ctx, tvk::Call::kTell, true, From(options, &tvk_options::int64Callback),
                           UserData(options),
                           [=] { return [](TvkHandleCtx_t c) { return tvk::Tell(c); }; });
}

TvkOperationCall_t tvk_seekAsync(TvkHandleCtx_t ctx, int64_t offset, TvkOptions_t options) {
    return Submit<int64_t>(
        ctx, tvk::Call::kSeek, true, From(options, &tvk_options::int64Callback), UserData(options),
        [=] { return [offset](TvkHandleCtx_t c) { return tvk::Seek(c, offset); }; });
}

TvkOperationCall_t tvk_getFileLengthAsync(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return Submit<int64_t>(ctx, tvk::Call::kGetFileLength, true,
                           From(options, &tvk_options::int64Callback), UserData(options),
                           [=] { return [](TvkHandleCtx_t c) { return tvk::GetFileLength(c); }; });
}

TvkOperationCall_t tvk_closeAsync(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return Submit<bool>(ctx, tvk::Call::kClose, true, From(options, &tvk_options::boolCallback),
                        UserData(options),
                        [=] { return [](TvkHandleCtx_t c) { return tvk::Close(c); }; });
}

/* ---- driving asynchronous calls ---- */

bool tvk_perform(TvkHandleCtx_t ctx, TvkOperationCall_t call) {
    // A NULL ctx gives false with nothing recorded, and a bad call gives TVK_EINVAL in ctx. The
    // operation's own outcome goes to the job's context, not to this one.
    if (ctx == nullptr || !CallUsable(ctx, call)) {
        return false;
    }
    // A call that has started already (on a worker, or by another perform)
    // is waited for instead.
    if (call->call->TryStart()) {
        // Only the first party to claim the call runs it; here it runs on the calling thread, with
        // cancelled false.
        call->call->Run(false);
    } else {
        // Returns once the run started elsewhere has finished.
        call->call->Wait();
    }
    return true;
}

bool tvk_wait(TvkHandleCtx_t ctx, TvkOperationCall_t call) {
    if (ctx == nullptr || !CallUsable(ctx, call)) {
        return false;
    }
    // Waits without running the job itself, so something else, a worker or another thread's
    // perform, must run it.
    call->call->Wait();
    return true;
}

bool tvk_cancel(TvkHandleCtx_t ctx, TvkOperationCall_t call) {
    if (ctx == nullptr || !CallUsable(ctx, call)) {
        return false;
    }
    // Too late to cancel is not an error: the call completes as it runs.
    if (!call->call->TryStart()) {
        return false;
    }
    // The job runs now on this thread with cancelled true, so the completion sees TVK_ECANCELED
    // and an empty result before tvk_cancel returns.
    call->call->Run(true);
    return true;
}

void tvk_freeOperationCall(TvkOperationCall_t call) {
    // Frees only the handle that Submit returned.
    delete call;
}

// Any exception from the stream's destructor is swallowed.
void tvk_freeIOContext(TvkIOContext_t stream) {
    // An unclosed writer is abandoned here: its file object discards its
    // bytes. A forked child's copy only lets go of its descriptors.
    GuardVoid([&] { delete stream; });
}

/* ---- file statuses ---- */

const char *tvk_getFileStatusPath(TvkFileStatus_t status) {
    // The pointer lives as long as the status; for an entry from tvk_getListDirFileStatus, that is
    // as long as the listing.
    return status != nullptr ? status->info.path.c_str() : nullptr;
}

const char *tvk_getFileStatusUser(TvkFileStatus_t status) {
    return status != nullptr ? status->info.user.c_str() : nullptr;
}

const char *tvk_getFileStatusGroup(TvkFileStatus_t status) {
    return status != nullptr ? status->info.group.c_str() : nullptr;
}

int8_t tvk_getFileStatusType(TvkFileStatus_t status) {
    // A NULL status reads as 0 from every number getter.
    return status != nullptr ? status->info.type : 0;
}

int16_t tvk_getFileStatusPerm(TvkFileStatus_t status) {
    return status != nullptr ? status->info.perm : 0;
}

int64_t tvk_getFileStatusSize(TvkFileStatus_t status) {
    return status != nullptr ? status->info.length : 0;
}

int64_t tvk_getFileStatusMtime(TvkFileStatus_t status) {
    return status != nullptr ? status->info.mtime : 0;
}

int64_t tvk_getFileStatusAtime(TvkFileStatus_t status) {
    return status != nullptr ? status->info.atime : 0;
}

// Only for statuses from tvk_getFileStatus. Listing entries belong to their listing and go with
// tvk_freeListDirResult.
void tvk_freeFileStatus(TvkFileStatus_t status) {
    delete status;
}

/* ---- listings ---- */

int64_t tvk_getListDirResultSize(TvkListDirResult_t result) {
    return result != nullptr ? static_cast<int64_t>(result->entries.size()) : 0;
}

TvkFileStatus_t tvk_getListDirFileStatus(TvkListDirResult_t result, int64_t index) {
    // A negative index and an index at or past the size both give NULL. The unsigned cast comes
    // after the sign check, so -1 never becomes a huge index.
    if (result == nullptr || index < 0 || static_cast<uint64_t>(index) >= result->entries.size()) {
        return nullptr;
    }
    // The pointer goes into the vector and stays valid while the listing lives.
    return &result->entries[static_cast<size_t>(index)];
}

bool tvk_isListDirResultTruncated(TvkListDirResult_t) {
    // Listings are never split: every entry comes in one result, so there is never a next marker.
    return false;
}

const char *tvk_getListDirResultNextMarker(TvkListDirResult_t) {
    return nullptr;
}

void tvk_freeListDirResult(TvkListDirResult_t result) {
    delete result;
}

/* ---- content summaries ---- */

int64_t tvk_getContentSummaryFileSize(TvkContentSummary_t summary) {
    // Like the other summary getters, a NULL summary reads as 0.
    return summary != nullptr ? summary->bytes : 0;
}

int64_t tvk_getContentSummaryFileCount(TvkContentSummary_t summary) {
    return summary != nullptr ? summary->files : 0;
}

int64_t tvk_getContentSummaryDirectoryCount(TvkContentSummary_t summary) {
    return summary != nullptr ? summary->directories : 0;
}

void tvk_freeContentSummary(TvkContentSummary_t summary) {
    delete summary;
}

/* ---- arrays ---- */

TvkLongs_t tvk_createLongs(void) {
    return Guard<TvkLongs_t>(nullptr, [] { return new tvk_longs; });
}

void tvk_appendLong(TvkLongs_t longs, int64_t value) {
    if (longs != nullptr) {
        // An allocation failure drops the value silently; comparing tvk_getLongsSize with the
        // number appended reveals it.
        GuardVoid([&] { longs->values.push_back(value); });
    }
}

int64_t tvk_getLongsSize(TvkLongs_t longs) {
    return longs != nullptr ? static_cast<int64_t>(longs->values.size()) : 0;
}

void tvk_freeLongs(TvkLongs_t longs) {
    delete longs;
}

TvkFileBuffers_t tvk_createFileBuffers(void) {
    return Guard<TvkFileBuffers_t>(nullptr, [] { return new tvk_file_buffers; });
}

void tvk_appendFileBuffer(TvkFileBuffers_t buffers, void *buffer) {
    if (buffers != nullptr) {
        // Only the pointer is stored, not its memory; the caller keeps each buffer alive through
        // any preadv using this array.
        GuardVoid([&] { buffers->values.push_back(buffer); });
    }
}

int64_t tvk_getFileBuffersSize(TvkFileBuffers_t buffers) {
    return buffers != nullptr ? static_cast<int64_t>(buffers->values.size()) : 0;
}

void tvk_freeFileBuffers(TvkFileBuffers_t buffers) {
    delete buffers;
}

}  // extern "C"
