#include "async.h"

namespace tvk {

namespace {

// The pool whose call this thread is running, if any: a completion that
// destroys its own store must not wait for itself.
thread_local PoolShared *tlsRunningPool = nullptr;

void WorkerLoop(std::shared_ptr<PoolShared> shared) {
    for (;;) {
        std::shared_ptr<OperationCall> call;
        {
            std::unique_lock<std::mutex> lock(shared->mu);
            shared->work.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
            if (shared->queue.empty()) {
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
    PoolShared *outer = tlsRunningPool;
    tlsRunningPool = pool_.get();
    try {
        job_(cancelled);
    } catch (...) {
        // The job turns every failure into its completion's code; nothing
        // may leave a worker.
    }
    tlsRunningPool = outer;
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
    for (size_t i = 0; i < threads; ++i) {
        workers_.emplace_back(WorkerLoop, shared_);
    }
}

AsyncPool::~AsyncPool() {
    Shutdown();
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
    std::deque<std::shared_ptr<OperationCall>> pending;
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->stopping = true;
        pending.swap(shared_->queue);
    }
    shared_->work.notify_all();
    for (auto &call : pending) {
        if (call->TryStart()) {
            call->Run(true);
        }
    }
    pending.clear();
    const size_t self = tlsRunningPool == shared_.get() ? 1 : 0;
    {
        std::unique_lock<std::mutex> lock(shared_->mu);
        shared_->idle.wait(lock, [&] { return shared_->active <= self; });
    }
    for (auto &worker : workers_) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // it holds the shared state and leaves its loop by itself
        } else if (worker.joinable()) {
            worker.join();
        }
    }
    workers_.clear();
}

}  // namespace tvk
