/*
 * Stands in for the tvk C library in tests: every tvk_* call is checked, answered and written as a
 * text line into one shared log. Answers come from a per-function queue of scripted Reply values,
 * then from a per-function default, then from a default-built Reply. Each object the fake hands
 * out is a heap Handle whose address is the opaque pointer the caller holds, labelled by kind and
 * a per-kind counter such as ctx#3. Use of an unknown, wrong-kind or freed handle, and any double
 * free, is recorded as a fault instead of crashing. Asynchronous submissions wait as pending calls
 * until a complete* function runs their completion outside the lock, and all state lives behind
 * one mutex, with the defaults present only after reset.
 */
#include "FakeTvk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace fake {

// A plain answer: the call returns v, and the reply sets no code or message.
Reply Reply::Value(int64_t v) {
    Reply r;
    r.value = v;
    return r;
}

// A failure: code and message go onto the context the call used, and value is what the call itself
// returns, so a failed tell can still answer -9.
Reply Reply::Fail(int code, std::optional<std::string> msg, int64_t value) {
    Reply r;
    r.value = value;
    r.code = code;
    r.msg = std::move(msg);
    return r;
}

// The value is the byte count, so a read answering Bytes("hello") copies those 5 bytes and returns
// 5.
Reply Reply::Bytes(std::string data) {
    Reply r;
    r.value = static_cast<int64_t>(data.size());
    r.data = std::move(data);
    return r;
}

// Makes a handle-returning call or a submission return NULL; the value 0 also makes a boolean call
// answer false.
Reply Reply::Null(int code, std::optional<std::string> msg) {
    Reply r;
    r.null = true;
    r.value = 0;
    r.code = code;
    r.msg = std::move(msg);
    return r;
}

// The record that tvk_getFileStatus copies into its new status handle.
Reply Reply::Status(FileStatus status) {
    Reply r;
    r.status = std::move(status);
    return r;
}

// The listing that tvk_listDir turns into a listing handle, with one entry handle per present
// entry.
Reply Reply::List(Listing listing) {
    Reply r;
    r.listing = std::move(listing);
    return r;
}

// The totals that tvk_getContentSummary copies into its summary handle.
Reply Reply::Sum(Summary summary) {
    Reply r;
    r.summary = summary;
    return r;
}

namespace {

// The completion type an option set carries; Complete refuses a call whose kind differs from that
// of the complete* function used.
enum CallbackKind { kNone, kBool, kInt64, kFileStatus, kListDir, kContentSummary };

// Indexed by CallbackKind, so the names must stay in the enum's order.
const char *KindName(int kind) {
    static const char *const names[] = {"none",        "bool",    "int64",
                                        "file status", "listing", "summary"};
    return names[kind];
}

// One struct serves every kind of handle, and only the fields of its kind are used. A freed handle
// stays in the registry with freed set, so a later use or a second free is detected and its label
// can still be printed.
struct Handle {
    std::string kind;
    int id = 0;
    bool freed = false;
    // context
    int code = 0;
    std::optional<std::string> msg;
    // file status and listing entry
    FileStatus status;
    // listing
    Listing listing;
    // The entry handles of a listing, in the listing's order, with nullptr wherever the listing
    // left an entry empty.
    std::vector<Handle *> entries;
    Summary summary;
    // arrays
    std::vector<int64_t> longs;
    std::vector<void *> buffers;
    // option set: its options (of a store or one call), and for an
    // asynchronous call its completion
    std::map<std::string, std::string> values;
    // Filled by the set*Callback functions and tvk_setCallbackContext, and copied into a pending
    // call when a submission uses this set.
    int cbKind = kNone;
    void *cb = nullptr;
    void *user = nullptr;

