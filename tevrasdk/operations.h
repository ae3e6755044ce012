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
Status CheckCallTarget(const tvk_handle_ctx &ctx, bool stream);
// Leaves a failure in the context and writes it to the store's log.
void ReportFailure(tvk_handle_ctx *ctx, Call call, const Status &s) noexcept;
// Marks the writer of the context (if any) after a write or flush that
// failed or did not take place: its close then publishes nothing, discards
// its temporary and reports this first failure. Other calls are ignored.
void NoteWriterFailure(tvk_handle_ctx *ctx, Call call, const Status &s) noexcept;

bool Init(tvk_handle_ctx *ctx, const char *user) noexcept;
bool Mkdir(tvk_handle_ctx *ctx, const char *path, bool recursive, int mode) noexcept;
bool Remove(tvk_handle_ctx *ctx, const char *path, bool recursive) noexcept;
bool Exists(tvk_handle_ctx *ctx, const char *path) noexcept;
bool Rename(tvk_handle_ctx *ctx, const char *oldpath, const char *newpath,
            Replace replace) noexcept;
tvk_file_status *GetFileStatus(tvk_handle_ctx *ctx, const char *path) noexcept;
tvk_list_dir_result *ListDir(tvk_handle_ctx *ctx, const char *path, bool recursive) noexcept;
tvk_content_summary *GetContentSummary(tvk_handle_ctx *ctx, const char *path,
                                       bool recursive) noexcept;
bool SetPermission(tvk_handle_ctx *ctx, const char *path, int perm) noexcept;
bool SetOwner(tvk_handle_ctx *ctx, const char *path, const char *user, const char *group) noexcept;

tvk_io_context *Open(tvk_handle_ctx *ctx, const char *path, int flags, int mode) noexcept;
int64_t Read(tvk_handle_ctx *ctx, void *buffer, uint64_t length) noexcept;
int64_t Pread(tvk_handle_ctx *ctx, void *buffer, uint64_t length, int64_t offset) noexcept;
int64_t Preadv(tvk_handle_ctx *ctx, const tvk_file_buffers *buffers, const tvk_longs *lengths,
               const tvk_longs *offsets) noexcept;
int64_t Write(tvk_handle_ctx *ctx, const void *data, uint64_t length) noexcept;
bool Flush(tvk_handle_ctx *ctx) noexcept;
int64_t Tell(tvk_handle_ctx *ctx) noexcept;
int64_t Seek(tvk_handle_ctx *ctx, int64_t offset) noexcept;
int64_t GetFileLength(tvk_handle_ctx *ctx) noexcept;
bool Close(tvk_handle_ctx *ctx) noexcept;

}  // namespace tvk

#endif  // TEVRASDK_OPERATIONS_H
