// The file system's connection, its synchronous operations, and the
// synchronous side of its readers and writers. The asynchronous twins are in
// TvkAsync.cpp; both build their statuses through TvkOutcomes.
#include "TvkFileSystem.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "TevraStreams.h"
#include "TvkCall.h"
#include "TvkOutcomes.h"
#include "TvkRename.h"
#include "tvk_api.h"

namespace {

// Given as the mode to both tvk_mkdir and tvk_open, so new directories and newly created files ask
// for the same permission bits.
constexpr int kCreateMode = 0777;

// Environment variables that override an option, applied in this order
// after the configuration's own entries.
constexpr std::pair<const char *, const char *> kEnvOverrides[] = {
    {"ZDN_ENDPOINT", "fs.zdn.endpoint"},
    {"ZDN_ACCESS_ID", "fs.zdn.accessKeyId"},
    {"ZDN_ACCESS_KEY", "fs.zdn.accessKeySecret"},
};

// Closes a stream that is still open, quietly (its owner is going away and
// has no one to tell), then frees it.
void ReleaseStream(TvkStore_t store, TvkIOContext_t stream, bool closed) {
    // A null stream has nothing to close or free.
    if (stream == nullptr) {
        return;
    }
    // Only a stream whose close has not yet succeeded is closed here; after a successful close()
    // the context is just freed, so the library is not asked to close it twice.
    if (!closed) {
        // Nobody reads this outcome, so the context is freed unread.
        TvkHandleCtx_t ctx = tvk_createHandleCtx2(store, stream);
        tvk_close(ctx, nullptr);
        tvk_freeHandleCtx(ctx);
    }
    tvk_freeIOContext(stream);
}

// The value is handed back even when the call failed.
TvkStatus TellStream(TvkStore_t store, TvkIOContext_t stream, int64_t *offset) {
    auto told =
        CallOnStream(store, stream, [&](TvkHandleCtx_t ctx) { return tvk_tell(ctx, nullptr); });
    *offset = told.value;
    return LibraryStatus(told.outcome, "tell file failed: ");
}

TvkStatus CloseStream(TvkStore_t store, TvkIOContext_t stream, std::string_view name,
                      std::atomic<bool> *isClosed) {
    auto closing =
        CallOnStream(store, stream, [&](TvkHandleCtx_t ctx) { return tvk_close(ctx, nullptr); });
    TvkStatus status = CloseStatus(closing.outcome, closing.value, name);
    // Set only on an OK status, so after a failed close the mark stays false and the owner's
    // destructor makes one more quiet close before freeing.
    if (status.ok()) {
        isClosed->exchange(true);
    }
    return status;
}

// A connection that did not come about: the URI, the user, then why.
TvkStatus ConnectFailed(const std::string &uri, const std::string &user, std::string_view error) {
    // Every failed init goes through here, so each message carries the URI and user that were
    // asked for.
    return TvkStatus::InitError("create tvk filesystem failed, uri: ", uri, ", user: ", user,
                                ", error:  ", error);
}

}  // namespace

// ---- connection ----

TvkFileSystem::~TvkFileSystem() {
    // Still connected: shut the store down in order, so that no call the
    // library still runs for it outlives the handles freed here.
    releaseHandles();
}

// Order matters: the URI, user and options are checked for NUL bytes before any library object
// exists, so a refusal leaves nothing to free; options then come from the configuration, the
// environment overrides follow, and the logger appender is set last of all.
TvkStatus TvkFileSystem::init(const std::string &uri, const std::string &user,
                              const TvkConfigPtr &config) {
    // A second init on a live connection is refused, leaving its store and options in place.
    if (_inited.load()) {
        return TvkStatus::InitError("already inited");
    }
    std::map<std::string, std::string> options;
    // A null config is allowed and means no options beyond the environment overrides and the
    // logger setting.
    if (config) {
        options = config->getAll();
    }
    // Texts cut short at a NUL byte would connect somewhere else, or switch
    // on an option nobody set (a key "tvk.failpoint.mkdir\0..."): refused
    // before the library sees any of them.
    if (!RefuseNul("", {&uri, &user}).ok()) {
        return ConnectFailed(uri, user, kHoldsNul);
    }
    for (const auto &[key, value] : options) {
        if (!RefuseNul("", {&key, &value}).ok()) {
            // Unlike the URI and user refusal above, this one also carries TVK_EINVAL as its code.
            TvkStatus refused = ConnectFailed(uri, user, kOptionHoldsNul);
            refused.setErrCode(TVK_EINVAL);
            return refused;
        }
    }
    _options = tvk_createOptions();
    for (const auto &[key, value] : options) {
        tvk_setOption(_options, key.c_str(), value.c_str());
    }
    // Only variables that are set are applied; an unset one leaves the configuration's value, if
    // any, as it was.
    for (const auto &[variable, key] : kEnvOverrides) {
        if (const char *value = std::getenv(variable)) {
            tvk_setOption(_options, key, value);
        }
    }
    // Set after both the configuration and the environment, so it is the last option handed to the
    // store.
    tvk_setOption(_options, "logger.appender", "file");

    TvkStore_t store = tvk_createStore(_options, uri.c_str());
    // Stored before tvk_init runs, so that releaseHandles, called on failure, finds this store and
    // frees it.
    _store.store(store);
    auto initialised =
        CallOnStore(store, [&](TvkHandleCtx_t ctx) { return tvk_init(ctx, user.c_str()); });
    if (initialised.outcome.failed()) {
        // On failure both the store and the options are freed and the mark stays false, so init
        // can be called again.
        releaseHandles();
        return ConnectFailed(uri, user, initialised.outcome.msg);
    }
    // Published after the store, so that a caller that sees the mark sees
    // the store too.
    _inited.store(true);
    return TvkStatus::OK();
}

