// TvkCall: the one way the binding layer calls the client library.
//
// A handle context lives for one call: it is created, passed first to the
// call, read for its error code and message, and freed before any status is
// built. TakeOutcome is where a context ends, and CallOnStore /
// CallOnStream where a synchronous call gets one, so no operation can forget
// to free its context or read it after freeing. Two other places make a
// context: the quiet close of a stream's destructor, whose outcome nobody
// reads, and Submit (TvkAsync.cpp), whose context carries a submission and
// is read only when the library refuses it.
//
// The option set a call takes last is owned by TvkCallOptions, for as long
// as the call needs it (the store's own set, kept from init to destroy, is
// TvkFileSystem's).
//
// Internal to the binding layer; not installed.
#ifndef TVK_CALL_H
#define TVK_CALL_H

#include <string>
#include <utility>

#include "TvkStatus.h"
#include "tvk_api.h"

// What one library call left in its handle context.
struct TvkCallOutcome {
    int code = 0;
    std::string msg;  // a NULL message reads as empty

    bool failed() const { return code != 0; }
};

// The option set of one call: made at construction, freed at the end of
// the scope or by an earlier reset(), whichever comes first.
class TvkCallOptions {
public:
    TvkCallOptions() : _options(tvk_createOptions()) {}
    ~TvkCallOptions() { reset(); }
    TvkCallOptions(const TvkCallOptions &) = delete;
    TvkCallOptions &operator=(const TvkCallOptions &) = delete;

    TvkOptions_t get() const { return _options; }
    // Frees the set now, where the order of calls matters; get() is NULL
    // after.
    void reset() {
        if (_options != nullptr) {
            tvk_freeOptions(_options);
            _options = nullptr;
        }
    }

private:
    TvkOptions_t _options;
};

// Reads the code and message of `ctx`, then frees it.
TvkCallOutcome TakeOutcome(TvkHandleCtx_t ctx);

// The value a synchronous call returned, with what its context reported.
template <typename R>
struct TvkCallResult {
    R value;
    TvkCallOutcome outcome;
};

// Runs `call(ctx)` on a fresh context of `store` (file-system calls).
template <typename Call>
auto CallOnStore(TvkStore_t store, Call &&call) -> TvkCallResult<decltype(call(nullptr))> {
    TvkHandleCtx_t ctx = tvk_createHandleCtx1(store);
    auto value = call(ctx);
    return {value, TakeOutcome(ctx)};
}

// Runs `call(ctx)` on a fresh context of `store` and `stream` (stream calls
// and the driving of asynchronous calls; `stream` may be NULL).
template <typename Call>
auto CallOnStream(TvkStore_t store, TvkIOContext_t stream, Call &&call)
    -> TvkCallResult<decltype(call(nullptr))> {
    TvkHandleCtx_t ctx = tvk_createHandleCtx2(store, stream);
    auto value = call(ctx);
    return {value, TakeOutcome(ctx)};
}

// OK, or the library's code with `prefix` and its message.
inline TvkStatus LibraryStatus(const TvkCallOutcome &outcome, const char *prefix) {
    if (!outcome.failed()) {
        return TvkStatus::OK();
    }
    return TvkStatus::InternalError(outcome.code, prefix, outcome.msg);
}

#endif  // TVK_CALL_H
