// Signatures as data, the one argument parser, and the module's function type.
//
// Every module function and method declares a FunctionDef: its name, its
// parameters (in order, with the slot of a module constant as default for
// the optional ones), how many leading parameters may be passed by position
// (the rest are keyword-only), and a body that receives the parsed
// arguments. The parser produces every argument error of the module:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//   "%s() got an unexpected keyword argument '%U'"
//   "%s() got multiple values for keyword argument '%U'"
//   "%.200s() keywords must be strings"
// and the function type adds "%.200s() needs an argument" for a method called
// through its type with no argument at all.
//
// The function type (`_fs.function`) is a vectorcall callable that carries
// __module__ "_fs", __name__, __qualname__, __doc__, __defaults__ and
// __kwdefaults__, binds to instances like a Python function (a method
// descriptor), and refuses a receiver that is not an instance of its type.
#ifndef DAVADAR_FUNCTION_H
#define DAVADAR_FUNCTION_H

#include "common.h"

namespace davadar {

constexpr int kMaxParams = 6;

struct Param {
    const char *name = nullptr;
    // Slot of the constant that is the default; null for a required parameter.
    // A slot that holds null marks an optional parameter whose body sees null
    // when it is not given (shown as None in __defaults__).
    PyObject *const *default_value = nullptr;
};

struct Signature {
    const char *name;  // the bare name shown in argument errors
    int positional;    // leading parameters that may be given by position
    Param params[kMaxParams];

    // Filled by prepareSignature() at start-up.
    int count = 0;
    int required_positional = 0;
    PyObject *pyname = nullptr;  // the name, interned
    PyObject *keys[kMaxParams] = {};
};

// A body receives the receiver (null for a module function) and one borrowed
// reference per parameter: the argument given, or the parameter's default.
using FunctionBody = PyObject *(*)(PyObject *self, PyObject *const *args);

struct FunctionDef {
    Signature sig;
    FunctionBody body;
    const char *doc = nullptr;
};

// Interns the parameter names and checks the layout; -1 with an exception.
int prepareSignature(Signature &sig);

// Parses vectorcall arguments into out[sig.count] (borrowed references).
// Returns false with the argument error set.
bool parseArgs(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject **out);
// The same for a slot that receives a tuple and a dictionary (tp_init).
bool parseTupleArgs(const Signature &sig, PyObject *args, PyObject *kwargs, PyObject **out);

extern PyTypeObject FunctionType;
int readyFunctionType();

// Makes a function object for `def`. `owner` is the type whose instances it
// binds to (its __qualname__ is then "Config.get", say), or null for a module
// function.
PyObject *newFunction(FunctionDef &def, PyTypeObject *owner);

// Adds functions to a type's dictionary, in order; `defs` ends with an entry
// whose body is null. -1 with an exception.
int addMethods(PyTypeObject *type, FunctionDef *defs);
// Binds functions as module attributes, in order; `defs` ends likewise.
int addModuleFunctions(PyObject *module, FunctionDef *defs);

// True when `callable` is the function object made for `def` (bound or not).
bool isFunctionFor(PyObject *callable, const FunctionDef &def);

}  // namespace davadar

#endif  // DAVADAR_FUNCTION_H
