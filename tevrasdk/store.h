// The state behind one store handle. A store handle, every handle context
// made for it and every stream opened on it share one StoreCore, so that a
// context or a stream that outlives tvk_freeStore still points at valid
// memory (its calls then fail with 3006).
//
// A forked child's copy of a store whose pool its parent started neither
// waits for, joins nor destroys that pool (see AsyncPool): its destroy only
// marks the copy destroyed, and its first asynchronous call starts a pool of
// the child's own.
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
    // Ends the pool's workers, unless the pool is a forked child's copy of
    // its parent's, which is let go of untouched.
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
    // In a forked child whose pool is still the parent's copy it waits for
    // nothing and takes no lock.
    void Destroy();
    // What a store refuses before a call (state, setup errors); for init
    // also the setup errors found at creation.
    Status CheckUsable(bool forInit) const;

    // Queues an asynchronous call on the store's worker pool, started on
    // first use, and in a forked child on the child's first use; NULL once
    // the store is being destroyed.
    std::shared_ptr<OperationCall> Submit(std::function<void(bool cancelled)> job);

private:
    OptionMap options_;
    StoreUri uri_;
    Status setup_;  // an error in the URI or a failpoint option, reported by init
    Logger logger_;
    Failpoints failpoints_;
    std::mutex mu_;  // init, destroy's change of state, the start of the pool and its submissions
    std::unique_ptr<Backend> backend_;
    std::atomic<StoreState> state_{StoreState::kCreated};
    size_t asyncThreads_ = 4;  // option "tvk.async.threads"
    // Destroy has begun. Set without the lock, before Destroy reads pool_
    // (see Submit).
    std::atomic<bool> stopping_{false};
    // Owned. Started under mu_ only before stopping_, then kept until the
    // store goes: a later destroy still finds the pool to wait for. Read
    // without the lock by Destroy, which must recognise a parent's pool
    // without taking a lock that a thread of the parent may have held.
    std::atomic<AsyncPool *> pool_{nullptr};
};

}  // namespace tvk

#endif  // TEVRASDK_STORE_H