    std::string label() const { return kind + "#" + std::to_string(id); }
};

// A submitted asynchronous call waiting for the test: call is the call handle's label, the key the
// complete* functions look up, and function is the name of the submitting tvk_* function.
struct PendingCall {
    std::string call;
    std::string function;
    int cbKind;
    void *cb;
    void *user;
};

struct State {
    std::mutex mu;
    // One line per call, in the order the calls were made.
    std::vector<std::string> log;
    // Per-function FIFO queues, consumed by Next.
    std::map<std::string, std::deque<Reply>> scripts;
    std::map<std::string, Reply> defaults;
    // Owns every Handle made since reset, keyed by the address handed out; nothing is erased
    // before reset, so the address of a freed handle cannot come back for a new one.
    std::unordered_map<const void *, std::unique_ptr<Handle>> handles;
    // Creation order, which live() reports in.
    std::vector<Handle *> made;  // in creation order
    // Per-kind counters, so each kind numbers its handles from 1 on its own.
    std::map<std::string, int> nextId;
    std::vector<std::string> faults;
    // In submission order; Complete removes an entry when it delivers it.
    std::vector<PendingCall> pending;
};

// A function-local static, built on first use and shared by every caller.
State &S() {
    static State state;
    return state;
}

void InstallDefaults(State &s) {
    // Integer results default to 0, reads to the end of the file, so that a
    // test that scripts nothing cannot make a read loop spin.
    for (const char *fn :
         {"tvk_tell", "tvk_seek", "tvk_getFileLength", "tvk_write", "tvk_preadv"}) {
        s.defaults[fn] = Reply::Value(0);
    }
    s.defaults["tvk_read"] = Reply::Value(-1);
    s.defaults["tvk_pread"] = Reply::Value(-1);
}

// ---- helpers, called with the lock held ----

Handle *Make(State &s, const std::string &kind) {
    // The counter is incremented before use, so the first handle of a kind is #1 and the third
    // context made is ctx#3.
    auto handle = std::make_unique<Handle>();
    handle->kind = kind;
    handle->id = ++s.nextId[kind];
    Handle *raw = handle.get();
    s.handles[raw] = std::move(handle);
    s.made.push_back(raw);
    return raw;
}

// Lookup only, with no kind or freed check; Use adds those.
Handle *Find(State &s, const void *p) {
    auto it = s.handles.find(p);
    return it == s.handles.end() ? nullptr : it->second.get();
}

// A null pointer prints as NULL, a known handle as its label, and anything else, such as a
// caller's buffer, as its raw address.
std::string Render(State &s, const void *p) {
    if (p == nullptr) {
        return "NULL";
    }
    if (Handle *h = Find(s, p)) {
        return h->label();
    }
    return addr(p);
}

// `kinds` is one kind or several separated by '|'.
Handle *Use(State &s, const void *p, const std::string &kinds, const char *fn) {
    // A null pointer is passed over without a fault; callers then treat the handle as absent.
    if (p == nullptr) {
        return nullptr;
    }
    Handle *h = Find(s, p);
    if (h == nullptr) {
        s.faults.push_back(std::string(fn) + ": unknown handle " + addr(p));
        return nullptr;
    }
    // Both sides are wrapped in '|' so only a whole kind matches: "status|entry" becomes
    // "|status|entry|", which holds "|entry|" but would never hold "|stat|".
    if (("|" + kinds + "|").find("|" + h->kind + "|") == std::string::npos) {
        s.faults.push_back(std::string(fn) + ": " + h->label() + " is not a " + kinds);
        return nullptr;
    }
    // Checked after the kind, so a freed handle of the wrong kind is reported as the wrong kind.
    if (h->freed) {
        s.faults.push_back(std::string(fn) + ": use of freed " + h->label());
        return nullptr;
    }
    return h;
}

void Release(State &s, const void *p, const std::string &kind, const char *fn) {
    // The free is logged before any check, so a null or bad free still shows in the log.
    s.log.push_back(std::string(fn) + "(" + Render(s, p) + ")");
    // Freeing NULL is accepted without a fault.
    if (p == nullptr) {
        return;
    }
    Handle *h = Find(s, p);
    if (h == nullptr) {
        s.faults.push_back(std::string(fn) + ": unknown handle " + addr(p));
    } else if (h->kind != kind) {
        s.faults.push_back(std::string(fn) + ": frees " + h->label() + ", not a " + kind);
    } else if (h->freed) {
        s.faults.push_back(std::string(fn) + ": double free of " + h->label());
    } else {
        // Freeing a listing also marks its entry handles freed, so they leave live() and any later
        // read through one is a fault.
        h->freed = true;
        for (Handle *entry : h->entries) {
            if (entry != nullptr) {
                entry->freed = true;
            }
        }
    }
}

// A scripted reply is used once, front first; with the queue empty, the default answers every
// call, and without a default a default-built Reply does.
Reply Next(State &s, const std::string &fn) {
    auto it = s.scripts.find(fn);
    if (it != s.scripts.end() && !it->second.empty()) {
        Reply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
    }
    auto d = s.defaults.find(fn);
    return d == s.defaults.end() ? Reply() : d->second;
}

// Overwrites the context's code and message with the reply's, so the error read after a call
// belongs to that call and not to an earlier one on the same context.
void SetCtx(State &s, TvkHandleCtx_t ctx, const Reply &r, const char *fn) {
    if (Handle *h = Use(s, ctx, "ctx", fn)) {
        h->code = r.code;
        h->msg = r.msg;
    }
}

// Argument rendering.
std::string Arg(State &s, const void *p) {
    return Render(s, p);
}
// A null C string prints as NULL, which keeps it apart from an empty text in the log.
std::string Arg(State &, const char *text) {
    return text == nullptr ? "NULL" : text;
}
std::string Arg(State &, bool b) {
    return b ? "true" : "false";
}
std::string Arg(State &, int v) {
    return std::to_string(v);
}
std::string Arg(State &, long v) {
    return std::to_string(v);
}
std::string Arg(State &, unsigned long v) {
    return std::to_string(v);
}

// The option set an operation was given, rendered with the options it
// carries, "options#2{tvk.rename.noreplace=true}", so that a test sees what
// the call was asked; a set without options renders as its name alone.
struct PerCall {
    TvkOptions_t options;
};
// The options print in key order after the set's label; an unknown or null set prints just as
// Render gives it.
std::string Arg(State &s, const PerCall &given) {
    std::string out = Render(s, given.options);
    Handle *h = Find(s, given.options);
    if (h == nullptr || h->values.empty()) {
        return out;
    }
    const char *separator = "{";
    for (const auto &[key, value] : h->values) {
        out += separator + key + "=" + value;
        separator = ",";
    }
    return out + "}";
}

template <typename... Args>
std::string Line(State &s, const char *fn, const Args &...args) {
    // Builds "fn(a, b, ...)": the fold visits the arguments left to right and puts ", " before all
    // but the first, so Line(s, "tvk_seek", ctx, 77L, PerCall{nullptr}) gives "tvk_seek(ctx#3, 77,
    // NULL)" when ctx is ctx#3.
    std::string out = std::string(fn) + "(";
    bool first = true;
    ((out += (first ? "" : ", ") + Arg(s, args), first = false), ...);
    return out + ")";
}

// Runs `body` under the lock; an exception inside the fake becomes a fault,
// never a crash through the C interface.
template <typename R, typename Body>
R Guard(const char *fn, R fallback, Body body) noexcept {
    // By the time the catch runs, unwinding has released the first lock, so the fault is recorded
    // under a second one; the inner catch swallows a failure there so that nothing escapes this
    // noexcept function.
    State &s = S();
    try {
        std::lock_guard<std::mutex> lock(s.mu);
        return body(s);
    } catch (...) {
        try {
            std::lock_guard<std::mutex> lock(s.mu);
            s.faults.push_back(std::string(fn) + ": exception inside the fake");
        } catch (...) {
        }
        return fallback;
    }
}

template <typename Body>
void GuardVoid(const char *fn, Body body) noexcept {
    // Runs a body that has no result as one returning 0, and that 0 is discarded.
    Guard<int>(fn, 0, [&](State &s) {
        body(s);
        return 0;
    });
}

// A boolean call: the reply's value, its code and message on the context.
template <typename... Args>
bool BoolCall(const char *fn, TvkHandleCtx_t ctx, const Args &...args) {
    // The context is checked only to record faults; the answer is true for any nonzero value, so
    // Reply::Value(0) and Reply::Null both answer false.
    return Guard<bool>(fn, false, [&](State &s) {
        Use(s, ctx, "ctx", fn);
        Reply r = Next(s, fn);
        SetCtx(s, ctx, r, fn);
        bool result = r.value != 0;
        s.log.push_back(Line(s, fn, ctx, args...) + " -> " + Arg(s, result));
        return result;
    });
}

template <typename... Args>
int64_t Int64Call(const char *fn, TvkHandleCtx_t ctx, const Args &...args) {
    // The reply's value is returned as it is, so a scripted Fail with value -9 returns -9 while
    // the context carries the failure.
    return Guard<int64_t>(fn, 0, [&](State &s) {
        Use(s, ctx, "ctx", fn);
        Reply r = Next(s, fn);
        SetCtx(s, ctx, r, fn);
        s.log.push_back(Line(s, fn, ctx, args...) + " -> " + std::to_string(r.value));
        return r.value;
    });
}

// A call that hands back a new handle of `kind`; `fill` sets it up from the
// reply.
template <typename Fill, typename... Args>
Handle *HandleCall(State &s, const char *fn, const std::string &kind, Fill fill, TvkHandleCtx_t ctx,
                   const Args &...args) {
    // A null reply makes no handle and logs "-> NULL"; any other reply, Fail included, makes one,
    // so a call can hand back a handle and set a failure code at once.
    Use(s, ctx, "ctx", fn);
    Reply r = Next(s, fn);
    SetCtx(s, ctx, r, fn);
    Handle *h = nullptr;
    if (!r.null) {
        h = Make(s, kind);
        // fill copies the reply's record into the new handle before the line is logged.
        fill(s, h, r);
    }
    s.log.push_back(Line(s, fn, ctx, args...) + " -> " + Render(s, h));
    return h;
}

// Each present entry gets an entry handle of its own, and an absent one keeps its slot as nullptr,
// so indexes still match the listing and the size counts both.
void FillListing(State &s, Handle *h, const Listing &listing) {
    h->listing = listing;
    for (const auto &entry : listing.entries) {
        if (entry) {
            Handle *e = Make(s, "entry");
            e->status = *entry;
            h->entries.push_back(e);
        } else {
            h->entries.push_back(nullptr);
        }
    }
}

// The asynchronous submissions: keep the completion of the option set.
template <typename... Args>
TvkOperationCall_t Submit(const char *fn, TvkHandleCtx_t ctx, TvkOptions_t options,
                          const Args &...args) {
    // The option set must carry a completion. Without one the submission is a fault, yet a call
    // handle is still made and returned; it just never becomes pending.
    return Guard<TvkOperationCall_t>(fn, nullptr, [&](State &s) -> TvkOperationCall_t {
        Use(s, ctx, "ctx", fn);
        Handle *opts = Use(s, options, "options", fn);
        Reply r = Next(s, fn);
        SetCtx(s, ctx, r, fn);
        Handle *call = nullptr;
        if (!r.null) {
            call = Make(s, "call");
            if (opts == nullptr || opts->cbKind == kNone) {
                s.faults.push_back(std::string(fn) + ": submitted without a completion");
            } else {
                // The completion and user pointer are copied now, so changing the option set after
                // submission does not change what a later complete* calls.
                s.pending.push_back({call->label(), fn, opts->cbKind, opts->cb, opts->user});
            }
        }
        // The option set is logged after the operation's own arguments, with its options spelled
        // out.
        s.log.push_back(Line(s, fn, ctx, args..., PerCall{options}) + " -> " + Render(s, call));
        // The Handle's address itself becomes the opaque call pointer, or NULL when the reply was
        // null.
        return reinterpret_cast<TvkOperationCall_t>(call);
    });
}

// Only the option set is logged; the function pointer is kept but never printed.
void SetCallback(const char *fn, TvkOptions_t options, int kind, void *cb) {
    GuardVoid(fn, [&](State &s) {
        s.log.push_back(Line(s, fn, options));
        if (Handle *h = Use(s, options, "options", fn)) {
            h->cbKind = kind;
            h->cb = cb;
        }
    });
}

// Every opaque tvk pointer the fake hands out is a Handle's address cast to the C type; Find maps
// it back by address.
template <typename T>
T *As(Handle *h) {
    return reinterpret_cast<T *>(h);
}

// Takes the pending call, makes the completion's context; runs `invoke`
// outside the lock so that the completion can call the fake again.
template <typename Prepare>
void Complete(const std::string &call, int kind, int code, std::optional<std::string> msg,
              Prepare prepare) {
    // The pending call is taken and its context made under the lock, but the completion runs only
    // once the lock is released, because a completion calls tvk_* functions that take the same
    // mutex.
    State &s = S();
    PendingCall taken;
    Handle *ctx = nullptr;
    std::function<void()> invoke;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.pending.begin();
        // Looks for the entry with this label; labels are unique among call handles, so at most
        // one can match.
        while (it != s.pending.end() && it->call != call) {
            ++it;
        }
        if (it == s.pending.end()) {
            s.faults.push_back("complete: " + call + " is not pending");
            return;
        }
        // A kind mismatch is a fault and leaves the call pending, so the test can still complete
        // it with the right function.
        if (it->cbKind != kind) {
            s.faults.push_back("complete: " + call + " has a " + KindName(it->cbKind) +
                               " completion, not a " + KindName(kind) + " one");
            return;
        }
        taken = *it;
        s.pending.erase(it);
        // Each completion gets a fresh context holding the given code and message, which the
        // completion reads like any other context.
        ctx = Make(s, "ctx");
        ctx->code = code;
        ctx->msg = std::move(msg);
        std::string shown;
        // prepare may make the record the completion receives, and fills in how the completion's
        // argument is shown in the log.
        invoke = prepare(s, taken, As<tvk_handle_ctx>(ctx), &shown);
        s.log.push_back("<complete " + call + " " + taken.function + ">(" + ctx->label() + ", " +
                        shown + ")");
    }
    invoke();
}

}  // namespace

