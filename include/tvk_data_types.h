/*
 * Accessors of the record handles that the tevrasdk client library hands
 * out: file statuses, listings, content summaries, and the two arrays that
 * describe a vectored read.
 *
 * Texts returned by accessors belong to the record and live until it is
 * freed; callers copy them. A NULL record is tolerated everywhere: accessors
 * return NULL, 0 or false, and the free functions do nothing.
 */
#ifndef TVK_DATA_TYPES_H
#define TVK_DATA_TYPES_H

#include "tvk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* File status: store path ("/a/b"), owner and group names, type
 * (TVK_FILE_TYPE_*), permission bits, length in bytes (0 for a directory),
 * modification and access times in milliseconds since the epoch. */
const char *tvk_getFileStatusPath(TvkFileStatus_t status);
const char *tvk_getFileStatusUser(TvkFileStatus_t status);
const char *tvk_getFileStatusGroup(TvkFileStatus_t status);
int8_t tvk_getFileStatusType(TvkFileStatus_t status);
int16_t tvk_getFileStatusPerm(TvkFileStatus_t status);
int64_t tvk_getFileStatusSize(TvkFileStatus_t status);
int64_t tvk_getFileStatusMtime(TvkFileStatus_t status);
int64_t tvk_getFileStatusAtime(TvkFileStatus_t status);
void tvk_freeFileStatus(TvkFileStatus_t status);

/* Listing: the entries belong to the listing and are freed with it. */
int64_t tvk_getListDirResultSize(TvkListDirResult_t result);
TvkFileStatus_t tvk_getListDirFileStatus(TvkListDirResult_t result, int64_t index);
bool tvk_isListDirResultTruncated(TvkListDirResult_t result);
const char *tvk_getListDirResultNextMarker(TvkListDirResult_t result); /* NULL: no marker */
void tvk_freeListDirResult(TvkListDirResult_t result);

/* Content summary. */
int64_t tvk_getContentSummaryFileSize(TvkContentSummary_t summary);
int64_t tvk_getContentSummaryFileCount(TvkContentSummary_t summary);
int64_t tvk_getContentSummaryDirectoryCount(TvkContentSummary_t summary);
void tvk_freeContentSummary(TvkContentSummary_t summary);

/* Arrays for tvk_preadv. The buffers array holds addresses only: the memory
 * they point at stays the caller's. */
TvkLongs_t tvk_createLongs(void);
void tvk_appendLong(TvkLongs_t longs, int64_t value);
int64_t tvk_getLongsSize(TvkLongs_t longs);
void tvk_freeLongs(TvkLongs_t longs);

TvkFileBuffers_t tvk_createFileBuffers(void);
void tvk_appendFileBuffer(TvkFileBuffers_t buffers, void *buffer);
int64_t tvk_getFileBuffersSize(TvkFileBuffers_t buffers);
void tvk_freeFileBuffers(TvkFileBuffers_t buffers);

#ifdef __cplusplus
}
#endif

#endif /* TVK_DATA_TYPES_H */
