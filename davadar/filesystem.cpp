// FileSystem; see filesystem.h.
#include "filesystem.h"

#include <memory>
#include <utility>
#include <vector>

#include "compat.h"
#include "config.h"
#include "fileinfo.h"
#include "filestream.h"
#include "transfer.h"

namespace davadar {

PyTypeObject FileSystemType = {};

// ---------------------------------------------------------------------------
// Native entries

static PyObject *fileSystemNew(PyTypeObject *type, PyObject *args, PyObject *kwds);

static PyObject *fileSystemWrap(TvkFileSystemPtr fs) {
    if (!fs) {
        // Every operation reaches through _fs: an object without one would crash.
        return raiseMessage(PyExc_ValueError, "wrap needs a TvkFileSystem");
    }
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

// Positions of the Python methods in fileSystemMethods, in the order the type
// receives them; the override check finds a method's own function by these.
enum FileSystemMethod {
    kConnect,
    kMkdir,
    kRemove,
    kRename,
    kGetFileInfo,
    kExists,
    kListdir,
    kChmod,
    kChown,
};

// Runs a Python subclass's override of `method` when the entry was called with
// skip_dispatch clear, passing `args` by position. Returns 1 with *result set
// to what the override returned, 0 when the entry runs its own body, -1 with
// an exception.
template <typename... Args>
static int runOverride(FileSystemObject *self, int skip_dispatch, FileSystemMethod method,
                       Ref *result, Args... args) {
    if (skip_dispatch) {
        return 0;
    }
    Ref override;
    int found =
        findOverride(reinterpret_cast<PyObject *>(self), fileSystemMethods[method], &override);
    if (found <= 0) {
        return found;
    }
    result->reset(PyObject_CallFunctionObjArgs(override.get(), args..., nullptr));
    return *result ? 1 : -1;
}

// The same for the boolean entries: 1 with *value set to the truth of the
// override's result, 0 to run the own body, -1 with an exception.
template <typename... Args>
static int runBoolOverride(FileSystemObject *self, int skip_dispatch, FileSystemMethod method,
                           bool *value, Args... args) {
    Ref result;
    int r = runOverride(self, skip_dispatch, method, &result, args...);
    if (r <= 0) {
        return r;
    }
    int truth = truthOf(result.get());
    if (truth < 0) {
        return -1;
    }
    *value = truth != 0;
    return 1;
}

static bool recursiveOf(const FileSystemRecursiveOptional *optional, bool fallback) {
    return (optional != nullptr && optional->n > 0) ? optional->recursive : fallback;
}

static PyObject *boolObject(bool value) {
    return value ? Py_True : Py_False;
}

// Runs one binding-layer call with the interpreter lock released; the
// arguments must have been converted before. A failing status is raised
// after the lock is taken again. A C++ exception retakes the lock on its way
// out of withoutGil and is turned into a Python one by cppBoundary.
template <typename F>
static bool callStore(StatusError kind, F &&call) {
    TvkStatus status = withoutGil(std::forward<F>(call));
    if (!status.ok()) {
        raiseStatus(status, kind);
        return false;
    }
    return true;
}

static PyObject *fileSystemConnectEntry(FileSystemObject *self, int skip_dispatch,
                                        FileSystemConnectOptional *optional) {
    int n = optional != nullptr ? optional->n : 0;
    PyObject *uri = n > 0 ? optional->uri : C.empty_str;
    PyObject *user = n > 1 ? optional->user : Py_None;
    PyObject *config = n > 2 ? optional->config : Py_None;
    Ref result;
    int r = runOverride(self, skip_dispatch, kConnect, &result, uri, user, config);
    if (r != 0) {
        return result.release();
    }
    return cppBoundary<PyObject *>(nullptr, [&]() -> PyObject * {
        // Each field keeps what it was given even when a later step fails.
        std::string converted;
        if (!_path_as_bytes(uri, &converted)) {
            return nullptr;
        }
        self->_uri = std::move(converted);
        if (self->_uri.empty()) {
            return raiseMessage(PyExc_Exception, "uri shouldn't empty");
        }
        converted.clear();
        if (user != Py_None && !toByteString(user, &converted)) {
            return nullptr;
        }
        self->_user = std::move(converted);
        if (config == Py_None) {
            // Connecting without options is the common case: an empty map of
            // our own stands in, so `connect(uri, user)` works and the
            // transfers find no keys in it.
            self->_config = std::make_shared<TvkConfig>();
        } else if (PyObject_TypeCheck(config, &ConfigType)) {
            self->_config = asConfig(config)->config;
        } else {
            // Only a native caller gets here: connect and _connect check first.
            PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                         Py_TYPE(config)->tp_name, "_fs.Config");
            return nullptr;
        }
        // With the lock held: nothing else may enter this file system while
        // it connects.
        TvkStatus status = self->_fs->init(self->_uri, self->_user, self->_config);
        if (!status.ok()) {
            return raiseStatus(status, StatusError::Connect);
        }
        return newRef(Py_True);
    });
}

// mkdir and remove: a path and the recursive flag, one store call.
template <typename Op>
static bool recursivePathEntry(FileSystemObject *self, PyObject *path, int skip_dispatch,
                               FileSystemRecursiveOptional *optional, FileSystemMethod method,
                               Op &&op) {
    bool recursive = recursiveOf(optional, true);
    bool value = false;
    int r = runBoolOverride(self, skip_dispatch, method, &value, path, boolObject(recursive));
    if (r != 0) {
        return r > 0 && value;
    }
    return cppBoundary(false, [&] {
        std::string p;
        if (!_path_as_bytes(path, &p)) {
            return false;
        }
        TvkFileSystem &fs = *self->_fs;
        return callStore(StatusError::IO, [&] { return op(fs, p, recursive); });
    });
}

static bool fileSystemMkdirEntry(FileSystemObject *self, PyObject *path, int skip_dispatch,
                                 FileSystemRecursiveOptional *optional) {
    return recursivePathEntry(self, path, skip_dispatch, optional, kMkdir,
                              [](TvkFileSystem &fs, const std::string &p, bool recursive) {
                                  return fs.mkdir(p, recursive);
                              });
}

static bool fileSystemRemoveEntry(FileSystemObject *self, PyObject *path, int skip_dispatch,
                                  FileSystemRecursiveOptional *optional) {
    return recursivePathEntry(self, path, skip_dispatch, optional, kRemove,
                              [](TvkFileSystem &fs, const std::string &p, bool recursive) {
                                  return fs.remove(p, recursive);
                              });
}

static bool fileSystemRenameEntry(FileSystemObject *self, PyObject *src, PyObject *dst,
                                  int skip_dispatch) {
    bool value = false;
    int r = runBoolOverride(self, skip_dispatch, kRename, &value, src, dst);
    if (r != 0) {
        return r > 0 && value;
    }
    return cppBoundary(false, [&] {
        std::string s, d;
        if (!_path_as_bytes(src, &s) || !_path_as_bytes(dst, &d)) {
            return false;
        }
        TvkFileSystem &fs = *self->_fs;
        return callStore(StatusError::IO, [&] { return fs.rename(s, d); });
    });
}

static PyObject *fileSystemGetFileInfoEntry(FileSystemObject *self, PyObject *path,
                                            int skip_dispatch) {
    Ref result;
    int r = runOverride(self, skip_dispatch, kGetFileInfo, &result, path);
    if (r < 0) {
        return nullptr;
    }
    if (r > 0) {
        if (result.get() != Py_None && !PyObject_TypeCheck(result.get(), &FileInfoType)) {
            PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                         Py_TYPE(result.get())->tp_name, "_fs.FileInfo");
            return nullptr;
        }
        return result.release();
    }
    return cppBoundary<PyObject *>(nullptr, [&]() -> PyObject * {
        std::string p;
        if (!_path_as_bytes(path, &p)) {
            return nullptr;
        }
        TvkFileSystem &fs = *self->_fs;
        TvkFileInfo info;
        if (!callStore(StatusError::Lookup, [&] { return fs.getFileInfo(p, &info); })) {
            return nullptr;
        }
        return fileInfoVTable.wrap(std::move(info));
    });
}