// ---- the test's side ----

void reset() {
    // Destroys every Handle, so pointers kept from an earlier test become unknown handles, and
    // puts the defaults back.
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.log.clear();
    s.scripts.clear();
    s.defaults.clear();
    s.handles.clear();
    s.made.clear();
    s.nextId.clear();
    s.faults.clear();
    s.pending.clear();
    InstallDefaults(s);
}

// Appends to the function's queue; replies are consumed in the order they were scripted.
void script(const std::string &function, Reply reply) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.scripts[function].push_back(std::move(reply));
}

// Replaces the function's default answer, which is used whenever its queue is empty.
void setDefault(const std::string &function, Reply reply) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.defaults[function] = std::move(reply);
}

void clearLog() {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.log.clear();
}

// Returns a copy, so a test can hold it while the fake keeps logging.
std::vector<std::string> calls() {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log;
}

// Drops every tvk_getHandleCtxErrorCode and tvk_getHandleCtxErrorMsg line, so a test can compare
// operations without the binding's error lookups; rfind at position 0 is a prefix test.
std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (auto &line : calls()) {
        if (line.rfind("tvk_getHandleCtxError", 0) != 0) {
            out.push_back(line);
        }
    }
    return out;
}

// A line matches when it starts with prefix; tests pass "tvk_read(" with its bracket so that
// tvk_readAsync lines are left out.
std::vector<std::string> callsTo(const std::string &prefix) {
    std::vector<std::string> out;
    for (auto &line : calls()) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> faults() {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.faults;
}

// Unfreed handles in creation order; entry handles are left out, since they are freed only with
// their listing.
std::vector<std::string> live() {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::string> out;
    for (Handle *h : s.made) {
        if (!h->freed && h->kind != "entry") {
            out.push_back(h->label());
        }
    }
    return out;
}

std::string addr(const void *p) {
    char text[32];
    // The text of %p is implementation-defined; within one run the same pointer always gives the
    // same text, which is all the logs need.
    std::snprintf(text, sizeof text, "@%p", p);
    return text;
}

std::string name(const void *handle) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return Render(s, handle);
}

