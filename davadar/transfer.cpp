// Whole-file transfers; see transfer.h.
#include "transfer.h"

#include <cstdlib>
#include <string>

#include "TvkConfig.h"
#include "TvkFileSystem.h"
#include "TvkStatus.h"
#include "filestream.h"
#include "filesystem.h"

namespace davadar {

PyTypeObject DownloadStateType = {};
PyTypeObject UploadStateType = {};

namespace {

// ---------------------------------------------------------------------------
// The state a transfer shares with its writer

struct TransferStateObject {
    PyObject_HEAD PyObject *write_queue;
    // 0 while the calling thread produces; 1 once it has stopped. Written by
    // the calling thread and read by the writer, both holding the lock.
    int done;
    // Download: the destination; upload: the file stream written (`self`).
    PyObject *stream;
    // Download: the transfer opened `stream`, and `cleanup` closes it.
    bool close_stream;
    // The writer's first failure, raised by the calling thread after the join.
    PyObject *exc_type;
    PyObject *exc_value;
    PyObject *exc_tb;
};

TransferStateObject *asState(PyObject *o) {
    return reinterpret_cast<TransferStateObject *>(o);
}

PyObject *newState(PyTypeObject *type, PyObject *writeQueue, PyObject *stream) {
    PyObject *o = type->tp_alloc(type, 0);  // zero-filled
    if (o != nullptr) {
        TransferStateObject *st = asState(o);
        st->write_queue = newRef(writeQueue);
        st->stream = stream ? newRef(stream) : nullptr;
    }
    return o;
}

int stateTraverse(PyObject *o, visitproc visit, void *arg) {
    TransferStateObject *st = asState(o);
    Py_VISIT(st->write_queue);
    Py_VISIT(st->stream);
    Py_VISIT(st->exc_type);
    Py_VISIT(st->exc_value);
    Py_VISIT(st->exc_tb);
    return 0;
}

int stateClear(PyObject *o) {
    TransferStateObject *st = asState(o);
    Py_CLEAR(st->write_queue);
    Py_CLEAR(st->stream);
    Py_CLEAR(st->exc_type);
    Py_CLEAR(st->exc_value);
    Py_CLEAR(st->exc_tb);
    return 0;
}

void stateDealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    stateClear(o);
    Py_TYPE(o)->tp_free(o);
}

void setupStateType(PyTypeObject *type, const char *name) {
    initStaticType(type, name, sizeof(TransferStateObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                   nullptr);
    type->tp_dealloc = stateDealloc;
    type->tp_traverse = stateTraverse;
    type->tp_clear = stateClear;
}

// Keeps the pending exception as the writer's failure when it is the first
// one. True when the exception must leave the writer thread (it is outside
// the Exception family); it then stays pending, otherwise it is cleared.
bool recordFailure(TransferStateObject *st) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) {
        PyException_SetTraceback(value, tb);
    }
    if (st->exc_type == nullptr) {
        Py_XINCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(tb);
        st->exc_type = type;
        st->exc_value = value;
        st->exc_tb = tb;
    }
    bool leaves = !PyErr_GivenExceptionMatches(type, PyExc_Exception);
    if (leaves) {
        PyErr_Restore(type, value, tb);
    } else {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
    return leaves;
}

// ---------------------------------------------------------------------------
// The writer thread

// True when the pending exception is the module's QueueEmpty (looked up now).
bool queueEmptyPending() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref empty(lookupGlobal(Global::QueueEmpty));
    if (!empty) {
        // The NameError of the lookup replaces the queue's exception.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return false;
    }
    PyErr_Restore(type, value, tb);
    return PyErr_ExceptionMatches(empty.get()) != 0;
}

