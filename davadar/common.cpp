// Shared helpers of the _fs module; see common.h.
#include "common.h"

#include <frameobject.h>

#include <stdexcept>

#include "TvkStatus.h"
#include "function.h"

namespace davadar {

// The 64-bit conversions go through PyLong_AsLong, so long must hold a full int64_t.
static_assert(sizeof(long) == 8, "64-bit conversions go through PyLong_AsLong");

Constants C;
// gModuleDict stays null until a start-up succeeds, and it is null again after a failed one. The
// lookup functions check it before reading names.
PyObject *gModule = nullptr;
PyObject *gModuleDict = nullptr;
PyObject *gBuiltins = nullptr;

// ---------------------------------------------------------------------------
// Threads ended at interpreter exit

bool threadEndedByInterpreter() {
    // Only a finalising interpreter ends threads, and then only those that
    // do not hold its lock; the finalising thread itself does.
#if PY_VERSION_HEX >= 0x030D0000
    if (!Py_IsFinalizing()) {
        return false;
    }
    PyThreadState *current = PyThreadState_GetUnchecked();
#else
    if (!_Py_IsFinalizing()) {
        return false;
    }
    PyThreadState *current = _PyThreadState_UncheckedGet();
#endif
    // A thread counts as ended if it has no current thread state, or if its current state is not
    // the one the GIL-state API holds for this thread.
    return current == nullptr || current != PyGILState_GetThisThreadState();
}

// ---------------------------------------------------------------------------
// The C++/Python boundary

void setErrorFromCppException(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &ex) {
        PyErr_Format(PyExc_SystemError, "unexpected C++ exception: %s", ex.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

// ---------------------------------------------------------------------------
// Constants

PyObject *internName(const char *text) {
    // Returns a new reference to an interned str, or null with an error set.
    return PyUnicode_InternFromString(text);
}

// Fills the shared constants once per process. empty_tuple serves as the marker that this has
// already been done.
int prepareConstants() {
    if (C.empty_tuple != nullptr) {
        return 0;  // made by an earlier start-up; they live as long as the process
    }
    struct Name {
        PyObject **slot;
        const char *text;
    };
    const Name names[] = {
        {&C.n_encode, "encode"},
        {&C.n_decode, "decode"},
        {&C.n_name_, "_name_"},
        {&C.n_dict, "__dict__"},
        {&C.n_update, "update"},
        {&C.n_new, "__new__"},
        {&C.n_fromtimestamp, "fromtimestamp"},
        {&C.n_type, "type"},
        {&C.n_path, "path"},
        {&C.n_is_file, "is_file"},
        {&C.n_size, "size"},
        {&C.n_closed, "closed"},
        {&C.n_close, "close"},
        {&C.n_format, "format"},
        {&C.n_register, "register"},
        {&C.n_assert_readable, "_assert_readable"},
        {&C.n_assert_writable, "_assert_writable"},
        {&C.n_assert_open, "_assert_open"},
        {&C.n_assert_seekable, "_assert_seekable"},
        {&C.n_seekable, "seekable"},
        {&C.n_tell, "tell"},
        {&C.n_read, "read"},
        {&C.n_readline, "readline"},
        {&C.n_write, "write"},
        {&C.n_join, "join"},
        {&C.n_default_chunk_size, "_default_chunk_size"},
        {&C.n_class, "__class__"},
        {&C.n_dunder_name, "__name__"},
        {&C.n_enter, "__enter__"},
        {&C.n_exit, "__exit__"},
        {&C.n_download, "download"},
        {&C.n_upload, "upload"},
        {&C.n_Thread, "Thread"},
        {&C.n_start, "start"},
        {&C.n_is_alive, "is_alive"},
        {&C.n_bg_write, "bg_write"},
        {&C.n_get, "get"},
        {&C.n_qsize, "qsize"},
        {&C.n_put, "put"},
        {&C.str_wb, "wb"},
        {&C.str_ab, "ab"},
        {&C.str_download_buffer_size, "download_buffer_size"},
        {&C.str_rb, "rb"},
        {&C.str_utf8, "utf8"},
        {&C.str_utf_8, "utf-8"},
        {&C.str_replace, "replace"},
    };
    // Stops at the first interning that fails and reports -1 with the error pending.
    for (const Name &n : names) {
        *n.slot = internName(n.text);
        if (*n.slot == nullptr) {
            return -1;
        }
    }
    C.none = Py_None;
    C.false_ = Py_False;
    C.true_ = Py_True;
    if (!(C.empty_bytes = PyBytes_FromStringAndSize("", 0)) ||
        !(C.empty_str = PyUnicode_FromStringAndSize("", 0)) || !(C.int_0 = PyLong_FromLong(0)) ||
        !(C.float_0 = PyFloat_FromDouble(0.0)) || !(C.float_0_01 = PyFloat_FromDouble(0.01)) ||
        !(C.int_50 = PyLong_FromLong(50)) || !(C.int_65536 = PyLong_FromLong(65536)) ||
        !(C.int_1048576 = PyLong_FromLong(1048576)) ||
        !(C.int_0xe3b0c44 = PyLong_FromLong(0xe3b0c44)) ||
        !(C.kwnames_errors = Py_BuildValue("(s)", "errors")) ||
        !(C.kwnames_target = Py_BuildValue("(s)", "target")) ||
        !(C.kwnames_timeout = Py_BuildValue("(s)", "timeout")) ||
        !(C.kwnames_buffer_size = Py_BuildValue("(s)", "buffer_size"))) {
        return -1;
    }
    // Last, so that a failure above makes the next start-up try again.
    C.empty_tuple = PyTuple_New(0);
    return C.empty_tuple ? 0 : -1;
}

// Fetches a builtin by attribute name. An AttributeError is turned into the NameError an unbound
// name would raise.
static PyObject *builtinByName(PyObject *name) {
    PyObject *value = PyObject_GetAttr(gBuiltins, name);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

// Caches the listed builtins in the constants. The function fails with NameError if any of them,
// StopIteration included, is missing.
int prepareBuiltins() {
    struct Builtin {
        PyObject **slot;
        const char *name;
    };
    const Builtin builtins[] = {
        {&C.ImportError, "ImportError"},
        {&C.MemoryError, "MemoryError"},
        {&C.TypeError, "TypeError"},
        {&C.AssertionError, "AssertionError"},
        {&C.ValueError, "ValueError"},
        {&C.IOError, "IOError"},
        {&C.open, "open"},
        {&C.print, "print"},
        {nullptr, "StopIteration"},  // only checked
    };
    for (const Builtin &b : builtins) {
        Ref name(internName(b.name));
        if (!name) {
            return -1;
        }
        Ref value(builtinByName(name.get()));
        if (!value) {
            return -1;
        }
        if (b.slot != nullptr) {
            // Py_XSETREF drops any reference kept by an earlier start-up, so repeated start-ups do
            // not keep two copies.
            Py_XSETREF(*b.slot, value.release());
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Module-level names

namespace {

// One cache entry for a module-level name. It holds the interned name and the borrowed value seen
// in a given dictionary at a given version.
struct GlobalSlot {
    const char *text;
    PyObject *name = nullptr;
    // What the namespace held (borrowed, null: absent) while it had this
    // version; valid only for that dictionary and version.
    PyObject *dict = nullptr;
    uint64_t version = 0;
    PyObject *value = nullptr;
};

// The array is indexed by the Global enumerator, so the entries must stay in the same order as the
// enum.
GlobalSlot gGlobals[static_cast<int>(Global::count_)] = {
    {"tobytes"},
    {"frombytes"},
    {"FileType"},
    {"_file_type_to_string"},
    {"DEFAULT_BUFFER_SIZE"},
    {"datetime"},
    {"time"},
    {"warnings"},
    {"sys"},
    {"threading"},
    {"Queue"},
    {"QueueEmpty"},
    {"UnsupportedOperation"},
    {"FileNotFoundError"},
    {"BufferedIOBase"},
    {"__pyx_unpickle__Weakrefable"},
};

// The namespace's version tag changes with every change of the dictionary.
// Interpreters from 3.12 on deprecate it: there every use looks up afresh.
uint64_t dictVersion(PyObject *dict) {
#if PY_VERSION_HEX < 0x030C0000
    // The interpreter's per-dictionary version tag changes whenever the dictionary is modified.
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
    static uint64_t never_the_same = 0;
    (void)dict;
    // A new value on every call never matches a cached version, so lookupGlobal re-reads the
    // dictionary on each use.
    return ++never_the_same;
#endif
}

}  // namespace

// Interns each name only once for the life of the process. It clears only the cached dictionary,
// so the first lookup after a start-up re-reads the new namespace.
int prepareGlobals() {
    for (GlobalSlot &g : gGlobals) {
        g.dict = nullptr;  // a new namespace: forget what an earlier one held
        if (g.name == nullptr && (g.name = internName(g.text)) == nullptr) {
            return -1;
        }
    }
    return 0;
}

// A failed start-up forgets the namespace, but its types stay reachable
// (through object.__subclasses__(), say): their names are then refused.
static PyObject *notStarted(PyObject *name) {
    PyErr_Format(PyExc_ImportError,
                 "module '_fs' failed to start up: name '%U' is not available; import the "
                 "module again",
                 name);
    return nullptr;
}

// An uncached lookup: the module dictionary first, then builtins, and NameError if neither has the
// name. The result is a new reference.
PyObject *lookupGlobalName(PyObject *name) {
    if (gModuleDict == nullptr) {
        return notStarted(name);
    }
    PyObject *value = PyDict_GetItemWithError(gModuleDict, name);
    if (value != nullptr) {
        return newRef(value);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return builtinByName(name);
}

// A cached lookup with the same fallback order as lookupGlobalName. The dictionary is read again
// only when the namespace or its version differs from the cached one.
PyObject *lookupGlobal(Global which) {
    GlobalSlot &g = gGlobals[static_cast<int>(which)];
    if (gModuleDict == nullptr) {
        return notStarted(g.name);
    }
    // A rebinding changes the version, so it is seen at the next use.
    uint64_t version = dictVersion(gModuleDict);
    if (g.dict != gModuleDict || g.version != version) {
        PyObject *value = PyDict_GetItemWithError(gModuleDict, g.name);
        if (value == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        g.dict = gModuleDict;
        g.version = version;
        // Stored borrowed, including null for an absent name, which is then served from builtins.
        g.value = value;
    }
    if (g.value != nullptr) {
        return newRef(g.value);
    }
    return builtinByName(g.name);
}

// ---------------------------------------------------------------------------
// Numbers

static const char kIntegerRequired[] = "an integer is required";

// A new reference to an int for `o`: an int (or subclass) itself, else the
// result of its __int__. TypeError "an integer is required" otherwise.
static PyObject *intOf(PyObject *o) {
    // Exact ints and int subclasses are returned unchanged.
    if (PyLong_Check(o)) {
        return newRef(o);
    }
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, kIntegerRequired);
        return nullptr;
    }
    Ref result(nb->nb_int(o));
    if (!result || PyLong_CheckExact(result.get())) {
        return result.release();
    }
    // A strict int subclass from __int__ is accepted with a DeprecationWarning. If warnings are
    // set to raise errors, it fails instead.
    if (PyLong_Check(result.get())) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0) {
            return nullptr;
        }
        return result.release();
    }
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                 Py_TYPE(result.get())->tp_name);
    return nullptr;
}

// The value of `o` as a C long, the host's OverflowError beyond 64 bits.
static bool longOf(PyObject *o, long *out) {
    Ref i(intOf(o));
    if (!i) {
        return false;
    }
    // PyLong_AsLong raises OverflowError for values outside 64 bits. Because -1 is also a valid
    // value, the pending error decides which case applies.
    long v = PyLong_AsLong(i.get());
    if (v == -1 && PyErr_Occurred()) {
        return false;
    }
    *out = v;
    return true;
}

// Converts through a C long and then checks the [lo, hi] range. For toInt16, both 40000 and -40000
// fail with the same "too large" message.
template <typename T>
static bool toRanged(PyObject *o, T *out, long lo, long hi, const char *overflow) {
    long v;
    if (!longOf(o, &v)) {
        return false;
    }
    if (v < lo || v > hi) {
        PyErr_SetString(PyExc_OverflowError, overflow);
        return false;
    }
    *out = static_cast<T>(v);
    return true;
}

bool toInt16(PyObject *o, int16_t *out) {
    return toRanged(o, out, INT16_MIN, INT16_MAX, "value too large to convert to int16_t");
}

bool toInt32(PyObject *o, int32_t *out) {
    return toRanged(o, out, INT32_MIN, INT32_MAX, "value too large to convert to int32_t");
}

bool toInt(PyObject *o, int *out) {
    return toRanged(o, out, INT_MIN, INT_MAX, "value too large to convert to int");
}

bool toInt64(PyObject *o, int64_t *out) {
    long v;
    if (!longOf(o, &v)) {
        return false;
    }
    *out = v;
    return true;
}

// Negatives are refused with their own message before any conversion. For example, -1 gives "can't
// convert negative value to size_t".
bool toSizeT(PyObject *o, size_t *out) {
    Ref i(intOf(o));
    if (!i) {
        return false;
    }
    int negative = PyObject_RichCompareBool(i.get(), C.int_0, Py_LT);
    if (negative < 0) {
        return false;
    }
    if (negative) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        return false;
    }
    unsigned long v = PyLong_AsUnsignedLong(i.get());
    // An all-ones result is ambiguous, so only a pending error marks a failure.
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return false;
    }
    *out = v;
    return true;
}

bool toFileTypeEnum(PyObject *o, uint32_t *out) {
    // A negative value of one 30-bit digit passes as its 32-bit pattern, as
    // the enumeration's conversion has always taken it.
    return toRanged(o, out, -((1L << 30) - 1), (1L << 32) - 1,
                    "value too large to convert to enum __pyx_t_3_fs_FileType");
}

bool toDouble(PyObject *o, double *out) {
    // Exact floats are read directly. Anything else goes through PyFloat_AsDouble, where -1.0 with
    // a pending error means failure.
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        return false;
    }
    *out = v;
    return true;
}

// Returns 1 or 0, or -1 with an error from __bool__ or __len__. The singletons skip the call.
int truthOf(PyObject *o) {
    if (o == Py_True) {
        return 1;
    }
    if (o == Py_False || o == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(o);
}

bool assertionsEnabled() {
    // True unless the interpreter runs with -O, which sets Py_OptimizeFlag.
    return Py_OptimizeFlag == 0;
}

// ---------------------------------------------------------------------------
// Exceptions

PyObject *statusMessage(const TvkStatus &status) {
    // The message is returned as bytes, so it reaches Python without any text decoding.
    const std::string &msg = status.errMsg();
    return PyBytes_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
}

// Builds an exception by calling `callable` with `arg` and raises the result. It always returns
// null, so callers can write `return raiseCall(...)`.
PyObject *raiseCall(PyObject *callable, PyObject *arg) {
    Ref exc(PyObject_CallOneArg(callable, arg));
    if (!exc) {
        return nullptr;
    }
    if (PyExceptionInstance_Check(exc.get())) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    return nullptr;
}

// Picks the exception class from the kind. Connect gives ValueError. Lookup with kNotFound gives
// whatever the module currently binds as FileNotFoundError. Everything else gives IOError.
PyObject *raiseStatus(const TvkStatus &status, StatusError kind) {
    Ref msg(statusMessage(status));
    if (!msg) {
        return nullptr;
    }
    if (kind == StatusError::Connect) {
        return raiseCall(C.ValueError, msg.get());
    }
    if (kind == StatusError::Lookup && status.code() == TvkStatus::kNotFound) {
        Ref cls(lookupGlobal(Global::FileNotFoundError));
        if (!cls) {
            return nullptr;
        }
        return raiseCall(cls.get(), msg.get());
    }
    return raiseCall(C.IOError, msg.get());
}

PyObject *raiseMessage(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    return nullptr;
}

// `fmt` is a str.format template that receives the object's type as its one positional argument.
// The formatted text becomes a TypeError.
PyObject *raiseExpectedInstance(const char *fmt, PyObject *obj) {
    Ref text(PyUnicode_FromString(fmt));
    if (!text) {
        return nullptr;
    }
    Ref message(PyObject_CallMethodOneArg(text.get(), C.n_format,
                                          reinterpret_cast<PyObject *>(Py_TYPE(obj))));
    if (!message) {
        return nullptr;
    }
    return raiseCall(PyExc_TypeError, message.get());
}

// The pending exception is set aside while the context text is built, so an error from that step
// cannot replace it. The original is then reported as unraisable.
void writeUnraisable(const char *where) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref context(PyUnicode_FromString(where));
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    PyErr_WriteUnraisable(context ? context.get() : Py_None);
}

// Adds a traceback entry named `funcname` in the "<_fs>" file to the pending exception. A fresh
// dictionary stands in for the module globals when there are none yet.
void addTraceback(const char *funcname) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *globals = gModuleDict;
    Ref scratch;
    if (globals == nullptr) {
        scratch.reset(PyDict_New());
        globals = scratch.get();
    }
    PyCodeObject *code = globals ? PyCode_NewEmpty("<_fs>", funcname, 1) : nullptr;
    PyFrameObject *frame = nullptr;
    if (code != nullptr) {
        frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    // A failure to build the entry must not replace the exception it annotates.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

// Takes ownership of the earlier exception triple and makes it the __context__ of the exception
// now pending. The pending exception stays pending.
void chainPending(PyObject *type, PyObject *value, PyObject *tb) {
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) {
        PyException_SetTraceback(value, tb);
    }
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (v2 != value) {
        PyException_SetContext(v2, value);  // steals the reference
    } else {
        Py_XDECREF(value);  // the same exception raised again: no cycle
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
}

// ---------------------------------------------------------------------------
// with blocks

// A special method looked up on the type and bound, as statements do; null
// without an exception when the type has none.
static PyObject *lookupSpecial(PyObject *o, PyObject *name) {
    // The lookup goes through the type, not the instance, so instance attributes named __enter__
    // or __exit__ are ignored, as in a with statement.
    PyObject *found = _PyType_Lookup(Py_TYPE(o), name);
    if (found == nullptr) {
        return nullptr;
    }
    Ref descriptor = Ref::borrow(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) {
        return descriptor.release();
    }
    // Binds the attribute through its __get__ and returns a new reference.
    return get(found, o, reinterpret_cast<PyObject *>(Py_TYPE(o)));
}

// The host's own error for an object that is no context manager.
static PyObject *notAContextManager(PyObject *manager, PyObject *name, const char *what) {
#if PY_VERSION_HEX >= 0x030B0000
    (void)name;
    // From 3.11 on the error is a TypeError naming the type. Earlier interpreters raise
    // AttributeError with the missing method's name.
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                 Py_TYPE(manager)->tp_name, what);
#else
    (void)manager;
    (void)what;
    PyErr_SetObject(PyExc_AttributeError, name);
#endif
    return nullptr;
}

// Looks up both __enter__ and __exit__ before calling __enter__. The bound __exit__ is kept in
// exit_ for leave().
PyObject *WithBlock::enter(PyObject *manager) {
    Ref enter(lookupSpecial(manager, C.n_enter));
    if (!enter) {
        return PyErr_Occurred() ? nullptr : notAContextManager(manager, C.n_enter, "");
    }
    exit_.reset(lookupSpecial(manager, C.n_exit));
    if (!exit_) {
        return PyErr_Occurred()
                   ? nullptr
                   : notAContextManager(manager, C.n_exit, " (missed __exit__ method)");
    }
    return PyObject_CallNoArgs(enter.get());
}

// Calls the saved __exit__ with the pending exception, or with three Nones when there is none. It
// returns 1 when __exit__ swallowed the exception and 0 when it did not (the exception is left
// pending) or when the block ended normally. It returns -1 when __exit__ failed; in that case the
// original exception is chained as context of the new error.
int WithBlock::leave() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) {
        Ref r(PyObject_CallFunctionObjArgs(exit_.get(), Py_None, Py_None, Py_None, nullptr));
        return r ? 0 : -1;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) {
        PyException_SetTraceback(value, tb);
    }
    Ref r(PyObject_CallFunctionObjArgs(exit_.get(), type, value, tb ? tb : Py_None, nullptr));
    int swallowed = r ? PyObject_IsTrue(r.get()) : -1;
    if (swallowed > 0) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return 1;
    }
    if (swallowed == 0) {
        PyErr_Restore(type, value, tb);
        return 0;
    }
    chainPending(type, value, tb);
    return -1;
}

