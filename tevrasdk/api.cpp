// The extern "C" entry points of libtevrasdk_python.so. Every function here
// is a thin shell: operations run in operations.cpp, which turns every
// exception into a code; the few entry points that allocate on their own go
// through Guard, so that no C++ exception crosses the C interface.
#include <new>

#include "handles.h"
#include "operations.h"
#include "tvk_api.h"

namespace {

// Runs `f` and returns its result, or `fallback` if it throws.
template <typename R, typename F>
R Guard(R fallback, F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

template <typename F>
void GuardVoid(F &&f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

const char *Text(const std::string *s) {
    return s != nullptr ? s->c_str() : nullptr;
}

}  // namespace

extern "C" {

/* ---- option sets ---- */

TvkOptions_t tvk_createOptions(void) {
    return Guard<TvkOptions_t>(nullptr, [] { return new TvkOptions; });
}

void tvk_setOption(TvkOptions_t options, const char *key, const char *value) {
    if (options == nullptr || key == nullptr) {
        return;
    }
    GuardVoid([&] { options->values[key] = value != nullptr ? value : ""; });
}

void tvk_freeOptions(TvkOptions_t options) {
    delete options;
}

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

void tvk_setCallbackContext(TvkOptions_t options, void *userdata) {
    if (options != nullptr) {
        options->userdata = userdata;
    }
}

/* ---- stores ---- */

TvkStore_t tvk_createStore(TvkOptions_t options, const char *uri) {
    return Guard<TvkStore_t>(nullptr, [&] {
        tvk::OptionMap copy;
        if (options != nullptr) {
            copy = options->values;
        }
        auto *store = new TvkStore;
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
    return tvk::Init(ctx, user);
}

void tvk_destroyStore(TvkStore_t store) {
    if (store != nullptr && store->core) {
        GuardVoid([&] { store->core->Destroy(); });
    }
}

void tvk_freeStore(TvkStore_t store) {
    if (store == nullptr) {
        return;
    }
    // A store freed without tvk_destroyStore is stopped all the same.
    tvk_destroyStore(store);
    delete store;
}

/* ---- handle contexts ---- */

TvkHandleCtx_t tvk_createHandleCtx1(TvkStore_t store) {
    return tvk_createHandleCtx2(store, nullptr);
}

TvkHandleCtx_t tvk_createHandleCtx2(TvkStore_t store, TvkIOContext_t stream) {
    return Guard<TvkHandleCtx_t>(nullptr, [&] {
        auto *ctx = new TvkHandleCtx;
        if (store != nullptr) {
            ctx->core = store->core;
        }
        ctx->stream = stream;
        return ctx;
    });
}

int tvk_getHandleCtxErrorCode(TvkHandleCtx_t ctx) {
    return ctx != nullptr ? ctx->code : TVK_EINVAL;
}

const char *tvk_getHandleCtxErrorMsg(TvkHandleCtx_t ctx) {
    return ctx != nullptr ? ctx->msg.c_str() : "NULL handle context";
}

void tvk_freeHandleCtx(TvkHandleCtx_t ctx) {
    delete ctx;
}

/* ---- file-system operations ---- */

bool tvk_mkdir(TvkHandleCtx_t ctx, const char *path, bool recursive, int mode, TvkOptions_t) {
    return tvk::Mkdir(ctx, path, recursive, mode);
}

bool tvk_remove(TvkHandleCtx_t ctx, const char *path, bool recursive, TvkOptions_t) {
    return tvk::Remove(ctx, path, recursive);
}

bool tvk_exists(TvkHandleCtx_t ctx, const char *path, TvkOptions_t) {
    return tvk::Exists(ctx, path);
}

bool tvk_rename(TvkHandleCtx_t ctx, const char *oldpath, const char *newpath, TvkOptions_t) {
    return tvk::Rename(ctx, oldpath, newpath);
}

TvkFileStatus_t tvk_getFileStatus(TvkHandleCtx_t ctx, const char *path, TvkOptions_t) {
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

/* ---- streams ---- */

TvkIOContext_t tvk_open(TvkHandleCtx_t ctx, const char *path, int flags, int mode, TvkOptions_t) {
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

void tvk_freeIOContext(TvkIOContext_t stream) {
    // An unclosed writer is abandoned here: its file object discards its bytes.
    GuardVoid([&] { delete stream; });
}

/* ---- file statuses ---- */

const char *tvk_getFileStatusPath(TvkFileStatus_t status) {
    return status != nullptr ? Text(&status->info.path) : nullptr;
}

const char *tvk_getFileStatusUser(TvkFileStatus_t status) {
    return status != nullptr ? Text(&status->info.user) : nullptr;
}

const char *tvk_getFileStatusGroup(TvkFileStatus_t status) {
    return status != nullptr ? Text(&status->info.group) : nullptr;
}

int8_t tvk_getFileStatusType(TvkFileStatus_t status) {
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

void tvk_freeFileStatus(TvkFileStatus_t status) {
    delete status;
}

/* ---- listings ---- */

int64_t tvk_getListDirResultSize(TvkListDirResult_t result) {
    return result != nullptr ? static_cast<int64_t>(result->entries.size()) : 0;
}

TvkFileStatus_t tvk_getListDirFileStatus(TvkListDirResult_t result, int64_t index) {
    if (result == nullptr || index < 0 || static_cast<uint64_t>(index) >= result->entries.size()) {
        return nullptr;
    }
    return &result->entries[static_cast<size_t>(index)];
}

bool tvk_isListDirResultTruncated(TvkListDirResult_t) {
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
    return Guard<TvkLongs_t>(nullptr, [] { return new TvkLongs; });
}

void tvk_appendLong(TvkLongs_t longs, int64_t value) {
    if (longs != nullptr) {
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
    return Guard<TvkFileBuffers_t>(nullptr, [] { return new TvkFileBuffers; });
}

void tvk_appendFileBuffer(TvkFileBuffers_t buffers, void *buffer) {
    if (buffers != nullptr) {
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
