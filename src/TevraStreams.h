// TevraReader and TevraWriter: the reader and writer over one I/O context of
// the client library.
//
// Each owns its I/O context and frees it when destroyed, closing it first
// (quietly) when it is still open. The store handle is borrowed from the
// file system that opened the stream, which must stay initialised while the
// stream exists. Only `read` locks; the closed flags are atomic.
//
// Internal to the binding layer; not installed.
#ifndef TEVRA_STREAMS_H
#define TEVRA_STREAMS_H

#include <atomic>
#include <mutex>
#include <string>

#include "TvkFileSystem.h"
#include "tvk_api.h"

class TevraReader : public TvkReader {
public:
    TevraReader(std::string fname, TvkStore_t store, TvkIOContext_t reader);
    TevraReader(const TevraReader &) = delete;
    TevraReader &operator=(const TevraReader &) = delete;
    ~TevraReader() override;

    bool closed() const override;
    TvkStatus name(std::string_view *result) const override;
    TvkStatus read(size_t n, std::string_view *result, char *scratch) override;
    TvkTaskPtr readAsync(uint64_t n, std::string_view *result, char *scratch,
                         TvkStatusCallback callback) override;
    TvkStatus pread(int64_t offset, size_t n, std::string_view *result, char *scratch) override;
    TvkTaskPtr preadAsync(int64_t offset, uint64_t n, std::string_view *result, char *scratch,
                          TvkStatusCallback callback) override;
    TvkStatus preadv(const std::vector<int64_t> &offsets, const std::vector<uint64_t> &lengths,
                     const std::vector<char *> &scratches) override;
    TvkTaskPtr preadvAsync(const std::vector<int64_t> &offsets,
                           const std::vector<uint64_t> &lengths,
                           const std::vector<char *> &scratches,
                           TvkStatusCallback callback) override;
    TvkStatus tell(int64_t *offset) override;
    TvkTaskPtr tellAsync(TvkInt64ResultCallback callback) override;
    TvkStatus seek(int64_t offset) override;
    TvkTaskPtr seekAsync(int64_t offset, TvkInt64ResultCallback callback) override;
    TvkStatus getFileLength(int64_t *length) override;
    TvkTaskPtr getFileLengthAsync(TvkInt64ResultCallback callback) override;
    TvkStatus close() override;
    TvkTaskPtr closeAsync(TvkStatusCallback callback) override;

private:
    std::mutex _lock;  // held for the whole of `read`, by nothing else
    std::string _name;
    TvkStore_t _store;
    TvkIOContext_t _reader;
    std::atomic<bool> _is_closed{false};
};

class TevraWriter : public TvkWriter {
public:
    TevraWriter(std::string fname, TvkStore_t store, TvkIOContext_t writer);
    TevraWriter(const TevraWriter &) = delete;
    TevraWriter &operator=(const TevraWriter &) = delete;
    ~TevraWriter() override;

    bool closed() const override;
    TvkStatus name(std::string_view *result) const override;
    TvkStatus write(std::string_view data) override;
    TvkTaskPtr writeAsync(std::string_view data, TvkStatusCallback callback) override;
    TvkStatus flush() override;
    TvkTaskPtr flushAsync(TvkStatusCallback callback) override;
    TvkStatus tell(int64_t *offset) override;
    TvkTaskPtr tellAsync(TvkInt64ResultCallback callback) override;
    TvkStatus close() override;
    TvkTaskPtr closeAsync(TvkStatusCallback callback) override;

private:
    // OK while open; 3005 "Already closed." once closed.
    TvkStatus _CheckClosed() const;

    std::string _name;
    TvkStore_t _store;
    TvkIOContext_t _writer;
    std::atomic<bool> _is_closed{false};
};

#endif  // TEVRA_STREAMS_H
