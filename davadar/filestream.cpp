// FileStream; see filestream.h.
#include "filestream.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "compat.h"
#include "transfer.h"

namespace davadar {

PyTypeObject FileStreamType = {};

namespace {

const char kClosedFile[] = "I/O operation on closed file";
const char kNotReadable[] = "only valid on readable files";
const char kNotWritable[] = "only valid on writable files";
const char kNotSeekable[] = "only valid on seekable files";
const char kNotBytes[] = "data convert to c_string failed";
const char kBadMode[] = "Mode must be 'rb' (read), 'wb' (write, new file), or 'ab' (append)";

// `self.<name>` and `self.<name>(arg...)`, looked up on the instance so that
// a subclass's override takes effect.
PyObject *attrOf(PyObject *self, PyObject *name) {
    return PyObject_GetAttr(self, name);
}

PyObject *callSelf(PyObject *self, PyObject *name, PyObject *arg = nullptr) {
    return arg != nullptr ? PyObject_CallMethodOneArg(self, name, arg)
                          : PyObject_CallMethodNoArgs(self, name);
}

// Truth value of `self.<name>`: 1, 0, or -1 with an exception.
int attrTruth(PyObject *self, PyObject *name) {
    Ref value(attrOf(self, name));
    return value ? truthOf(value.get()) : -1;
}

// Runs `self.<name>()` for its exception only.
bool runCheck(PyObject *self, PyObject *name) {
    Ref done(callSelf(self, name));
    return static_cast<bool>(done);
}

// The FunctionDef in `list` whose body is `body`, or null when the list does
// not hold it. The override check compares against the function made for
// that very entry, wherever other entries put it in the list.
const FunctionDef *defOf(const FunctionDef *list, FunctionBody body) {
    for (const FunctionDef *def = list; def->body != nullptr; ++def) {
        if (def->body == body) {
            return def;
        }
    }
    return nullptr;
}

// The override check of a native entry called with skip_dispatch clear:
// 1 with *override set, 0 to run the entry's own body, -1 with an exception.
int overrideOf(PyObject *self, const FunctionDef *list, FunctionBody body, Ref *override) {
    const FunctionDef *own = defOf(list, body);
    if (own == nullptr) {
        return 0;  // not published as a method: nothing can override it
    }
    return findOverride(self, *own, override);
}

// `raise cls()`, where cls is the module-level name looked up at this use.
PyObject *raiseNew(Global name) {
    Ref cls(lookupGlobal(name));
    if (!cls) {
        return nullptr;
    }
    Ref exc(PyObject_CallNoArgs(cls.get()));
    if (!exc) {
        return nullptr;
    }
    if (!PyExceptionInstance_Check(exc.get())) {
        return raiseMessage(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

// Whether the stream is closed, asked of its reader and writer. A flag set
// without an object (possible through the native table) counts as closed, so
// nothing reaches through a null reader or writer.
bool streamClosed(const FileStreamObject *s) {
    auto readerClosed = [s] { return !s->reader || s->reader->closed(); };
    auto writerClosed = [s] { return !s->writer || s->writer->closed(); };
    if (s->is_readable && s->is_writable) {
        return readerClosed() && writerClosed();  // the writer only once the reader says closed
    }
    if (s->is_readable) {
        return readerClosed();
    }
    if (s->is_writable) {
        return writerClosed();
    }
    return true;
}

// The bytes of `data` for a write, taken from its own storage: anything that
// exports a contiguous buffer (bytes, bytearray, memoryview). The view is
// held until the write is done, so its exporter can neither move nor resize
// the memory while the lock is released.
class WriteData {
public:
    WriteData() = default;
    WriteData(const WriteData &) = delete;
    WriteData &operator=(const WriteData &) = delete;
    // Releasing the view drops a reference (see Ref).
    ~WriteData() noexcept(false) {
        if (held_ && !threadEndedByInterpreter()) {
            PyBuffer_Release(&view_);
        }
    }

    // False with TypeError "data convert to c_string failed" for an object
    // without a contiguous buffer; an exporter's own failure passes on.
    bool take(PyObject *data) {
        if (!PyObject_CheckBuffer(data)) {
            PyErr_SetString(PyExc_TypeError, kNotBytes);
            return false;
        }
        if (PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE) < 0) {
            if (PyErr_ExceptionMatches(PyExc_BufferError)) {
                PyErr_SetString(PyExc_TypeError, kNotBytes);
            }
            return false;
        }
        held_ = true;
        return true;
    }

    std::string_view bytes() const {
        return std::string_view(static_cast<const char *>(view_.buf),
                                static_cast<size_t>(view_.len));
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// A new byte string of `count` bytes (never negative: read takes a negative
// count for the rest, pread refuses one), not yet filled. A count too large
// for a byte string is MemoryError, as a failed allocation is.
PyObject *newReadResult(int64_t count) {
    if (count > PY_SSIZE_T_MAX - static_cast<int64_t>(sizeof(PyBytesObject))) {
        return PyErr_NoMemory();
    }
    return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count));
}

// One read into a new byte string of `count` bytes: `read(storage, &view)`
// runs with the lock released and fills the storage directly; a failing
// status goes through the end-of-data rule (setting `*atEnd` when given), and a
// short read shrinks the string in place. No other allocation and no copy.
template <typename Read>
PyObject *readBytes(int64_t count, Read &&read, bool *atEnd = nullptr) {
    Ref result(newReadResult(count));
    if (!result) {
        return nullptr;
    }
    char *storage = PyBytes_AS_STRING(result.get());
    std::string_view view;
    TvkStatus status = withoutGil([&] { return read(storage, &view); });
    if (!status.ok()) {
        if (endOfDataOrRaise(status) < 0) {
            return nullptr;
        }
        if (atEnd != nullptr) {
            *atEnd = true;
        }
    }
    size_t got = std::min(view.size(), static_cast<size_t>(count));
    // The binding layer fills the storage it was given; a reader that
    // answers with other memory is copied from rather than trusted blindly.
    if (got > 0 && view.data() != storage) {
        std::memmove(storage, view.data(), got);
    }
    if (got < static_cast<size_t>(count)) {
        PyObject *bytes = result.release();
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(got)) < 0) {
            return nullptr;  // the string is freed by the failed resize
        }
        result.reset(bytes);
    }
    return result.release();
}

}  // namespace

PyObject *readFromReader(TvkReader *reader, int64_t count, bool *atEnd) {
    return readBytes(
        count,
        [&](char *storage, std::string_view *view) {
            return reader->read(static_cast<size_t>(count), view, storage);
        },
        atEnd);
}

int endOfDataOrRaise(const TvkStatus &status) {
    // Decoded as every failing read's message is, so one that is not UTF-8
    // raises UnicodeDecodeError whatever it says.
    Ref text(decodeBytes(status.errMsg()));
    if (!text) {
        return -1;
    }
    // Only the binding layer's own end of data ends the read: a failure
    // whose message merely mentions "EOF" (in a path, say) must not pass
    // for the end of the file and hide the data that was not read.
    if (TvkIsEndOfData(status)) {
        return 0;
    }
    raiseStatus(status);
    return -1;
}

// ---------------------------------------------------------------------------
// State checks, as the methods run them: through the instance, so that a
// subclass's override of `closed`, `seekable` or a check takes effect.

static bool assertOpen(PyObject *self) {
    return runCheck(self, C.n_assert_open);
}

static bool assertReadable(PyObject *self) {
    return runCheck(self, C.n_assert_readable);
}

static bool assertWritable(PyObject *self) {
    return runCheck(self, C.n_assert_writable);
}

static bool assertSeekable(PyObject *self) {
    return runCheck(self, C.n_assert_seekable);
}

// ---------------------------------------------------------------------------
// Native entries

static PyObject *fileStreamSetReader(FileStreamObject *self, TvkReaderPtr reader) {
    // The reader held before goes when `reader` leaves this scope.
    std::swap(self->reader, reader);
    self->is_readable = true;
    Py_RETURN_NONE;
}

static PyObject *fileStreamSetWriter(FileStreamObject *self, TvkWriterPtr writer) {
    std::swap(self->writer, writer);
    self->is_writable = true;
    self->writer_opener = getpid();
    Py_RETURN_NONE;
}

// A subclass whose checks let a stream without its object through must not
// reach a null reader or writer: that stream is refused as closed.
static TvkReader *fileStreamGetReader(FileStreamObject *self) {
    if (!assertReadable(reinterpret_cast<PyObject *>(self))) {
        return nullptr;
    }
    if (!self->reader) {
        raiseMessage(C.ValueError, kClosedFile);
    }
    return self->reader.get();
}

static TvkWriter *fileStreamGetWriter(FileStreamObject *self) {
    if (!assertWritable(reinterpret_cast<PyObject *>(self))) {
        return nullptr;
    }
    if (!self->writer) {
        raiseMessage(C.ValueError, kClosedFile);
    }
    return self->writer.get();
}

static PyObject *seekMethod(PyObject *self, PyObject *const *a);

// The query of whence 1 or 2 and the seek itself, run together with the
// lock released. `overflow` reports a target beyond the signed 64-bit range,
// for which no seek is made.
static TvkStatus seekReader(TvkReader *reader, int64_t position, int whence, bool *overflow) {
    int64_t base = 0;
    if (whence != 0) {
        TvkStatus queried = whence == 1 ? reader->tell(&base) : reader->getFileLength(&base);
        if (!queried.ok()) {
            return queried;
        }
    }
    int64_t target;
    if (__builtin_add_overflow(position, base, &target)) {
        *overflow = true;
        return TvkStatus::OK();
    }
    return reader->seek(target);
}

static PyObject *fileStreamSeek(FileStreamObject *self, int64_t position, int skip_dispatch,
                                FileStreamSeekOptional *optional) {
    return cppBoundary<PyObject *>(nullptr, [&]() -> PyObject * {
        PyObject *o = reinterpret_cast<PyObject *>(self);
        int whence = (optional != nullptr && optional->n > 0) ? optional->whence : 0;
        if (!skip_dispatch) {
            Ref override;
            int found = overrideOf(o, fileStreamMethods, seekMethod, &override);
            if (found < 0) {
                return nullptr;
            }
            if (found > 0) {
                Ref p(PyLong_FromLongLong(position));
                Ref w(PyLong_FromLong(whence));
                if (!p || !w) {
                    return nullptr;
                }
                return PyObject_CallFunctionObjArgs(override.get(), p.get(), w.get(), nullptr);
            }
        }
        if (!assertSeekable(o)) {
            return nullptr;
        }
        if (self->is_readable) {
            TvkReader *reader = fileStreamGetReader(self);
            if (reader == nullptr) {
                return nullptr;
            }
            if (whence < 0 || whence > 2) {
                PyErr_Format(C.ValueError, "Invalid value of whence: %d", whence);
                return nullptr;
            }
            bool overflow = false;
            TvkStatus status =
                withoutGil([&] { return seekReader(reader, position, whence, &overflow); });
            if (!status.ok()) {
                return raiseStatus(status);
            }
            if (overflow) {
                return raiseMessage(PyExc_OverflowError,
                                    "seek position out of range of a 64-bit offset");
            }
        }
        return callSelf(o, C.n_tell);
    });
}

FileStreamVTable fileStreamVTable = {
    fileStreamSetReader, fileStreamSetWriter, fileStreamGetReader,
    fileStreamGetWriter, fileStreamSeek,
};

// ---------------------------------------------------------------------------
// Properties

static PyObject *getMode(PyObject *o, void *) {
    FileStreamObject *s = asFileStream(o);
    if (s->is_readable && s->is_writable) {
        return PyUnicode_FromString("rb+");
    }
    if (s->is_readable) {
        return newRef(C.str_rb);
    }
    if (s->is_writable) {
        return PyUnicode_FromString("wb");
    }
    return raiseMessage(C.ValueError, "File object is malformed, has no mode");
}

static PyObject *getSeekable(PyObject *o, void *) {
    FileStreamObject *s = asFileStream(o);
    return PyBool_FromLong(s->is_readable && !s->is_writable);
}

static PyObject *getClosed(PyObject *o, void *) {
    return PyBool_FromLong(streamClosed(asFileStream(o)));
}

static PyObject *getBufferSize(PyObject *o, void *) {
    return PyLong_FromLong(asFileStream(o)->buffer_size);
}

static PyGetSetDef fileStreamGetset[] = {
    {"mode", getMode, nullptr, nullptr, nullptr},
    {"seekable", getSeekable, nullptr, nullptr, nullptr},
    {"closed", getClosed, nullptr, nullptr, nullptr},
    {"buffer_size", getBufferSize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Python methods: state, close, protocols

static PyObject *enterMethod(PyObject *self, PyObject *const *) {
    return newRef(self);
}

static PyObject *exitMethod(PyObject *self, PyObject *const *) {
    int closed = attrTruth(self, C.n_closed);
    if (closed < 0) {
        return nullptr;
    }
    if (!closed) {
        Ref done(callSelf(self, C.n_close));
        if (!done) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// The text form: format() of each part, looked up on the instance.
static PyObject *fileStreamRepr(PyObject *self) {
    Ref cls(attrOf(self, C.n_class));
    Ref name(cls ? attrOf(cls.get(), C.n_dunder_name) : nullptr);
    Ref nameText(name ? PyObject_Format(name.get(), C.empty_str) : nullptr);
    if (!nameText) {
        return nullptr;
    }
    Ref closed(attrOf(self, C.n_closed));
    Ref closedText(closed ? PyObject_Format(closed.get(), C.empty_str) : nullptr);
    if (!closedText) {
        return nullptr;
    }
    Ref seekable(attrOf(self, C.n_seekable));
    Ref seekableText(seekable ? PyObject_Format(seekable.get(), C.empty_str) : nullptr);
    if (!seekableText) {
        return nullptr;
    }
    FileStreamObject *s = asFileStream(self);
    return PyUnicode_FromFormat("<davadar.%U closed=%U seekable=%U is_writable=%s is_readable=%s>",
                                nameText.get(), closedText.get(), seekableText.get(),
                                s->is_writable ? "True" : "False",
                                s->is_readable ? "True" : "False");
}

static PyObject *reprMethod(PyObject *self, PyObject *const *) {
    return fileStreamRepr(self);
}

static PyObject *readableMethod(PyObject *self, PyObject *const *) {
    if (!assertOpen(self)) {
        return nullptr;
    }
    return PyBool_FromLong(asFileStream(self)->is_readable);
}

static PyObject *writableMethod(PyObject *self, PyObject *const *) {
    if (!assertOpen(self)) {
        return nullptr;
    }
    return PyBool_FromLong(asFileStream(self)->is_writable);
}

// A failing close leaves the binding object open, so a later close or the
// finalisation tries again.
static PyObject *closeMethod(PyObject *self, PyObject *const *) {
    int closed = attrTruth(self, C.n_closed);
    if (closed < 0) {
        return nullptr;
    }
    if (!closed) {
        FileStreamObject *s = asFileStream(self);
        TvkStatus status;
        if (s->is_readable) {
            if (s->reader) {
                status = withoutGil([&] { return s->reader->close(); });
            }
        } else if (s->writer) {
            status = withoutGil([&] { return s->writer->close(); });
        }
        if (!status.ok()) {
            return raiseStatus(status);
        }
    }
    Py_RETURN_NONE;
}

static PyObject *assertOpenMethod(PyObject *self, PyObject *const *) {
    int closed = attrTruth(self, C.n_closed);
    if (closed < 0) {
        return nullptr;
    }
    if (closed) {
        return raiseMessage(C.ValueError, kClosedFile);
    }
    Py_RETURN_NONE;
}

static PyObject *assertReadableMethod(PyObject *self, PyObject *const *) {
    if (!assertOpen(self)) {
        return nullptr;
    }
    if (!asFileStream(self)->is_readable) {
        return raiseMessage(C.IOError, kNotReadable);
    }
    Py_RETURN_NONE;
}

static PyObject *assertWritableMethod(PyObject *self, PyObject *const *) {
    if (!assertOpen(self)) {
        return nullptr;
    }
    if (!asFileStream(self)->is_writable) {
        return raiseMessage(C.IOError, kNotWritable);
    }
    Py_RETURN_NONE;
}

static PyObject *assertSeekableMethod(PyObject *self, PyObject *const *) {
    if (!assertOpen(self)) {
        return nullptr;
    }
    int seekable = attrTruth(self, C.n_seekable);
    if (seekable < 0) {
        return nullptr;
    }
    if (!seekable) {
        return raiseMessage(C.IOError, kNotSeekable);
    }
    Py_RETURN_NONE;
}

static PyObject *fileStreamIter(PyObject *self) {
    if (!assertReadable(self)) {
        return nullptr;
    }
    return newRef(self);
}

// The next line from `self.readline()`, or null without an exception once
// it is falsy.
static PyObject *fileStreamIterNext(PyObject *self) {
    Ref line(callSelf(self, C.n_readline));
    if (!line) {
        return nullptr;
    }
    int truth = truthOf(line.get());
    if (truth <= 0) {
        return nullptr;
    }
    return line.release();
}

static PyObject *nextMethod(PyObject *self, PyObject *const *) {
    PyObject *line = fileStreamIterNext(self);
    if (line == nullptr && !PyErr_Occurred()) {
        PyErr_SetNone(PyExc_StopIteration);
    }
    return line;
}

static PyObject *unsupportedMethod(PyObject *, PyObject *const *) {
    return raiseNew(Global::UnsupportedOperation);
}

// ---------------------------------------------------------------------------
// Python methods: reading, writing, position

static PyObject *sizeMethod(PyObject *self, PyObject *const *) {
    TvkReader *reader = fileStreamGetReader(asFileStream(self));
    if (reader == nullptr) {
        return nullptr;
    }
    int64_t length = -1;
    TvkStatus status = withoutGil([&] { return reader->getFileLength(&length); });
    if (!status.ok()) {
        return raiseStatus(status);
    }
    return PyLong_FromLongLong(length);
}

static PyObject *tellMethod(PyObject *self, PyObject *const *) {
    FileStreamObject *s = asFileStream(self);
    int64_t position = -1;
    TvkStatus status;
    if (s->is_readable) {
        TvkReader *reader = fileStreamGetReader(s);
        if (reader == nullptr) {
            return nullptr;
        }
        status = withoutGil([&] { return reader->tell(&position); });
    } else {
        TvkWriter *writer = fileStreamGetWriter(s);
        if (writer == nullptr) {
            return nullptr;
        }
        status = withoutGil([&] { return writer->tell(&position); });
    }
    if (!status.ok()) {
        return raiseStatus(status);
    }
    return PyLong_FromLongLong(position);
}

static PyObject *flushMethod(PyObject *self, PyObject *const *) {
    if (!assertOpen(self)) {
        return nullptr;
    }
    FileStreamObject *s = asFileStream(self);
    if (s->is_writable) {
        TvkWriter *writer = fileStreamGetWriter(s);
        if (writer == nullptr) {
            return nullptr;
        }
        TvkStatus status = withoutGil([&] { return writer->flush(); });
        if (!status.ok()) {
            return raiseStatus(status);
        }
    }
    Py_RETURN_NONE;
}

static PyObject *writeMethod(PyObject *self, PyObject *const *a) {
    if (!assertWritable(self)) {
        return nullptr;
    }
    TvkWriter *writer = fileStreamGetWriter(asFileStream(self));
    if (writer == nullptr) {
        return nullptr;
    }
    WriteData data;
    if (!data.take(a[0])) {
        return nullptr;
    }
    TvkStatus status = withoutGil([&] { return writer->write(data.bytes()); });
    if (!status.ok()) {
        return raiseStatus(status);
    }
    Py_RETURN_NONE;
}

static PyObject *writelinesMethod(PyObject *self, PyObject *const *a) {
    if (!assertWritable(self)) {
        return nullptr;
    }
    Ref it(PyObject_GetIter(a[0]));
    if (!it) {
        return nullptr;
    }
    while (Ref line{PyIter_Next(it.get())}) {
        Ref done(callSelf(self, C.n_write, line.get()));
        if (!done) {
            return nullptr;
        }
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// read() of a stream that cannot seek: `self.read(self._default_chunk_size)`
// until a result is falsy, joined.
static PyObject *readChunks(PyObject *self) {
    Ref chunkSize(attrOf(self, C.n_default_chunk_size));
    Ref chunks(chunkSize ? PyList_New(0) : nullptr);
    if (!chunks) {
        return nullptr;
    }
    for (;;) {
        Ref chunk(callSelf(self, C.n_read, chunkSize.get()));
        if (!chunk) {
            return nullptr;
        }
        int truth = truthOf(chunk.get());
        if (truth < 0) {
            return nullptr;
        }
        if (!truth) {
            break;
        }
        if (PyList_Append(chunks.get(), chunk.get()) < 0) {
            return nullptr;
        }
    }
    return callSelf(C.empty_bytes, C.n_join, chunks.get());
}

// The rest of the file: self.size() - self.tell(). Past the end (a seek may
// go there) the rest is empty, as with any file, not a negative size.
static bool remainingCount(PyObject *self, int64_t *count) {
    Ref size(callSelf(self, C.n_size));
    if (!size) {
        return false;
    }
    Ref position(callSelf(self, C.n_tell));
    if (!position) {
        return false;
    }
    Ref remaining(PyNumber_Subtract(size.get(), position.get()));
    if (!remaining || !toInt64(remaining.get(), count)) {
        return false;
    }
    *count = std::max<int64_t>(*count, 0);
    return true;
}

static PyObject *readMethod(PyObject *self, PyObject *const *a) {
    if (!assertReadable(self)) {
        return nullptr;
    }
    // None or any negative count reads to the end: buffered-stream callers
    // pass -1 for "the rest".
    int64_t count = -1;
    if (a[0] != Py_None && !toInt64(a[0], &count)) {
        return nullptr;
    }
    if (count < 0) {
        int seekable = attrTruth(self, C.n_seekable);
        if (seekable < 0) {
            return nullptr;
        }
        if (!seekable) {
            return readChunks(self);
        }
        if (!remainingCount(self, &count)) {
            return nullptr;
        }
    }
    TvkReader *reader = fileStreamGetReader(asFileStream(self));
    if (reader == nullptr) {
        return nullptr;
    }
    return readFromReader(reader, count, nullptr);
}

static PyObject *readallMethod(PyObject *self, PyObject *const *) {
    return callSelf(self, C.n_read);
}

static PyObject *preadMethod(PyObject *self, PyObject *const *a) {
    int64_t count, offset;
    if (!toInt64(a[0], &count) || !toInt64(a[1], &offset)) {
        return nullptr;
    }
    TvkReader *reader = fileStreamGetReader(asFileStream(self));
    if (reader == nullptr) {
        return nullptr;
    }
    if (count < 0) {
        PyErr_Format(C.ValueError, "pread count must not be negative, got %lld",
                     static_cast<long long>(count));
        return nullptr;
    }
    return readBytes(count, [&](char *storage, std::string_view *view) {
        return reader->pread(offset, static_cast<size_t>(count), view, storage);
    });
}

static PyObject *seekMethod(PyObject *self, PyObject *const *a) {
    int64_t position;
    FileStreamSeekOptional optional{1, 0};
    if (!toInt64(a[0], &position) || !toInt(a[1], &optional.whence)) {
        return nullptr;
    }
    return fileStreamSeek(asFileStream(self), position, 1, &optional);
}

// ---------------------------------------------------------------------------
// The method list, in the order the start-up binds it. The transfers
// (download, upload) live in transfer.cpp; their entries follow writelines.

FunctionDef fileStreamMethods[] = {
    {{"__enter__", 0, {}}, enterMethod},
    {{"__exit__", 3, {{"exc_type"}, {"exc_value"}, {"tb"}}}, exitMethod},
    {{"__repr__", 0, {}}, reprMethod},
    {{"readable", 0, {}}, readableMethod},
    {{"writable", 0, {}}, writableMethod},
    {{"close", 0, {}}, closeMethod},
    {{"_assert_open", 0, {}}, assertOpenMethod},
    {{"_assert_readable", 0, {}}, assertReadableMethod},
    {{"_assert_writable", 0, {}}, assertWritableMethod},
    {{"_assert_seekable", 0, {}}, assertSeekableMethod},
    {{"size", 0, {}}, sizeMethod, "Return file size"},
    {{"tell", 0, {}}, tellMethod, "Return current stream position"},
    {{"flush", 0, {}}, flushMethod, "Flush the stream, if applicable."},
    {{"write", 1, {{"data"}}},
     writeMethod,
     "Write data to the file.\n\nThe data is any object with a contiguous buffer (bytes, "
     "bytearray, memoryview)."},
    {{"read", 1, {{"nbytes", &C.none}}},
     readMethod,
     "Read and return up to n bytes.\n\nWith no count or a negative one, the rest of the file."},
    {{"pread", 2, {{"nbytes"}, {"offset"}}},
     preadMethod,
     "Read indicated number of bytes at offset from the file"},
    {{"seek", 2, {{"position"}, {"whence", &C.int_0}}},
     seekMethod,
     "Change current file stream position\n\nwhence: 0 from the start, 1 from the current "
     "position, 2 from the end. Returns the new position."},
    {{"readall", 0, {}}, readallMethod},
    {{"readline", 1, {{"size", &C.none}}}, unsupportedMethod},
    {{"readlines", 1, {{"hint", &C.none}}}, unsupportedMethod},
    {{"__next__", 0, {}}, nextMethod},
    {{"truncate", 0, {}}, unsupportedMethod},
    {{"writelines", 1, {{"lines"}}}, writelinesMethod, "Write lines to the file."},
    {{"download", 2, {{"stream_or_path"}, {"buffer_size", &C.none}}},
     fileStreamDownload,
     fileStreamDownloadDoc},
    {{"upload", 2, {{"stream"}, {"buffer_size", &C.none}}}, fileStreamUpload, fileStreamUploadDoc},
    {{nullptr, 0, {}}, nullptr},
};

// ---------------------------------------------------------------------------
// FileSystem.open

PyObject *fileSystemOpen(FileSystemObject *self, PyObject *path, int skip_dispatch,
                         FileSystemOpenOptional *optional) {
    return cppBoundary<PyObject *>(nullptr, [&]() -> PyObject * {
        PyObject *mode = (optional != nullptr && optional->n > 0) ? optional->mode : C.str_rb;
        PyObject *bufferSize =
            (optional != nullptr && optional->n > 1) ? optional->buffer_size : C.none;
        if (!skip_dispatch) {
            Ref override;
            int found = overrideOf(reinterpret_cast<PyObject *>(self), fileSystemMethods,
                                   fileSystemOpenMethod, &override);
            if (found < 0) {
                return nullptr;
            }
            if (found > 0) {
                return PyObject_CallFunctionObjArgs(override.get(), path, mode, bufferSize,
                                                    nullptr);
            }
        }
        Ref stream(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&FileStreamType)));
        if (!stream) {
            return nullptr;
        }
        // Compared by equality, in this order: "rb", "wb", "ab".
        PyObject *modes[] = {C.str_rb, C.str_wb, C.str_ab};
        int matched = -1;
        for (int i = 0; i < 3 && matched < 0; ++i) {
            int equal = PyObject_RichCompareBool(mode, modes[i], Py_EQ);
            if (equal < 0) {
                return nullptr;
            }
            if (equal) {
                matched = i;
            }
        }
        if (matched < 0) {
            return raiseMessage(PyExc_Exception, kBadMode);
        }
        bool write = matched > 0;
        bool append = matched == 2;
        std::string p;
        if (!_path_as_bytes(path, &p)) {
            return nullptr;
        }
        int32_t size = 0;
        int given = truthOf(bufferSize);
        if (given < 0 || (given && !toInt32(bufferSize, &size))) {
            return nullptr;
        }
        if (!self->_fs) {
            return raiseStatus(TvkStatus::InitError());
        }
        TvkFileSystem &fs = *self->_fs;
        FileStreamObject *s = asFileStream(stream.get());
        TvkStatus status;
        if (write) {
            TvkWriterPtr writer;
            status = withoutGil([&] { return fs.openWriter(p, &writer, append); });
            if (!status.ok()) {
                return raiseStatus(status, StatusError::Lookup);
            }
            Ref done(s->vtab->set_writer(s, std::move(writer)));
        } else {
            TvkReaderPtr reader;
            status = withoutGil([&] { return fs.openReader(p, &reader); });
            if (!status.ok()) {
                return raiseStatus(status, StatusError::Lookup);
            }
            Ref done(s->vtab->set_reader(s, std::move(reader)));
        }
        s->buffer_size = size != 0 ? size : 65536;
        // The reader or writer uses this store.
        s->store = self->_fs;
        return stream.release();
    });
}

PyObject *fileSystemOpenMethod(PyObject *self, PyObject *const *a) {
    FileSystemOpenOptional optional{2, a[1], a[2]};
    return fileSystemOpen(asFileSystem(self), a[0], 1, &optional);
}

// ---------------------------------------------------------------------------
// Slots

static PyObject *fileStreamNew(PyTypeObject *type, PyObject * /*args*/, PyObject * /*kwds*/) {
    Ref obj(allocInstance(type));
    if (!obj) {
        return nullptr;
    }
    FileStreamObject *self = asFileStream(obj.get());
    self->vtab = &fileStreamVTable;
    new (&self->reader) TvkReaderPtr();
    new (&self->writer) TvkWriterPtr();
    self->is_readable = false;
    self->is_writable = false;
    self->buffer_size = 0;
    self->writer_opener = 0;
    new (&self->store) TvkFileSystemPtr();
    return obj.release();
}

// `if not self.closed: self.close()`, both looked up on the instance.
static int closeIfOpen(PyObject *o) {
    Ref closed(PyObject_GetAttr(o, C.n_closed));
    if (!closed) {
        return -1;
    }
    int isClosed = truthOf(closed.get());
    if (isClosed != 0) {
        return isClosed < 0 ? -1 : 0;
    }
    Ref done(PyObject_CallMethodNoArgs(o, C.n_close));
    return done ? 0 : -1;
}

// Closing an open stream is the finaliser's work, not the dealloc's: the
// exception that a failing close raises may keep a reference to the stream
// (an AttributeError holds its object), and the host's finaliser protocol
// keeps such a resurrected stream alive instead of freeing it under the
// reference.
//
// A writer inherited through fork is left unclosed: its close could only
// fail (the process that opened it publishes), and a child ending normally
// must not report that. Releasing it lets go of this process's copy alone.
static void fileStreamFinalize(PyObject *o) {
    FileStreamObject *self = asFileStream(o);
    if (self->writer && self->writer_opener != getpid()) {
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (closeIfOpen(o) < 0) {
        writeUnraisable("_fs.FileStream.__dealloc__");
    }
    PyErr_Restore(type, value, tb);
}

static void fileStreamDealloc(PyObject *o) {
    if (runFinalizerFromDealloc(o, fileStreamDealloc)) {
        return;  // resurrected by its finaliser
    }
    FileStreamObject *self = asFileStream(o);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // The reader and writer use the store: release them before it. The
    // last holder of the store shuts it down.
    self->reader.~TvkReaderPtr();
    self->writer.~TvkWriterPtr();
    self->store.~TvkFileSystemPtr();
    PyErr_Restore(type, value, tb);
    weakrefableDealloc(o);
}

void setupFileStreamType() {
    initStaticType(&FileStreamType, "_fs.FileStream", sizeof(FileStreamObject),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, "The class for file streams.");
    FileStreamType.tp_new = fileStreamNew;
    FileStreamType.tp_dealloc = fileStreamDealloc;
    FileStreamType.tp_finalize = fileStreamFinalize;
    FileStreamType.tp_repr = fileStreamRepr;
    FileStreamType.tp_iter = fileStreamIter;
    FileStreamType.tp_iternext = fileStreamIterNext;
    FileStreamType.tp_getset = fileStreamGetset;
}

}  // namespace davadar
