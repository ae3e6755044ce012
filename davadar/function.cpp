// The argument parser and the module's function type; see function.h.
#include "function.h"

#include <structmember.h>

#include <cstring>

namespace davadar {

// ---------------------------------------------------------------------------
// Signatures

int prepareSignature(Signature &sig) {
    // A nonzero count marks a signature already prepared, so every later call returns at once;
    // count is set only at the very end, so a failed attempt leaves it 0 and the next call starts
    // over.
    if (sig.count != 0) {
        return 0;  // prepared by an earlier start-up
    }
    int count = 0;
    // The parameter list ends at the first entry with a null name, or after kMaxParams entries.
    while (count < kMaxParams && sig.params[count].name != nullptr) {
        ++count;
    }
    int required = 0;
    // The required positionals are the leading positional parameters that have no default slot.
    while (required < sig.positional && sig.params[required].default_value == nullptr) {
        ++required;
    }
    // Every positional parameter after the first defaulted one must also have a default. For
    // example, with (a, b=1, c) required stops at 1, c at index 2 has no default, and the
    // signature is rejected.
    for (int i = required; i < sig.positional; ++i) {
        if (sig.params[i].default_value == nullptr) {
            PyErr_Format(PyExc_SystemError, "%s(): required parameter after an optional one",
                         sig.name);
            return -1;
        }
    }
    // Names are interned so that parseCommon and paramIndex can usually match keywords by pointer
    // identity before falling back to comparing text.
    for (int i = 0; i < count; ++i) {
        sig.keys[i] = internName(sig.params[i].name);
        if (sig.keys[i] == nullptr) {
            return -1;
        }
    }
    sig.pyname = internName(sig.name);
    if (sig.pyname == nullptr) {
        return -1;
    }
    sig.required_positional = required;
    sig.count = count;
    return 0;
}

// ---------------------------------------------------------------------------
// The parser

static void raiseCountError(const Signature &sig, Py_ssize_t given) {
    // The message names the bound that was missed. With 1 required and 3 positional parameters, 4
    // given reads "at most 3", 0 given reads "at least 1", and equal bounds read "exactly".
    const Py_ssize_t least = sig.required_positional;
    const Py_ssize_t most = sig.positional;
    Py_ssize_t expected;
    const char *how;
    if (given < least) {
        expected = least;
        how = "at least";
    } else {
        expected = most;
        how = "at most";
    }
    if (least == most) {
        how = "exactly";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, how, expected, (expected == 1) ? "" : "s", given);
}

// Index of the parameter that `key` names, or -1. Interned names match by
// identity; anything else that is text by value.
static int paramIndex(const Signature &sig, PyObject *key) {
    for (int i = 0; i < sig.count; ++i) {
        if (sig.keys[i] == key) {
            return i;
        }
    }
    if (!PyUnicode_Check(key)) {
        return -1;
    }
    for (int i = 0; i < sig.count; ++i) {
        if (PyUnicode_Compare(sig.keys[i], key) == 0) {
            return i;
        }
    }
    return -1;
}

// Keyword arguments as names and values, whatever the calling convention.
struct Keywords {
    // These are borrowed views into the caller's argument storage; nothing here owns a reference.
    PyObject *const *names = nullptr;
    PyObject *const *values = nullptr;
    Py_ssize_t count = 0;
};

static bool parseCommon(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                        const Keywords &kw, PyObject **out) {
    // Too many positionals are rejected before any keyword is looked at.
    if (nargs > sig.positional) {
        raiseCountError(sig, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[i] = args[i];
    }
    // Each parameter not given by position: its keyword, its default, or an
    // error for the first required one missing (before any keyword is judged).
    bool used[64] = {};
    Py_ssize_t nused = 0;
    // Parameters already filled by position are not searched for by keyword. A keyword naming one
    // of them therefore stays unused and is reported below as a duplicate.
    for (int i = static_cast<int>(nargs); i < sig.count; ++i) {
        out[i] = nullptr;
        // The first pass compares pointers to the interned keys. This is the common case, because
        // the interpreter usually interns keyword names.
        for (Py_ssize_t k = 0; k < kw.count; ++k) {
            if (kw.names[k] == sig.keys[i]) {
                out[i] = kw.values[k];
                used[k] = true;
                ++nused;
                break;
            }
        }
        if (out[i] == nullptr) {
            // The second pass compares by value, and only against keywords not yet consumed, so
            // one keyword never fills two parameters.
            for (Py_ssize_t k = 0; k < kw.count; ++k) {
                if (!used[k] && PyUnicode_Check(kw.names[k]) &&
                    PyUnicode_Compare(kw.names[k], sig.keys[i]) == 0) {
                    out[i] = kw.values[k];
                    used[k] = true;
                    ++nused;
                    break;
                }
            }
        }
        if (out[i] != nullptr) {
            continue;
        }
        // default_value points to a slot, so the default is read at call time and a later change
        // to the slot is seen by the next call.
        if (sig.params[i].default_value != nullptr) {
            out[i] = *sig.params[i].default_value;
            continue;
        }
        // The first missing required positional is reported as a count error with i as the number
        // given. For example, with 2 required, f(x) stops at i=1 and reads "at least 2 ... (1
        // given)".
        if (i < sig.positional) {
            raiseCountError(sig, i);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", sig.name,
                         sig.keys[i]);
        }
        return false;
    }
    // The usual case returns here: every keyword was consumed by some parameter.
    if (nused == kw.count) {
        return true;
    }
    // Only the first leftover keyword is reported. If it names a parameter filled by position, the
    // error is "multiple values"; otherwise it is "unexpected".
    for (Py_ssize_t k = 0; k < kw.count; ++k) {
        if (used[k]) {
            continue;
        }
        PyObject *key = kw.names[k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        int index = paramIndex(sig, key);
        if (index >= 0 && index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                         key);
        }
        return false;
    }
    return true;
}

bool parseArgs(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject **out) {
    Keywords kw;
    if (kwnames != nullptr) {
        kw.count = PyTuple_GET_SIZE(kwnames);
        kw.names = &PyTuple_GET_ITEM(kwnames, 0);
        // In the vectorcall layout, the keyword values follow the positionals in the same array,
        // in kwnames order.
        kw.values = args + nargs;
        if (kw.count > 64) {
            // More keywords than any signature has names: one is unexpected.
            kw.count = 64;
        }
    }
    return parseCommon(sig, args, nargs, kw, out);
}

bool parseTupleArgs(const Signature &sig, PyObject *args, PyObject *kwargs, PyObject **out) {
    Keywords kw;
    PyObject *names[64];
    PyObject *values[64];
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key;
        PyObject *value;
        // Dict items are copied as borrowed pointers into local arrays. They stay valid only while
        // kwargs is not changed, which holds for the length of the parse.
        while (kw.count < 64 && PyDict_Next(kwargs, &pos, &key, &value)) {
            names[kw.count] = key;
            values[kw.count] = value;
            ++kw.count;
        }
        kw.names = names;
        kw.values = values;
    }
    // The address of the first tuple item gives the parser the tuple's contiguous item array.
    return parseCommon(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), kw, out);
}

