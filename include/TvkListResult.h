// TvkListResult: the entries of one directory listing, in the store's order.
#ifndef TVK_LIST_RESULT_H
#define TVK_LIST_RESULT_H

#include <string>
#include <vector>

#include "TvkFileInfo.h"

// A plain struct with public fields; the accessors below read and write those same members, so
// direct use and accessor use always see the same state.
struct TvkListResult {
    std::vector<TvkFileInfo> infos;
    bool truncated = false;
    std::string nextMarker;

    // Copies the whole vector; the non-const getFileInfos below lets a caller fill or edit entries
    // in place instead.
    void setFileInfos(const std::vector<TvkFileInfo> &v) { infos = v; }
    const std::vector<TvkFileInfo> &getFileInfos() const { return infos; }
    std::vector<TvkFileInfo> &getFileInfos() { return infos; }
    void setTruncated(bool v) { truncated = v; }
    bool isTruncated() const { return truncated; }
    void setNextMarker(const std::string &v) { nextMarker = v; }
    const std::string &getNextMarker() const { return nextMarker; }
};

#endif  // TVK_LIST_RESULT_H
