#include "store.h"

#include <cstdlib>

#include "async.h"
#include "local_backend.h"
#include "memory_backend.h"

namespace tvk {

namespace {

// Parses "tvk.async.threads": a count from 1 to 1024.
Status AsyncThreads(const OptionMap &options, size_t *threads) {
    auto it = options.find("tvk.async.threads");
    if (it == options.end()) {
        return Status::OK();
    }
    char *end = nullptr;
    long n = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || n < 1 || n > 1024) {
        return InvalidArgument(
            StrCat("invalid option 'tvk.async.threads': '", it->second, "' (expected 1 to 1024)"));
    }
    *threads = static_cast<size_t>(n);
    return Status::OK();
}

}  // namespace

StoreCore::StoreCore(OptionMap options, const char *uri)
    : options_(std::move(options)), logger_(options_) {
    setup_ = ParseStoreUri(uri, &uri_);
    if (setup_.ok()) {
        setup_ = failpoints_.Configure(options_);
    }
    if (setup_.ok()) {
        setup_ = AsyncThreads(options_, &asyncThreads_);
    }
    logger_.Line(StrCat("store created: ", uri_.text));
}

StoreCore::~StoreCore() {
    AsyncPool *pool = pool_.load();
    if (pool != nullptr && pool->Inherited()) {
        // A forked child's copy of its parent's pool is never destroyed:
        // its workers' threads would be joined, though they are not in this
        // process, or, left joinable, end it; a thread of the parent may
        // have held its locks at the fork, and its condition variables
        // still count the parent's waiting workers, which destroying them
        // would wait for. Its memory stays with the child: a leak of one
        // pool, better than a hang.
        return;
    }
    delete pool;
}

Status StoreCore::CheckUsable(bool forInit) const {
    switch (state()) {
        case StoreState::kDestroyed:
            return InvalidArgument(StrCat("store ", uri_.text, " is destroyed"));
        case StoreState::kCreated:
            if (!forInit) {
                return InvalidArgument(StrCat("store ", uri_.text, " is not initialised"));
            }
            return setup_;
        case StoreState::kReady:
            if (forInit) {
                return InvalidArgument(StrCat("store ", uri_.text, " is already initialised"));
            }
            return Status::OK();
    }
    return Status::OK();
}

Status StoreCore::Init(const std::string &user) {
    std::lock_guard<std::mutex> lock(mu_);
    Status s = CheckUsable(true);
    if (!s.ok()) {
        return s;
    }
    std::unique_ptr<Backend> backend;
    if (uri_.scheme == Scheme::kFile) {
        s = OpenLocalBackend(uri_.root, options_, &backend);
        if (!s.ok()) {
            return Status(s.code(), StrCat("cannot open store ", uri_.text, ": ", s.message()));
        }
    } else {
        backend = OpenMemoryBackend(uri_.root, user);
    }
    backend_ = std::move(backend);
    state_.store(StoreState::kReady, std::memory_order_release);
    return Status::OK();
}

std::shared_ptr<OperationCall> StoreCore::Submit(std::function<void(bool cancelled)> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load()) {
        return nullptr;
    }
    AsyncPool *pool = pool_.load();
    if (pool == nullptr || pool->Inherited()) {
        // A forked child starts a pool of its own: no worker of this process
        // would ever run what it queued on its copy of the parent's. That
        // copy is left as it is, for the reasons ~StoreCore gives.
        pool = std::make_unique<AsyncPool>(asyncThreads_).release();
        pool_.store(pool);
        // A destroy that began meanwhile took no lock, and may have seen no
        // pool, or the parent's: it waits for nothing on this one, so this
        // one accepts nothing. It set stopping_ before it read pool_, and
        // this reads stopping_ after it set pool_: one of the two sees the
        // other.
        if (stopping_.load()) {
            return nullptr;
        }
    }
    return pool->Submit(std::move(job));
}

void StoreCore::Destroy() {
    stopping_.store(true);  // a pool started from now on takes no call (see Submit)
    AsyncPool *pool = pool_.load();
    if (pool != nullptr && pool->Inherited()) {
        // A forked child's copy of a store whose pool is still the parent's.
        // Its workers are not in this process, and a thread of the parent
        // may have held, for good here, the pool's lock, the store's (held
        // while a call is queued) or the log's at the fork: so this waits
        // for nothing, takes no lock and writes no log line. The parent's
        // calls are the parent's to complete; their copies here never run.
        // No init can race the change of state: a store with a pool was
        // initialised.
        state_.store(StoreState::kDestroyed, std::memory_order_release);
        return;
    }
    // Every destroy stops the pool, so that each waits as its own thread
    // needs, however many run at once. The store still serves calls
    // meanwhile: a completion may call into it.
    if (pool != nullptr) {
        pool->Shutdown();
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        first = state() != StoreState::kDestroyed;
        state_.store(StoreState::kDestroyed, std::memory_order_release);
    }
    if (first) {
        logger_.Line(StrCat("store destroyed: ", uri_.text));
    }
}

}  // namespace tvk
