/*
 * tevrasdk: the flat C interface of the storage client library
 * (libtevrasdk_python.so, symbol version LIBTEVRASDK_PYTHON_1.0).
 *
 * Conventions
 * -----------
 * Store. tvk_createOptions, tvk_setOption per key (the last setting of a key
 *   counts), tvk_createStore(options, uri), then tvk_init(ctx, user) on a
 *   context of that store before any other call. The store copies the
 *   options: the caller frees its option set whenever it likes. URIs:
 *   "file:///abs/dir" (a local directory) and "mem://name" (a process-wide
 *   in-memory store of that name).
 * Calls. Every operation takes a handle context first and an option set last.
 *   Synchronous calls pass NULL as the option set, or a set of per-call
 *   options; asynchronous ones (the ...Async functions) pass a set that
 *   carries one completion callback and its user pointer, and may carry
 *   per-call options too, and return a TvkOperationCall_t.
 * Per-call options. Set with tvk_setOption on the option set of one call;
 *   they concern that call alone, a key the call does not know is ignored,
 *   and an asynchronous call reads them when it is submitted. The set stays
 *   the caller's, to free after the call (an asynchronous one: after the
 *   submission).
 *   "tvk.rename.noreplace" (tvk_rename, tvk_renameAsync): "true" refuses a
 *   destination that exists, of any kind (a file, a directory, empty or
 *   not, a symbolic link, the source itself): the call fails with
 *   TVK_EEXIST and the message "rename <from> to <to>: File exists" (store
 *   paths), and both entries stay as they were. The store decides that in the same
 *   step as the rename, so an entry made an instant before is not
 *   replaced; the README of tevrasdk/ says where a local file system
 *   cannot. Any other value, or none, keeps the rename that replaces an
 *   existing destination.
 * Errors. A call reports failure through its context: read
 *   tvk_getHandleCtxErrorCode (0 = success, else a TVK_E* code) and
 *   tvk_getHandleCtxErrorMsg (a text naming the path; valid until the context
 *   is used again or freed). A failing call always sets both. A context
 *   carries the outcome of its last call only.
 * Results. Boolean calls return true on success (tvk_exists: present; an
 *   absent path is false with code 0). tvk_read and tvk_pread return the
 *   count read (0 only when 0 bytes were asked for), -1 at the end of the
 *   file, and a code on failure.
 * Ownership. The caller frees what it receives: contexts
 *   (tvk_freeHandleCtx), option sets, file statuses, listings (with their
 *   entries), content summaries, arrays, I/O contexts (tvk_freeIOContext,
 *   after tvk_close; freeing an unclosed writer abandons its data), operation
 *   calls, stores (tvk_destroyStore, then tvk_freeStore). Texts returned by
 *   the library belong to it: copy them, never free them. Texts passed in are
 *   copied by the library before the call returns.
 * Threads. Any call on any handle from any thread; calls on one store run in
 *   parallel, each with its own context. A context serves one call at a time.
 * Asynchronous calls. Each store runs a worker pool (option
 *   "tvk.async.threads", default 4). A submitted call runs on a worker, then
 *   its completion runs once with a fresh context that it must free.
 *   tvk_perform runs a call that has not started on the calling thread;
 *   tvk_wait returns once the call's completion has returned; tvk_cancel stops
 *   a call that has not started, whose completion then runs with code
 *   TVK_ECANCELED and an empty result. tvk_freeOperationCall releases the
 *   caller's handle and does not cancel. tvk_destroyStore finishes or
 *   cancels every pending call: no completion runs after it returns, also
 *   when another thread's destroy of the store is under way. A destroy made
 *   inside one of the store's own completions cannot wait for itself: it
 *   waits for every other call save the completions that are themselves
 *   destroying the store or lie beneath it on its own thread, and, when some
 *   lie beneath it, those beneath another destroying one (the README of
 *   tevrasdk/ says exactly what). tvk_freeStore is the last call on a store.
 *   A forked child's destroy and free of a store whose pool its parent
 *   started neither wait for nor join the parent's workers, and its own
 *   asynchronous calls run on a pool it starts for itself.
 * Failpoints. The option "tvk.failpoint.<call>" (for example
 *   "tvk.failpoint.read") makes that call fail on purpose; see the README of
 *   tevrasdk/ for the grammar.
 */
