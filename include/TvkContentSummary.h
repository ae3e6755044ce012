// TvkContentSummary: total bytes, files and directories under a path.
#ifndef TVK_CONTENT_SUMMARY_H
#define TVK_CONTENT_SUMMARY_H

#include <cstdint>

// A plain value: all three counts start at zero, and the setters store any value unchecked, so
// negative counts pass through unchanged.
struct TvkContentSummary {
    int64_t fileSize = 0;
    int64_t fileCount = 0;
    int64_t dirCount = 0;

    void setFileSize(int64_t v) { fileSize = v; }
    int64_t getFileSize() const { return fileSize; }
    void setFileCount(int64_t v) { fileCount = v; }
    int64_t getFileCount() const { return fileCount; }
    void setDirCount(int64_t v) { dirCount = v; }
    int64_t getDirCount() const { return dirCount; }
};

#endif  // TVK_CONTENT_SUMMARY_H