// ---------------------------------------------------------------------------
// The function type

namespace {

struct FunctionObject {
    // The vectorcall pointer sits in the object so that tp_vectorcall_offset can find it.
    PyObject_HEAD vectorcallfunc vectorcall;
    FunctionDef *def;
    // owner is null for a module function. Otherwise it is the type whose instances are accepted
    // as self.
    PyTypeObject *owner;  // borrowed: the module's types live as long as the process
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;    // tuple or null
    PyObject *kwdefaults;  // dict or null
};

FunctionObject *asFunction(PyObject *o) {
    return reinterpret_cast<FunctionObject *>(o);
}

PyObject *callBody(FunctionDef *def, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames) {
    // parsed holds borrowed references in parameter order, and the body reads them by index.
    PyObject *parsed[kMaxParams];
    if (!parseArgs(def->sig, args, nargs, kwnames, parsed)) {
        return nullptr;
    }
    return cppBoundary<PyObject *>(nullptr, [&] { return def->body(self, parsed); });
}

PyObject *functionVectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames) {
    FunctionObject *f = asFunction(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // A module function has no self, so every argument goes to the parser.
    if (f->owner == nullptr) {
        return callBody(f->def, nullptr, args, nargs, kwnames);
    }
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() needs an argument", f->def->sig.name);
        return nullptr;
    }
    // Because the type is a method descriptor, the interpreter may call a method unbound with the
    // instance as the first argument. A bound PyMethod also prepends it, so self is always args[0]
    // here.
    PyObject *self = args[0];
    // PyObject_TypeCheck also accepts subclasses of the owner type.
    if (!PyObject_TypeCheck(self, f->owner)) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '%.200s' for '%.100s' objects doesn't apply to a '%.100s' object",
                     f->def->sig.name, f->owner->tp_name, Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return callBody(f->def, self, args + 1, nargs - 1, kwnames);
}

