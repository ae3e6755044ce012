// The asynchronous operations of the file system and its streams.
#include "TevraStreams.h"
#include "TvkFileSystem.h"

TvkTaskPtr TvkFileSystem::mkdirAsync(const std::string &, bool, TvkStatusCallback) {
    return {};
}
TvkTaskPtr TvkFileSystem::renameAsync(const std::string &, const std::string &, TvkStatusCallback) {
    return {};
}
TvkTaskPtr TvkFileSystem::removeAsync(const std::string &, bool, TvkStatusCallback) {
    return {};
}
TvkTaskPtr TvkFileSystem::existsAsync(const std::string &, TvkStatusCallback) {
    return {};
}
TvkTaskPtr TvkFileSystem::getFileInfoAsync(const std::string &, TvkFileInfoCallback) {
    return {};
}
TvkTaskPtr TvkFileSystem::listDirAsync(const std::string &, bool, TvkListResultCallback) {
    return {};
}
TvkTaskPtr TvkFileSystem::getContentSummaryAsync(const std::string &, bool,
                                                 TvkContentSummaryResultCallback) {
    return {};
}
TvkTaskPtr TvkFileSystem::setPermissionAsync(const std::string &, int16_t, TvkStatusCallback) {
    return {};
}
TvkTaskPtr TvkFileSystem::setOwnerAsync(const std::string &, const std::string &,
                                        const std::string &, TvkStatusCallback) {
    return {};
}
TvkTaskPtr TevraReader::readAsync(uint64_t, std::string_view *, char *, TvkStatusCallback) {
    return {};
}
TvkTaskPtr TevraReader::preadAsync(int64_t, uint64_t, std::string_view *, char *,
                                   TvkStatusCallback) {
    return {};
}
TvkTaskPtr TevraReader::preadvAsync(const std::vector<int64_t> &, const std::vector<uint64_t> &,
                                    const std::vector<char *> &, TvkStatusCallback) {
    return {};
}
TvkTaskPtr TevraReader::tellAsync(TvkInt64ResultCallback) {
    return {};
}
TvkTaskPtr TevraReader::seekAsync(int64_t, TvkInt64ResultCallback) {
    return {};
}
TvkTaskPtr TevraReader::getFileLengthAsync(TvkInt64ResultCallback) {
    return {};
}
TvkTaskPtr TevraReader::closeAsync(TvkStatusCallback) {
    return {};
}
TvkTaskPtr TevraWriter::writeAsync(std::string_view, TvkStatusCallback) {
    return {};
}
TvkTaskPtr TevraWriter::flushAsync(TvkStatusCallback) {
    return {};
}
TvkTaskPtr TevraWriter::tellAsync(TvkInt64ResultCallback) {
    return {};
}
TvkTaskPtr TevraWriter::closeAsync(TvkStatusCallback) {
    return {};
}
