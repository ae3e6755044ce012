// The objects behind the opaque handles of the C interface. Each is created
// by one tvk_* call and freed by its documented free function.
#ifndef TEVRASDK_HANDLES_H
#define TEVRASDK_HANDLES_H

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "options.h"
#include "status.h"
#include "store.h"

struct tvk_store {
    std::shared_ptr<tvk::StoreCore> core;
};

// One open file. Data calls hold `life` shared; close holds it exclusively,
// so a file is never released under a call that uses it. A forked child's
// copy is the exception: its close takes no lock at all (see Inherited).
struct tvk_io_context {
    std::shared_ptr<tvk::StoreCore> core;
    std::string path;  // store path, for messages
    tvk::OpenMode mode = tvk::OpenMode::kRead;
    std::unique_ptr<tvk::StreamFile> file;

    std::shared_mutex life;
    // Set under life, except by the close of a forked child's copy, which
    // sets it alone: calls of that copy after it fail as on any closed stream.
    std::atomic<bool> closed{false};
    tvk::Status closeStatus;  // guarded by life: the close's outcome, repeated by later closes

    // The first failed write or flush of a writer: its file no longer holds
    // what the caller wrote, so its close publishes nothing and reports it.
    std::mutex failMu;
    tvk::Status writeFailure;  // guarded by failMu

    std::mutex readMu;            // one sequential read at a time
    std::atomic<int64_t> pos{0};  // reader: the position; writer: the bytes of its file

    // The process that opened the stream. A forked child holds a copy whose
    // file and temporary still belong to that process: the copy publishes
    // nothing, and freeing it lets go of the file without discarding it.
    // Read without a lock (it never changes), so that the child recognises
    // its copy before it takes one: a thread of the opener may have held
    // `life`, or any other lock, at the fork, and no thread of the child
    // will ever release it.
    const pid_t opener = getpid();
    bool Inherited() const { return getpid() != opener; }

    // Takes no lock, in the opener or in a forked child: neither do the
    // destructors of the stores' files.
    ~tvk_io_context() {
        if (file != nullptr && Inherited()) {
            file->Disown();
        }
    }
};

// The context of one call: its store, its stream (or NULL) and the outcome
// of its last call.
struct tvk_handle_ctx {
    std::shared_ptr<tvk::StoreCore> core;
    tvk_io_context *stream = nullptr;
    int code = TVK_OK;
    std::string msg;

    void Clear() {
        code = TVK_OK;
        msg.clear();
    }
    void Set(const tvk::Status &s) {
        code = s.code();
        msg = s.message();
    }
};

struct tvk_file_status {
    tvk::EntryInfo info;
};

struct tvk_list_dir_result {
    std::vector<tvk_file_status> entries;
};

struct tvk_content_summary {
    int64_t bytes = 0;
    int64_t files = 0;
    int64_t directories = 0;
};

struct tvk_longs {
    std::vector<int64_t> values;
};

struct tvk_file_buffers {
    std::vector<void *> values;
};

#endif  // TEVRASDK_HANDLES_H