// Each pending call as its label, a space and the submitting function.
std::vector<std::string> pending() {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::string> out;
    for (auto &p : s.pending) {
        out.push_back(p.call + " " + p.function);
    }
    return out;
}

void completeBool(const std::string &call, bool result, int code, std::optional<std::string> msg) {
    // The completion receives the new context, the result and the user pointer saved at
    // submission.
    Complete(call, kBool, code, std::move(msg),
             [&](State &s, const PendingCall &p, TvkHandleCtx_t ctx, std::string *shown) {
                 *shown = Arg(s, result);
                 auto cb = reinterpret_cast<TvkBoolCallback>(p.cb);
                 void *user = p.user;
                 // The returned function captures everything by value, so it still works after
                 // this lambda has returned and the lock has been released.
                 return std::function<void()>([=] { cb(ctx, result, user); });
             });
}

void completeInt64(const std::string &call, int64_t result, int code,
                   std::optional<std::string> msg) {
    Complete(call, kInt64, code, std::move(msg),
             [&](State &, const PendingCall &p, TvkHandleCtx_t ctx, std::string *shown) {
                 *shown = std::to_string(result);
                 auto cb = reinterpret_cast<TvkInt64Callback>(p.cb);
                 void *user = p.user;
                 return std::function<void()>([=] { cb(ctx, result, user); });
             });
}

// With no status the completion receives NULL; otherwise it receives a new status handle, which
// stays live until the caller frees it.
void completeFileStatus(const std::string &call, std::optional<FileStatus> status, int code,
                        std::optional<std::string> msg) {
    Complete(call, kFileStatus, code, std::move(msg),
             [&](State &s, const PendingCall &p, TvkHandleCtx_t ctx, std::string *shown) {
                 Handle *h = nullptr;
                 if (status) {
                     h = Make(s, "status");
                     h->status = *status;
                 }
                 *shown = Render(s, h);
                 auto cb = reinterpret_cast<TvkFileStatusCallback>(p.cb);
                 void *user = p.user;
                 auto handed = As<tvk_file_status>(h);
                 return std::function<void()>([=] { cb(ctx, handed, user); });
             });
}

// Same pattern for a listing, built with its entry handles just as tvk_listDir builds them.
void completeListing(const std::string &call, std::optional<Listing> listing, int code,
                     std::optional<std::string> msg) {
    Complete(call, kListDir, code, std::move(msg),
             [&](State &s, const PendingCall &p, TvkHandleCtx_t ctx, std::string *shown) {
                 Handle *h = nullptr;
                 if (listing) {
                     h = Make(s, "listing");
                     FillListing(s, h, *listing);
                 }
                 *shown = Render(s, h);
                 auto cb = reinterpret_cast<TvkListDirResultCallback>(p.cb);
                 void *user = p.user;
                 auto handed = As<tvk_list_dir_result>(h);
                 return std::function<void()>([=] { cb(ctx, handed, user); });
             });
}

// Same pattern for a summary record, or NULL when there is none.
void completeSummary(const std::string &call, std::optional<Summary> summary, int code,
                     std::optional<std::string> msg) {
    Complete(call, kContentSummary, code, std::move(msg),
             [&](State &s, const PendingCall &p, TvkHandleCtx_t ctx, std::string *shown) {
                 Handle *h = nullptr;
                 if (summary) {
                     h = Make(s, "summary");
                     h->summary = *summary;
                 }
                 *shown = Render(s, h);
                 auto cb = reinterpret_cast<TvkContentSummaryCallback>(p.cb);
                 void *user = p.user;
                 auto handed = As<tvk_content_summary>(h);
                 return std::function<void()>([=] { cb(ctx, handed, user); });
             });
}

}  // namespace fake

// ---- the tvk_* interface ----

using fake::Handle;
using fake::State;

// The declarations in tvk_api.h give these definitions C linkage.

TvkOptions_t tvk_createOptions(void) {
    // A scripted Null reply makes this return NULL; of the create functions here, it alone
    // consults a script.
    return fake::Guard<TvkOptions_t>("tvk_createOptions", nullptr, [](State &s) -> TvkOptions_t {
        if (fake::Next(s, "tvk_createOptions").null) {
            s.log.push_back("tvk_createOptions() -> NULL");  // as when memory runs out
            return nullptr;
        }
        Handle *h = fake::Make(s, "options");
        s.log.push_back("tvk_createOptions() -> " + h->label());
        return fake::As<tvk_options>(h);
    });
}

void tvk_setOption(TvkOptions_t options, const char *key, const char *value) {
    fake::GuardVoid("tvk_setOption", [&](State &s) {
        // The set is checked before the call is logged, but the line is logged whatever the check
        // found.
        Handle *h = fake::Use(s, options, "options", "tvk_setOption");
        s.log.push_back(fake::Line(s, "tvk_setOption", options, key, value));
        if (h != nullptr && key != nullptr) {
            // A null value is stored as empty text; a null key is logged but not stored.
            h->values[key] = value != nullptr ? value : "";  // the last setting counts
        }
    });
}

void tvk_freeOptions(TvkOptions_t options) {
    fake::GuardVoid("tvk_freeOptions",
                    [&](State &s) { fake::Release(s, options, "options", "tvk_freeOptions"); });
}

// Each set*Callback records its own kind on the option set, and that kind decides which complete*
// may finish a call submitted with the set.
void tvk_setBoolCallback(TvkOptions_t options, TvkBoolCallback callback) {
    fake::SetCallback("tvk_setBoolCallback", options, fake::kBool,
                      reinterpret_cast<void *>(callback));
}

void tvk_setInt64Callback(TvkOptions_t options, TvkInt64Callback callback) {
    fake::SetCallback("tvk_setInt64Callback", options, fake::kInt64,
                      reinterpret_cast<void *>(callback));
}

void tvk_setFileStatusCallback(TvkOptions_t options, TvkFileStatusCallback callback) {
    fake::SetCallback("tvk_setFileStatusCallback", options, fake::kFileStatus,
                      reinterpret_cast<void *>(callback));
}

void tvk_setListDirResultCallback(TvkOptions_t options, TvkListDirResultCallback callback) {
    fake::SetCallback("tvk_setListDirResultCallback", options, fake::kListDir,
                      reinterpret_cast<void *>(callback));
}

void tvk_setContentSummaryCallback(TvkOptions_t options, TvkContentSummaryCallback callback) {
    fake::SetCallback("tvk_setContentSummaryCallback", options, fake::kContentSummary,
                      reinterpret_cast<void *>(callback));
}