TvkStatus TvkFileSystem::destroy() {
    if (!_inited.load()) {
        return TvkStatus::OK();
    }
    // The mark is cleared before the handles go, so a later GetTvkStore turns callers away instead
    // of handing out the store being freed.
    _inited.store(false);
    releaseHandles();
    return TvkStatus::OK();
}

// Each handle is reset to null once freed, so running this from destroy and again from the
// destructor frees nothing twice; the store goes before the options it was created from.
void TvkFileSystem::releaseHandles() {
    if (TvkStore_t store = _store.load()) {
        // tvk_destroyStore takes no context: this one only keeps the call
        // order callers have always seen (make a context, destroy, read and
        // free it). The shutdown reports nothing the caller could act on.
        CallOnStore(store, [&](TvkHandleCtx_t) {
            tvk_destroyStore(store);
            return true;
        });
        tvk_freeStore(store);
        _store.store(nullptr);
    }
    if (_options != nullptr) {
        tvk_freeOptions(_options);
        _options = nullptr;
    }
}

// Every path shares the one store made at init, and the URI is ignored; before init, or after
// destroy, this hands back null with an init error.
std::pair<TvkStore_t, TvkStatus> TvkFileSystem::GetTvkStore(const std::string & /*uri*/) {
    if (!_inited.load()) {
        return {nullptr, TvkStatus::InitError()};
    }
    return {_store.load(), TvkStatus::OK()};
}

// ---- metadata ----

TvkStatus TvkFileSystem::mkdir(const std::string &path, bool recursive) {
    // Each metadata call takes the same steps: fetch the store, refuse a path holding a NUL, make
    // one library call, then build the status through TvkOutcomes under the matching prefix.
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return status;
    }
    status = RefuseNul(kMkdirFailed, {&path});
    if (!status.ok()) {
        return status;
    }
    auto made = CallOnStore(store, [&](TvkHandleCtx_t ctx) {
        return tvk_mkdir(ctx, path.c_str(), recursive, kCreateMode, nullptr);
    });
    return MkdirStatus(made.outcome, made.value, path);
}

TvkStatus TvkFileSystem::remove(const std::string &path, bool recursive) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return status;
    }
    status = RefuseNul(kDeleteFailed, {&path});
    if (!status.ok()) {
        return status;
    }
    auto removed = CallOnStore(store, [&](TvkHandleCtx_t ctx) {
        return tvk_remove(ctx, path.c_str(), recursive, nullptr);
    });
    // recursive is also named in the message built when the library returns false without a code.
    return RemoveStatus(removed.outcome, removed.value, path, recursive);
}

TvkStatus TvkFileSystem::exists(const std::string &path) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        // Wrapped, so that "not initialised" can never read as "absent".
        return TvkStatus::IOError(status);
    }
    status = RefuseNul(kExistsFailed, {&path});
    if (!status.ok()) {
        return status;
    }
    auto present = CallOnStore(
        store, [&](TvkHandleCtx_t ctx) { return tvk_exists(ctx, path.c_str(), nullptr); });
    // An absent path gives a NotFound status rather than OK; clearRenameDestination treats any
    // non-OK answer as nothing being there.
    return ExistsStatus(present.outcome, present.value, path);
}