// While done is 0 or the queue holds chunks: take one (waiting at most one
// poll period) and write it. False with the exception that ended the loop.
bool drainQueue(TransferStateObject *st) {
    for (;;) {
        if (st->done) {
            Ref count(PyObject_CallMethodNoArgs(st->write_queue, C.n_qsize));
            if (!count) {
                return false;
            }
            int more = PyObject_RichCompareBool(count.get(), C.int_0, Py_GT);
            if (more <= 0) {
                return more == 0;
            }
        }
        PyObject *args[] = {st->write_queue, C.float_0_01};
        Ref buf(PyObject_VectorcallMethod(C.n_get, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          C.kwnames_timeout));
        if (!buf) {
            if (queueEmptyPending()) {
                PyErr_Clear();
                continue;
            }
            return false;
        }
        Ref written(PyObject_CallMethodOneArg(st->stream, C.n_write, buf.get()));
        if (!written) {
            return false;
        }
    }
}

// `cleanup()`: closes the local file that the download opened; the caller's
// own destination stays open.
PyObject *cleanupMethod(PyObject *self, PyObject *const * /*args*/) {
    TransferStateObject *st = asState(self);
    if (!st->close_stream || st->stream == nullptr) {
        Py_RETURN_NONE;
    }
    return PyObject_CallMethodNoArgs(st->stream, C.n_close);
}

// The body of both writers. A failure of the Exception family ends the
// writer quietly (the calling thread raises it after the join); anything else
// is kept as well and leaves the thread for the host to report. A download's
// writer runs `cleanup` last in every case.
PyObject *runWriter(PyObject *self, bool download) {
    TransferStateObject *st = asState(self);
    PyObject *leavingType = nullptr, *leavingValue = nullptr, *leavingTb = nullptr;
    if (!drainQueue(st) && recordFailure(st)) {
        PyErr_Fetch(&leavingType, &leavingValue, &leavingTb);
    }
    if (download) {
        Ref closed(cleanupMethod(self, nullptr));
        if (!closed && recordFailure(st)) {
            // As in a `finally` block: the cleanup's exception replaces the
            // loop's, which becomes its context.
            if (leavingType != nullptr) {
                chainPending(leavingType, leavingValue, leavingTb);
            }
            return nullptr;
        }
    }
    if (leavingType != nullptr) {
        PyErr_Restore(leavingType, leavingValue, leavingTb);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *downloadBgWrite(PyObject *self, PyObject *const * /*args*/) {
    return runWriter(self, true);
}

PyObject *uploadBgWrite(PyObject *self, PyObject *const * /*args*/) {
    return runWriter(self, false);
}

// ---------------------------------------------------------------------------
// The calling thread's side

// Whether the pending exception is the queue module's Full: 1 or 0 with it
// still pending, -1 when the module cannot be had (that error replaces it).
int queueFullPending() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref queueModule(PyImport_ImportModule("queue"));
    Ref full(queueModule ? PyObject_GetAttrString(queueModule.get(), "Full") : nullptr);
    if (!full) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return -1;
    }
    PyErr_Restore(type, value, tb);
    return PyErr_ExceptionMatches(full.get());
}

// How the calling thread stopped producing.
enum class Stop {
    EndOfData,    // every chunk is queued
    WriterEnded,  // the writer ended first; the chunk in hand was dropped
    Failed        // an exception of the calling thread is pending
};

// The writer thread seen from the calling thread: making and starting it,
// handing it chunks, and the final steps that every exit takes.
class Producer {
public:
    explicit Producer(PyObject *state) : state_(state) {}

    // threading.Thread(target=bg_write), not started.
    bool create() {
        Ref threading(lookupGlobal(Global::threading));
        if (!threading) {
            return false;
        }
        Ref threadClass(PyObject_GetAttr(threading.get(), C.n_Thread));
        if (!threadClass) {
            return false;
        }
        Ref target(PyObject_GetAttr(state_, C.n_bg_write));
        if (!target) {
            return false;
        }
        PyObject *args[] = {nullptr, target.get()};
        thread_.reset(PyObject_Vectorcall(threadClass.get(), args + 1,
                                          0 | PY_VECTORCALL_ARGUMENTS_OFFSET, C.kwnames_target));
        return bool(thread_);
    }

    bool start() {
        Ref started(PyObject_CallMethodNoArgs(thread_.get(), C.n_start));
        started_ = bool(started);
        return started_;
    }