// ---------------------------------------------------------------------------
// Override check

int findOverride(PyObject *self, const FunctionDef &own, Ref *override) {
    PyTypeObject *type = Py_TYPE(self);
    // Without an instance dictionary, and unless the type is abstract or a heap type, nothing can
    // replace the method, so the lookup is skipped.
    if (type->tp_dictoffset == 0 &&
        !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT | Py_TPFLAGS_HEAPTYPE)) {
        return 0;
    }
    Ref attr(PyObject_GetAttr(self, own.sig.pyname));
    if (!attr) {
        return -1;
    }
    if (isFunctionFor(attr.get(), own)) {
        return 0;
    }
    *override = std::move(attr);
    return 1;
}

// ---------------------------------------------------------------------------
// Object layout

PyObject *allocInstance(PyTypeObject *type) {
    // For abstract classes, object.__new__ is called instead, which raises the interpreter's own
    // TypeError.
    if (PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) {
        // The host's own creation raises its TypeError for abstract classes.
        return PyBaseObject_Type.tp_new(type, C.empty_tuple, nullptr);
    }
    return type->tp_alloc(type, 0);
}

// Sets the reference count, the metatype and the listed fields of a statically allocated type
// object.
void initStaticType(PyTypeObject *type, const char *name, Py_ssize_t basicsize, unsigned long flags,
                    const char *doc) {
    Py_SET_REFCNT(type, 1);
    Py_SET_TYPE(type, &PyType_Type);
    type->tp_name = name;
    type->tp_basicsize = basicsize;
    type->tp_flags = flags;
    type->tp_doc = doc;
}

// Runs tp_finalize from dealloc only when the type has one and this dealloc is the type's own. GC
// objects already finalized are skipped. It returns true when the finalizer resurrected the
// object, in which case the caller must stop deallocating.
bool runFinalizerFromDealloc(PyObject *self, destructor own) {
    PyTypeObject *type = Py_TYPE(self);
    if (type->tp_finalize == nullptr || type->tp_dealloc != own) {
        return false;
    }
    if (PyType_IS_GC(type) && PyObject_GC_IsFinalized(self)) {
        return false;
    }
    return PyObject_CallFinalizerFromDealloc(self) != 0;
}

}  // namespace davadar