TvkStatus TvkFileSystem::clearRenameDestination(TvkStore_t store, const std::string &oldpath,
                                                const std::string &newpath, std::string *aside) {
    // Any non-OK answer, whether absent, refused or a library error, counts as nothing to clear,
    // and the plain rename goes ahead.
    if (!exists(newpath).ok()) {
        return TvkStatus::OK();
    }
    // Compared as the store names them, after its normalisation (so "/a",
    // "//a" and "/./a" are one path), and through links where the store
    // follows them. A source that is missing leaves nothing to take the
    // destination's place.
    TvkFileInfo source;
    TvkFileInfo destination;
    if (!getFileInfoInternal(store, oldpath, &source).ok() ||
        !getFileInfoInternal(store, newpath, &destination).ok() ||
        RenameKeepsDestination(source.getPath(), destination.getPath())) {
        return TvkStatus::OK();
    }
    // The aside name is derived from the destination's path as the store reports it, not from
    // newpath as given.
    std::string moved = RenameAsideName(destination.getPath());
    TvkStatus status = MoveRenameDestinationAside(store, oldpath, newpath, moved);
    // aside is filled only once the destination has been moved, so it stays empty when nothing was
    // moved.
    if (status.ok()) {
        *aside = std::move(moved);
    }
    return status;
}

TvkStatus TvkFileSystem::rename(const std::string &oldpath, const std::string &newpath) {
    auto [store, status] = GetTvkStore(oldpath);
    if (!status.ok()) {
        return status;
    }
    // Both paths are checked before anything touches the destination.
    status = RefuseNul(kRenameFailed, {&oldpath, &newpath});
    if (!status.ok()) {
        return status;
    }
    std::string aside;
    // Must run before tvk_rename: a failure here returns before the rename is attempted.
    status = clearRenameDestination(store, oldpath, newpath, &aside);
    if (!status.ok()) {
        return status;
    }
    auto renamed = CallOnStore(store, [&](TvkHandleCtx_t ctx) {
        return tvk_rename(ctx, oldpath.c_str(), newpath.c_str(), nullptr);
    });
    // The rename's own status is built first and passed in together with aside, so FinishRename
    // receives both the outcome and the name of any destination moved out of the way.
    return FinishRename(store, oldpath, newpath, aside,
                        RenameStatus(renamed.outcome, renamed.value, oldpath, newpath));
}

TvkStatus TvkFileSystem::getFileInfo(const std::string &path, TvkFileInfo *stat) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return status;
    }
    // Split off so that clearRenameDestination can read file info with a store it already holds,
    // without fetching it again.
    return getFileInfoInternal(store, path, stat);
}

TvkStatus TvkFileSystem::getFileInfoInternal(TvkStore_t store, const std::string &path,
                                             TvkFileInfo *stat) {
    TvkStatus refused = RefuseNul(kGetStatusFailed, {&path});
    if (!refused.ok()) {
        return refused;
    }
    auto found = CallOnStore(
        store, [&](TvkHandleCtx_t ctx) { return tvk_getFileStatus(ctx, path.c_str(), nullptr); });
    // A missing path becomes NotFound here, which callers can tell apart from other failures.
    TvkStatus status = FileInfoStatus(found.outcome, path);
    if (status.ok()) {
        // On success stat is filled only when the library handed back a record; with none, stat
        // keeps whatever it held.
        if (found.value != nullptr) {
            covertToFileInfo(found.value, stat);
        }
        tvk_freeFileStatus(found.value);
    } else if (found.value != nullptr) {
        // Whatever the library hands is ours to free, even with a failure.
        tvk_freeFileStatus(found.value);
    }
    return status;
}

TvkStatus TvkFileSystem::listDir(const std::string &dir, bool recursive, TvkListResult *result) {
    auto [store, status] = GetTvkStore(dir);
    if (!status.ok()) {
        return status;
    }
    status = RefuseNul(kListDirFailed, {&dir});
    if (!status.ok()) {
        return status;
    }
    auto listed = CallOnStore(store, [&](TvkHandleCtx_t ctx) {
        return tvk_listDir(ctx, dir.c_str(), recursive, nullptr);
    });
    if (listed.outcome.failed()) {
        if (listed.value != nullptr) {
            tvk_freeListDirResult(listed.value);
        }
        return LibraryStatus(listed.outcome, kListDirFailed);
    }
    // TakeListing both fills result and frees the listing, so no free follows here; entries are
    // appended to whatever result already holds.
    TakeListing(listed.value, result);
    return TvkStatus::OK();
}

