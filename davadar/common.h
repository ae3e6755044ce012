// Shared helpers of the _fs module, used by every type and function.
//
// What lives here, and why in one place:
//  - Ref: the owner of one strong reference, so no early return leaks;
//  - withoutGil: releases the interpreter lock around exactly one blocking
//    binding-layer call (convert arguments first, touch no Python object inside);
//  - cppBoundary: the catch that keeps C++ exceptions out of the interpreter;
//  - the module constants (created once at start-up, reused by every call);
//  - lookupGlobal: module-level names looked up at each use (namespace, then
//    builtins, NameError), cached against the namespace's version;
//  - the integer, float and truth conversions with the module's messages;
//  - raiseStatus: the one place where a failing TvkStatus becomes an exception;
//  - findOverride: the check behind every native-table entry called with
//    skip_dispatch clear.
//
// Everything here runs with the interpreter lock held unless stated otherwise.
//
// Threads ended at interpreter exit. When the interpreter finalises, a
// daemon thread that tries to take the lock back (in any call that released
// it, ours or the interpreter's own between two bytecodes) is ended on the
// spot by a forced unwind, which runs the destructors of every frame it
// crosses. So, on every path from a Python entry point into the module:
// no frame may be noexcept (the unwind would call std::terminate), every
// catch-all lets abi::__forced_unwind go on, the lock is never taken back
// from a destructor, and destructors that drop references leave them alone
// while the thread is being ended (it no longer holds the lock).
#ifndef DAVADAR_COMMON_H
#define DAVADAR_COMMON_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <climits>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

class TvkStatus;

namespace davadar {

struct FunctionDef;

// ---------------------------------------------------------------------------
// Owned references

// True while the interpreter is ending the calling thread at exit (a forced
// unwind is under way): the thread does not hold the lock and never will
// again, so it must touch no Python object.
bool threadEndedByInterpreter();

// Py_XDECREF for references held by a frame's destructor: skipped while the
// interpreter ends the thread (the process is going; the references go with it).
inline void dropInFrame(PyObject *o) {
    if (o != nullptr && !threadEndedByInterpreter()) {
        Py_DECREF(o);
    }
}

class Ref {
public:
    Ref() = default;
    // Takes over a new reference (which may be null).
    explicit Ref(PyObject *owned) : p_(owned) {}
    static Ref borrow(PyObject *o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.release()) {}
    // Not noexcept: dropping a reference may run Python code (a finaliser),
    // and with it the interpreter may end this thread (see the top).
    Ref &operator=(Ref &&other) {
        reset(other.release());
        return *this;
    }
    ~Ref() noexcept(false) { dropInFrame(p_); }