#ifndef TVK_API_H
#define TVK_API_H

#include "tvk_common.h"
#include "tvk_data_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- option sets ---- */
TvkOptions_t tvk_createOptions(void);
void tvk_setOption(TvkOptions_t options, const char *key, const char *value);
void tvk_freeOptions(TvkOptions_t options);

/* Completion of an asynchronous call: one callback and one user pointer. */
void tvk_setBoolCallback(TvkOptions_t options, TvkBoolCallback callback);
void tvk_setInt64Callback(TvkOptions_t options, TvkInt64Callback callback);
void tvk_setFileStatusCallback(TvkOptions_t options, TvkFileStatusCallback callback);
void tvk_setListDirResultCallback(TvkOptions_t options, TvkListDirResultCallback callback);
void tvk_setContentSummaryCallback(TvkOptions_t options, TvkContentSummaryCallback callback);
void tvk_setCallbackContext(TvkOptions_t options, void *userdata);

/* ---- stores ---- */
/* Never NULL for non-NULL arguments; a bad URI is reported by tvk_init. */
TvkStore_t tvk_createStore(TvkOptions_t options, const char *uri);
bool tvk_init(TvkHandleCtx_t ctx, const char *user);
void tvk_destroyStore(TvkStore_t store);
void tvk_freeStore(TvkStore_t store);

/* ---- handle contexts ---- */
TvkHandleCtx_t tvk_createHandleCtx1(TvkStore_t store);
TvkHandleCtx_t tvk_createHandleCtx2(TvkStore_t store, TvkIOContext_t stream);
int tvk_getHandleCtxErrorCode(TvkHandleCtx_t ctx);
const char *tvk_getHandleCtxErrorMsg(TvkHandleCtx_t ctx);
void tvk_freeHandleCtx(TvkHandleCtx_t ctx);

/* ---- file-system operations (context of tvk_createHandleCtx1) ---- */
bool tvk_mkdir(TvkHandleCtx_t ctx, const char *path, bool recursive, int mode,
               TvkOptions_t options);
bool tvk_remove(TvkHandleCtx_t ctx, const char *path, bool recursive, TvkOptions_t options);
bool tvk_exists(TvkHandleCtx_t ctx, const char *path, TvkOptions_t options);
bool tvk_rename(TvkHandleCtx_t ctx, const char *oldpath, const char *newpath, TvkOptions_t options);
TvkFileStatus_t tvk_getFileStatus(TvkHandleCtx_t ctx, const char *path, TvkOptions_t options);
TvkListDirResult_t tvk_listDir(TvkHandleCtx_t ctx, const char *path, bool recursive,
                               TvkOptions_t options);
TvkContentSummary_t tvk_getContentSummary(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                          TvkOptions_t options);
bool tvk_setPermission(TvkHandleCtx_t ctx, const char *path, int perm, TvkOptions_t options);
bool tvk_setOwner(TvkHandleCtx_t ctx, const char *path, const char *user, const char *group,
                  TvkOptions_t options);

TvkOperationCall_t tvk_mkdirAsync(TvkHandleCtx_t ctx, const char *path, bool recursive, int mode,
                                  TvkOptions_t options);
TvkOperationCall_t tvk_removeAsync(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                   TvkOptions_t options);
TvkOperationCall_t tvk_existsAsync(TvkHandleCtx_t ctx, const char *path, TvkOptions_t options);
TvkOperationCall_t tvk_renameAsync(TvkHandleCtx_t ctx, const char *oldpath, const char *newpath,
                                   TvkOptions_t options);
TvkOperationCall_t tvk_getFileStatusAsync(TvkHandleCtx_t ctx, const char *path,
                                          TvkOptions_t options);
