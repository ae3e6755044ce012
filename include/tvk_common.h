/*
 * Common declarations of the tevrasdk client library: opaque handle types,
 * completion callback types, open flags and error codes.
 *
 * Every handle is an opaque pointer owned by whoever received it from the
 * library; see tvk_api.h for who frees what.
 */
#ifndef TVK_COMMON_H
#define TVK_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tvk_store *TvkStore_t;                    /* one connection to a store */
typedef struct tvk_options *TvkOptions_t;                /* an option set */
typedef struct tvk_handle_ctx *TvkHandleCtx_t;           /* the context of one call */
typedef struct tvk_io_context *TvkIOContext_t;           /* one open file */
typedef struct tvk_operation_call *TvkOperationCall_t;   /* one submitted asynchronous call */
typedef struct tvk_file_status *TvkFileStatus_t;         /* metadata of one entry */
typedef struct tvk_list_dir_result *TvkListDirResult_t;  /* one directory listing */
typedef struct tvk_content_summary *TvkContentSummary_t; /* totals under a path */
typedef struct tvk_longs *TvkLongs_t;                    /* growable array of int64_t */
typedef struct tvk_file_buffers *TvkFileBuffers_t;       /* growable array of buffer addresses */

/* Completion callbacks of asynchronous calls. Each runs once, on a library
 * thread, and owns `ctx`: it must free it with tvk_freeHandleCtx. */
typedef void (*TvkBoolCallback)(TvkHandleCtx_t ctx, bool result, void *userdata);
typedef void (*TvkInt64Callback)(TvkHandleCtx_t ctx, int64_t result, void *userdata);
typedef void (*TvkFileStatusCallback)(TvkHandleCtx_t ctx, TvkFileStatus_t status, void *userdata);
typedef void (*TvkListDirResultCallback)(TvkHandleCtx_t ctx, TvkListDirResult_t result,
                                         void *userdata);
typedef void (*TvkContentSummaryCallback)(TvkHandleCtx_t ctx, TvkContentSummary_t summary,
                                          void *userdata);

/* Flags of tvk_open. */
#define TVK_O_WRONLY 0x1
#define TVK_O_CREAT 0x2
#define TVK_O_WRITE (TVK_O_WRONLY | TVK_O_CREAT) /* 0x3: create or truncate */
#define TVK_O_APPEND 0x400                       /* with TVK_O_WRITE: write after the end */
#define TVK_O_READ 0x10000

/* File types reported by tvk_getFileStatusType. */
#define TVK_FILE_TYPE_UNKNOWN 0
#define TVK_FILE_TYPE_DIRECTORY 1
#define TVK_FILE_TYPE_FILE 2
#define TVK_FILE_TYPE_SYMLINK 3

/* Error codes read with tvk_getHandleCtxErrorCode; 0 is success. */
#define TVK_OK 0
#define TVK_ENOENT 3001    /* no such file or directory */
#define TVK_EEXIST 3002    /* already exists */
#define TVK_ENOTDIR 3003   /* not a directory */
#define TVK_EISDIR 3004    /* is a directory */
#define TVK_EIO 3005       /* input/output error */
#define TVK_EINVAL 3006    /* invalid argument: bad path, URI, handle or offset */
#define TVK_EACCES 3007    /* permission denied, also removing the root */
#define TVK_ENOTEMPTY 3008 /* directory not empty */
#define TVK_ECANCELED 3009 /* operation cancelled */

#ifdef __cplusplus
}
#endif

#endif /* TVK_COMMON_H */