    PyObject *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller.
    PyObject *release() {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject *owned = nullptr) {
        PyObject *old = p_;
        p_ = owned;
        Py_XDECREF(old);
    }

private:
    PyObject *p_ = nullptr;
};

inline PyObject *newRef(PyObject *o) {
    Py_INCREF(o);
    return o;
}

// ---------------------------------------------------------------------------
// Interpreter lock

// Runs f() with the interpreter lock released and returns its result. Put
// exactly one binding-layer call inside; no Python object may be touched and
// nothing raised until the lock is held again.
//
// The lock is taken back by a plain call on each way out, never by a
// destructor: at interpreter exit that call ends a daemon thread with a
// forced unwind, which must start in an ordinary frame (a destructor is
// noexcept, and one run while another exception unwinds may not throw).
template <typename F>
auto withoutGil(F &&f) -> decltype(f()) {
    decltype(f()) result;
    PyThreadState *state = PyEval_SaveThread();
    try {
        result = f();
    } catch (...) {
        PyEval_RestoreThread(state);
        throw;
    }
    PyEval_RestoreThread(state);
    return result;
}

// ---------------------------------------------------------------------------
// The C++/Python boundary

// Sets the Python exception for a C++ exception caught at the boundary.
void setErrorFromCppException(std::exception_ptr e);

// Runs f() and returns its result; a C++ exception becomes a Python exception
// (MemoryError for std::bad_alloc) and `failed` is returned. Every slot and
// every function body reached from the interpreter goes through this.
// The interpreter's forced unwind of a thread it ends at exit is no error of
// ours: it passes on (swallowing it aborts the process).
template <typename R, typename F>
R cppBoundary(R failed, F &&f) {
    try {
        return f();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        setErrorFromCppException(std::current_exception());
        return failed;
    }
}

// ---------------------------------------------------------------------------
// Constants, created once by the exec step (prepareConstants)

struct Constants {
    PyObject *empty_tuple = nullptr;
    PyObject *empty_bytes = nullptr;
    PyObject *empty_str = nullptr;
    PyObject *none = nullptr;    // Py_None, as a slot that defaults can point at
    PyObject *false_ = nullptr;  // Py_False, likewise
    PyObject *true_ = nullptr;   // Py_True, likewise
    PyObject *int_0 = nullptr;
    PyObject *float_0 = nullptr;
    PyObject *float_0_01 = nullptr;     // seconds between transfer polls
    PyObject *int_50 = nullptr;         // capacity of a transfer's queue
    PyObject *int_65536 = nullptr;      // DEFAULT_BUFFER_SIZE
    PyObject *int_1048576 = nullptr;    // FileStream._default_chunk_size
    PyObject *int_0xe3b0c44 = nullptr;  // the pickle checksum of _Weakrefable
    PyObject *str_rb = nullptr;         // default mode of FileSystem.open
    PyObject *str_utf8 = nullptr;       // codec name of tobytes/frombytes
    PyObject *str_utf_8 = nullptr;      // codec name of encode_file_path
    PyObject *str_replace = nullptr;
    PyObject *kwnames_errors = nullptr;       // ("errors",)
    PyObject *kwnames_target = nullptr;       // ("target",)
    PyObject *kwnames_timeout = nullptr;      // ("timeout",)
    PyObject *kwnames_buffer_size = nullptr;  // ("buffer_size",)
    PyObject *str_wb = nullptr;
    PyObject *str_ab = nullptr;
    PyObject *str_download_buffer_size = nullptr;
    // Interned attribute names.
    PyObject *n_encode = nullptr;
    PyObject *n_decode = nullptr;
    PyObject *n_name_ = nullptr;  // "_name_"
    PyObject *n_dict = nullptr;   // "__dict__"
    PyObject *n_update = nullptr;
    PyObject *n_new = nullptr;  // "__new__"
    PyObject *n_fromtimestamp = nullptr;
    PyObject *n_type = nullptr;
    PyObject *n_path = nullptr;
    PyObject *n_is_file = nullptr;
    PyObject *n_size = nullptr;
    PyObject *n_closed = nullptr;
    PyObject *n_close = nullptr;
    PyObject *n_format = nullptr;
    PyObject *n_register = nullptr;
    PyObject *n_assert_readable = nullptr;
    PyObject *n_assert_writable = nullptr;
    PyObject *n_assert_open = nullptr;
    PyObject *n_assert_seekable = nullptr;
    PyObject *n_seekable = nullptr;
    PyObject *n_tell = nullptr;
    PyObject *n_read = nullptr;
    PyObject *n_readline = nullptr;
    PyObject *n_write = nullptr;
    PyObject *n_join = nullptr;
    PyObject *n_default_chunk_size = nullptr;  // "_default_chunk_size"
    PyObject *n_class = nullptr;               // "__class__"
    PyObject *n_dunder_name = nullptr;         // "__name__"
    PyObject *n_enter = nullptr;               // "__enter__"
    PyObject *n_exit = nullptr;                // "__exit__"
    PyObject *n_download = nullptr;
    PyObject *n_upload = nullptr;
    PyObject *n_Thread = nullptr;
    PyObject *n_start = nullptr;
    PyObject *n_is_alive = nullptr;
    PyObject *n_bg_write = nullptr;
    PyObject *n_get = nullptr;
    PyObject *n_qsize = nullptr;
    PyObject *n_put = nullptr;
    // Builtins fetched once by the exec step.
    PyObject *ImportError = nullptr;
    PyObject *MemoryError = nullptr;
    PyObject *TypeError = nullptr;
    PyObject *AssertionError = nullptr;
    PyObject *ValueError = nullptr;
    PyObject *IOError = nullptr;
    PyObject *open = nullptr;
    PyObject *print = nullptr;
};

extern Constants C;

// The process's module object and its namespace (borrowed; set by the exec step).
extern PyObject *gModule;
extern PyObject *gModuleDict;
extern PyObject *gBuiltins;

// Creates the constant objects; -1 with an exception on failure.
int prepareConstants();
// Fetches the builtins that are stored once; NameError when one is missing.
int prepareBuiltins();

// Interns `text`, keeping one reference for the life of the process.
PyObject *internName(const char *text);

// ---------------------------------------------------------------------------
// Module-level names looked up at each use

enum class Global {
    tobytes,
    frombytes,
    FileType,
    _file_type_to_string,
    DEFAULT_BUFFER_SIZE,
    datetime,
    time,
    warnings,
    sys,
    threading,
    Queue,
    QueueEmpty,
    UnsupportedOperation,
    FileNotFoundError,
    BufferedIOBase,
    __pyx_unpickle__Weakrefable,
    count_  // not a name
};

// New reference to the module attribute (or builtin) `name`; NameError
// "name '%U' is not defined" when neither has it.
PyObject *lookupGlobal(Global name);
// The same for any name.
PyObject *lookupGlobalName(PyObject *name);
int prepareGlobals();

// ---------------------------------------------------------------------------
// Numbers. Each returns false with an exception set on failure and leaves
// *out untouched then.

// int16_t; OverflowError "value too large to convert to int16_t".
bool toInt16(PyObject *o, int16_t *out);
// int32_t; OverflowError "value too large to convert to int32_t".
bool toInt32(PyObject *o, int32_t *out);
// native int; OverflowError "value too large to convert to int".
bool toInt(PyObject *o, int *out);
// int64_t; the host's OverflowError beyond 64 bits.
bool toInt64(PyObject *o, int64_t *out);
// size_t; OverflowError "can't convert negative value to size_t".
bool toSizeT(PyObject *o, size_t *out);
// The native FileType enumeration of FileInfo.__init__ (32-bit pattern).
bool toFileTypeEnum(PyObject *o, uint32_t *out);
// double: exact floats directly, anything else through PyFloat_AsDouble.
bool toDouble(PyObject *o, double *out);
// Truth value: 1, 0, or -1 with an exception.
int truthOf(PyObject *o);

// Assertions are on unless the interpreter runs with -O.
bool assertionsEnabled();

// ---------------------------------------------------------------------------
// Exceptions

// Which exception a failing status becomes.
enum class StatusError {
    IO,      // IOError for every code
    Lookup,  // FileNotFoundError (looked up by name) for 3001, IOError otherwise
    Connect  // ValueError for every code
};

// The status message as a new bytes object.
PyObject *statusMessage(const TvkStatus &status);
// Raises the exception of a failing status, its single argument the message
// as bytes. Always returns nullptr.
PyObject *raiseStatus(const TvkStatus &status, StatusError kind = StatusError::IO);
// Calls `callable(arg)` and raises the result, as `raise callable(arg)`
// does. Always returns nullptr.
PyObject *raiseCall(PyObject *callable, PyObject *arg);
// Raises `type(message)` with a text message. Always returns nullptr.
PyObject *raiseMessage(PyObject *type, const char *message);
// TypeError from `fmt.format(type(obj))`, as the unwrap_safe entries raise.
PyObject *raiseExpectedInstance(const char *fmt, PyObject *obj);

// Reports the pending exception through the interpreter's hook for
// exceptions that cannot be raised, naming `where` ("_fs.FileSystem.__dealloc__").
void writeUnraisable(const char *where);

// Adds a traceback entry named `funcname` to the pending exception.
void addTraceback(const char *funcname);

// The pending exception replaces an earlier one (type, value, tb; the
// references are taken), which becomes its context, as an exception raised
// while another is handled does.
void chainPending(PyObject *type, PyObject *value, PyObject *tb);

// One `with manager:` block, entered and left as the host's with statement
// does: __enter__ and __exit__ looked up on the type, __exit__ called with
// the block's exception or with three Nones.
class WithBlock {
public:
    // The value of __enter__(), or null with an exception (the host's own
    // error for an object that is no context manager).
    PyObject *enter(PyObject *manager);

