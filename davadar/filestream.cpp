// FileStream; see filestream.h.
#include "filestream.h"

#include <utility>

namespace davadar {

PyTypeObject FileStreamType = {};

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
    Py_RETURN_NONE;
}

static TvkReader *fileStreamGetReader(FileStreamObject *self) {
    Ref checked(PyObject_CallMethodNoArgs(reinterpret_cast<PyObject *>(self), C.n_assert_readable));
    return checked ? self->reader.get() : nullptr;
}

static TvkWriter *fileStreamGetWriter(FileStreamObject *self) {
    Ref checked(PyObject_CallMethodNoArgs(reinterpret_cast<PyObject *>(self), C.n_assert_writable));
    return checked ? self->writer.get() : nullptr;
}

// The seek entry comes with the stream's data methods.
FileStreamVTable fileStreamVTable = {
    fileStreamSetReader, fileStreamSetWriter, fileStreamGetReader, fileStreamGetWriter, nullptr,
};

// ---------------------------------------------------------------------------
// Python methods, added by the module body (the stream's API fills this list).

FunctionDef fileStreamMethods[] = {
    {{nullptr, 0, {}}, nullptr},
};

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
    self->filesystem = nullptr;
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
static void fileStreamFinalize(PyObject *o) {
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
    // The reader and writer use the store of the FileSystem that opened
    // them: release them before that FileSystem.
    self->reader.~TvkReaderPtr();
    self->writer.~TvkWriterPtr();
    Py_CLEAR(self->filesystem);
    PyErr_Restore(type, value, tb);
    weakrefableDealloc(o);
}

void setupFileStreamType() {
    initStaticType(&FileStreamType, "_fs.FileStream", sizeof(FileStreamObject),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, "The class for file streams.");
    FileStreamType.tp_new = fileStreamNew;
    FileStreamType.tp_dealloc = fileStreamDealloc;
    FileStreamType.tp_finalize = fileStreamFinalize;
}

}  // namespace davadar