TvkStatus TvkFileSystem::getContentSummary(const std::string &dir, bool recursive,
                                           TvkContentSummary *result) {
    auto [store, status] = GetTvkStore(dir);
    if (!status.ok()) {
        return status;
    }
    status = RefuseNul(kContentSummaryFailed, {&dir});
    if (!status.ok()) {
        return status;
    }
    auto summed = CallOnStore(store, [&](TvkHandleCtx_t ctx) {
        return tvk_getContentSummary(ctx, dir.c_str(), recursive, nullptr);
    });
    if (summed.outcome.failed()) {
        if (summed.value != nullptr) {
            tvk_freeContentSummary(summed.value);
        }
        return LibraryStatus(summed.outcome, kContentSummaryFailed);
    }
    // TakeContentSummary frees the summary after copying its totals, so it is not freed here.
    TakeContentSummary(summed.value, result);
    return TvkStatus::OK();
}

TvkStatus TvkFileSystem::setPermission(const std::string &path, int16_t perm) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return status;
    }
    status = RefuseNul(kSetPermissionFailed, {&path});
    if (!status.ok()) {
        return status;
    }
    auto set = CallOnStore(store, [&](TvkHandleCtx_t ctx) {
        // perm is widened to the int the library takes.
        return tvk_setPermission(ctx, path.c_str(), static_cast<int>(perm), nullptr);
    });
    return SetPermissionStatus(set.outcome, set.value, path);
}

TvkStatus TvkFileSystem::setOwner(const std::string &path, const std::string &user,
                                  const std::string &group) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return status;
    }
    // User and group reach the library as C strings too, so they are checked for a NUL alongside
    // the path.
    status = RefuseNul(kSetOwnerFailed, {&path, &user, &group});
    if (!status.ok()) {
        return status;
    }
    auto set = CallOnStore(store, [&](TvkHandleCtx_t ctx) {
        return tvk_setOwner(ctx, path.c_str(), user.c_str(), group.c_str(), nullptr);
    });
    return SetOwnerStatus(set.outcome, set.value, path);
}

// ---- opening streams ----

namespace {

// Opens `path` with `flags`; on success `make(stream)` takes the I/O context.
template <typename Make>
TvkStatus OpenStream(TvkStore_t store, const std::string &path, int flags, const char *prefix,
                     Make make) {
    TvkStatus refused = RefuseNul(prefix, {&path});
    if (!refused.ok()) {
        return refused;
    }
    auto opened = CallOnStore(store, [&](TvkHandleCtx_t ctx) {
        return tvk_open(ctx, path.c_str(), flags, kCreateMode, nullptr);
    });
    // On failure any context the library still returned is freed here and make never runs; make
    // runs only on success and takes ownership of the context.
    if (opened.outcome.failed()) {
        if (opened.value != nullptr) {
            tvk_freeIOContext(opened.value);
        }
        return LibraryStatus(opened.outcome, prefix);
    }
    make(opened.value);
    return TvkStatus::OK();
}

}  // namespace

TvkStatus TvkFileSystem::openReader(const std::string &path, TvkReaderPtr *result) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return status;
    }
    // store is copied into the capture by name because a C++17 lambda cannot capture a structured
    // binding; the reader made here owns the stream from then on and releases it when destroyed.
    return OpenStream(store, path, TVK_O_READ, kOpenReaderFailed,
                      [&, store = store](TvkIOContext_t stream) {
                          *result = std::make_unique<TevraReader>(path, store, stream);
                      });
}

TvkStatus TvkFileSystem::openWriter(const std::string &path, TvkWriterPtr *result, bool append) {
    auto [store, status] = GetTvkStore(path);
    if (!status.ok()) {
        return status;
    }
    // append only adds TVK_O_APPEND; the create mode passed to tvk_open is the same either way.
    int flags = append ? (TVK_O_WRITE | TVK_O_APPEND) : TVK_O_WRITE;
    return OpenStream(store, path, flags, kOpenWriterFailed,
                      [&, store = store](TvkIOContext_t stream) {
                          *result = std::make_unique<TevraWriter>(path, store, stream);
                      });
}

// ---- readers ----

TevraReader::TevraReader(std::string fname, TvkStore_t store, TvkIOContext_t reader)
    : _name(std::move(fname)), _store(store), _reader(reader) {}

TevraReader::~TevraReader() {
    ReleaseStream(_store, _reader, _is_closed.load());
}

bool TevraReader::closed() const {
    return _is_closed.load();
}

// The view points into _name, so it stays valid only while this reader lives.
TvkStatus TevraReader::name(std::string_view *result) const {
    *result = _name;
    return TvkStatus::OK();
}

TvkStatus TevraReader::read(size_t n, std::string_view *result, char *scratch) {
    // The lock keeps sequential reads, which advance the stream's shared position over several
    // chunks, from interleaving; pread names its own offsets and takes no lock.
    std::lock_guard<std::mutex> guard(_lock);
    // Sequential: the offset is ignored and handed stays false, since this layer gets the first
    // count back itself.
    return ReadAll({_store, _reader, _name, false, 0, n, scratch, result, false});
}

