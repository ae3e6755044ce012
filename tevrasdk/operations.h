// The synchronous operations of the C interface, behind the extern "C"
// entry points and run again by the asynchronous calls on a worker. Each
// takes the caller's handle context, checks its handles, applies the call's
// failpoint, runs the operation and leaves the outcome in the context. None
// of them throws: an exception becomes code 3005.
#ifndef TEVRASDK_OPERATIONS_H
#define TEVRASDK_OPERATIONS_H

#include <cstdint>

#include "failpoint.h"
#include "handles.h"

namespace tvk {

// The handle checks of a call: a store that is initialised and not
// destroyed, and with `stream` a stream of that store in the context.
Status CheckCallTarget(const TvkHandleCtx &ctx, bool stream);
// Leaves a failure in the context and writes it to the store's log.
void ReportFailure(TvkHandleCtx *ctx, Call call, const Status &s) noexcept;

bool Init(TvkHandleCtx *ctx, const char *user) noexcept;
bool Mkdir(TvkHandleCtx *ctx, const char *path, bool recursive, int mode) noexcept;
bool Remove(TvkHandleCtx *ctx, const char *path, bool recursive) noexcept;
bool Exists(TvkHandleCtx *ctx, const char *path) noexcept;
bool Rename(TvkHandleCtx *ctx, const char *oldpath, const char *newpath) noexcept;
TvkFileStatus *GetFileStatus(TvkHandleCtx *ctx, const char *path) noexcept;
TvkListDirResult *ListDir(TvkHandleCtx *ctx, const char *path, bool recursive) noexcept;
TvkContentSummary *GetContentSummary(TvkHandleCtx *ctx, const char *path, bool recursive) noexcept;
bool SetPermission(TvkHandleCtx *ctx, const char *path, int perm) noexcept;
bool SetOwner(TvkHandleCtx *ctx, const char *path, const char *user, const char *group) noexcept;

TvkIOContext *Open(TvkHandleCtx *ctx, const char *path, int flags, int mode) noexcept;
int64_t Read(TvkHandleCtx *ctx, void *buffer, uint64_t length) noexcept;
int64_t Pread(TvkHandleCtx *ctx, void *buffer, uint64_t length, int64_t offset) noexcept;
int64_t Preadv(TvkHandleCtx *ctx, const TvkFileBuffers *buffers, const TvkLongs *lengths,
               const TvkLongs *offsets) noexcept;
int64_t Write(TvkHandleCtx *ctx, const void *data, uint64_t length) noexcept;
bool Flush(TvkHandleCtx *ctx) noexcept;
int64_t Tell(TvkHandleCtx *ctx) noexcept;
int64_t Seek(TvkHandleCtx *ctx, int64_t offset) noexcept;
int64_t GetFileLength(TvkHandleCtx *ctx) noexcept;
bool Close(TvkHandleCtx *ctx) noexcept;

}  // namespace tvk

#endif  // TEVRASDK_OPERATIONS_H