void tvk_setCallbackContext(TvkOptions_t options, void *userdata) {
    fake::GuardVoid("tvk_setCallbackContext", [&](State &s) {
        // The user pointer is the binding's record: render it as present or
        // not, its address changes from run to run.
        s.log.push_back("tvk_setCallbackContext(" + fake::Render(s, options) + ", " +
                        (userdata ? "record" : "NULL") + ")");
        if (Handle *h = fake::Use(s, options, "options", "tvk_setCallbackContext")) {
            h->user = userdata;
        }
    });
}

// Never fails and reads no script; the option set is checked, but its options are not kept.
TvkStore_t tvk_createStore(TvkOptions_t options, const char *uri) {
    return fake::Guard<TvkStore_t>("tvk_createStore", nullptr, [&](State &s) {
        fake::Use(s, options, "options", "tvk_createStore");
        Handle *h = fake::Make(s, "store");
        s.log.push_back(fake::Line(s, "tvk_createStore", options, uri) + " -> " + h->label());
        return fake::As<tvk_store>(h);
    });
}

// Answers from its script like every boolean call, with the user rendered as text.
bool tvk_init(TvkHandleCtx_t ctx, const char *user) {
    return fake::BoolCall("tvk_init", ctx, user);
}

// Only checks and logs; the store stays allocated until tvk_freeStore.
void tvk_destroyStore(TvkStore_t store) {
    fake::GuardVoid("tvk_destroyStore", [&](State &s) {
        fake::Use(s, store, "store", "tvk_destroyStore");
        s.log.push_back(fake::Line(s, "tvk_destroyStore", store));
    });
}

void tvk_freeStore(TvkStore_t store) {
    fake::GuardVoid("tvk_freeStore",
                    [&](State &s) { fake::Release(s, store, "store", "tvk_freeStore"); });
}

// Always makes a new context and consults no script, so each call logs the next ctx label.
TvkHandleCtx_t tvk_createHandleCtx1(TvkStore_t store) {
    return fake::Guard<TvkHandleCtx_t>("tvk_createHandleCtx1", nullptr, [&](State &s) {
        fake::Use(s, store, "store", "tvk_createHandleCtx1");
        Handle *h = fake::Make(s, "ctx");
        s.log.push_back(fake::Line(s, "tvk_createHandleCtx1", store) + " -> " + h->label());
        return fake::As<tvk_handle_ctx>(h);
    });
}

// The context made is a plain ctx: the stream is only checked, and the fake keeps no link between
// the two.
TvkHandleCtx_t tvk_createHandleCtx2(TvkStore_t store, TvkIOContext_t stream) {
    return fake::Guard<TvkHandleCtx_t>("tvk_createHandleCtx2", nullptr, [&](State &s) {
        fake::Use(s, store, "store", "tvk_createHandleCtx2");
        fake::Use(s, stream, "io", "tvk_createHandleCtx2");
        Handle *h = fake::Make(s, "ctx");
        s.log.push_back(fake::Line(s, "tvk_createHandleCtx2", store, stream) + " -> " + h->label());
        return fake::As<tvk_handle_ctx>(h);
    });
}

// An unusable context answers 0 instead of a stored code.
int tvk_getHandleCtxErrorCode(TvkHandleCtx_t ctx) {
    return fake::Guard<int>("tvk_getHandleCtxErrorCode", 0, [&](State &s) {
        Handle *h = fake::Use(s, ctx, "ctx", "tvk_getHandleCtxErrorCode");
        int code = h ? h->code : 0;
        s.log.push_back(fake::Line(s, "tvk_getHandleCtxErrorCode", ctx) + " -> " +
                        std::to_string(code));
        return code;
    });
}

// Returns a pointer into the context's stored message, or NULL when none is set; a later call on
// the same context that sets a new message replaces what it points at.
const char *tvk_getHandleCtxErrorMsg(TvkHandleCtx_t ctx) {
    return fake::Guard<const char *>("tvk_getHandleCtxErrorMsg", nullptr, [&](State &s) {
        Handle *h = fake::Use(s, ctx, "ctx", "tvk_getHandleCtxErrorMsg");
        const char *msg = (h && h->msg) ? h->msg->c_str() : nullptr;
        s.log.push_back(fake::Line(s, "tvk_getHandleCtxErrorMsg", ctx) + " -> " +
                        fake::Arg(s, msg));
        return msg;
    });
}

void tvk_freeHandleCtx(TvkHandleCtx_t ctx) {
    fake::GuardVoid("tvk_freeHandleCtx",
                    [&](State &s) { fake::Release(s, ctx, "ctx", "tvk_freeHandleCtx"); });
}

// ---- file-system operations ----

bool tvk_mkdir(TvkHandleCtx_t ctx, const char *path, bool recursive, int mode,
               TvkOptions_t options) {
    // The per-call option set is logged last, after the operation's own arguments.
    return fake::BoolCall("tvk_mkdir", ctx, path, recursive, mode, fake::PerCall{options});
}

bool tvk_remove(TvkHandleCtx_t ctx, const char *path, bool recursive, TvkOptions_t options) {
    return fake::BoolCall("tvk_remove", ctx, path, recursive, fake::PerCall{options});
}

bool tvk_exists(TvkHandleCtx_t ctx, const char *path, TvkOptions_t options) {
    return fake::BoolCall("tvk_exists", ctx, path, fake::PerCall{options});
}

bool tvk_rename(TvkHandleCtx_t ctx, const char *oldpath, const char *newpath,
                TvkOptions_t options) {
    return fake::BoolCall("tvk_rename", ctx, oldpath, newpath, fake::PerCall{options});
}

// The new status handle holds a copy of the reply's record.
TvkFileStatus_t tvk_getFileStatus(TvkHandleCtx_t ctx, const char *path, TvkOptions_t options) {
    return fake::Guard<TvkFileStatus_t>("tvk_getFileStatus", nullptr, [&](State &s) {
        Handle *h = fake::HandleCall(
            s, "tvk_getFileStatus", "status",
            [](State &, Handle *h, const fake::Reply &r) { h->status = r.status; }, ctx, path,
            fake::PerCall{options});
        return fake::As<tvk_file_status>(h);
    });
}

// The listing's entries get handles of their own through FillListing.
TvkListDirResult_t tvk_listDir(TvkHandleCtx_t ctx, const char *path, bool recursive,
                               TvkOptions_t options) {
    return fake::Guard<TvkListDirResult_t>("tvk_listDir", nullptr, [&](State &s) {
        Handle *h = fake::HandleCall(
            s, "tvk_listDir", "listing",
            [](State &s, Handle *h, const fake::Reply &r) { fake::FillListing(s, h, r.listing); },
            ctx, path, recursive, fake::PerCall{options});
        return fake::As<tvk_list_dir_result>(h);
    });
}