    // Ends the block with whatever exception is pending. Returns 1 when
    // __exit__ swallowed the block's exception, 0 when there was none or it
    // stays pending, -1 when __exit__ raised: its exception then replaces
    // the block's, which becomes its context.
    int leave();

private:
    Ref exit_;
};

// ---------------------------------------------------------------------------
// Override check of the native tables

// For an entry called with skip_dispatch clear: when self's type may carry a
// Python override (a heap type, an abstract type, or one with instance
// dictionaries), looks up the name of `own` on self. Returns 1 with
// *override set to the attribute when it is not the type's own function
// `own`, 0 when the entry should run its own body, -1 with an exception when
// the lookup failed. `own` must have been made into a function (start-up).
int findOverride(PyObject *self, const FunctionDef &own, Ref *override);

// ---------------------------------------------------------------------------
// Object layout shared by the types

// Allocates an instance of `type` (a subclass included), refusing abstract
// classes with the host's TypeError, as every creation slot does.
PyObject *allocInstance(PyTypeObject *type);

// Sets up the header of a zero-initialised static type.
void initStaticType(PyTypeObject *type, const char *name, Py_ssize_t basicsize, unsigned long flags,
                    const char *doc);

// Runs the type's finaliser from the dealloc slot `own` when the object's
// type deallocates through `own` (a Python subclass runs its own finaliser
// before). True when the object was resurrected and the dealloc must stop.
bool runFinalizerFromDealloc(PyObject *self, destructor own);

}  // namespace davadar

#endif  // DAVADAR_COMMON_H