    // Queues `chunk` for the writer: 1 when queued, 0 when the writer has
    // ended (the chunk is dropped), -1 with an exception.
    //
    // Room is waited for on the queue itself, one poll period at a time,
    // asking after each period whether the writer still lives: the calling
    // thread goes on as soon as the writer takes a chunk, and a writer that
    // ends meanwhile is still noticed within one period. Sleeping whole
    // periods while the queue is full (`full()`, `time.sleep`, `put_nowait`)
    // leaves the writer idle on an empty queue for most of each period: with
    // 64 KiB chunks that halves a transfer's speed.
    int offer(PyObject *chunk) {
        int alive = isAlive();
        if (alive <= 0) {
            return alive;
        }
        for (;;) {
            // put(chunk, True, 0.01)
            PyObject *args[] = {queue(), chunk, Py_True, C.float_0_01};
            Ref put(PyObject_VectorcallMethod(C.n_put, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              nullptr));
            if (put) {
                return 1;
            }
            int full = queueFullPending();
            if (full <= 0) {
                return -1;
            }
            PyErr_Clear();
            alive = isAlive();
            if (alive <= 0) {
                return alive;
            }
        }
    }

    // The final steps: `done` = 1, then the join, whatever the outcome. A
    // failure of the calling thread propagates after the join; otherwise the
    // writer's own failure is raised. Returns None or null.
    PyObject *finish(Stop how) {
        TransferStateObject *st = asState(state_);
        st->done = 1;
        if (how == Stop::Failed) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            if (!join()) {
                // Interrupted while waiting: that exception goes on, the
                // transfer's own becomes its context.
                chainPending(type, value, tb);
                return nullptr;
            }
            PyErr_Restore(type, value, tb);
            return nullptr;
        }
        if (!join()) {
            return nullptr;
        }
        if (st->exc_type != nullptr) {
            // The writer's exception itself, with its traceback.
            PyErr_Restore(newRef(st->exc_type), st->exc_value ? newRef(st->exc_value) : nullptr,
                          st->exc_tb ? newRef(st->exc_tb) : nullptr);
            return nullptr;
        }
        if (how == Stop::WriterEnded) {
            // A writer that stopped without a failure of its own still left
            // chunks unwritten: that is no success either.
            return raiseMessage(C.IOError,
                                "the writer thread ended before the transfer was complete");
        }
        Py_RETURN_NONE;
    }

private:
    PyObject *queue() const { return asState(state_)->write_queue; }

    int isAlive() {
        Ref alive(PyObject_CallMethodNoArgs(thread_.get(), C.n_is_alive));
        return alive ? truthOf(alive.get()) : -1;
    }

    bool join() {
        if (!started_) {
            return true;
        }
        Ref joined(PyObject_CallMethodNoArgs(thread_.get(), C.n_join));
        return bool(joined);
    }

    PyObject *state_;  // borrowed: the transfer holds it
    Ref thread_;
    bool started_ = false;
};

// `buffer_size or DEFAULT_BUFFER_SIZE`, as a new reference.
PyObject *chunkSizeOf(PyObject *bufferSize) {
    int truth = truthOf(bufferSize);
    if (truth < 0) {
        return nullptr;
    }
    return truth ? newRef(bufferSize) : lookupGlobal(Global::DEFAULT_BUFFER_SIZE);
}

PyObject *newWriteQueue() {
    Ref queueClass(lookupGlobal(Global::Queue));
    if (!queueClass) {
        return nullptr;
    }
    return PyObject_CallOneArg(queueClass.get(), C.int_50);
}

