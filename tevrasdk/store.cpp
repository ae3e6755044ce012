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

StoreCore::~StoreCore() = default;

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
    if (stopping_) {
        return nullptr;
    }
    if (!pool_) {
        pool_ = std::make_unique<AsyncPool>(asyncThreads_);
    }
    return pool_->Submit(std::move(job));
}

void StoreCore::Destroy() {
    AsyncPool *pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;  // no pool is started from now on
        pool = pool_.get();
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