TvkContentSummary_t tvk_getContentSummary(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                          TvkOptions_t options) {
    return fake::Guard<TvkContentSummary_t>("tvk_getContentSummary", nullptr, [&](State &s) {
        Handle *h = fake::HandleCall(
            s, "tvk_getContentSummary", "summary",
            [](State &, Handle *h, const fake::Reply &r) { h->summary = r.summary; }, ctx, path,
            recursive, fake::PerCall{options});
        return fake::As<tvk_content_summary>(h);
    });
}

bool tvk_setPermission(TvkHandleCtx_t ctx, const char *path, int perm, TvkOptions_t options) {
    return fake::BoolCall("tvk_setPermission", ctx, path, perm, fake::PerCall{options});
}

bool tvk_setOwner(TvkHandleCtx_t ctx, const char *path, const char *user, const char *group,
                  TvkOptions_t options) {
    return fake::BoolCall("tvk_setOwner", ctx, path, user, group, fake::PerCall{options});
}

// The submitted arguments are logged in their own order, with the option set last.
TvkOperationCall_t tvk_mkdirAsync(TvkHandleCtx_t ctx, const char *path, bool recursive, int mode,
                                  TvkOptions_t options) {
    return fake::Submit("tvk_mkdirAsync", ctx, options, path, recursive, mode);
}

TvkOperationCall_t tvk_removeAsync(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                   TvkOptions_t options) {
    return fake::Submit("tvk_removeAsync", ctx, options, path, recursive);
}

TvkOperationCall_t tvk_existsAsync(TvkHandleCtx_t ctx, const char *path, TvkOptions_t options) {
    return fake::Submit("tvk_existsAsync", ctx, options, path);
}

TvkOperationCall_t tvk_renameAsync(TvkHandleCtx_t ctx, const char *oldpath, const char *newpath,
                                   TvkOptions_t options) {
    return fake::Submit("tvk_renameAsync", ctx, options, oldpath, newpath);
}

TvkOperationCall_t tvk_getFileStatusAsync(TvkHandleCtx_t ctx, const char *path,
                                          TvkOptions_t options) {
    return fake::Submit("tvk_getFileStatusAsync", ctx, options, path);
}

TvkOperationCall_t tvk_listDirAsync(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                    TvkOptions_t options) {
    return fake::Submit("tvk_listDirAsync", ctx, options, path, recursive);
}

TvkOperationCall_t tvk_getContentSummaryAsync(TvkHandleCtx_t ctx, const char *path, bool recursive,
                                              TvkOptions_t options) {
    return fake::Submit("tvk_getContentSummaryAsync", ctx, options, path, recursive);
}

TvkOperationCall_t tvk_setPermissionAsync(TvkHandleCtx_t ctx, const char *path, int perm,
                                          TvkOptions_t options) {
    return fake::Submit("tvk_setPermissionAsync", ctx, options, path, perm);
}

TvkOperationCall_t tvk_setOwnerAsync(TvkHandleCtx_t ctx, const char *path, const char *user,
                                     const char *group, TvkOptions_t options) {
    return fake::Submit("tvk_setOwnerAsync", ctx, options, path, user, group);
}

// ---- streams ----

TvkIOContext_t tvk_open(TvkHandleCtx_t ctx, const char *path, int flags, int mode,
                        TvkOptions_t options) {
    // An io handle carries no data; only its label and freed flag matter.
    return fake::Guard<TvkIOContext_t>("tvk_open", nullptr, [&](State &s) {
        Handle *h = fake::HandleCall(
            s, "tvk_open", "io", [](State &, Handle *, const fake::Reply &) {}, ctx, path, flags,
            mode, fake::PerCall{options});
        return fake::As<tvk_io_context>(h);
    });
}

namespace {

// Writes the reply's bytes (or 'x's for a count without data) into the
// buffer, never more than `length`.
int64_t ReadCall(const char *fn, TvkHandleCtx_t ctx, void *buffer, uint64_t length,
                 const int64_t *offset, TvkOptions_t options) {
    // Only a positive count writes into the buffer: the reply's bytes, or as many 'x's as the
    // count when it carries none, at most length of them; Reply::Value(3) against a request for 2
    // copies "xx" and still returns 3.
    return fake::Guard<int64_t>(fn, 0, [&](State &s) {
        fake::Use(s, ctx, "ctx", fn);
        fake::Reply r = fake::Next(s, fn);
        fake::SetCtx(s, ctx, r, fn);
        if (r.value > 0) {
            std::string bytes = r.data.empty() ? std::string(r.value, 'x') : r.data;
            std::memcpy(buffer, bytes.data(), std::min<uint64_t>(bytes.size(), length));
        }
        const void *at = buffer;
        // Cast so that the unsigned long overload of Arg renders the length.
        auto count = static_cast<unsigned long>(length);
        // Only pread passes an offset, so only its line carries one, placed before the option set.
        std::string line = offset ? fake::Line(s, fn, ctx, at, count, static_cast<long>(*offset),
                                               fake::PerCall{options})
                                  : fake::Line(s, fn, ctx, at, count, fake::PerCall{options});
        s.log.push_back(line + " -> " + std::to_string(r.value));
        return r.value;
    });
}

}  // namespace

int64_t tvk_read(TvkHandleCtx_t ctx, void *buffer, uint64_t length, TvkOptions_t options) {
    return ReadCall("tvk_read", ctx, buffer, length, nullptr, options);
}

int64_t tvk_pread(TvkHandleCtx_t ctx, void *buffer, uint64_t length, int64_t offset,
                  TvkOptions_t options) {
    return ReadCall("tvk_pread", ctx, buffer, length, &offset, options);
}

int64_t tvk_preadv(TvkHandleCtx_t ctx, TvkFileBuffers_t buffers, TvkLongs_t lengths,
                   TvkLongs_t offsets, TvkOptions_t options) {
    // All four handles are checked, but nothing is written into the buffers; the answer is the
    // script's value, 0 by default.
    return fake::Guard<int64_t>("tvk_preadv", 0, [&](State &s) {
        fake::Use(s, buffers, "buffers", "tvk_preadv");
        fake::Use(s, lengths, "longs", "tvk_preadv");
        fake::Use(s, offsets, "longs", "tvk_preadv");
        fake::Use(s, ctx, "ctx", "tvk_preadv");
        fake::Reply r = fake::Next(s, "tvk_preadv");
        fake::SetCtx(s, ctx, r, "tvk_preadv");
        s.log.push_back(
            fake::Line(s, "tvk_preadv", ctx, buffers, lengths, offsets, fake::PerCall{options}) +
            " -> " + std::to_string(r.value));
        return r.value;
    });
}

