#include "store.h"

#include "local_backend.h"
#include "memory_backend.h"

namespace tvk {

StoreCore::StoreCore(OptionMap options, const char *uri)
    : options_(std::move(options)), logger_(options_) {
    setup_ = ParseStoreUri(uri, &uri_);
    if (setup_.ok()) {
        setup_ = failpoints_.Configure(options_);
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

void StoreCore::Destroy() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (state() == StoreState::kDestroyed) {
            return;
        }
        state_.store(StoreState::kDestroyed, std::memory_order_release);
    }
    logger_.Line(StrCat("store destroyed: ", uri_.text));
}

}  // namespace tvk
