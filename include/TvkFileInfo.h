// TvkFileInfo: the metadata of one store entry, a plain value.
//
// Times are milliseconds since the Unix epoch; -1 in `length` marks a record
// that no file status of the store has filled.
#ifndef TVK_FILE_INFO_H
#define TVK_FILE_INFO_H

#include <cstdint>
#include <string>

struct TvkFileInfo {
    std::string path;
    std::string user;
    std::string group;
    int8_t type = 0;  // FileType: 0 unknown, 1 directory, 2 file, 3 symlink, 4 mount point
    int16_t perm = 0755;
    int64_t length = -1;
    int64_t mtime = 0;
    int64_t atime = 0;

    void setPath(const std::string &v) { path = v; }
    const std::string &getPath() const { return path; }
    void setUser(const std::string &v) { user = v; }
    const std::string &getUser() const { return user; }
    void setGroup(const std::string &v) { group = v; }
    const std::string &getGroup() const { return group; }
    void setType(int8_t v) { type = v; }
    int8_t getType() const { return type; }
    bool isDir() const { return type == 1; }
    void setPerm(int16_t v) { perm = v; }
    int16_t getPerm() const { return perm; }
    void setLength(int64_t v) { length = v; }
    int64_t getLength() const { return length; }
    void setMtime(int64_t v) { mtime = v; }
    int64_t getMtime() const { return mtime; }
    void setAtime(int64_t v) { atime = v; }
    int64_t getAtime() const { return atime; }
};

#endif  // TVK_FILE_INFO_H
