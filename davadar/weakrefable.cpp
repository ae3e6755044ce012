// _Weakrefable and the pickling rule; see weakrefable.h.
#include "weakrefable.h"

namespace davadar {

PyTypeObject WeakrefableType = {};

// Ignores its arguments and only allocates an instance of the requested type, so a subclass gets
// its own type's layout and size.
static PyObject *weakrefableNew(PyTypeObject *type, PyObject * /*args*/, PyObject * /*kwds*/) {
    return allocInstance(type);
}

void weakrefableDealloc(PyObject *self) {
    // When runFinalizerFromDealloc reports true, dealloc stops here and neither clears weak
    // references nor frees the object.
    if (runFinalizerFromDealloc(self, weakrefableDealloc)) {
        return;
    }
    // The list stays null until a weak reference is taken, so objects that never had one skip the
    // clearing call.
    if (reinterpret_cast<WeakrefableObject *>(self)->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    // Freeing through the object's own type makes this usable as the tail of every derived type's
    // dealloc.
    Py_TYPE(self)->tp_free(self);
}

void setupWeakrefableType() {
    // The base-type flag is what lets Python classes and the module's other types derive from
    // _Weakrefable.
    initStaticType(&WeakrefableType, "_fs._Weakrefable", sizeof(WeakrefableObject),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, nullptr);
    WeakrefableType.tp_new = weakrefableNew;
    WeakrefableType.tp_dealloc = weakrefableDealloc;
}

// ---------------------------------------------------------------------------
// Pickling of _Weakrefable: no stored fields, so the layout checksum is that
// of an empty field list.

static constexpr long kChecksumSha256 = 0xe3b0c44;
static constexpr long kChecksumSha1 = 0xda39a3e;
static constexpr long kChecksumMd5 = 0xd41d8cd;

static PyObject *reduceBody(PyObject *self, PyObject *const * /*args*/) {
    // A missing __dict__ (AttributeError) counts as no state; any other error from the lookup is
    // passed on.
    Ref dict(PyObject_GetAttr(self, C.n_dict));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
    }
    Ref unpickle(lookupGlobal(Global::__pyx_unpickle__Weakrefable));
    if (!unpickle) {
        return nullptr;
    }
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
    // With no dictionary the result is (unpickle, (type, checksum, ())); otherwise it is
    // (unpickle, (type, checksum, None), (dict,)), so the dictionary arrives later through
    // __setstate__ rather than through the unpickle call.
    if (!dict || dict.get() == Py_None) {
        return Py_BuildValue("O(OOO)", unpickle.get(), type, C.int_0xe3b0c44, C.empty_tuple);
    }
    return Py_BuildValue("O(OOO)(O)", unpickle.get(), type, C.int_0xe3b0c44, Py_None, dict.get());
}

static PyObject *raiseNotTuple(PyObject *state) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
    return nullptr;
}

// The set-state step for a state that is an exact tuple or None.
static int setState(PyObject *obj, PyObject *state) {
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return -1;
    }
    // Callers pass only an exact tuple here, so the unchecked size macro is valid; an empty tuple
    // carries no state.
    if (PyTuple_GET_SIZE(state) == 0) {
        return 0;
    }
    // Only element 0 is used, as the mapping to update __dict__ with; any lookup error is cleared
    // and the state is dropped.
    Ref dict(PyObject_GetAttr(obj, C.n_dict));
    if (!dict) {
        PyErr_Clear();  // no dictionary: the state has nowhere to go
        return 0;
    }
    Ref done(PyObject_CallMethodOneArg(dict.get(), C.n_update, PyTuple_GET_ITEM(state, 0)));
    return done ? 0 : -1;
}

static PyObject *setstateBody(PyObject *self, PyObject *const *args) {
    PyObject *state = args[0];
    // Tuple subclasses are refused as well, because only an exact tuple passes.
    if (!PyTuple_CheckExact(state) && state != Py_None) {
        return raiseNotTuple(state);
    }
    if (setState(self, state) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *unpickleBody(PyObject * /*self*/, PyObject *const *args) {
    PyObject *type = args[0];
    PyObject *state = args[2];
    int64_t sum;
    // A checksum that is not an int or does not fit in 64 bits fails here, with the error from
    // toInt64.
    if (!toInt64(args[1], &sum)) {
        return nullptr;
    }
    // Any other value raises pickle.PickleError, with the value in hex: a checksum of 1 gives
    // "Incompatible checksums (0x1 vs ...".
    if (sum != kChecksumSha256 && sum != kChecksumSha1 && sum != kChecksumMd5) {
        // Always the standard module, whatever the module name `pickle` is bound to.
        Ref pickle(PyImport_ImportModule("pickle"));
        if (!pickle) {
            return nullptr;
        }
        Ref error(PyObject_GetAttrString(pickle.get(), "PickleError"));
        if (!error) {
            // A missing PickleError is reported like a failed from-import; any other error is
            // passed on unchanged.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ImportError, "cannot import name PickleError");
            }
            return nullptr;
        }
        Ref format(PyUnicode_FromString(
            "Incompatible checksums (0x%x vs (0xe3b0c44, 0xda39a3e, 0xd41d8cd) = ())"));
        Ref value(PyLong_FromLongLong(sum));
        if (!format || !value) {
            return nullptr;
        }
        Ref message(PyUnicode_Format(format.get(), value.get()));
        if (!message) {
            return nullptr;
        }
        return raiseCall(error.get(), message.get());
    }
    Ref result(
        PyObject_CallMethodOneArg(reinterpret_cast<PyObject *>(&WeakrefableType), C.n_new, type));
    if (!result) {
        return nullptr;
    }
    // The dictionary form of __reduce__ passes None here, which leaves the state to __setstate__.
    if (state != Py_None) {
        if (!PyTuple_CheckExact(state)) {
            return raiseNotTuple(state);
        }
        if (setState(result.get(), state) < 0) {
            return nullptr;
        }
    }
    return result.release();
}

// ---------------------------------------------------------------------------
// Refusals

template <const char *message>
static PyObject *refuseBody(PyObject * /*self*/, PyObject *const * /*args*/) {
    // Both methods raise the same TypeError whatever their arguments, with one instantiation per
    // message.
    PyErr_SetString(PyExc_TypeError, message);
    return nullptr;
}

static const char kCinitMessage[] = "no default __reduce__ due to non-trivial __cinit__";
static const char kFileInfoMessage[] =
    "self.info cannot be converted to a Python object for pickling";

// Each table ends with an entry whose name is null.
FunctionDef weakrefablePickling[] = {
    {{"__reduce__", 0, {}}, reduceBody},
    {{"__setstate__", 1, {{"__pyx_state"}}}, setstateBody},
    {{nullptr, 0, {}}, nullptr},
};

FunctionDef refuseCinitPickling[] = {
    {{"__reduce__", 0, {}}, refuseBody<kCinitMessage>},
    {{"__setstate__", 1, {{"__pyx_state"}}}, refuseBody<kCinitMessage>},
    {{nullptr, 0, {}}, nullptr},
};

FunctionDef refuseFileInfoPickling[] = {
    {{"__reduce__", 0, {}}, refuseBody<kFileInfoMessage>},
    {{"__setstate__", 1, {{"__pyx_state"}}}, refuseBody<kFileInfoMessage>},
    {{nullptr, 0, {}}, nullptr},
};

FunctionDef unpickleWeakrefableDef = {
    {"__pyx_unpickle__Weakrefable", 3, {{"__pyx_type"}, {"__pyx_checksum"}, {"__pyx_state"}}},
    unpickleBody};

}  // namespace davadar