// The data pointer prints as its raw address, so a test can see which bytes were handed over.
int64_t tvk_write(TvkHandleCtx_t ctx, const void *data, uint64_t length, TvkOptions_t options) {
    return fake::Int64Call("tvk_write", ctx, data, static_cast<unsigned long>(length),
                           fake::PerCall{options});
}

bool tvk_flush(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return fake::BoolCall("tvk_flush", ctx, fake::PerCall{options});
}

int64_t tvk_tell(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return fake::Int64Call("tvk_tell", ctx, fake::PerCall{options});
}

int64_t tvk_seek(TvkHandleCtx_t ctx, int64_t offset, TvkOptions_t options) {
    return fake::Int64Call("tvk_seek", ctx, static_cast<long>(offset), fake::PerCall{options});
}

int64_t tvk_getFileLength(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return fake::Int64Call("tvk_getFileLength", ctx, fake::PerCall{options});
}

// A false answer is a failed close, which the binding answers by keeping the stream open.
bool tvk_close(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return fake::BoolCall("tvk_close", ctx, fake::PerCall{options});
}

// Frees the io handle only; contexts bound to it are not touched.
void tvk_freeIOContext(TvkIOContext_t stream) {
    fake::GuardVoid("tvk_freeIOContext",
                    [&](State &s) { fake::Release(s, stream, "io", "tvk_freeIOContext"); });
}

// Stream submissions take the same Submit path; the buffer pointer prints as its address.
TvkOperationCall_t tvk_readAsync(TvkHandleCtx_t ctx, void *buffer, uint64_t length,
                                 TvkOptions_t options) {
    return fake::Submit("tvk_readAsync", ctx, options, static_cast<const void *>(buffer),
                        static_cast<unsigned long>(length));
}

TvkOperationCall_t tvk_preadAsync(TvkHandleCtx_t ctx, void *buffer, uint64_t length, int64_t offset,
                                  TvkOptions_t options) {
    return fake::Submit("tvk_preadAsync", ctx, options, static_cast<const void *>(buffer),
                        static_cast<unsigned long>(length), static_cast<long>(offset));
}

TvkOperationCall_t tvk_preadvAsync(TvkHandleCtx_t ctx, TvkFileBuffers_t buffers, TvkLongs_t lengths,
                                   TvkLongs_t offsets, TvkOptions_t options) {
    return fake::Submit("tvk_preadvAsync", ctx, options, buffers, lengths, offsets);
}

TvkOperationCall_t tvk_writeAsync(TvkHandleCtx_t ctx, const void *data, uint64_t length,
                                  TvkOptions_t options) {
    return fake::Submit("tvk_writeAsync", ctx, options, data, static_cast<unsigned long>(length));
}

TvkOperationCall_t tvk_flushAsync(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return fake::Submit("tvk_flushAsync", ctx, options);
}

TvkOperationCall_t tvk_tellAsync(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return fake::Submit("tvk_tellAsync", ctx, options);
}

TvkOperationCall_t tvk_seekAsync(TvkHandleCtx_t ctx, int64_t offset, TvkOptions_t options) {
    return fake::Submit("tvk_seekAsync", ctx, options, static_cast<long>(offset));
}

TvkOperationCall_t tvk_getFileLengthAsync(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return fake::Submit("tvk_getFileLengthAsync", ctx, options);
}

TvkOperationCall_t tvk_closeAsync(TvkHandleCtx_t ctx, TvkOptions_t options) {
    return fake::Submit("tvk_closeAsync", ctx, options);
}

// ---- driving asynchronous calls ----

bool tvk_perform(TvkHandleCtx_t ctx, TvkOperationCall_t call) {
    // Perform, wait and cancel answer from their scripts and never run a completion; only the
    // complete* functions deliver results.
    return fake::BoolCall("tvk_perform", ctx, call);
}

bool tvk_wait(TvkHandleCtx_t ctx, TvkOperationCall_t call) {
    return fake::BoolCall("tvk_wait", ctx, call);
}

bool tvk_cancel(TvkHandleCtx_t ctx, TvkOperationCall_t call) {
    return fake::BoolCall("tvk_cancel", ctx, call);
}

// Freeing the call does not remove its pending entry, which is keyed by label, so a completion can
// still be delivered afterwards.
void tvk_freeOperationCall(TvkOperationCall_t call) {
    fake::GuardVoid("tvk_freeOperationCall",
                    [&](State &s) { fake::Release(s, call, "call", "tvk_freeOperationCall"); });
}

// ---- records ----

namespace {

// Shared shape of the record getters: an unusable record answers fallback, and the line shows the
// record and the answer, with text and bools rendered through Arg and every other type through
// std::to_string.
template <typename R, typename Get>
R Accessor(const char *fn, const void *record, const std::string &kinds, R fallback, Get get) {
    return fake::Guard<R>(fn, fallback, [&](State &s) {
        Handle *h = fake::Use(s, record, kinds, fn);
        R value = h ? get(h) : fallback;
        std::string shown;
        if constexpr (std::is_same_v<R, const char *>) {
            shown = fake::Arg(s, value);
        } else if constexpr (std::is_same_v<R, bool>) {
            shown = fake::Arg(s, value);
        } else {
            // int8_t and int16_t reach std::to_string through integer promotion, so they print as
            // numbers rather than characters.
            shown = std::to_string(value);
        }
        s.log.push_back(std::string(fn) + "(" + fake::Render(s, record) + ") -> " + shown);
        return value;
    });
}

// An absent field becomes a null pointer rather than an empty text.
const char *Text(const std::optional<std::string> &text) {
    return text ? text->c_str() : nullptr;
}

}  // namespace

// Accepts a standalone status and a listing entry alike, since both hold a FileStatus.
const char *tvk_getFileStatusPath(TvkFileStatus_t status) {
    return Accessor<const char *>("tvk_getFileStatusPath", status, "status|entry", nullptr,
                                  [](Handle *h) { return Text(h->status.path); });
}

const char *tvk_getFileStatusUser(TvkFileStatus_t status) {
    return Accessor<const char *>("tvk_getFileStatusUser", status, "status|entry", nullptr,
                                  [](Handle *h) { return Text(h->status.user); });
}

const char *tvk_getFileStatusGroup(TvkFileStatus_t status) {
    return Accessor<const char *>("tvk_getFileStatusGroup", status, "status|entry", nullptr,
                                  [](Handle *h) { return Text(h->status.group); });
}

int8_t tvk_getFileStatusType(TvkFileStatus_t status) {
    return Accessor<int8_t>("tvk_getFileStatusType", status, "status|entry", 0,
                            [](Handle *h) { return h->status.type; });
}

int16_t tvk_getFileStatusPerm(TvkFileStatus_t status) {
    return Accessor<int16_t>("tvk_getFileStatusPerm", status, "status|entry", 0,
                             [](Handle *h) { return h->status.perm; });
}

