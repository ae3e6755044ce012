#include "async.h"

#include <algorithm>

namespace tvk {

namespace {

// The completions this thread is running, innermost first: a destroy made
// from one of them must not wait for it, nor for those it runs inside.
struct RunFrame {
    const PoolShared *pool;
    RunFrame *outer;
};
thread_local RunFrame *tlsFrames = nullptr;

size_t FramesOf(const PoolShared *pool) {
    size_t n = 0;
    for (const RunFrame *f = tlsFrames; f != nullptr; f = f->outer) {
        n += f->pool == pool ? 1 : 0;
    }
    return n;
}

// Marks every waiting inside Shutdown whose wait is over, in one look under
// the lock: destroys that wait for each other are released together, and
// one that returns does not hold back the others it was released with,
// though its completion then no longer counts as destroying. A later
// Shutdown waits by its own look. True when any was marked.
bool ReleaseInsideWaits(PoolShared &shared) {
    size_t frames = 0;
    for (const InsideWait *w : shared.insideWaits) {
        frames += w->frames;
    }
    bool any = false;
    for (InsideWait *w : shared.insideWaits) {
        // Every such Shutdown skips the destroying completions. One beneath
        // other completions on its thread skips every frame of the waiting
        // ones: were it to wait for those beneath another destroying
        // completion, that one could be waiting for those beneath it.
        size_t skipped = w->frames > 1 ? frames : shared.insideWaits.size();
        if (!w->released && shared.active <= skipped) {
            w->released = true;
            any = true;
        }
    }
    return any;
}

void WorkerLoop(std::shared_ptr<PoolShared> shared) {
    for (;;) {
        std::shared_ptr<OperationCall> call;
        {
            std::unique_lock<std::mutex> lock(shared->mu);
            shared->work.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
            // A stopping pool's queued calls are cancelled by Shutdown, not run.
            if (shared->stopping) {
                return;
            }
            call = std::move(shared->queue.front());
            shared->queue.pop_front();
        }
        // A call already performed or cancelled elsewhere is just dropped.
        if (call->TryStart()) {
            call->Run(false);
        }
    }
}

}  // namespace

bool OperationCall::TryStart() {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::kPending) {
        return false;
    }
    state_ = State::kRunning;
    runner_ = std::this_thread::get_id();
    return true;
}

void OperationCall::Run(bool cancelled) noexcept {
    RunFrame frame{pool_.get(), tlsFrames};
    tlsFrames = &frame;
    try {
        job_(cancelled);
    } catch (...) {
        // The job turns every failure into its completion's code; nothing
        // may leave a worker.
    }
    tlsFrames = frame.outer;
    Job finished;
    {
        std::lock_guard<std::mutex> lock(mu_);
        finished.swap(job_);  // its copies of the arguments go below, off the lock
        state_ = State::kDone;
        done_.notify_all();
    }
    finished = nullptr;
    std::lock_guard<std::mutex> lock(pool_->mu);
    --pool_->active;
    // Notified under the lock: once Shutdown sees no active call it may free
    // the pool, and this thread no longer touches it.
    pool_->idle.notify_all();
}

void OperationCall::Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ == State::kRunning && runner_ == std::this_thread::get_id()) {
        return;
    }
    done_.wait(lock, [&] { return state_ == State::kDone; });
}

AsyncPool::AsyncPool(size_t threads) : shared_(std::make_shared<PoolShared>()) {
    workers_.reserve(threads);
    try {
        for (size_t i = 0; i < threads; ++i) {
            workers_.emplace_back(WorkerLoop, shared_);
        }
    } catch (...) {
        // The system gave some workers and then no more (a limit on threads
        // or memory). Those started must end before the pool is given up:
        // a thread destroyed while it runs ends the whole process.
        {
            std::lock_guard<std::mutex> lock(shared_->mu);
            shared_->stopping = true;
            shared_->joining = true;
        }
        shared_->work.notify_all();
        for (auto &worker : workers_) {
            worker.join();
        }
        throw;
    }
}

AsyncPool::~AsyncPool() {
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        if (shared_->joining) {
            // A Shutdown took the workers and joins them. It may not have
            // finished yet, but it runs inside tvk_destroyStore, which holds
            // its own reference to the store's core (api.cpp): the core, and
            // so this pool, cannot be destroyed before that Shutdown returns.
            // Without that reference this return would leave workers running.
            return;
        }
        shared_->stopping = true;
        shared_->joining = true;
    }
    shared_->work.notify_all();
    for (auto &worker : workers_) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // the pool ends on its worker: it holds the shared state
        } else {
            worker.join();
        }
    }
}

std::shared_ptr<OperationCall> AsyncPool::Submit(OperationCall::Job job) {
    auto call = std::make_shared<OperationCall>(std::move(job), shared_);
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        if (shared_->stopping) {
            return nullptr;
        }
        ++shared_->active;
        shared_->queue.push_back(call);
    }
    shared_->work.notify_one();
    return call;
}

void AsyncPool::Shutdown() noexcept {
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->stopping = true;
    }
    shared_->work.notify_all();
    // One call at a time, so that a Shutdown made from the completion of a
    // call being cancelled goes on with the rest rather than waiting for
    // the thread it runs on.
    for (;;) {
        std::shared_ptr<OperationCall> call;
        {
            std::lock_guard<std::mutex> lock(shared_->mu);
            if (shared_->queue.empty()) {
                break;
            }
            call = std::move(shared_->queue.front());
            shared_->queue.pop_front();
        }
        if (call->TryStart()) {
            call->Run(true);
        }
    }
    const size_t own = FramesOf(shared_.get());
    std::unique_lock<std::mutex> lock(shared_->mu);
    if (own > 0) {
        InsideWait me{own};
        auto &waits = shared_->insideWaits;
        waits.push_back(&me);
        // Woken by every completion that returns and every Shutdown that
        // begins to wait: either may end the wait of any of them.
        while (!me.released) {
            if (ReleaseInsideWaits(*shared_)) {
                shared_->idle.notify_all();
            } else {
                shared_->idle.wait(lock);
            }
        }
        waits.erase(std::find(waits.begin(), waits.end(), &me));
        return;
    }
    shared_->idle.wait(lock, [&] { return shared_->active == 0; });
    // Every completion has returned; the workers leave their loops by
    // themselves. One caller joins them, the others wait for it.
    if (shared_->joining) {
        shared_->idle.wait(lock, [&] { return shared_->joined; });
        return;
    }
    shared_->joining = true;
    lock.unlock();
    for (auto &worker : workers_) {
        worker.join();
    }
    lock.lock();
    shared_->joined = true;
    shared_->idle.notify_all();
}

}  // namespace tvk
