// The state behind one store handle. A store handle, every handle context
// made for it and every stream opened on it share one StoreCore, so that a
// context or a stream that outlives tvk_freeStore still points at valid
// memory (its calls then fail with 3006).
#ifndef TEVRASDK_STORE_H
#define TEVRASDK_STORE_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend.h"
#include "failpoint.h"
#include "logger.h"
#include "options.h"
#include "status.h"
#include "store_path.h"

namespace tvk {

class AsyncPool;
class OperationCall;

enum class StoreState { kCreated, kReady, kDestroyed };

class StoreCore {
public:
    StoreCore(OptionMap options, const char *uri);
    ~StoreCore();
    StoreCore(const StoreCore &) = delete;
    StoreCore &operator=(const StoreCore &) = delete;

    const OptionMap &options() const { return options_; }
    const StoreUri &uri() const { return uri_; }
    Logger &logger() { return logger_; }
    Failpoints &failpoints() { return failpoints_; }
    StoreState state() const { return state_.load(std::memory_order_acquire); }
    // Valid once state() has been kReady.
    Backend &backend() { return *backend_; }

    // Checks the URI and the options read at creation and opens the backend.
    Status Init(const std::string &user);
    // Stops the store: queued asynchronous calls are cancelled, running ones
    // finish, then later calls fail. Any number of threads may call it, at
    // once or in turn; each returns once the pool is stopped for it (see
    // AsyncPool::Shutdown): from inside a completion of the store, while
    // that completion still runs. The caller holds a reference to the store.
    void Destroy();
    // What a store refuses before a call (state, setup errors); for init
    // also the setup errors found at creation.
    Status CheckUsable(bool forInit) const;

    // Queues an asynchronous call on the store's worker pool, started on
    // first use; NULL once the store is being destroyed.
    std::shared_ptr<OperationCall> Submit(std::function<void(bool cancelled)> job);

private:
    OptionMap options_;
    StoreUri uri_;
    Status setup_;  // an error in the URI or a failpoint option, reported by init
    Logger logger_;
    Failpoints failpoints_;
    std::mutex mu_;  // init, destroy and the start of the pool
    std::unique_ptr<Backend> backend_;
    std::atomic<StoreState> state_{StoreState::kCreated};
    size_t asyncThreads_ = 4;  // option "tvk.async.threads"
    bool stopping_ = false;    // guarded by mu_: Destroy has begun
    // Started under mu_ only before stopping_, then kept until the store
    // goes: a later destroy still finds the pool to wait for.
    std::unique_ptr<AsyncPool> pool_;
};

}  // namespace tvk

#endif  // TEVRASDK_STORE_H