// A download's chunk size must be one the system can allocate, or the
// transfer fails at once, before its writer starts, with MemoryError
// "Failed to allocate {0} bytes" formatted with the size (a negative or
// non-integer size fails its conversion first). The memory is not kept: each
// read fills its own chunk's byte string directly; copying every chunk out
// of one shared buffer made 64 KiB downloads about a quarter slower.
// A truthy size that converts to 0 (0.5, say) is refused: reads of no bytes
// never meet the end of the file, and the download would queue empty chunks
// for ever.
bool checkChunkAllocation(PyObject *bufferSize) {
    size_t size;
    if (!toSizeT(bufferSize, &size)) {
        return false;
    }
    if (size == 0) {
        PyErr_SetString(C.ValueError, "buffer_size must be at least 1 byte");
        return false;
    }
    void *probe = std::malloc(size);
    if (probe != nullptr) {
        std::free(probe);
        return true;
    }
    Ref format(PyUnicode_FromString("Failed to allocate {0} bytes"));
    Ref message(format ? PyObject_CallMethodOneArg(format.get(), C.n_format, bufferSize) : nullptr);
    if (message) {
        raiseCall(C.MemoryError, message.get());
    }
    return false;
}

// Closes `file` with the exception of a failure pending, rather than leave
// its descriptor to the collector. A failing close takes over, with the
// failure as its context, as in a `finally` block. Always returns null.
PyObject *closeAfterFailure(PyObject *file) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref closed(PyObject_CallMethodNoArgs(file, C.n_close));
    if (closed) {
        PyErr_Restore(type, value, tb);
    } else {
        chainPending(type, value, tb);
    }
    return nullptr;
}

// The download's producer: reads and queues until the end of the data, the writer's
// end, or a failure.
Stop readAndQueue(Producer &producer, TvkReader *reader, int32_t chunk) {
    for (;;) {
        bool atEnd = false;
        // Caught here rather than at the method's boundary, so that the
        // final steps (the join above all) still run.
        Ref pybuf(cppBoundary<PyObject *>(nullptr,
                                          [&] { return readFromReader(reader, chunk, &atEnd); }));
        if (!pybuf) {
            return Stop::Failed;
        }
        int queued = producer.offer(pybuf.get());
        if (queued <= 0) {
            return queued < 0 ? Stop::Failed : Stop::WriterEnded;
        }
        if (atEnd) {
            return Stop::EndOfData;
        }
    }
}