TvkStatus TevraReader::pread(int64_t offset, size_t n, std::string_view *result, char *scratch) {
    // Positioned from offset; each further chunk reads at offset plus the bytes already in.
    return ReadAll({_store, _reader, _name, true, offset, n, scratch, result, false});
}

TvkStatus TevraReader::preadv(const std::vector<int64_t> &offsets,
                              const std::vector<uint64_t> &lengths,
                              const std::vector<char *> &scratches) {
    // Sequences of different lengths would have the library read past the
    // shortest one; refuse them before anything is called.
    if (offsets.size() != lengths.size() || offsets.size() != scratches.size()) {
        return TvkStatus::IOError("failed to preadv ", _name, " ranges ", scratches.size(),
                                  ", errmsg: ", "offsets, lengths and buffers differ in count");
    }
    TvkRanges ranges{};
    auto read = CallOnStream(_store, _reader, [&](TvkHandleCtx_t ctx) {
        ranges = MakeRanges(offsets, lengths, scratches);
        return tvk_preadv(ctx, ranges.buffers, ranges.lengths, ranges.offsets, nullptr);
    });
    // The arrays are built inside the call and freed right after it, whatever its outcome.
    FreeRanges(ranges);
    return PreadvStatus(read.outcome, _name, scratches.size());
}

TvkStatus TevraReader::tell(int64_t *offset) {
    return TellStream(_store, _reader, offset);
}

TvkStatus TevraReader::seek(int64_t offset) {
    // sought.value is not consulted; only the outcome decides the status.
    auto sought = CallOnStream(_store, _reader,
                               [&](TvkHandleCtx_t ctx) { return tvk_seek(ctx, offset, nullptr); });
    return LibraryStatus(sought.outcome, "seek file failed: ");
}

TvkStatus TevraReader::getFileLength(int64_t *length) {
    auto measured = CallOnStream(
        _store, _reader, [&](TvkHandleCtx_t ctx) { return tvk_getFileLength(ctx, nullptr); });
    *length = measured.value;
    return LibraryStatus(measured.outcome, kFileLengthFailed);
}

// No closed check: a second close asks the library again.
TvkStatus TevraReader::close() {
    return CloseStream(_store, _reader, _name, &_is_closed);
}

// ---- writers ----

TevraWriter::TevraWriter(std::string fname, TvkStore_t store, TvkIOContext_t writer)
    : _name(std::move(fname)), _store(store), _writer(writer) {}

TevraWriter::~TevraWriter() {
    ReleaseStream(_store, _writer, _is_closed.load());
}

bool TevraWriter::closed() const {
    return _is_closed.load();
}

// The view points into _name, so it stays valid only while this writer lives.
TvkStatus TevraWriter::name(std::string_view *result) const {
    *result = _name;
    return TvkStatus::OK();
}

TvkStatus TevraWriter::_CheckClosed() const {
    // write, flush, tell and close check this first, so a closed writer answers with an error
    // without reaching the library.
    return _is_closed.load() ? TvkStatus::IOError("Already closed.") : TvkStatus::OK();
}

TvkStatus TevraWriter::write(std::string_view data) {
    TvkStatus status = _CheckClosed();
    if (!status.ok()) {
        return status;
    }
    auto written = CallOnStream(_store, _writer, [&](TvkHandleCtx_t ctx) {
        return tvk_write(ctx, data.data(), data.size(), nullptr);
    });
    // A count of zero or more is success even when fewer bytes than data.size() were taken; only a
    // negative count or a library code fails.
    return WriteStatus(written.outcome, written.value, _name);
}

TvkStatus TevraWriter::flush() {
    TvkStatus status = _CheckClosed();
    if (!status.ok()) {
        return status;
    }
    auto flushed =
        CallOnStream(_store, _writer, [&](TvkHandleCtx_t ctx) { return tvk_flush(ctx, nullptr); });
    return FlushStatus(flushed.outcome, flushed.value, _name);
}

TvkStatus TevraWriter::tell(int64_t *offset) {
    TvkStatus status = _CheckClosed();
    if (!status.ok()) {
        return status;
    }
    return TellStream(_store, _writer, offset);
}

TvkStatus TevraWriter::close() {
    // Unlike the reader, a second close is refused here without asking the library.
    TvkStatus status = _CheckClosed();
    if (!status.ok()) {
        return status;
    }
    return CloseStream(_store, _writer, _name, &_is_closed);
}
