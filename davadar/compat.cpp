// Text and path conversions; see compat.h.
#include "compat.h"

namespace davadar {

// str (or a subclass) through its own `encode`, anything else unchanged.
static PyObject *encodeText(PyObject *o, PyObject *codec) {
    // Objects that are not str, such as bytes, bytearray or anything else, come back as a new
    // reference unchanged. The copy step in copyBytes decides whether the result is usable.
    if (!PyUnicode_Check(o)) {
        return newRef(o);
    }
    // An exact str skips the attribute lookup and is encoded as UTF-8 directly. A str subclass
    // goes through its own `encode`, so an override of it is honoured, and it gets the codec name
    // passed in.
    if (PyUnicode_CheckExact(o)) {
        return PyUnicode_AsUTF8String(o);
    }
    Ref encode(PyObject_GetAttr(o, C.n_encode));
    if (!encode) {
        return nullptr;
    }
    return PyObject_CallOneArg(encode.get(), codec);
}

// tobytes and encode_file_path share encodeText and differ only in the codec-name constant handed
// to a subclass's `encode`.
static PyObject *tobytesBody(PyObject * /*self*/, PyObject *const *args) {
    return encodeText(args[0], C.str_utf8);
}

static PyObject *encodeFilePathBody(PyObject * /*self*/, PyObject *const *args) {
    return encodeText(args[0], C.str_utf_8);
}

static PyObject *frombytesBody(PyObject * /*self*/, PyObject *const *args) {
    PyObject *o = args[0];
    // The truth of `safe` is tested before `decode` is looked up, so a failing truth test raises
    // before anything is called on `o`.
    int safe = truthOf(args[1]);
    if (safe < 0) {
        return nullptr;
    }
    Ref decode(PyObject_GetAttr(o, C.n_decode));
    if (!decode) {
        return nullptr;
    }
    if (!safe) {
        return PyObject_CallOneArg(decode.get(), C.str_utf8);
    }
    // Vectorcall layout: one positional argument (the codec name), then the value for the single
    // keyword named in kwnames_errors. The effect is `o.decode(codec, errors="replace")`.
    PyObject *call[] = {C.str_utf8, C.str_replace};
    return PyObject_Vectorcall(decode.get(), call, 1, C.kwnames_errors);
}

static PyObject *fileTypeToStringBody(PyObject * /*self*/, PyObject *const *args) {
    // The member's `_name_` is returned as is when it is an exact str. Anything else goes through
    // PyObject_Format with the empty_str spec.
    Ref name(PyObject_GetAttr(args[0], C.n_name_));
    if (!name) {
        return nullptr;
    }
    if (PyUnicode_CheckExact(name.get())) {
        return name.release();
    }
    return PyObject_Format(name.get(), C.empty_str);
}

FunctionDef encodeFilePathDef = {{"encode_file_path", 1, {{"path"}}}, encodeFilePathBody};
FunctionDef tobytesDef = {{"tobytes", 1, {{"o"}}},
                          tobytesBody,
                          "Encode a unicode or bytes string to bytes.\n\n"
                          "Text is encoded as UTF-8; any other object is returned unchanged."};
// Defaults hold the address of a Constants slot, not the object, because the Constants fields stay
// null until prepareConstants runs at the exec step.
FunctionDef frombytesDef = {{"frombytes", 1, {{"o"}, {"safe", &C.false_}}},
                            frombytesBody,
                            "Decode the given bytestring to unicode.\n\n"
                            "Strict UTF-8, or with replacement characters when `safe` is true."};
FunctionDef fileTypeToStringDef = {{"_file_type_to_string", 1, {{"ty"}}}, fileTypeToStringBody};

// The size is always passed explicitly, so NUL bytes survive. PyBytes_AsStringAndSize raises the
// host's TypeError for anything that is neither bytes nor a bytes subclass. cppBoundary turns a
// std::bad_alloc thrown by `assign` into MemoryError, and *out is only assigned on success.
static bool copyBytes(PyObject *b, std::string *out) {
    return cppBoundary(false, [&] {
        if (PyByteArray_Check(b)) {
            out->assign(PyByteArray_AS_STRING(b), static_cast<size_t>(PyByteArray_GET_SIZE(b)));
            return true;
        }
        char *data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(b, &data, &size) < 0) {
            return false;
        }
        out->assign(data, static_cast<size_t>(size));
        return true;
    });
}

bool toByteString(PyObject *o, std::string *out) {
    // `tobytes` is looked up on every call, so a reassigned module-level tobytes is used. Only
    // when the name still holds our own function is the interpreter call skipped.
    Ref tobytes(lookupGlobal(Global::tobytes));
    if (!tobytes) {
        return false;
    }
    // Our own tobytes is run without a call through the interpreter; a
    // method made of it is another callable, called as any other.
    bool own = !PyMethod_Check(tobytes.get()) && isFunctionFor(tobytes.get(), tobytesDef);
    Ref encoded(own ? encodeText(o, C.str_utf8) : PyObject_CallOneArg(tobytes.get(), o));
    if (!encoded) {
        return false;
    }
    return copyBytes(encoded.get(), out);
}

bool _path_as_bytes(PyObject *path, std::string *out) {
    // This check comes first because encodeText would pass a non-text object such as an int
    // through unchanged, and the failure would then surface later in copyBytes.
    if (!PyBytes_Check(path) && !PyUnicode_Check(path)) {
        PyErr_SetString(PyExc_TypeError, "Path must be a string");
        return false;
    }
    return toByteString(path, out);
}

PyObject *decodeBytes(const std::string &data) {
    Ref frombytes(lookupGlobal(Global::frombytes));
    if (!frombytes) {
        return nullptr;
    }
    Ref bytes(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
    if (!bytes) {
        return nullptr;
    }
    // frombytes is called with one argument only, so `safe` keeps its default and the decoding is
    // strict.
    return PyObject_CallOneArg(frombytes.get(), bytes.get());
}

}  // namespace davadar
