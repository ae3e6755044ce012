// FileInfo and FileType; see fileinfo.h.
#include "fileinfo.h"

#include <string>
#include <utility>

#include "compat.h"

namespace davadar {

// Implements the Python FileInfo type around a TvkFileInfo held by value in each object, and
// builds the FileType IntFlag enumeration. fileInfoNew placement-constructs the record. Objects
// then arrive either through Python construction followed by __init__, or through the native wrap
// entry, which moves a finished record in. The properties convert record fields to Python units:
// the int code becomes a FileType member, byte strings are decoded, -1 becomes None and
// milliseconds become a datetime. repr and the is_* properties read attributes on the instance, so
// a subclass's overrides show through. FileType and datetime are looked up as globals at each use.
PyTypeObject FileInfoType = {};
uint32_t fileInfoTypeDefault = 0;

// Highest valid type code: createFileType numbers its five members 0 to 4 in kMembers order.
static constexpr uint32_t kLastFileType = 4;  // MountPoint

// ---------------------------------------------------------------------------
// Slots

static PyObject *fileInfoNew(PyTypeObject *type, PyObject * /*args*/, PyObject * /*kwds*/) {
    Ref obj(allocInstance(type));
    if (!obj) {
        return nullptr;
    }
    FileInfoObject *self = asFileInfo(obj.get());
    self->vtab = &fileInfoVTable;
    // The allocator hands back raw memory, so the record is placement-constructed here; the
    // explicit destructor call in fileInfoDealloc pairs with it.
    new (&self->info) TvkFileInfo();
    return obj.release();
}

static void fileInfoDealloc(PyObject *o) {
    // If the finaliser resurrected the object, its record must stay alive, so teardown stops here.
    if (runFinalizerFromDealloc(o, fileInfoDealloc)) {
        return;
    }
    asFileInfo(o)->info.~TvkFileInfo();
    weakrefableDealloc(o);
}

// Holds null while `type` is not given, so the native default applies.
static PyObject *gTypeOmitted = nullptr;

// `type` defaults to gTypeOmitted, which holds null, so a[1] is null when the caller leaves it
// out; mtime and size default to None.
static Signature gInitSignature = {
    "__init__",
    2,
    {{"path"}, {"type", &gTypeOmitted}, {"mtime", &C.none}, {"size", &C.none}},
};

static int fileInfoInit(PyObject *o, PyObject *args, PyObject *kwds) {
    PyObject *a[kMaxParams];
    if (prepareSignature(gInitSignature) < 0 || !parseTupleArgs(gInitSignature, args, kwds, a)) {
        return -1;
    }
    TvkFileInfo &info = asFileInfo(o)->info;
    // `type` is converted before anything is written, so a bad type raises and leaves every field
    // as it was.
    uint32_t type = fileInfoTypeDefault;
    if (a[1] != nullptr && !toFileTypeEnum(a[1], &type)) {
        return -1;
    }
    // Each field is written as soon as it is converted: a later failure keeps
    // the earlier ones, as an explicit second __init__ call shows.
    std::string path;
    if (!_path_as_bytes(a[0], &path)) {
        return -1;
    }
    info.path = std::move(path);
    // A code above 4 raises AssertionError when assertions are enabled and is otherwise stored as
    // 0 (Unknown); being unsigned, it cannot be negative.
    if (type <= kLastFileType) {
        info.type = static_cast<int8_t>(type);
    } else if (assertionsEnabled()) {
        PyErr_SetNone(C.AssertionError);
        return -1;
    } else {
        info.type = 0;
    }
    // mtime is stored as given, in milliseconds, the unit that timeOrNone divides by 1000. None
    // leaves the field untouched.
    if (a[2] != Py_None && !toInt64(a[2], &info.mtime)) {
        return -1;
    }
    if (a[3] != Py_None && !toInt64(a[3], &info.length)) {
        return -1;
    }
    return 0;
}

static int fileInfoInitSlot(PyObject *o, PyObject *args, PyObject *kwds) {
    // Wraps __init__ in cppBoundary, with -1 as the slot's failure value.
    return cppBoundary(-1, [&] { return fileInfoInit(o, args, kwds); });
}

// Every part is read as an attribute, not from the record, so overridden properties appear in the
// text. The size part is added only when is_file is truthy.
static PyObject *fileInfoRepr(PyObject *o) {
    Ref path(PyObject_GetAttr(o, C.n_path));
    if (!path) {
        return nullptr;
    }
    Ref pathRepr(PyObject_Repr(path.get()));
    if (!pathRepr) {
        return nullptr;
    }
    Ref toString(lookupGlobal(Global::_file_type_to_string));
    if (!toString) {
        return nullptr;
    }
    Ref type(PyObject_GetAttr(o, C.n_type));
    if (!type) {
        return nullptr;
    }
    Ref typeName(PyObject_CallOneArg(toString.get(), type.get()));
    if (!typeName) {
        return nullptr;
    }
    Ref typeText(PyObject_Format(typeName.get(), C.empty_str));
    if (!typeText) {
        return nullptr;
    }
    Ref isFile(PyObject_GetAttr(o, C.n_is_file));
    if (!isFile) {
        return nullptr;
    }
    // truthOf gives -1 with an exception pending, which must not be taken as false.
    int file = truthOf(isFile.get());
    if (file < 0) {
        return nullptr;
    }
    if (!file) {
        return PyUnicode_FromFormat("<FileInfo for %U: type=%U>", pathRepr.get(), typeText.get());
    }
    Ref size(PyObject_GetAttr(o, C.n_size));
    if (!size) {
        return nullptr;
    }
    Ref sizeText(PyObject_Format(size.get(), C.empty_str));
    if (!sizeText) {
        return nullptr;
    }
    return PyUnicode_FromFormat("<FileInfo for %U: type=%U, size=%U>", pathRepr.get(),
                                typeText.get(), sizeText.get());
}

// ---------------------------------------------------------------------------
// Properties

static const TvkFileInfo &infoOf(PyObject *o) {
    return asFileInfo(o)->info;
}

static PyObject *getType(PyObject *o, void *) {
    Ref fileType(lookupGlobal(Global::FileType));
    if (!fileType) {
        return nullptr;
    }
    // The stored code is passed to the FileType class, so 2 gives FileType.File and 1 gives
    // FileType.Directory, following the numbering in createFileType.
    Ref value(PyLong_FromLong(infoOf(o).type));
    if (!value) {
        return nullptr;
    }
    return PyObject_CallOneArg(fileType.get(), value.get());
}

// self.type == FileType.<member>, both looked up at each use.
static PyObject *typeIs(PyObject *o, const char *member) {
    Ref type(PyObject_GetAttr(o, C.n_type));
    if (!type) {
        return nullptr;
    }
    Ref fileType(lookupGlobal(Global::FileType));
    if (!fileType) {
        return nullptr;
    }
    Ref value(PyObject_GetAttrString(fileType.get(), member));
    if (!value) {
        return nullptr;
    }
    // Returns the comparison's result object, not a forced bool, so a type with its own __eq__
    // keeps its answer.
    return PyObject_RichCompare(type.get(), value.get(), Py_EQ);
}

static PyObject *getIsFile(PyObject *o, void *) {
    return typeIs(o, "File");
}
static PyObject *getIsDir(PyObject *o, void *) {
    return typeIs(o, "Directory");
}
static PyObject *getIsSymlink(PyObject *o, void *) {
    return typeIs(o, "Symlink");
}

static PyObject *getPath(PyObject *o, void *) {
    // path, user and group are held as bytes; decodeBytes may raise, and the raise happens on
    // property access.
    return cppBoundary<PyObject *>(nullptr, [&] { return decodeBytes(infoOf(o).path); });
}
static PyObject *getUser(PyObject *o, void *) {
    return cppBoundary<PyObject *>(nullptr, [&] { return decodeBytes(infoOf(o).user); });
}
static PyObject *getGroup(PyObject *o, void *) {
    return cppBoundary<PyObject *>(nullptr, [&] { return decodeBytes(infoOf(o).group); });
}

// -1 marks a value the store did not give.
static PyObject *intOrNone(int64_t v) {
    if (v == -1) {
        Py_RETURN_NONE;
    }
    return PyLong_FromLongLong(v);
}

static PyObject *getSize(PyObject *o, void *) {
    // The `size` property reads the record's `length` field.
    return intOrNone(infoOf(o).length);
}
static PyObject *getPerm(PyObject *o, void *) {
    return intOrNone(infoOf(o).perm);
}

static PyObject *timeOrNone(int64_t ms) {
    if (ms == -1) {
        Py_RETURN_NONE;
    }
    Ref datetime(lookupGlobal(Global::datetime));
    if (!datetime) {
        return nullptr;
    }
    // For example, 1500 ms becomes 1.5 seconds, which fromtimestamp turns into a naive local
    // datetime.
    Ref seconds(PyFloat_FromDouble(static_cast<double>(ms) / 1000));
    if (!seconds) {
        return nullptr;
    }
    return PyObject_CallMethodOneArg(datetime.get(), C.n_fromtimestamp, seconds.get());
}

static PyObject *getAtime(PyObject *o, void *) {
    return timeOrNone(infoOf(o).atime);
}
static PyObject *getMtime(PyObject *o, void *) {
    return timeOrNone(infoOf(o).mtime);
}

static PyGetSetDef fileInfoGetset[] = {
    {"type", getType, nullptr, "Type of the file.\n\nA FileType value.", nullptr},
    {"is_file", getIsFile, nullptr, "Whether the entry is a regular file.", nullptr},
    {"is_dir", getIsDir, nullptr, "Whether the entry is a directory.", nullptr},
    {"is_symlink", getIsSymlink, nullptr, "Whether the entry is a symbolic link.", nullptr},
    {"path", getPath, nullptr, "The full file path in the filesystem.", nullptr},
    {"user", getUser, nullptr, "The user of file, if available.", nullptr},
    {"group", getGroup, nullptr, "The group of file, if available.", nullptr},
    {"size", getSize, nullptr,
     "The size in bytes, if available.\n\nOnly regular files are guaranteed to have a size.",
     nullptr},
    {"perm", getPerm, nullptr, "The permission of file, if available.", nullptr},
    {"atime", getAtime, nullptr,
     "The time of last access, if available.\n\nA naive datetime in local time.", nullptr},
    {"mtime", getMtime, nullptr,
     "The time of last modification, if available.\n\nA naive datetime in local time.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Native entries

static PyObject *fileInfoWrap(TvkFileInfo info) {
    // Calls tp_new directly and skips __init__, so no argument parsing or type default applies;
    // the default record is then replaced by moving `info` in.
    Ref obj(fileInfoNew(&FileInfoType, C.empty_tuple, nullptr));
    if (!obj) {
        return nullptr;
    }
    asFileInfo(obj.get())->info = std::move(info);
    return obj.release();
}

static TvkFileInfo fileInfoUnwrap(FileInfoObject *self) {
    // Returns by value, so the caller gets its own copy of the record.
    return self->info;
}

static TvkFileInfo fileInfoUnwrapSafe(PyObject *obj) {
    if (!PyObject_TypeCheck(obj, &FileInfoType)) {
        raiseExpectedInstance("Expected FileInfo instance, got {0}", obj);
        // On a type mismatch the caller gets a default record while the exception stays pending,
        // so it must check PyErr_Occurred.
        return TvkFileInfo();
    }
    return asFileInfo(obj)->info;
}

FileInfoVTable fileInfoVTable = {fileInfoWrap, fileInfoUnwrap, fileInfoUnwrapSafe};

void setupFileInfoType() {
    // BASETYPE allows subclasses, which is why repr and is_* read through attributes.
    initStaticType(&FileInfoType, "_fs.FileInfo", sizeof(FileInfoObject),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                   "FileSystem entry info.\n\n"
                   "FileInfo(path, type=FileType.Unknown, *, mtime=None, size=None)\n\n"
                   "`mtime` is in milliseconds since the epoch; `size` in bytes.");
    FileInfoType.tp_new = fileInfoNew;
    FileInfoType.tp_init = fileInfoInitSlot;
    FileInfoType.tp_dealloc = fileInfoDealloc;
    FileInfoType.tp_repr = fileInfoRepr;
    FileInfoType.tp_getset = fileInfoGetset;
}

// ---------------------------------------------------------------------------
// FileType

int createFileType(PyObject *module) {
    // A member's index in this array is its enum value.
    static const char *const kMembers[] = {"Unknown", "Directory", "File", "Symlink", "MountPoint"};
    Ref enumModule(PyImport_ImportModule("enum"));
    if (!enumModule) {
        return -1;
    }
    Ref intFlag(PyObject_GetAttrString(enumModule.get(), "IntFlag"));
    if (!intFlag) {
        return -1;
    }
    Ref members(PyList_New(0));
    if (!members) {
        return -1;
    }
    // Builds the pairs (name, value) for the functional IntFlag call, e.g. ("Symlink", 3).
    for (long value = 0; value < 5; ++value) {
        Ref pair(Py_BuildValue("(sl)", kMembers[value], value));
        if (!pair || PyList_Append(members.get(), pair.get()) < 0) {
            return -1;
        }
    }
    // The borrowed lookup sets no error when the key is absent; without a __module__ entry,
    // members report "_fs" as their module.
    PyObject *moduleName = PyDict_GetItemString(gModuleDict, "__module__");
    Ref kwargs(moduleName != nullptr ? Py_BuildValue("{s:O}", "module", moduleName)
                                     : Py_BuildValue("{s:s}", "module", "_fs"));
    if (!kwargs) {
        return -1;
    }
    Ref args(Py_BuildValue("(sO)", "FileType", members.get()));
    if (!args) {
        return -1;
    }
    // Equivalent to IntFlag("FileType", members, module=...).
    Ref fileType(PyObject_Call(intFlag.get(), args.get(), kwargs.get()));
    if (!fileType || PyObject_SetAttrString(module, "FileType", fileType.get()) < 0) {
        return -1;
    }
    // Each member is also bound at module level, so module.File is FileType.File.
    for (const char *name : kMembers) {
        Ref member(PyObject_GetAttrString(fileType.get(), name));
        if (!member || PyObject_SetAttrString(module, name, member.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace davadar