TvkOperationCall_t tvk_listDirAsync(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                    TvkOptions_t options);
TvkOperationCall_t tvk_getContentSummaryAsync(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                              TvkOptions_t options);
TvkOperationCall_t tvk_setPermissionAsync(TvkHandleCtx_t ctx, const char *path, int perm,
                                          TvkOptions_t options);
TvkOperationCall_t tvk_setOwnerAsync(TvkHandleCtx_t ctx, const char *path, const char *user,
                                     const char *group, TvkOptions_t options);

/* ---- streams ---- */
/* Open with TVK_O_READ, TVK_O_WRITE or TVK_O_WRITE | TVK_O_APPEND (context of
 * tvk_createHandleCtx1). The other calls take a context of
 * tvk_createHandleCtx2(store, stream). */
TvkIOContext_t tvk_open(TvkHandleCtx_t ctx, const char *path, int flags, int mode,
                        TvkOptions_t options);
int64_t tvk_read(TvkHandleCtx_t ctx, void *buffer, uint64_t length, TvkOptions_t options);
int64_t tvk_pread(TvkHandleCtx_t ctx, void *buffer, uint64_t length, int64_t offset,
                  TvkOptions_t options);
/* Reads lengths[i] bytes at offsets[i] into buffers[i]; returns the total read. */
int64_t tvk_preadv(TvkHandleCtx_t ctx, TvkFileBuffers_t buffers, TvkLongs_t lengths,
                   TvkLongs_t offsets, TvkOptions_t options);
int64_t tvk_write(TvkHandleCtx_t ctx, const void *data, uint64_t length, TvkOptions_t options);
bool tvk_flush(TvkHandleCtx_t ctx, TvkOptions_t options);
int64_t tvk_tell(TvkHandleCtx_t ctx, TvkOptions_t options);
int64_t tvk_seek(TvkHandleCtx_t ctx, int64_t offset, TvkOptions_t options);
int64_t tvk_getFileLength(TvkHandleCtx_t ctx, TvkOptions_t options);
bool tvk_close(TvkHandleCtx_t ctx, TvkOptions_t options);
void tvk_freeIOContext(TvkIOContext_t stream);

TvkOperationCall_t tvk_readAsync(TvkHandleCtx_t ctx, void *buffer, uint64_t length,
                                 TvkOptions_t options);
TvkOperationCall_t tvk_preadAsync(TvkHandleCtx_t ctx, void *buffer, uint64_t length, int64_t offset,
                                  TvkOptions_t options);
TvkOperationCall_t tvk_preadvAsync(TvkHandleCtx_t ctx, TvkFileBuffers_t buffers, TvkLongs_t lengths,
                                   TvkLongs_t offsets, TvkOptions_t options);
TvkOperationCall_t tvk_writeAsync(TvkHandleCtx_t ctx, const void *data, uint64_t length,
                                  TvkOptions_t options);
TvkOperationCall_t tvk_flushAsync(TvkHandleCtx_t ctx, TvkOptions_t options);
TvkOperationCall_t tvk_tellAsync(TvkHandleCtx_t ctx, TvkOptions_t options);
TvkOperationCall_t tvk_seekAsync(TvkHandleCtx_t ctx, int64_t offset, TvkOptions_t options);
TvkOperationCall_t tvk_getFileLengthAsync(TvkHandleCtx_t ctx, TvkOptions_t options);
TvkOperationCall_t tvk_closeAsync(TvkHandleCtx_t ctx, TvkOptions_t options);

/* ---- driving asynchronous calls (context of tvk_createHandleCtx2) ---- */
bool tvk_perform(TvkHandleCtx_t ctx, TvkOperationCall_t call);
bool tvk_wait(TvkHandleCtx_t ctx, TvkOperationCall_t call);
bool tvk_cancel(TvkHandleCtx_t ctx, TvkOperationCall_t call);
void tvk_freeOperationCall(TvkOperationCall_t call);

#ifdef __cplusplus
}
#endif

#endif /* TVK_API_H */
