// FileSystem; see filesystem.h.
#include "filesystem.h"

#include <memory>
#include <utility>

namespace davadar {

PyTypeObject FileSystemType = {};

// ---------------------------------------------------------------------------
// Native entries

static PyObject *fileSystemNew(PyTypeObject *type, PyObject *args, PyObject *kwds);

static PyObject *fileSystemWrap(TvkFileSystemPtr fs) {
    Ref obj(fileSystemNew(&FileSystemType, C.empty_tuple, nullptr));
    if (!obj) {
        return nullptr;
    }
    asFileSystem(obj.get())->_fs = std::move(fs);
    return obj.release();
}

static TvkFileSystemPtr fileSystemUnwrap(FileSystemObject *self) {
    return self->_fs;
}

static TvkFileSystemPtr fileSystemUnwrapSafe(PyObject *obj) {
    if (!PyObject_TypeCheck(obj, &FileSystemType)) {
        raiseExpectedInstance("Expected FileSystem instance, got {0}", obj);
        return nullptr;
    }
    return asFileSystem(obj)->_fs;
}

// The entries from _connect on come with the file-system operations.
FileSystemVTable fileSystemVTable = {
    fileSystemWrap, fileSystemUnwrap, fileSystemUnwrapSafe,
    nullptr,        nullptr,          nullptr,
    nullptr,        nullptr,          nullptr,
    nullptr,        nullptr,
};

// ---------------------------------------------------------------------------
// Python methods and module functions, bound by the module body (the
// file-system operations fill these lists).

FunctionDef fileSystemMethods[] = {
    {{nullptr, 0, {}}, nullptr},
};

FunctionDef fileSystemModuleFunctions[] = {
    {{nullptr, 0, {}}, nullptr},
};

// ---------------------------------------------------------------------------
// Slots

static PyObject *fileSystemNew(PyTypeObject *type, PyObject * /*args*/, PyObject * /*kwds*/) {
    Ref obj(allocInstance(type));
    if (!obj) {
        return nullptr;
    }
    FileSystemObject *self = asFileSystem(obj.get());
    self->vtab = &fileSystemVTable;
    new (&self->_fs) TvkFileSystemPtr();
    new (&self->_uri) std::string();
    new (&self->_user) std::string();
    new (&self->_config) TvkConfigPtr();
    if (!cppBoundary(false, [&] {
            self->_fs = std::make_shared<TvkFileSystem>();
            return true;
        })) {
        return nullptr;
    }
    return obj.release();
}

static void fileSystemDealloc(PyObject *o) {
    if (runFinalizerFromDealloc(o, fileSystemDealloc)) {
        return;
    }
    FileSystemObject *self = asFileSystem(o);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (self->_fs) {
        // With the lock held: no other thread may enter this store while it goes.
        TvkStatus status = cppBoundary(TvkStatus(TvkStatus::kIOError, "destroy failed"),
                                       [&] { return self->_fs->destroy(); });
        if (status.ok()) {
            self->_fs.reset();
        } else {
            Ref message(statusMessage(status));
            if (message) {
                raiseCall(PyExc_Exception, message.get());
            }
            writeUnraisable("_fs.FileSystem.__dealloc__");
        }
    }
    PyErr_Restore(type, value, tb);
    self->_fs.~TvkFileSystemPtr();
    self->_uri.~basic_string();
    self->_user.~basic_string();
    self->_config.~TvkConfigPtr();
    Py_TYPE(o)->tp_free(o);
}

void setupFileSystemType() {
    initStaticType(&FileSystemType, "_fs.FileSystem", sizeof(FileSystemObject),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, nullptr);
    FileSystemType.tp_new = fileSystemNew;
    FileSystemType.tp_dealloc = fileSystemDealloc;
}

}  // namespace davadar
