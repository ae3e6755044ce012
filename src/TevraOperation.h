// TevraOperation: the task of one asynchronous call of the client library.
//
// It owns the library's operation call and frees it when the last handle
// goes; it neither cancels nor waits for the call then. It borrows the store
// (and, for stream calls, the I/O context), so it keeps nothing alive: the
// caller keeps the file system initialised until the call has completed.
// perform, wait and cancel keep no state and may run on any thread.
//
// Internal to the binding layer; not installed.
#ifndef TEVRA_OPERATION_H
#define TEVRA_OPERATION_H

#include "TvkFileSystem.h"
#include "tvk_api.h"

class TevraOperation : public TvkTask {
public:
    TevraOperation(TvkStore_t store, TvkOperationCall_t call);
    TevraOperation(TvkStore_t store, TvkIOContext_t stream, TvkOperationCall_t call);
    TevraOperation(const TevraOperation &) = delete;
    TevraOperation &operator=(const TevraOperation &) = delete;
    ~TevraOperation() override;

    TvkStatus perform() override;
    TvkStatus wait() override;
    TvkStatus cancel() override;

private:
    TvkStatus drive(bool (*call)(TvkHandleCtx_t, TvkOperationCall_t), const char *prefix);

    TvkStore_t _store;
    TvkIOContext_t _stream;  // NULL for file-system calls
    TvkOperationCall_t _call;
};

#endif  // TEVRA_OPERATION_H