static bool fileSystemExistsEntry(FileSystemObject *self, PyObject *path, int skip_dispatch) {
    bool value = false;
    int r = runBoolOverride(self, skip_dispatch, kExists, &value, path);
    if (r != 0) {
        return r > 0 && value;
    }
    return cppBoundary(false, [&] {
        std::string p;
        if (!_path_as_bytes(path, &p)) {
            return false;
        }
        TvkFileSystem &fs = *self->_fs;
        TvkStatus status = withoutGil([&] { return fs.exists(p); });
        // "Absent" is an answer, not a failure; it is told apart before success.
        if (status.code() == TvkStatus::kNotFound) {
            return false;
        }
        if (!status.ok()) {
            raiseStatus(status, StatusError::IO);
            return false;
        }
        return true;
    });
}

static PyObject *fileSystemListdirEntry(FileSystemObject *self, PyObject *path, int skip_dispatch,
                                        FileSystemRecursiveOptional *optional) {
    bool recursive = recursiveOf(optional, false);
    Ref result;
    int r = runOverride(self, skip_dispatch, kListdir, &result, path, boolObject(recursive));
    if (r != 0) {
        return result.release();
    }
    return cppBoundary<PyObject *>(nullptr, [&]() -> PyObject * {
        std::string p;
        if (!_path_as_bytes(path, &p)) {
            return nullptr;
        }
        TvkFileSystem &fs = *self->_fs;
        std::vector<TvkFileInfo> infos;
        bool ok = callStore(StatusError::Lookup, [&] {
            TvkListResult listing;
            TvkStatus status = fs.listDir(p, recursive, &listing);
            // Taken out while the lock is still released: no Python object
            // is involved, and a long listing costs no other thread its turn.
            infos = std::move(listing.infos);
            return status;
        });
        if (!ok) {
            return nullptr;
        }
        Ref list(PyList_New(static_cast<Py_ssize_t>(infos.size())));
        if (!list) {
            return nullptr;
        }
        for (size_t i = 0; i < infos.size(); ++i) {
            PyObject *item = fileInfoVTable.wrap(std::move(infos[i]));
            if (item == nullptr) {
                return nullptr;
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

FileSystemVTable fileSystemVTable = {
    fileSystemWrap,
    fileSystemUnwrap,
    fileSystemUnwrapSafe,
    fileSystemConnectEntry,
    fileSystemMkdirEntry,
    fileSystemRemoveEntry,
    fileSystemRenameEntry,
    fileSystemGetFileInfoEntry,
    fileSystemExistsEntry,
    fileSystemListdirEntry,
    // open: with FileStream, in filestream.cpp
    fileSystemOpen,
};

// ---------------------------------------------------------------------------
// Python methods: convert what the Python signature adds, then run the entry
// with skip_dispatch set.

static FileSystemObject *self_(PyObject *self) {
    return asFileSystem(self);
}

static PyObject *boolResult(bool value) {
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyBool_FromLong(value);
}

static bool checkConfigArgument(PyObject *config) {
    if (config == Py_None || PyObject_TypeCheck(config, &ConfigType)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "config",
                 "_fs.Config", Py_TYPE(config)->tp_name);
    return false;
}

static PyObject *connectMethod(PyObject *self, PyObject *const *a) {
    if (!checkConfigArgument(a[2])) {
        return nullptr;
    }
    FileSystemConnectOptional optional{3, a[0], a[1], a[2]};
    return fileSystemVTable._connect(self_(self), 1, &optional);
}

// mkdir, remove and listdir take `recursive`'s truth value before anything else.
static bool recursiveArgument(PyObject *o, FileSystemRecursiveOptional *optional) {
    int truth = truthOf(o);
    if (truth < 0) {
        return false;
    }
    *optional = {1, truth != 0};
    return true;
}

static PyObject *mkdirMethod(PyObject *self, PyObject *const *a) {
    FileSystemRecursiveOptional optional{};
    if (!recursiveArgument(a[1], &optional)) {
        return nullptr;
    }
    return boolResult(fileSystemVTable.mkdir(self_(self), a[0], 1, &optional));
}

static PyObject *removeMethod(PyObject *self, PyObject *const *a) {
    FileSystemRecursiveOptional optional{};
    if (!recursiveArgument(a[1], &optional)) {
        return nullptr;
    }
    return boolResult(fileSystemVTable.remove(self_(self), a[0], 1, &optional));
}

static PyObject *renameMethod(PyObject *self, PyObject *const *a) {
    return boolResult(fileSystemVTable.rename(self_(self), a[0], a[1], 1));
}

static PyObject *getFileInfoMethod(PyObject *self, PyObject *const *a) {
    return fileSystemVTable.get_file_info(self_(self), a[0], 1);
}

static PyObject *existsMethod(PyObject *self, PyObject *const *a) {
    return boolResult(fileSystemVTable.exists(self_(self), a[0], 1));
}

static PyObject *listdirMethod(PyObject *self, PyObject *const *a) {
    FileSystemRecursiveOptional optional{};
    if (!recursiveArgument(a[1], &optional)) {
        return nullptr;
    }
    return fileSystemVTable.listdir(self_(self), a[0], 1, &optional);
}

static PyObject *chmodMethod(PyObject *self, PyObject *const *a) {
    std::string path;
    int16_t mode;
    if (!_path_as_bytes(a[0], &path) || !toInt16(a[1], &mode)) {
        return nullptr;
    }
    TvkFileSystem &fs = *self_(self)->_fs;
    if (!callStore(StatusError::IO, [&] { return fs.setPermission(path, mode); })) {
        return nullptr;
    }
    Py_RETURN_TRUE;
}

// None leaves the owner or group as it is: the store takes an empty name so.
static bool ownerArgument(PyObject *o, std::string *out) {
    return o == Py_None || toByteString(o, out);
}

static PyObject *chownMethod(PyObject *self, PyObject *const *a) {
    std::string path, owner, group;
    if (!_path_as_bytes(a[0], &path) || !ownerArgument(a[1], &owner) ||
        !ownerArgument(a[2], &group)) {
        return nullptr;
    }
    TvkFileSystem &fs = *self_(self)->_fs;
    if (!callStore(StatusError::IO, [&] { return fs.setOwner(path, owner, group); })) {
        return nullptr;
    }
    Py_RETURN_TRUE;
}

static const char chmodDoc[] =
    "Change file permissions\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    The path of the file or directory.\n"
    "mode : int\n"
    "    POSIX-like bitmask\n";

static const char chownDoc[] =
    "Change owner and/or group of a file or directory\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    The path of the file or directory.\n"
    "owner : str, default None\n"
    "    New owner, None for no change\n"
    "group : str, default None\n"
    "    New group, None for no change\n";

// The order is the order the type receives them (FileSystemMethod above).
FunctionDef fileSystemMethods[] = {
    {{"_connect", 3, {{"uri", &C.empty_str}, {"user", &C.none}, {"config", &C.none}}},
     connectMethod},
    {{"mkdir", 2, {{"path"}, {"recursive", &C.true_}}}, mkdirMethod},
    {{"remove", 2, {{"path"}, {"recursive", &C.true_}}}, removeMethod},
    {{"rename", 2, {{"src"}, {"dst"}}}, renameMethod},
    {{"get_file_info", 1, {{"path"}}}, getFileInfoMethod},
    {{"exists", 1, {{"path"}}}, existsMethod},
    {{"listdir", 2, {{"path"}, {"recursive", &C.false_}}}, listdirMethod},
    {{"chmod", 2, {{"path"}, {"mode"}}}, chmodMethod, chmodDoc},
    {{"chown", 3, {{"path"}, {"owner", &C.none}, {"group", &C.none}}}, chownMethod, chownDoc},
    {{"open", 3, {{"path"}, {"mode", &C.str_rb}, {"buffer_size", &C.none}}}, fileSystemOpenMethod},
    {{"download", 3, {{"path"}, {"stream"}, {"buffer_size", &C.none}}},
     fileSystemDownload,
     fileSystemDownloadDoc},
    {{"upload", 3, {{"path"}, {"stream"}, {"buffer_size", &C.none}}},
     fileSystemUpload,
     fileSystemUploadDoc},
    {{"copy_file", 3, {{"src"}, {"dest"}, {"buffer_size", &C.none}}},
     fileSystemCopyFile,
     fileSystemCopyFileDoc},
    {{nullptr, 0, {}}, nullptr},
};

// ---------------------------------------------------------------------------
// Module functions

// Steps 2 to 4 of connect, inside the block that ignores warnings.
static PyObject *connectBody(PyObject *uri, PyObject *user, PyObject *config) {
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "uri", uri) < 0 ||
        PyDict_SetItemString(kwargs.get(), "user", user) < 0 ||
        PyDict_SetItemString(kwargs.get(), "config", config) < 0) {
        return nullptr;
    }
    Ref obj(
        PyObject_Call(reinterpret_cast<PyObject *>(&FileSystemType), C.empty_tuple, kwargs.get()));
    if (!obj) {
        return nullptr;
    }
    if (config != Py_None && !PyObject_TypeCheck(config, &ConfigType)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(config)->tp_name,
                     "_fs.Config");
        return nullptr;
    }
    FileSystemObject *self = self_(obj.get());
    FileSystemConnectOptional optional{3, uri, user, config};
    Ref result(self->vtab->_connect(self, 0, &optional));
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return obj.release();
}

static PyObject *connectFunction(PyObject * /*self*/, PyObject *const *a) {
    // Whatever the caller's filters, no warning from connecting is shown or
    // raised: the block restores the filters on the way out.
    Ref warnings(lookupGlobal(Global::warnings));
    if (!warnings) {
        return nullptr;
    }
    Ref manager(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
    if (!manager) {
        return nullptr;
    }
    WithBlock block;
    Ref entered(block.enter(manager.get()));
    if (!entered) {
        return nullptr;
    }
    Ref result;
    Ref ignored(PyObject_CallMethod(warnings.get(), "simplefilter", "s", "ignore"));
    if (ignored) {
        result.reset(connectBody(a[0], a[1], a[2]));
    }
    int swallowed = block.leave();
    if (swallowed < 0) {
        return nullptr;
    }
    if (!result && swallowed == 0) {
        return nullptr;
    }
    if (!result) {
        // An exit that swallows the exception leaves no object to return.
        PyErr_SetString(PyExc_UnboundLocalError,
                        "local variable '_fs' referenced before assignment");
        return nullptr;
    }
    return result.release();
}

FunctionDef fileSystemModuleFunctions[] = {
    {{"connect", 3, {{"uri", &C.empty_str}, {"user", &C.none}, {"config", &C.none}}},
     connectFunction},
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
    // Streams opened here, and other FileSystem objects given the same
    // store (unwrap, wrap), share it: only its last holder shuts it down.
    // When this object is the only one, no other can appear (copies are made
    // from a holder); otherwise the last release shuts the store down.
    if (self->_fs && self->_fs.use_count() == 1) {
        // With the lock held: no other thread may enter this store while it
        // goes. destroy() always reports success; only a C++ exception (memory
        // exhausted) can stop it, and that is reported as unraisable.
        if (cppBoundary(false, [&] {
                self->_fs->destroy();
                return true;
            })) {
            self->_fs.reset();
        } else {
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