void functionDealloc(PyObject *o) {
    FunctionObject *f = asFunction(o);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->defaults);
    Py_XDECREF(f->kwdefaults);
    // PyObject_Free matches the PyObject_New used in newFunction.
    PyObject_Free(o);
}

PyObject *functionDescrGet(PyObject *func, PyObject *obj, PyObject * /*type*/) {
    // When looked up on the class (obj null), or when obj is None, the plain function is returned;
    // otherwise it is bound to the instance.
    if (obj == nullptr || obj == Py_None) {
        return newRef(func);
    }
    return PyMethod_New(func, obj);
}

PyObject *functionRepr(PyObject *o) {
    FunctionObject *f = asFunction(o);
    // The repr uses the qualname, for example "<function FileSystem.mkdir at 0x…>".
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, o);
}

// Module functions pickle by name; methods as getattr(type, name), like the
// interpreter's own functions. _Weakrefable's pickle relies on the first.
PyObject *functionReduce(PyObject *o, PyObject * /*unused*/) {
    FunctionObject *f = asFunction(o);
    if (f->owner == nullptr) {
        // Returning a string makes pickle save the object as a global named by qualname in its
        // __module__.
        return newRef(f->qualname);
    }
    Ref getattr(PyObject_GetAttrString(gBuiltins, "getattr"));
    if (!getattr) {
        return nullptr;
    }
    return Py_BuildValue("O(OO)", getattr.get(), reinterpret_cast<PyObject *>(f->owner), f->name);
}