// What the upload queues for a chunk of its source. A chunk waits in the
// queue while the source is read again, so one that may change meanwhile (a
// bytearray or memoryview that the source refills in place) is copied into
// bytes first; bytes pass as they are, at no cost. An object without a
// contiguous buffer passes too: the stream's write refuses it as it always has.
PyObject *chunkToQueue(PyObject *buf) {
    if (PyBytes_CheckExact(buf) || !PyObject_CheckBuffer(buf)) {
        return newRef(buf);
    }
    Py_buffer view;
    if (PyObject_GetBuffer(buf, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();  // the write meets the same refusal and reports it
        return newRef(buf);
    }
    PyObject *copy = PyBytes_FromStringAndSize(static_cast<const char *>(view.buf), view.len);
    PyBuffer_Release(&view);
    return copy;
}

// The upload's producer: reads the source and queues until it yields a falsy value.
Stop readSourceAndQueue(Producer &producer, PyObject *source, PyObject *bufferSize) {
    for (;;) {
        Ref buf(PyObject_CallMethodOneArg(source, C.n_read, bufferSize));
        if (!buf) {
            return Stop::Failed;
        }
        int truth = truthOf(buf.get());
        if (truth <= 0) {
            return truth < 0 ? Stop::Failed : Stop::EndOfData;
        }
        buf.reset(chunkToQueue(buf.get()));
        if (!buf) {
            return Stop::Failed;
        }
        int queued = producer.offer(buf.get());
        if (queued <= 0) {
            return queued < 0 ? Stop::Failed : Stop::WriterEnded;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// FileStream.download / FileStream.upload

const char fileStreamDownloadDoc[] =
    "Copy this file, from its current position to its end, to a local path\n"
    "or a writable stream.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "stream_or_path : str or file-like object\n"
    "    If a string, a local file path to write to; otherwise,\n"
    "    should be a writable stream.\n"
    "buffer_size : int, optional\n"
    "    The buffer size to use for data transfers.\n";

const char fileStreamUploadDoc[] =
    "Write from a source stream to this file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "stream : file-like object\n"
    "    Source stream to pipe to this file.\n"
    "buffer_size : int, optional\n"
    "    The buffer size to use for data transfers.\n";

PyObject *fileStreamDownload(PyObject *self, PyObject *const *args) {
    PyObject *streamOrPath = args[0];
    FileStreamObject *fileStream = asFileStream(self);
    TvkReader *reader = fileStream->vtab->get_reader(fileStream);
    if (reader == nullptr) {
        // A subclass whose _assert_readable lets a stream without a reader pass.
        return PyErr_Occurred() ? nullptr : raiseMessage(C.IOError, "only valid on readable files");
    }
    Ref bufferSize(chunkSizeOf(args[1]));
    if (!bufferSize) {
        return nullptr;
    }
    Ref writeQueue(newWriteQueue());
    if (!writeQueue) {
        return nullptr;
    }
    // Whatever goes wrong while looking `read` up counts as its absence.
    Ref readAttribute(PyObject_GetAttr(streamOrPath, C.n_read));
    Ref destination;
    bool opened = false;
    if (readAttribute) {
        destination = Ref::borrow(streamOrPath);
    } else {
        PyErr_Clear();
        destination.reset(PyObject_CallFunctionObjArgs(C.open, streamOrPath, C.str_wb, nullptr));
        if (!destination) {
            return nullptr;
        }
        opened = true;
    }
    // Until the writer runs, whose cleanup closes it, a local file opened
    // here is closed by the failure itself.
    auto failed = [&]() -> PyObject * {
        return opened ? closeAfterFailure(destination.get()) : nullptr;
    };
    Ref state(newState(&DownloadStateType, writeQueue.get(), destination.get()));
    if (!state) {
        return failed();
    }
    asState(state.get())->close_stream = opened;
    Producer producer(state.get());
    if (!producer.create()) {
        return failed();
    }
    if (!checkChunkAllocation(bufferSize.get())) {
        return failed();
    }
    if (!producer.start()) {
        return failed();
    }
    int32_t chunk;
    Stop how =
        toInt32(bufferSize.get(), &chunk) ? readAndQueue(producer, reader, chunk) : Stop::Failed;
    return producer.finish(how);
}

PyObject *fileStreamUpload(PyObject *self, PyObject *const *args) {
    PyObject *source = args[0];
    Ref writeQueue(newWriteQueue());
    if (!writeQueue) {
        return nullptr;
    }
    Ref checked(PyObject_CallMethodNoArgs(self, C.n_assert_writable));
    if (!checked) {
        return nullptr;
    }
    Ref bufferSize(chunkSizeOf(args[1]));
    if (!bufferSize) {
        return nullptr;
    }
    Ref state(newState(&UploadStateType, writeQueue.get(), self));
    if (!state) {
        return nullptr;
    }
    Producer producer(state.get());
    if (!producer.create() || !producer.start()) {
        return nullptr;
    }
    return producer.finish(readSourceAndQueue(producer, source, bufferSize.get()));
}

// ---------------------------------------------------------------------------
// FileSystem transfers

namespace {

const char kReadBufferSizeKey[] = "fs.zdn.read.buffer.size";
const char kWriteBufferSizeKey[] = "fs.zdn.write.buffer.size";

// The buffer size a file-system transfer hands on: the caller's when it is
// not None; else the option `key` of the shared option map when present;
// else None. *fromOptions tells whether the option was used.
PyObject *bufferSizeOf(PyObject *self, PyObject *given, const char *key, bool *fromOptions) {
    *fromOptions = false;
    if (given != Py_None) {
        return newRef(given);
    }
    const TvkConfigPtr &config = asFileSystem(self)->_config;
    if (!config) {
        return newRef(Py_None);  // never connected: no option map
    }
    return cppBoundary<PyObject *>(nullptr, [&]() -> PyObject * {
        const std::string k(key);
        if (!config->contains(k)) {
            return newRef(Py_None);
        }
        *fromOptions = true;
        return PyLong_FromLongLong(config->getInt64(k, 1048576));
    });
}

// `self.open(path, mode)` through the native table with the override check on.
PyObject *openThroughTable(PyObject *self, PyObject *path, PyObject *mode) {
    FileSystemObject *fs = asFileSystem(self);
    FileSystemOpenOptional optional{1, mode, Py_None};
    Ref opened(fs->vtab->open(fs, path, 0, &optional));
    if (PyErr_Occurred()) {
        return nullptr;
    }
    if (!opened) {
        return raiseMessage(PyExc_SystemError, "open returned no stream");
    }
    return opened.release();
}

// `with self.open(path, mode) as f: body(f)`. False with an exception.
template <typename Body>
bool withOpened(PyObject *self, PyObject *path, PyObject *mode, Body &&body) {
    Ref opened(openThroughTable(self, path, mode));
    if (!opened) {
        return false;
    }
    WithBlock block;
    Ref f(block.enter(opened.get()));
    if (!f) {
        return false;
    }
    body(f.get());  // leaves its exception pending
    return block.leave() >= 0 && !PyErr_Occurred();
}

// `f.<method>(stream, buffer_size=bufferSize)`, looked up on f.
bool callTransfer(PyObject *f, PyObject *method, PyObject *stream, PyObject *bufferSize) {
    PyObject *args[] = {f, stream, bufferSize};
    Ref r(PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    C.kwnames_buffer_size));
    return bool(r);
}

}  // namespace

const char fileSystemDownloadDoc[] = "Download path to a local path or file-like object";
const char fileSystemUploadDoc[] = "Upload file-like object to path";
const char fileSystemCopyFileDoc[] = "Copy the file at src to dest within the file system";

PyObject *fileSystemDownload(PyObject *self, PyObject *const *args) {
    PyObject *path = args[0], *stream = args[1];
    bool fromOptions;
    Ref bufferSize(bufferSizeOf(self, args[2], kReadBufferSizeKey, &fromOptions));
    if (!bufferSize) {
        return nullptr;
    }
    if (fromOptions) {
        Ref printed(PyObject_CallFunctionObjArgs(C.print, C.str_download_buffer_size,
                                                 bufferSize.get(), nullptr));
        if (!printed) {
            return nullptr;
        }
    }
    bool ok = withOpened(self, path, C.str_rb, [&](PyObject *f) {
        return callTransfer(f, C.n_download, stream, bufferSize.get());
    });
    return ok ? newRef(Py_None) : nullptr;
}

PyObject *fileSystemUpload(PyObject *self, PyObject *const *args) {
    PyObject *path = args[0], *stream = args[1];
    bool fromOptions;
    Ref bufferSize(bufferSizeOf(self, args[2], kWriteBufferSizeKey, &fromOptions));
    if (!bufferSize) {
        return nullptr;
    }
    bool ok = withOpened(self, path, C.str_wb, [&](PyObject *f) {
        return callTransfer(f, C.n_upload, stream, bufferSize.get());
    });
    return ok ? newRef(Py_None) : nullptr;
}

PyObject *fileSystemCopyFile(PyObject *self, PyObject *const *args) {
    PyObject *src = args[0], *dest = args[1];
    bool fromOptions;
    Ref bufferSize(bufferSizeOf(self, args[2], kReadBufferSizeKey, &fromOptions));
    if (!bufferSize) {
        return nullptr;
    }
    bool ok = withOpened(self, src, C.str_rb, [&](PyObject *rh) {
        return withOpened(self, dest, C.str_wb, [&](PyObject *wh) {
            return callTransfer(rh, C.n_download, wh, bufferSize.get());
        });
    });
    return ok ? newRef(Py_None) : nullptr;
}

// ---------------------------------------------------------------------------
// The state types

FunctionDef downloadStateMethods[] = {
    {{"bg_write", 0, {}}, downloadBgWrite},
    {{"cleanup", 0, {}}, cleanupMethod},
    {{nullptr, 0, {}}, nullptr},
};

FunctionDef uploadStateMethods[] = {
    {{"bg_write", 0, {}}, uploadBgWrite},
    {{nullptr, 0, {}}, nullptr},
};

void setupDownloadStateType() {
    setupStateType(&DownloadStateType, "_fs._DownloadState");
}

void setupUploadStateType() {
    setupStateType(&UploadStateType, "_fs._UploadState");
}

}  // namespace davadar
