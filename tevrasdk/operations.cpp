/*
 * Runs each synchronous call of the C interface inside one frame, RunCall, which clears the handle
 * context, checks its handles and consults the store's failpoint for the call before running the
 * call's body. It also turns any failure or exception into a code and message left in the context.
 * Stream calls share a tvk_io_context: `life` is held shared by each call and exclusively by
 * Close, `readMu` orders sequential reads and seeks against `pos`, and `failMu` guards the first
 * write failure, which decides what Close publishes. Listings and summaries leave out files named
 * like a writer's temporary file, and new names of that shape are refused.
 */
#include "operations.h"

#include <cerrno>
#include <climits>

#include <algorithm>
#include <limits>
#include <new>
#include <type_traits>

#include "temp_name.h"

namespace tvk {

// Stores the status in the context and, when there is a store, logs a line naming the store's URI,
// the call, the code and the message.
void ReportFailure(tvk_handle_ctx *ctx, Call call, const Status &s) noexcept {
    try {
        ctx->Set(s);
        if (ctx->core) {
            ctx->core->logger().Line(StrCat(ctx->core->uri().text, ": ", CallName(call),
                                            " failed with code ", s.code(), ": ", s.message()));
        }
    } catch (...) {
        // Building the message or the log line threw, so only the numeric code is kept and the
        // caller still sees which failure it was.
        ctx->code = s.code();  // the message could not be copied; the code stands
    }
}

// Only writes and flushes on a writing stream of this same store are marked; reads, other calls,
// and a stream belonging to another store leave nothing behind.
void NoteWriterFailure(tvk_handle_ctx *ctx, Call call, const Status &s) noexcept {
    if ((call != Call::kWrite && call != Call::kFlush) || ctx->stream == nullptr ||
        ctx->stream->core != ctx->core || ctx->stream->mode == OpenMode::kRead) {
        return;
    }
    tvk_io_context &stream = *ctx->stream;
    // `failMu` guards `writeFailure`, because several threads may write through one stream and
    // Close reads the mark under the same lock.
    std::lock_guard<std::mutex> lock(stream.failMu);
    if (!stream.writeFailure.ok()) {
        return;  // the first failure is the one to report
    }
    // A status that reports success still marks the writer, with the I/O error code, so the writer
    // cannot later publish.
    int code = s.ok() ? TVK_EIO : s.code();
    try {
        stream.writeFailure =
            Status(code, StrCat("an earlier ", CallName(call), " failed (", s.message(), ")"));
    } catch (...) {
        // If the message cannot be built, the code alone is kept, because Close only tests ok() to
        // decide whether to publish.
        stream.writeFailure = Status(code, std::string());  // the mark matters, not the text
    }
}

namespace {

// Selects how much CheckTarget demands of the context: a store only, a store that may not yet be
// initialised, or a store together with one of its own streams.
enum class Target {
    kUninitialisedStore,  // tvk_init
    kStore,               // file-system calls
    kStream,              // stream calls: the context must carry a stream of its store
};

Status CheckTarget(const tvk_handle_ctx &ctx, Target target) {
    if (!ctx.core) {
        return InvalidArgument("the handle context has no store (created for a NULL store)");
    }
    // The flag is true only for tvk_init. The other targets pass false, and only a stream call
    // goes on to the stream checks below.
    Status s = ctx.core->CheckUsable(target == Target::kUninitialisedStore);
    if (!s.ok() || target != Target::kStream) {
        return s;
    }
    if (ctx.stream == nullptr) {
        return InvalidArgument("the handle context has no stream (NULL I/O context)");
    }
    // A stream opened from one store and passed in a context of another is refused, so one store's
    // calls never touch another store's files.
    if (ctx.stream->core != ctx.core) {
        return InvalidArgument(
            StrCat("the stream of ", ctx.stream->path, " belongs to another store"));
    }
    return Status::OK();
}

// The return value a failpoint's "ret" asks for, in the call's result type.
template <typename R>
R RetValue(int64_t ret) {
    // A bool answers whether ret is non-zero, a pointer result is always nullptr whatever ret
    // says, and an integer is ret converted. For example, ret 5 on Read gives 5.
    if constexpr (std::is_same_v<R, bool>) {
        return ret != 0;
    } else if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return static_cast<R>(ret);
    }
}

// Only Read and Pread let a non-negative failpoint ret run the body as a short-read cap. Preadv is
// not included, so any ret makes it return without running.
bool IsRead(Call call) {
    return call == Call::kRead || call == Call::kPread;
}

// A failed call's outcome, in the context and in the writer it concerns.
void Fail(tvk_handle_ctx *ctx, Call call, const Status &s) noexcept {
    NoteWriterFailure(ctx, call, s);
    ReportFailure(ctx, call, s);
}

// The frame of every call: handle checks, the failpoint, the body, and the
// conversion of any exception into a code. `body(&result, decision)` returns
// the call's status and, on success, its result.
template <typename R, typename Body>
R RunCall(tvk_handle_ctx *ctx, Call call, Target target, R failure, Body &&body) noexcept {
    // A null context has nowhere to hold a code, so the call returns its failure value without
    // reporting anything.
    if (ctx == nullptr) {
        return failure;
    }
    try {
        // Clearing first keeps an earlier call's code and message from being read as this call's
        // outcome.
        ctx->Clear();
        Status s = CheckTarget(*ctx, target);
        if (!s.ok()) {
            // Handle failures are reported but do not go through Fail, so they never mark a
            // writer; a stream of another store would be refused anyway.
            ReportFailure(ctx, call, s);
            return failure;
        }
        // The failpoint is consulted only after the handles are checked, so a failpoint is never
        // counted against a call that had no usable store.
        FailDecision d = ctx->core->failpoints().Check(call);
        // A failpoint with a code fails the call even when it also sets ret. For example, code
        // plus ret 3 on Write returns 3 yet still marks the writer.
        if (d.hit && d.code != 0) {
            Fail(ctx, call, Status(d.code, d.msg));
            return d.hasRet ? RetValue<R>(d.ret) : failure;
        }
        // A ret without a code skips the body entirely, except for a read with a non-negative ret,
        // which runs with that ret as its cap. A read with ret -1 returns -1 without reading.
        if (d.hit && d.hasRet && !(IsRead(call) && d.ret >= 0)) {
            // The call did not run: a write's bytes never reached its file,
            // and a flush that answers false has failed.
            if (call == Call::kWrite || (call == Call::kFlush && d.ret == 0)) {
                NoteWriterFailure(ctx, call, Status(TVK_EIO, StrCat("failpoint ", CallName(call))));
            }
            return RetValue<R>(d.ret);
        }
        // The result starts as the failure value and is returned only when the body succeeds, so a
        // body that fails after partly filling it cannot leak that value.
        R result = failure;
        s = body(&result, d);
        if (!s.ok()) {
            Fail(ctx, call, s);
            return failure;
        }
        return result;
    } catch (const std::bad_alloc &) {
        // Out of memory has its own message, because what() of bad_alloc says little. Every
        // exception ends as the I/O error code.
        Fail(ctx, call, Status(TVK_EIO, StrCat(CallName(call), ": out of memory")));
    } catch (const std::exception &e) {
        Fail(ctx, call, Status(TVK_EIO, StrCat(CallName(call), ": ", e.what())));
    } catch (...) {
        Fail(ctx, call, Status(TVK_EIO, StrCat(CallName(call), ": unexpected failure")));
    }
    return failure;
}

// Resolves the caller's path text against the store's URI. The resolver is responsible for any
// invalid or null text.
Status PathOf(const tvk_handle_ctx &ctx, const char *text, StorePath *path) {
    return ResolveStorePath(ctx.core->uri(), text, path);
}

Status RootRefused(const char *op) {
    return Status(TVK_EACCES, StrCat(op, " /: refused on the store root"));
}

// Builds the message for a stream used against its mode, such as writing to a reader or reading
// from a writer.
Status NotOpenFor(const tvk_io_context &stream, const char *what) {
    return InvalidArgument(StrCat(stream.path, ": stream is not open for ", what));
}

Status ClosedStream(const tvk_io_context &stream) {
    return InvalidArgument(StrCat(stream.path, ": stream is closed"));
}

Status NullArgument(const char *what) {
    return InvalidArgument(StrCat(what, " is NULL"));
}

// The refusal of a new name of the shape of a writer's temporary file,
// which listings leave out; `what` is the call and its paths.
Status ReservedForWriters(const std::string &what) {
    return InvalidArgument(StrCat(what, ": the name is reserved for writers' temporary files"));
}

// What a writer may create: names the system can hold, checked before a byte
// is written, and none reserved for writers' temporary files.
Status CheckNewName(const char *op, const StorePath &path) {
    // Each path component is checked against NAME_MAX. For example, a 300-byte component fails
    // with ENAMETOOLONG when NAME_MAX is 255.
    for (const std::string &part : path.parts()) {
        if (part.size() > NAME_MAX) {
            return ErrnoStatus(ENAMETOOLONG, op, path.Text());
        }
    }
    // The root has no name of its own, so only non-root paths are checked against the reserved
    // temporary-file shape.
    if (!path.IsRoot() && IsWriterTempName(path.Name())) {
        return ReservedForWriters(StrCat(op, " ", path.Text()));
    }
    return Status::OK();
}

// A writer's temporary file, open or left behind by a writer that was
// killed before it could publish: listings and summaries leave it out.
bool IsWriterTemp(std::string_view path, const EntryInfo &e) {
    // Only regular files can be writer temporaries, so a directory or link with such a name stays
    // listed.
    if (e.type != TVK_FILE_TYPE_FILE) {
        return false;
    }
    size_t slash = path.rfind('/');
    // The name is the text after the last slash, or the whole path when there is no slash. For
    // example, "d/x" gives "x".
    return IsWriterTempName(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

// Removes the entries in place, with erase-remove, and keeps the order of the rest.
void DropWriterTemps(std::vector<EntryInfo> *entries) {
    entries->erase(std::remove_if(entries->begin(), entries->end(),
                                  [](const EntryInfo &e) { return IsWriterTemp(e.path, e); }),
                   entries->end());
}

// Positioned read of up to n bytes into the stream's file, honouring a
// failpoint's short-read cap. *got is -1 at the end of the file.
Status ReadAt(tvk_io_context &stream, void *buffer, uint64_t length, int64_t offset,
              const FailDecision &d, int64_t *got) {
    // The length is capped at the largest int64_t so that the count of bytes read fits the signed
    // result.
    uint64_t n = std::min<uint64_t>(length, std::numeric_limits<int64_t>::max());
    // A failpoint ret of 0 answers 0 without touching the file, which is a zero-byte read and not
    // the end of the file. A ret of 10 with length 100 reads at most 10 bytes.
    if (d.hit && d.hasRet && d.ret >= 0) {
        n = std::min<uint64_t>(n, static_cast<uint64_t>(d.ret));
        if (n == 0) {
            *got = 0;
            return Status::OK();
        }
    }
    int64_t r = 0;
    // A read of 0 bytes from the file is taken as the end of the file and reported as -1.
    Status s = stream.file->Pread(buffer, n, offset, &r);
    if (s.ok()) {
        *got = r == 0 ? -1 : r;
    }
    return s;
}

}  // namespace

// Exposes the same checks as RunCall to callers outside this file, picking the stream target or
// the plain store target.
Status CheckCallTarget(const tvk_handle_ctx &ctx, bool stream) {
    return CheckTarget(ctx, stream ? Target::kStream : Target::kStore);
}

bool Init(tvk_handle_ctx *ctx, const char *user) noexcept {
    return RunCall(ctx, Call::kInit, Target::kUninitialisedStore, false,
                   [&](bool *out, const FailDecision &) {
                       // A null user becomes the empty string before it reaches the store's Init.
                       Status s = ctx->core->Init(user != nullptr ? user : "");
                       *out = s.ok();
                       return s;
                   });
}

// The mode and the recursive flag go to the backend as given; this layer checks only the path and
// the handles.
bool Mkdir(tvk_handle_ctx *ctx, const char *path, bool recursive, int mode) noexcept {
    return RunCall(ctx, Call::kMkdir, Target::kStore, false, [&](bool *out, const FailDecision &) {
        StorePath p;
        Status s = PathOf(*ctx, path, &p);
        if (s.ok()) {
            s = ctx->core->backend().Mkdir(p, recursive, mode);
        }
        *out = s.ok();
        return s;
    });
}

// Removing the root is refused with the permission-denied code before the backend is asked.
bool Remove(tvk_handle_ctx *ctx, const char *path, bool recursive) noexcept {
    return RunCall(ctx, Call::kRemove, Target::kStore, false, [&](bool *out, const FailDecision &) {
        StorePath p;
        Status s = PathOf(*ctx, path, &p);
        if (s.ok() && p.IsRoot()) {
            s = RootRefused("remove");
        }
        if (s.ok()) {
            s = ctx->core->backend().Remove(p, recursive);
        }
        *out = s.ok();
        return s;
    });
}

// The answer comes from the backend through `out`. A missing path is a successful call that
// answers false.
bool Exists(tvk_handle_ctx *ctx, const char *path) noexcept {
    return RunCall(ctx, Call::kExists, Target::kStore, false, [&](bool *out, const FailDecision &) {
        StorePath p;
        Status s = PathOf(*ctx, path, &p);
        if (s.ok()) {
            s = ctx->core->backend().Exists(p, out);
        }
        return s;
    });
}

// Both paths are resolved first, and the checks below run in order: the root, moving into its own
// subtree, then reserved names.
bool Rename(tvk_handle_ctx *ctx, const char *oldpath, const char *newpath,
            Replace replace) noexcept {
    return RunCall(ctx, Call::kRename, Target::kStore, false, [&](bool *out, const FailDecision &) {
        StorePath from;
        StorePath to;
        Status s = PathOf(*ctx, oldpath, &from);
        if (s.ok()) {
            s = PathOf(*ctx, newpath, &to);
        }
        if (!s.ok()) {
            return s;
        }
        if (from.IsRoot() || to.IsRoot()) {
            return RootRefused("rename");
        }
        // Refuses a move into the source's own subtree, such as /a to /a/b. Renaming /a to /a
        // itself passes on to the backend.
        if (from.Contains(to) && from.parts() != to.parts()) {
            return InvalidArgument(StrCat("rename ", from.Text(), " to ", to.Text(),
                                          ": cannot move a directory below itself"));
        }
        // Only the destination name is checked, so an existing temporary can still be renamed away
        // but no other name can be turned into one.
        if (IsWriterTempName(to.Name())) {
            return ReservedForWriters(StrCat("rename ", from.Text(), " to ", to.Text()));
        }
        s = ctx->core->backend().Rename(from, to, replace);
        *out = s.ok();
        return s;
    });
}

// The caller owns the returned status. On failure the unique_ptr frees it and the result is
// nullptr.
tvk_file_status *GetFileStatus(tvk_handle_ctx *ctx, const char *path) noexcept {
    return RunCall(ctx, Call::kGetFileStatus, Target::kStore,
                   static_cast<tvk_file_status *>(nullptr),
                   [&](tvk_file_status **out, const FailDecision &) {
                       StorePath p;
                       Status s = PathOf(*ctx, path, &p);
                       if (!s.ok()) {
                           return s;
                       }
                       auto status = std::make_unique<tvk_file_status>();
                       Backend &backend = ctx->core->backend();
                       // Stats the entry itself (LastLink::kEntry), while GetContentSummary
                       // follows the final link with kFollow.
                       s = backend.Stat(p, LastLink::kEntry, "getFileStatus", &status->info);
                       if (s.ok()) {
                           *out = status.release();
                       }
                       return s;
                   });
}

// Writer temporaries are dropped after the backend returns them, so the result owned by the caller
// holds only visible entries.
tvk_list_dir_result *ListDir(tvk_handle_ctx *ctx, const char *path, bool recursive) noexcept {
    return RunCall(ctx, Call::kListDir, Target::kStore, static_cast<tvk_list_dir_result *>(nullptr),
                   [&](tvk_list_dir_result **out, const FailDecision &) {
                       StorePath p;
                       Status s = PathOf(*ctx, path, &p);
                       if (!s.ok()) {
                           return s;
                       }
                       std::vector<EntryInfo> entries;
                       s = ctx->core->backend().ListDir(p, recursive, &entries);
                       if (!s.ok()) {
                           return s;
                       }
                       DropWriterTemps(&entries);
                       auto result = std::make_unique<tvk_list_dir_result>();
                       result->entries.reserve(entries.size());
                       for (auto &e : entries) {
                           // Each entry is moved into the result rather than copied, so `entries`
                           // is left emptied.
                           result->entries.push_back(tvk_file_status{std::move(e)});
                       }
                       *out = result.release();
                       return s;
                   });
}

// Counts the path itself, then, for a directory, what Walk visits. For example, a directory with a
// subdirectory and files of 10 and 5 bytes gives two directories, two files and 15 bytes when Walk
// reaches them all.
tvk_content_summary *GetContentSummary(tvk_handle_ctx *ctx, const char *path,
                                       bool recursive) noexcept {
    return RunCall(ctx, Call::kGetContentSummary, Target::kStore,
                   static_cast<tvk_content_summary *>(nullptr),
                   [&](tvk_content_summary **out, const FailDecision &) {
                       StorePath p;
                       Status s = PathOf(*ctx, path, &p);
                       EntryInfo self;
                       Backend &backend = ctx->core->backend();
                       if (s.ok()) {
                           // Unlike GetFileStatus, the final link is followed, so a link to a
                           // directory is summarised as that directory.
                           s = backend.Stat(p, LastLink::kFollow, "getContentSummary", &self);
                       }
                       if (!s.ok()) {
                           return s;
                       }
                       auto summary = std::make_unique<tvk_content_summary>();
                       // Links and special files are neither files nor directories here.
                       auto count = [&](const EntryInfo &e) {
                           if (e.type == TVK_FILE_TYPE_DIRECTORY) {
                               ++summary->directories;
                           } else if (e.type == TVK_FILE_TYPE_FILE) {
                               ++summary->files;
                               summary->bytes += e.length;
                           }
                       };
                       count(self);
                       // Counted as walked, not collected: a deep tree's paths
                       // would take memory growing with the square of its depth.
                       if (self.type == TVK_FILE_TYPE_DIRECTORY) {
                           // The path itself is not run through IsWriterTemp, so asking for the
                           // summary of a temporary by name counts it.
                           s = ctx->core->backend().Walk(
                               p, recursive, [&](const std::string &where, EntryInfo &&e) {
                                   if (!IsWriterTemp(where, e)) {
                                       count(e);
                                   }
                                   return Status::OK();
                               });
                           if (!s.ok()) {
                               return s;
                           }
                       }
                       *out = summary.release();
                       return s;
                   });
}

// Only the low twelve bits are kept: the permission bits plus setuid, setgid and sticky. For
// example, 0100644 becomes 0644.
bool SetPermission(tvk_handle_ctx *ctx, const char *path, int perm) noexcept {
    return RunCall(ctx, Call::kSetPermission, Target::kStore, false,
                   [&](bool *out, const FailDecision &) {
                       StorePath p;
                       Status s = PathOf(*ctx, path, &p);
                       if (s.ok()) {
                           s = ctx->core->backend().SetPermission(p, perm & 07777);
                       }
                       *out = s.ok();
                       return s;
                   });
}

// A null user or group becomes the empty string before it reaches the backend.
bool SetOwner(tvk_handle_ctx *ctx, const char *path, const char *user, const char *group) noexcept {
    return RunCall(ctx, Call::kSetOwner, Target::kStore, false,
                   [&](bool *out, const FailDecision &) {
                       StorePath p;
                       Status s = PathOf(*ctx, path, &p);
                       if (s.ok()) {
                           s = ctx->core->backend().SetOwner(p, user != nullptr ? user : "",
                                                             group != nullptr ? group : "");
                       }
                       *out = s.ok();
                       return s;
                   });
}

// Returns a new stream owned by the caller, to be closed with Close. Its position starts at 0 for
// a reader and at the file size the backend reports for a writer.
tvk_io_context *Open(tvk_handle_ctx *ctx, const char *path, int flags, int mode) noexcept {
    return RunCall(
        ctx, Call::kOpen, Target::kStore, static_cast<tvk_io_context *>(nullptr),
        [&](tvk_io_context **out, const FailDecision &) {
            OpenMode how;
            // The flags must match one of the three combinations exactly. For example, read
            // together with append is refused, and the flags appear in hex in the message.
            if (flags == TVK_O_READ) {
                how = OpenMode::kRead;
            } else if (flags == TVK_O_WRITE) {
                how = OpenMode::kWrite;
            } else if (flags == (TVK_O_WRITE | TVK_O_APPEND)) {
                how = OpenMode::kAppend;
            } else {
                return InvalidArgument(StrCat("open ", path != nullptr ? path : "(NULL)",
                                              ": unsupported flags 0x", std::hex, flags));
            }
            StorePath p;
            Status s = PathOf(*ctx, path, &p);
            // Only writers are checked against name length and the reserved temporary-file names;
            // readers open any existing name.
            if (s.ok() && how != OpenMode::kRead) {
                s = CheckNewName("open", p);
            }
            if (!s.ok()) {
                return s;
            }
            auto stream = std::make_unique<tvk_io_context>();
            stream->core = ctx->core;
            stream->path = p.Text();
            stream->mode = how;
            int64_t size = 0;
            s = ctx->core->backend().Open(p, how, mode & 07777, &stream->file, &size);
            if (!s.ok()) {
                return s;
            }
            // A reader starts at 0; a writer counts the bytes of its file.
            stream->pos.store(how == OpenMode::kRead ? 0 : size);
            *out = stream.release();
            return s;
        });
}

// Reads from the shared position. The result is the count of bytes read, 0 for a zero length or a
// zero cap, and -1 at the end of the file or on failure.
int64_t Read(tvk_handle_ctx *ctx, void *buffer, uint64_t length) noexcept {
    return RunCall(ctx, Call::kRead, Target::kStream, int64_t{-1},
                   [&](int64_t *out, const FailDecision &d) {
                       tvk_io_context &stream = *ctx->stream;
                       if (stream.mode != OpenMode::kRead) {
                           return NotOpenFor(stream, "reading");
                       }
                       if (buffer == nullptr && length > 0) {
                           return NullArgument("read buffer");
                       }
                       // The shared lock on `life` keeps Close, which takes it exclusively, from
                       // closing the file during this read.
                       std::shared_lock<std::shared_mutex> life(stream.life);
                       if (stream.closed) {
                           return ClosedStream(stream);
                       }
                       if (length == 0) {
                           *out = 0;
                           return Status::OK();
                       }
                       // `readMu` makes the load of `pos`, the read and the advance one step, so
                       // two concurrent Reads never get the same bytes and a Seek cannot land
                       // halfway through.
                       std::lock_guard<std::mutex> sequential(stream.readMu);
                       int64_t got = 0;
                       Status s = ReadAt(stream, buffer, length, stream.pos.load(), d, &got);
                       if (s.ok()) {
                           // The end of the file (-1) and a zero-byte read leave the position
                           // where it was.
                           if (got > 0) {
                               stream.pos.fetch_add(got);
                           }
                           *out = got;
                       }
                       return s;
                   });
}

// A positioned read leaves `pos` alone, so it takes no `readMu` and may run alongside Read.
int64_t Pread(tvk_handle_ctx *ctx, void *buffer, uint64_t length, int64_t offset) noexcept {
    return RunCall(
        ctx, Call::kPread, Target::kStream, int64_t{-1}, [&](int64_t *out, const FailDecision &d) {
            tvk_io_context &stream = *ctx->stream;
            if (stream.mode != OpenMode::kRead) {
                return NotOpenFor(stream, "reading");
            }
            if (buffer == nullptr && length > 0) {
                return NullArgument("read buffer");
            }
            if (offset < 0) {
                return InvalidArgument(StrCat("pread ", stream.path, ": negative offset ", offset));
            }
            std::shared_lock<std::shared_mutex> life(stream.life);
            if (stream.closed) {
                return ClosedStream(stream);
            }
            if (length == 0) {
                *out = 0;
                return Status::OK();
            }
            return ReadAt(stream, buffer, length, offset, d, out);
        });
}

// Reads several ranges at their own offsets and returns the sum of bytes read. The call's
// failpoint cap does not apply here.
int64_t Preadv(tvk_handle_ctx *ctx, const tvk_file_buffers *buffers, const tvk_longs *lengths,
               const tvk_longs *offsets) noexcept {
    return RunCall(
        ctx, Call::kPreadv, Target::kStream, int64_t{-1}, [&](int64_t *out, const FailDecision &) {
            tvk_io_context &stream = *ctx->stream;
            if (stream.mode != OpenMode::kRead) {
                return NotOpenFor(stream, "reading");
            }
            if (buffers == nullptr || lengths == nullptr || offsets == nullptr) {
                return NullArgument("preadv array");
            }
            size_t count = buffers->values.size();
            if (lengths->values.size() != count || offsets->values.size() != count) {
                return InvalidArgument(StrCat("preadv ", stream.path, ": ", count, " buffers, ",
                                              lengths->values.size(), " lengths and ",
                                              offsets->values.size(), " offsets"));
            }
            // Every range is validated before any byte is read, so a bad range fails the call with
            // no buffer filled.
            for (size_t i = 0; i < count; ++i) {
                if (lengths->values[i] < 0 || offsets->values[i] < 0 ||
                    (buffers->values[i] == nullptr && lengths->values[i] > 0)) {
                    return InvalidArgument(StrCat("preadv ", stream.path, ": invalid range ", i,
                                                  " (offset ", offsets->values[i], ", length ",
                                                  lengths->values[i], ")"));
                }
            }
            std::shared_lock<std::shared_mutex> life(stream.life);
            if (stream.closed) {
                return ClosedStream(stream);
            }
            int64_t total = 0;
            for (size_t i = 0; i < count; ++i) {
                int64_t got = 0;
                // Zero-length ranges are skipped and add nothing to the total. The first failing
                // range ends the call and discards the total.
                if (lengths->values[i] == 0) {
                    continue;
                }
                Status s = stream.file->Pread(buffers->values[i],
                                              static_cast<uint64_t>(lengths->values[i]),
                                              offsets->values[i], &got);
                if (!s.ok()) {
                    return s;
                }
                total += got;
            }
            *out = total;
            return Status::OK();
        });
}

// Refuses readers, a null buffer with a non-zero length, and lengths beyond int64_t, before taking
// the lock.
int64_t Write(tvk_handle_ctx *ctx, const void *data, uint64_t length) noexcept {
    return RunCall(ctx, Call::kWrite, Target::kStream, int64_t{-1},
                   [&](int64_t *out, const FailDecision &) {
                       tvk_io_context &stream = *ctx->stream;
                       if (stream.mode == OpenMode::kRead) {
                           return NotOpenFor(stream, "writing");
                       }
                       if (data == nullptr && length > 0) {
                           return NullArgument("write data");
                       }
                       // This bound makes the casts below exact. For example, a length of 2^63 is
                       // refused rather than wrapped to a negative count.
                       if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                           return InvalidArgument(
                               StrCat("write ", stream.path, ": length ", length, " is too large"));
                       }
                       std::shared_lock<std::shared_mutex> life(stream.life);
                       if (stream.closed) {
                           return ClosedStream(stream);
                       }
                       Status s = length == 0 ? Status::OK() : stream.file->Write(data, length);
                       if (s.ok()) {
                           // `pos` counts every byte written, and for a writer it serves as the
                           // file length.
                           stream.pos.fetch_add(static_cast<int64_t>(length));
                           *out = static_cast<int64_t>(length);
                       }
                       return s;
                   });
}

// Holds `life` shared like the other stream calls, so a concurrent Close waits for the flush to
// finish.
bool Flush(tvk_handle_ctx *ctx) noexcept {
    return RunCall(ctx, Call::kFlush, Target::kStream, false, [&](bool *out, const FailDecision &) {
        tvk_io_context &stream = *ctx->stream;
        std::shared_lock<std::shared_mutex> life(stream.life);
        if (stream.closed) {
            return ClosedStream(stream);
        }
        // A reader has nothing to flush.
        Status s = stream.mode == OpenMode::kRead ? Status::OK() : stream.file->Flush();
        *out = s.ok();
        return s;
    });
}

// Returns the current position: for a reader, the next byte Read takes; for a writer, the bytes of
// its file so far.
int64_t Tell(tvk_handle_ctx *ctx) noexcept {
    return RunCall(ctx, Call::kTell, Target::kStream, int64_t{-1},
                   [&](int64_t *out, const FailDecision &) {
                       tvk_io_context &stream = *ctx->stream;
                       std::shared_lock<std::shared_mutex> life(stream.life);
                       if (stream.closed) {
                           return ClosedStream(stream);
                       }
                       *out = stream.pos.load();
                       return Status::OK();
                   });
}

// Sets the position of a reader. Writers are refused because they only append.
int64_t Seek(tvk_handle_ctx *ctx, int64_t offset) noexcept {
    return RunCall(
        ctx, Call::kSeek, Target::kStream, int64_t{-1}, [&](int64_t *out, const FailDecision &) {
            tvk_io_context &stream = *ctx->stream;
            if (stream.mode != OpenMode::kRead) {
                return InvalidArgument(StrCat("seek ", stream.path, ": a writer cannot seek"));
            }
            if (offset < 0) {
                return InvalidArgument(StrCat("seek ", stream.path, ": negative offset ", offset));
            }
            std::shared_lock<std::shared_mutex> life(stream.life);
            if (stream.closed) {
                return ClosedStream(stream);
            }
            // Taken so that the seek does not land between a concurrent Read's load of `pos` and
            // its advance.
            std::lock_guard<std::mutex> sequential(stream.readMu);
            stream.pos.store(offset);
            *out = offset;
            return Status::OK();
        });
}

// A writer reports its counted bytes, which include ones not yet flushed, while a reader asks the
// file for its current size.
int64_t GetFileLength(tvk_handle_ctx *ctx) noexcept {
    return RunCall(ctx, Call::kGetFileLength, Target::kStream, int64_t{-1},
                   [&](int64_t *out, const FailDecision &) {
                       tvk_io_context &stream = *ctx->stream;
                       std::shared_lock<std::shared_mutex> life(stream.life);
                       if (stream.closed) {
                           return ClosedStream(stream);
                       }
                       if (stream.mode != OpenMode::kRead) {
                           *out = stream.pos.load();
                           return Status::OK();
                       }
                       return stream.file->Size(out);
                   });
}

namespace {

// The close of a forked child's copy of a stream. A thread of the opener may
// have held any lock of the stream, of its store or of the log at the fork,
// and none will ever be released in the child: so nothing here locks, logs
// or consults a failpoint, and the file is left as it is (a reader's copy of
// its descriptor goes when the copy is freed).
bool CloseInherited(tvk_handle_ctx *ctx) noexcept {
    // Clear and CheckTarget are used here, but unlike RunCall no failpoint is consulted and
    // nothing is logged.
    try {
        ctx->Clear();
        Status s = CheckTarget(*ctx, Target::kStream);
        if (s.ok()) {
            tvk_io_context &stream = *ctx->stream;
            // Marks this copy closed without taking `life`, whose holder at the fork may not exist
            // in the child.
            stream.closed.store(true);
            if (stream.mode != OpenMode::kRead) {
                // Publishing here would hand the opener's unfinished bytes
                // to the path (and a later close of the opener would find
                // its temporary gone); the opener may still be writing.
                s = InvalidArgument(StrCat("close ", stream.path,
                                           ": the writer belongs to process ", stream.opener,
                                           ", which opened it; its copy in process ", getpid(),
                                           " publishes nothing and leaves the file to its opener"));
            }
        }
        if (s.ok()) {
            return true;
        }
        ctx->Set(s);
    } catch (...) {
        // Only the code is set, since building the refusal's text is what threw.
        ctx->code = TVK_EINVAL;  // every refusal here is one; the text could not be made
    }
    return false;
}

}  // namespace

// A stream inherited across a fork is diverted before RunCall, whose failpoint lookup and logging
// may take locks held at the fork.
bool Close(tvk_handle_ctx *ctx) noexcept {
    if (ctx != nullptr && ctx->stream != nullptr && ctx->stream->Inherited()) {
        return CloseInherited(ctx);
    }
    return RunCall(ctx, Call::kClose, Target::kStream, false, [&](bool *out, const FailDecision &) {
        tvk_io_context &stream = *ctx->stream;
        // The exclusive lock waits for every call holding `life` shared, so no read or write is
        // still using the file when it closes.
        std::unique_lock<std::shared_mutex> life(stream.life);
        // A second Close skips the file and returns the outcome saved by the first, so repeated
        // closes give the same answer.
        if (!stream.closed) {
            Status failed;
            {
                std::lock_guard<std::mutex> lock(stream.failMu);
                // The failure mark is copied under `failMu`, so a write still failing on another
                // thread cannot change it halfway.
                failed = stream.writeFailure;
            }
            if (failed.ok()) {
                // With no recorded failure, the file's own Close decides the outcome, and that
                // result is kept for later closes.
                stream.closeStatus = stream.file->Close();
            } else if (stream.mode == OpenMode::kAppend) {
                // What was appended is in the file already and cannot be
                // taken back; the close still syncs it and tells the caller
                // that the file lacks what failed.
                stream.file->Close();
                stream.closeStatus =
                    Status(failed.code(), StrCat("close ", stream.path, ": ", failed.message(),
                                                 "; the file keeps what was appended before it"));
            } else {
                // Releasing a truncating writer unclosed discards its
                // bytes: the path keeps its old content, or stays absent.
                stream.file.reset();
                stream.closeStatus =
                    Status(failed.code(), StrCat("close ", stream.path, ": ", failed.message(),
                                                 "; nothing was published"));
            }
            // Set only after the file is dealt with, so a Close that throws before this point can
            // be tried again.
            stream.closed = true;
        }
        *out = stream.closeStatus.ok();
        return stream.closeStatus;
    });
}

}  // namespace tvk