PyMethodDef functionMethods[] = {
    {"__reduce__", functionReduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT reads a null field as None. Only __module__ and __doc__ are writable.
PyMemberDef functionMembers[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__kwdefaults__", T_OBJECT, offsetof(FunctionObject, kwdefaults), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// "($self, key, default='')": lets inspect.signature and help() show the
// parameters, defaults and keyword-only markers of the signature.
PyObject *functionTextSignature(PyObject *o, void * /*closure*/) {
    FunctionObject *f = asFunction(o);
    const Signature &sig = f->def->sig;
    Ref parts(PyList_New(0));
    if (!parts) {
        return nullptr;
    }
    auto append = [&](PyObject *text) {
        Ref owned(text);
        return owned && PyList_Append(parts.get(), owned.get()) == 0;
    };
    // "$self" marks the first parameter as bound, so inspect.signature leaves it out for bound
    // methods.
    if (f->owner != nullptr && !append(PyUnicode_FromString("$self"))) {
        return nullptr;
    }
    for (int i = 0; i < sig.count; ++i) {
        // "*" goes before the first keyword-only parameter. When count equals positional, no
        // marker is written.
        if (i == sig.positional && !append(PyUnicode_FromString("*"))) {
            return nullptr;
        }
        PyObject *const *slot = sig.params[i].default_value;
        if (slot == nullptr) {
            if (!append(newRef(sig.keys[i]))) {
                return nullptr;
            }
            continue;
        }
        // A slot that currently holds null is shown as None, matching what buildDefaults reports.
        Ref value(PyObject_Repr(*slot ? *slot : Py_None));
        if (!value || !append(PyUnicode_FromFormat("%U=%U", sig.keys[i], value.get()))) {
            return nullptr;
        }
    }
    Ref separator(PyUnicode_FromString(", "));
    if (!separator) {
        return nullptr;
    }
    Ref joined(PyUnicode_Join(separator.get(), parts.get()));
    if (!joined) {
        return nullptr;
    }
    return PyUnicode_FromFormat("(%U)", joined.get());
}

PyGetSetDef functionGetset[] = {
    {"__text_signature__", functionTextSignature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Short name of a type: the part of tp_name after the last dot.
const char *shortTypeName(PyTypeObject *type) {
    const char *dot = std::strrchr(type->tp_name, '.');
    return dot ? dot + 1 : type->tp_name;
}

}  // namespace

PyTypeObject FunctionType = {};

int readyFunctionType() {
    // Readying happens once per process; later calls see the READY flag and return.
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) {
        return 0;
    }
    initStaticType(&FunctionType, "_fs.function", sizeof(FunctionObject),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                   nullptr);
    FunctionType.tp_dealloc = functionDealloc;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // Calls made with a tuple and dict are routed through the same vectorcall entry point.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = functionDescrGet;
    FunctionType.tp_repr = functionRepr;
    FunctionType.tp_methods = functionMethods;
    FunctionType.tp_members = functionMembers;
    FunctionType.tp_getset = functionGetset;
    return PyType_Ready(&FunctionType);
}

// __defaults__ (None when no positional parameter has one) and __kwdefaults__
// (None when there are no keyword-only parameters), as Python functions show them.
static int buildDefaults(const Signature &sig, PyObject **defaults, PyObject **kwdefaults) {
    // The defaults tuple holds the trailing positional defaults. For example, with 3 positional
    // parameters of which 1 is required, it has 2 items.
    Py_ssize_t n = sig.positional - sig.required_positional;
    Ref tuple;
    if (n > 0) {
        tuple.reset(PyTuple_New(n));
        if (!tuple) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *value = *sig.params[sig.required_positional + i].default_value;
            PyTuple_SET_ITEM(tuple.get(), i, newRef(value ? value : Py_None));
        }
    }
    Ref dict;
    // The dict exists whenever there are keyword-only parameters, even if none of them has a
    // default. Those without a default are simply absent from it.
    if (sig.count > sig.positional) {
        dict.reset(PyDict_New());
        if (!dict) {
            return -1;
        }
        for (int i = sig.positional; i < sig.count; ++i) {
            PyObject *const *slot = sig.params[i].default_value;
            if (slot != nullptr &&
                PyDict_SetItem(dict.get(), sig.keys[i], *slot ? *slot : Py_None) < 0) {
                return -1;
            }
        }
    }
    *defaults = tuple.release();
    *kwdefaults = dict.release();
    return 0;
}

PyObject *newFunction(FunctionDef &def, PyTypeObject *owner) {
    // Signatures are prepared lazily, the first time a function is built from them.
    if (prepareSignature(def.sig) < 0) {
        return nullptr;
    }
    // PyObject_New does not zero the object's memory, hence the explicit nulling below.
    Ref obj(reinterpret_cast<PyObject *>(PyObject_New(FunctionObject, &FunctionType)));
    if (!obj) {
        return nullptr;
    }
    FunctionObject *f = asFunction(obj.get());
    f->vectorcall = functionVectorcall;
    f->def = &def;
    f->owner = owner;
    // Every field is nulled before anything can fail. Releasing obj on an early return then runs
    // functionDealloc, which XDECREFs only the fields actually set.
    f->name = f->qualname = f->module = f->doc = f->defaults = f->kwdefaults = nullptr;
    f->name = newRef(def.sig.pyname);
    if (owner != nullptr) {
        // A method's qualname is prefixed with the owner's short name, for example
        // "FileSystem.mkdir".
        f->qualname = PyUnicode_FromFormat("%s.%s", shortTypeName(owner), def.sig.name);
    } else {
        f->qualname = newRef(f->name);
    }
    if (f->qualname == nullptr) {
        return nullptr;
    }
    // This matches the "_fs" prefix of the type name, so that pickling by qualname resolves in
    // that module.
    f->module = PyUnicode_InternFromString("_fs");
    if (f->module == nullptr) {
        return nullptr;
    }
    if (def.doc != nullptr) {
        f->doc = PyUnicode_FromString(def.doc);
        if (f->doc == nullptr) {
            return nullptr;
        }
    } else {
        f->doc = newRef(Py_None);
    }
    if (buildDefaults(def.sig, &f->defaults, &f->kwdefaults) < 0) {
        return nullptr;
    }
    return obj.release();
}

int addMethods(PyTypeObject *type, FunctionDef *defs) {
    // Each list ends with an entry whose body is null.
    for (FunctionDef *def = defs; def->body != nullptr; ++def) {
        Ref f(newFunction(*def, type));
        // Methods go straight into tp_dict. Functions added before a failure stay in place.
        if (!f || PyDict_SetItemString(type->tp_dict, def->sig.name, f.get()) < 0) {
            return -1;
        }
    }
    // Writing to tp_dict directly bypasses type attribute caching, so the type is marked modified.
    PyType_Modified(type);
    return 0;
}

int addModuleFunctions(PyObject *module, FunctionDef *defs) {
    for (FunctionDef *def = defs; def->body != nullptr; ++def) {
        Ref f(newFunction(*def, nullptr));
        if (!f || PyObject_SetAttrString(module, def->sig.name, f.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

bool isFunctionFor(PyObject *callable, const FunctionDef &def) {
    // A bound method is unwrapped first, so both the class attribute and the instance attribute
    // are recognised.
    if (PyMethod_Check(callable)) {
        callable = PyMethod_GET_FUNCTION(callable);
    }
    // Comparing the def pointer tells whether a callable is still the function built from this
    // exact entry, rather than some other object found under the same name.
    return Py_IS_TYPE(callable, &FunctionType) && asFunction(callable)->def == &def;
}

}  // namespace davadar
