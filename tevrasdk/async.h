// Asynchronous calls: a store's worker pool and the submitted calls.
//
// A submitted call is a job that runs a synchronous operation with a fresh
// handle context and then hands that context and the result to the
// completion. Every accepted call runs exactly once: on a worker, on the
// thread of tvk_perform, or cancelled (tvk_cancel, or the store's shutdown),
// in which case the completion gets code 3009 and an empty result. The call
// is shared between the caller's handle and the pool, so freeing the handle
// neither cancels nor invalidates it.
//
// A pool belongs to the process that started it. A forked child holds a
// copy without its workers, whose locks a thread of the parent may have
// held at the fork: the child must not stop, join or destroy that copy (see
// StoreCore), only recognise it by Inherited().
#ifndef TEVRASDK_ASYNC_H
#define TEVRASDK_ASYNC_H

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tvk {

class OperationCall;

// A Shutdown made from inside completions of the pool while it waits; it
// lives on the stack of its thread.
struct InsideWait {
    size_t frames;  // the pool's completions on this thread, the destroying one included
    bool released = false;  // its wait is over; it returns as soon as it wakes
};

// What the pool's workers and its calls share; it outlives the pool object
// for as long as a worker or a call still holds it.
struct PoolShared {
    std::mutex mu;
    std::condition_variable work;  // a call was queued, or the pool stops
    std::condition_variable idle;  // a call finished, or a shutdown moved on
    std::deque<std::shared_ptr<OperationCall>> queue;
    size_t active = 0;  // accepted calls whose completion has not yet returned
    bool stopping = false;
    // The Shutdowns from inside completions that wait now: they cannot wait
    // for the completions they run in.
    std::vector<InsideWait *> insideWaits;
    bool joining = false;  // a Shutdown has taken the workers to join them
    bool joined = false;
};

class OperationCall {
public:
    // Runs the operation (or, when cancelled, nothing) and the completion.
    using Job = std::function<void(bool cancelled)>;

    OperationCall(Job job, std::shared_ptr<PoolShared> pool)
        : job_(std::move(job)), pool_(std::move(pool)) {}

    // Claims a call that has not started; false once it has.
    bool TryStart();
    // Runs a claimed call on this thread, then marks it done.
    void Run(bool cancelled) noexcept;
    // Returns once the completion has returned (at once when called from
    // the completion itself).
    void Wait();

private:
    enum class State { kPending, kRunning, kDone };

    std::mutex mu_;
    std::condition_variable done_;
    State state_ = State::kPending;
    std::thread::id runner_;
    Job job_;
    std::shared_ptr<PoolShared> pool_;
};

class AsyncPool {
public:
    explicit AsyncPool(size_t threads);
    // Ends the workers that no Shutdown has joined; to be called after a
    // Shutdown, once no completion can still run (it may run on a worker).
    ~AsyncPool();
    AsyncPool(const AsyncPool &) = delete;
    AsyncPool &operator=(const AsyncPool &) = delete;

    // True in a process forked from the one that started the pool, where
    // none of its workers runs. Takes no lock.
    bool Inherited() const { return getpid() != owner_; }

    // Makes a call of `job` and queues it; NULL once the pool stops.
    std::shared_ptr<OperationCall> Submit(OperationCall::Job job);
    // Stops the pool: refuses new calls and cancels the queued ones (every
    // caller takes part, so all are cancelled before any caller waits).
    // Any number of threads may call it, at once or in turn, and each
    // returns only once the pool is stopped for it:
    // - from a thread running none of the pool's completions: once every
    //   call has completed and every worker has ended;
    // - from inside completions of the pool (this thread's stack holds
    //   them): once every other call has completed, save those whose
    //   completions are at that moment waiting here themselves. When this
    //   thread holds more than the destroying completion, it also skips
    //   every completion beneath one that waits here, on any thread, its own
    //   included (two of these on two threads would otherwise each wait for
    //   what lies beneath the other). No completion then starts any more,
    //   and only those skipped still run.
    void Shutdown() noexcept;

private:
    const pid_t owner_ = getpid();  // the process that started the workers; never changes
    std::shared_ptr<PoolShared> shared_;
    std::vector<std::thread> workers_;
};

}  // namespace tvk

// The caller's handle of a submitted call.
struct tvk_operation_call {
    std::shared_ptr<tvk::OperationCall> call;
};

#endif  // TEVRASDK_ASYNC_H