int64_t tvk_getFileStatusSize(TvkFileStatus_t status) {
    return Accessor<int64_t>("tvk_getFileStatusSize", status, "status|entry", 0,
                             [](Handle *h) { return h->status.size; });
}

int64_t tvk_getFileStatusMtime(TvkFileStatus_t status) {
    return Accessor<int64_t>("tvk_getFileStatusMtime", status, "status|entry", 0,
                             [](Handle *h) { return h->status.mtime; });
}

int64_t tvk_getFileStatusAtime(TvkFileStatus_t status) {
    return Accessor<int64_t>("tvk_getFileStatusAtime", status, "status|entry", 0,
                             [](Handle *h) { return h->status.atime; });
}

// Only a standalone status can be freed here; an entry is freed with its listing, so passing one
// is a fault.
void tvk_freeFileStatus(TvkFileStatus_t status) {
    fake::GuardVoid("tvk_freeFileStatus",
                    [&](State &s) { fake::Release(s, status, "status", "tvk_freeFileStatus"); });
}

// Counts every slot, absent entries included.
int64_t tvk_getListDirResultSize(TvkListDirResult_t result) {
    return Accessor<int64_t>("tvk_getListDirResultSize", result, "listing", 0,
                             [](Handle *h) { return static_cast<int64_t>(h->entries.size()); });
}

// An index outside the listing is a fault and answers NULL; an absent entry answers NULL without a
// fault.
TvkFileStatus_t tvk_getListDirFileStatus(TvkListDirResult_t result, int64_t index) {
    return fake::Guard<TvkFileStatus_t>("tvk_getListDirFileStatus", nullptr, [&](State &s) {
        Handle *h = fake::Use(s, result, "listing", "tvk_getListDirFileStatus");
        Handle *entry = nullptr;
        if (h && index >= 0 && index < static_cast<int64_t>(h->entries.size())) {
            entry = h->entries[index];
        } else if (h) {
            s.faults.push_back("tvk_getListDirFileStatus: index " + std::to_string(index) +
                               " out of range");
        }
        s.log.push_back(
            fake::Line(s, "tvk_getListDirFileStatus", result, static_cast<long>(index)) + " -> " +
            fake::Render(s, entry));
        return fake::As<tvk_file_status>(entry);
    });
}

bool tvk_isListDirResultTruncated(TvkListDirResult_t result) {
    return Accessor<bool>("tvk_isListDirResultTruncated", result, "listing", false,
                          [](Handle *h) { return h->listing.truncated; });
}

const char *tvk_getListDirResultNextMarker(TvkListDirResult_t result) {
    return Accessor<const char *>("tvk_getListDirResultNextMarker", result, "listing", nullptr,
                                  [](Handle *h) { return Text(h->listing.marker); });
}

void tvk_freeListDirResult(TvkListDirResult_t result) {
    fake::GuardVoid("tvk_freeListDirResult", [&](State &s) {
        fake::Release(s, result, "listing", "tvk_freeListDirResult");
    });
}

int64_t tvk_getContentSummaryFileSize(TvkContentSummary_t summary) {
    return Accessor<int64_t>("tvk_getContentSummaryFileSize", summary, "summary", 0,
                             [](Handle *h) { return h->summary.size; });
}

int64_t tvk_getContentSummaryFileCount(TvkContentSummary_t summary) {
    return Accessor<int64_t>("tvk_getContentSummaryFileCount", summary, "summary", 0,
                             [](Handle *h) { return h->summary.files; });
}

int64_t tvk_getContentSummaryDirectoryCount(TvkContentSummary_t summary) {
    return Accessor<int64_t>("tvk_getContentSummaryDirectoryCount", summary, "summary", 0,
                             [](Handle *h) { return h->summary.dirs; });
}

void tvk_freeContentSummary(TvkContentSummary_t summary) {
    fake::GuardVoid("tvk_freeContentSummary", [&](State &s) {
        fake::Release(s, summary, "summary", "tvk_freeContentSummary");
    });
}

TvkLongs_t tvk_createLongs(void) {
    return fake::Guard<TvkLongs_t>("tvk_createLongs", nullptr, [](State &s) {
        Handle *h = fake::Make(s, "longs");
        s.log.push_back("tvk_createLongs() -> " + h->label());
        return fake::As<tvk_longs>(h);
    });
}

// The value is stored only when the array is usable, but the line is logged either way.
void tvk_appendLong(TvkLongs_t longs, int64_t value) {
    fake::GuardVoid("tvk_appendLong", [&](State &s) {
        if (Handle *h = fake::Use(s, longs, "longs", "tvk_appendLong")) {
            h->longs.push_back(value);
        }
        s.log.push_back(fake::Line(s, "tvk_appendLong", longs, static_cast<long>(value)));
    });
}

int64_t tvk_getLongsSize(TvkLongs_t longs) {
    return Accessor<int64_t>("tvk_getLongsSize", longs, "longs", 0,
                             [](Handle *h) { return static_cast<int64_t>(h->longs.size()); });
}

void tvk_freeLongs(TvkLongs_t longs) {
    fake::GuardVoid("tvk_freeLongs",
                    [&](State &s) { fake::Release(s, longs, "longs", "tvk_freeLongs"); });
}

TvkFileBuffers_t tvk_createFileBuffers(void) {
    return fake::Guard<TvkFileBuffers_t>("tvk_createFileBuffers", nullptr, [](State &s) {
        Handle *h = fake::Make(s, "buffers");
        s.log.push_back("tvk_createFileBuffers() -> " + h->label());
        return fake::As<tvk_file_buffers>(h);
    });
}

// Stores the buffer address and never reads through it.
void tvk_appendFileBuffer(TvkFileBuffers_t buffers, void *buffer) {
    fake::GuardVoid("tvk_appendFileBuffer", [&](State &s) {
        if (Handle *h = fake::Use(s, buffers, "buffers", "tvk_appendFileBuffer")) {
            h->buffers.push_back(buffer);
        }
        s.log.push_back(
            fake::Line(s, "tvk_appendFileBuffer", buffers, static_cast<const void *>(buffer)));
    });
}

int64_t tvk_getFileBuffersSize(TvkFileBuffers_t buffers) {
    return Accessor<int64_t>("tvk_getFileBuffersSize", buffers, "buffers", 0,
                             [](Handle *h) { return static_cast<int64_t>(h->buffers.size()); });
}

void tvk_freeFileBuffers(TvkFileBuffers_t buffers) {
    fake::GuardVoid("tvk_freeFileBuffers",
                    [&](State &s) { fake::Release(s, buffers, "buffers", "tvk_freeFileBuffers"); });
}
