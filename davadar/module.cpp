// Start-up of the _fs module: the entry point, the create and exec steps of
// multi-phase initialisation, the type registry and the module body.
//
// The module admits one interpreter per process and one module object: its
// types are static and the state of common.h lives as long as the process.
// Importing again after the module left sys.modules yields the same object.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common.h"
#include "compat.h"
#include "config.h"
#include "fileinfo.h"
#include "filestream.h"
#include "filesystem.h"
#include "function.h"
#include "transfer.h"
#include "weakrefable.h"

namespace davadar {
namespace {

int64_t gInterpreterId = -1;

// ---------------------------------------------------------------------------
// Create step

int checkSingleInterpreter() {
    // PyInterpreterState_GetID gives -1 with an exception set when it fails; the id is stored
    // anyway, so the next create step finds gInterpreterId still -1 and records the id again.
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (gInterpreterId == -1) {
        gInterpreterId = id;
        return id == -1 ? -1 : 0;
    }
    // Any later create step from a different interpreter is refused here, before the module is
    // built or returned.
    if (id != gInterpreterId) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

// Copies spec.<from> to the namespace's <to>; a missing attribute is skipped.
int copySpecAttribute(PyObject *spec, PyObject *dict, const char *from, const char *to,
                      bool allowNone) {
    // Only an AttributeError counts as a missing attribute and is skipped; any other failure of
    // the lookup aborts the create step.
    Ref value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    // Only submodule_search_locations passes allowNone as false, so a spec whose locations are
    // None leaves __path__ unset and the module is not treated as a package.
    if (!allowNone && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(dict, to, value.get());
}

PyObject *createModule(PyObject *spec, PyModuleDef * /*def*/) {
    if (checkSingleInterpreter() < 0) {
        return nullptr;
    }
    // After the module left sys.modules, a new import gets the existing object; execModule then
    // sees gModule equal to it and returns 0 without running the body again.
    if (gModule != nullptr) {
        return newRef(gModule);
    }
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    // PyModule_NewObject sets __name__ from the spec's name, so the spec attributes copied below
    // are all the create step adds.
    Ref module(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(module.get());
    if (copySpecAttribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copySpecAttribute(spec, dict, "origin", "__file__", true) < 0 ||
        copySpecAttribute(spec, dict, "parent", "__package__", true) < 0 ||
        copySpecAttribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------
// Exec step

// The runtime's version as 0xMMmmpp..: up to four dot-separated numbers,
// the first in the top byte, stopping at the first not followed by a dot.
unsigned long runtimeVersion() {
    // Py_GetVersion starts with the dotted version, for example "3.11.4 (main, ...)", which this
    // loop turns into 0x030B0400.
    const char *text = Py_GetVersion();
    unsigned long version = 0;
    unsigned long factor = 0x01000000UL;
    int i = 0;
    // factor steps 0x01000000, 0x10000, 0x100, 0x1 and then 0, so at most four numbers are read.
    // With "3.12.0a1", the 0 is followed by 'a' and the loop stops at 0x030C0000.
    while (factor) {
        unsigned int number = 0;
        while ('0' <= text[i] && text[i] <= '9') {
            number = number * 10 + static_cast<unsigned int>(text[i] - '0');
            ++i;
        }
        version += factor * number;
        if (text[i] != '.') {
            break;
        }
        factor >>= 8;
        ++i;
    }
    return version;
}

// A runtime other than the headers' own only warns (unless warnings are errors).
int checkRuntimeVersion() {
    // compiled holds only the major and minor numbers, and the mask below compares just those two
    // bytes, so a different micro release passes without a warning.
    const unsigned long compiled = (static_cast<unsigned long>(PY_MAJOR_VERSION) << 24) |
                                   (static_cast<unsigned long>(PY_MINOR_VERSION) << 16);
    const unsigned long runtime = runtimeVersion();
    if ((runtime & 0xFFFF0000UL) == compiled) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "_fs", "does not match",
                  static_cast<int>(runtime >> 24), static_cast<int>((runtime >> 16) & 0xFF));
    // PyErr_WarnEx returns -1 when a warnings filter turns the RuntimeWarning into an error, and
    // that failure then ends the exec step.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// Whether this start-up entered the module in sys.modules (undone on failure).
bool gEnteredSysModules = false;

// When "_fs" is already in sys.modules, the existing entry is left as it is and gEnteredSysModules
// stays false, so a failed start-up does not delete an entry it did not make.
int enterSysModules(PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "_fs") != nullptr) {
        return 0;
    }
    if (PyDict_SetItemString(modules, "_fs", module) < 0) {
        return -1;
    }
    gEnteredSysModules = true;
    return 0;
}

// ---------------------------------------------------------------------------
// Type registry: the five types, readied in this order.

struct TypeEntry {
    PyTypeObject *type;
    void (*setup)();
    PyTypeObject *base;  // null: object
    void *vtable;        // published as "__pyx_vtable__", or null
    Py_ssize_t weaklistoffset;
    FunctionDef *pickling;
    // An internal type (the state a transfer shares with its writer) gets
    // these methods and is not bound as a module attribute.
    FunctionDef *internalMethods = nullptr;
};

// Order matters: WeakrefableType comes first because Config, FileInfo and FileStream name it as
// their base, and readyType readies each entry in array order.
TypeEntry gTypes[] = {
    {&WeakrefableType, setupWeakrefableType, nullptr, nullptr,
     offsetof(WeakrefableObject, weakreflist), weakrefablePickling},
    {&ConfigType, setupConfigType, &WeakrefableType, &configVTable, 0, refuseCinitPickling},
    {&FileInfoType, setupFileInfoType, &WeakrefableType, &fileInfoVTable, 0,
     refuseFileInfoPickling},
    {&FileStreamType, setupFileStreamType, &WeakrefableType, &fileStreamVTable, 0,
     refuseCinitPickling},
    {&FileSystemType, setupFileSystemType, nullptr, &fileSystemVTable, 0, refuseCinitPickling},
    {&DownloadStateType, setupDownloadStateType, nullptr, nullptr, 0, nullptr,
     downloadStateMethods},
    {&UploadStateType, setupUploadStateType, nullptr, nullptr, 0, nullptr, uploadStateMethods},
};

// A type already marked ready skips setup and PyType_Ready, because the static types outlive a
// failed exec. The vtable capsule, the module attribute and the methods are still added again on
// each run.
int readyType(PyObject *module, const TypeEntry &entry) {
    PyTypeObject *type = entry.type;
    if (!(type->tp_flags & Py_TPFLAGS_READY)) {
        entry.setup();
        type->tp_base = entry.base;
        // Collection is paused during PyType_Ready and switched back on only when it was on
        // before, so a collector the caller had disabled stays disabled.
        int gcWasEnabled = PyGC_Disable();
        int ready = PyType_Ready(type);
        if (gcWasEnabled) {
            PyGC_Enable();
        }
        if (ready < 0) {
            return -1;
        }
    }
    if (entry.vtable != nullptr) {
        // The capsule has no name and no destructor because the vtable is static. PyType_Modified
        // is called after writing tp_dict directly so that the type's attribute cache does not
        // keep a stale value.
        Ref capsule(PyCapsule_New(entry.vtable, nullptr, nullptr));
        if (!capsule || PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get()) < 0) {
            return -1;
        }
        PyType_Modified(type);
    }
    // Internal types stop here: they get their own methods, no pickling methods, and no attribute
    // on the module.
    if (entry.internalMethods != nullptr) {
        return addMethods(type, entry.internalMethods);
    }
    // The module attribute is the part of tp_name after the last dot, so "_fs.Config" is bound as
    // "Config".
    const char *dot = std::strrchr(type->tp_name, '.');
    if (PyObject_SetAttrString(module, dot + 1, reinterpret_cast<PyObject *>(type)) < 0) {
        return -1;
    }
    // The entry's offset is applied only when PyType_Ready left tp_weaklistoffset at 0. An offset
    // the type already has, whether its own or inherited from its base, is kept.
    if (type->tp_weaklistoffset == 0) {
        type->tp_weaklistoffset = entry.weaklistoffset;
    }
    return addMethods(type, entry.pickling);
}

// ---------------------------------------------------------------------------
// Module body

// `from <module> import <names>`, binding each name (as `as`) right after its import.
struct Import {
    const char *name;
    const char *as;
};

// This mirrors an absolute import: level 0, the module's dict as globals, and a fromlist of the
// requested names. Names are bound one by one, so names bound before a failure stay bound.
int importFrom(PyObject *module, const char *moduleName, std::initializer_list<Import> names) {
    Ref fromlist(PyList_New(0));
    if (!fromlist) {
        return -1;
    }
    for (const Import &n : names) {
        Ref text(PyUnicode_FromString(n.name));
        if (!text || PyList_Append(fromlist.get(), text.get()) < 0) {
            return -1;
        }
    }
    Ref name(PyUnicode_FromString(moduleName));
    if (!name) {
        return -1;
    }
    Ref imported(
        PyImport_ImportModuleLevelObject(name.get(), gModuleDict, nullptr, fromlist.get(), 0));
    if (!imported) {
        return -1;
    }
    for (const Import &n : names) {
        Ref value(PyObject_GetAttrString(imported.get(), n.name));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                // As in a `from` statement, a missing name turns into an ImportError; any other
                // failure of the lookup passes through unchanged.
                PyErr_Format(PyExc_ImportError, "cannot import name %s", n.name);
            }
            return -1;
        }
        if (PyObject_SetAttrString(module, n.as, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int importModule(PyObject *module, const char *name) {
    Ref imported(PyImport_ImportModule(name));
    if (!imported) {
        return -1;
    }
    return PyObject_SetAttrString(module, name, imported.get());
}

// `pickle` is cloudpickle where it can be imported, else the standard module.
int importPickle(PyObject *module) {
    // Only an ImportError from cloudpickle falls back to the standard pickle module; any other
    // error raised while importing cloudpickle fails the exec step.
    Ref imported(PyImport_ImportModule("cloudpickle"));
    if (!imported) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
            return -1;
        }
        PyErr_Clear();
        imported.reset(PyImport_ImportModule("pickle"));
        if (!imported) {
            return -1;
        }
    }
    return PyObject_SetAttrString(module, "pickle", imported.get());
}

int addModuleFunction(PyObject *module, FunctionDef &def) {
    Ref f(newFunction(def, nullptr));
    if (!f) {
        return -1;
    }
    return PyObject_SetAttrString(module, def.sig.name, f.get());
}

int setClassAttribute(PyTypeObject *type, const char *name, PyObject *value) {
    if (PyDict_SetItemString(type->tp_dict, name, value) < 0) {
        return -1;
    }
    PyType_Modified(type);
    return 0;
}

// BufferedIOBase.register(FileStream), with BufferedIOBase looked up by name.
int registerFileStream() {
    // The lookup goes through the module's globals, so it depends on the io import in
    // runModuleBody having bound BufferedIOBase first.
    Ref base(lookupGlobal(Global::BufferedIOBase));
    if (!base) {
        return -1;
    }
    Ref done(PyObject_CallMethodOneArg(base.get(), C.n_register,
                                       reinterpret_cast<PyObject *>(&FileStreamType)));
    return done ? 0 : -1;
}

int runModuleBody(PyObject *module) {
    // The imports come first because later steps, and the methods when they run, look these names
    // up among the module's globals. Empty from queue is bound as QueueEmpty.
    if (importFrom(module, "datetime", {{"datetime", "datetime"}, {"timezone", "timezone"}}) < 0 ||
        importModule(module, "time") < 0 || importModule(module, "warnings") < 0 ||
        importModule(module, "sys") < 0 || importModule(module, "threading") < 0 ||
        importFrom(module, "io",
                   {{"BufferedIOBase", "BufferedIOBase"},
                    {"IOBase", "IOBase"},
                    {"TextIOBase", "TextIOBase"},
                    {"UnsupportedOperation", "UnsupportedOperation"}}) < 0 ||
        importFrom(module, "queue", {{"Queue", "Queue"}}) < 0 ||
        importFrom(module, "queue", {{"Empty", "QueueEmpty"}}) < 0) {
        return -1;
    }
    if (addModuleFunction(module, encodeFilePathDef) < 0 ||
        PyObject_SetAttrString(module, "ordered_dict", reinterpret_cast<PyObject *>(&PyDict_Type)) <
            0) {
        return -1;
    }
    if (importPickle(module) < 0) {
        return -1;
    }
    if (addModuleFunction(module, tobytesDef) < 0 || addModuleFunction(module, frombytesDef) < 0) {
        return -1;
    }
    if (addMethods(&ConfigType, configMethods) < 0) {
        return -1;
    }
    if (addModuleFunction(module, fileTypeToStringDef) < 0) {
        return -1;
    }
    fileInfoTypeDefault = 0;  // FileType.Unknown
    // DEFAULT_BUFFER_SIZE (65536) is a module attribute. _default_chunk_size (1048576) goes into
    // FileStream's type dictionary through setClassAttribute, which also calls PyType_Modified.
    if (PyObject_SetAttrString(module, "DEFAULT_BUFFER_SIZE", C.int_65536) < 0 ||
        setClassAttribute(&FileStreamType, "_default_chunk_size", C.int_1048576) < 0 ||
        addMethods(&FileStreamType, fileStreamMethods) < 0) {
        return -1;
    }
    if (registerFileStream() < 0) {
        return -1;
    }
    if (addMethods(&FileSystemType, fileSystemMethods) < 0 ||
        addModuleFunctions(module, fileSystemModuleFunctions) < 0 ||
        addModuleFunction(module, unpickleWeakrefableDef) < 0) {
        return -1;
    }
    return 0;
}

int execSteps(PyObject *module, bool *constantsReady) {
    // gModuleDict must be set before anything else, because importFrom passes it as the globals of
    // its imports.
    gModuleDict = PyModule_GetDict(module);
    // PyImport_AddModule returns a borrowed reference, which stays valid because sys.modules holds
    // builtins.
    gBuiltins = PyImport_AddModule("builtins");  // borrowed; lives in sys.modules
    if (gBuiltins == nullptr || PyObject_SetAttrString(module, "__builtins__", gBuiltins) < 0) {
        return -1;
    }
    if (checkRuntimeVersion() < 0) {
        return -1;
    }
    // *constantsReady becomes true only once both of these calls succeed; execModule adds the
    // "init _fs" traceback entry only in that case.
    if (prepareConstants() < 0 || prepareGlobals() < 0) {
        return -1;
    }
    *constantsReady = true;
    // readyFunctionType must come before the type loop, because readyType calls addMethods, which
    // makes function objects.
    if (enterSysModules(module) < 0 || prepareBuiltins() < 0 || readyFunctionType() < 0) {
        return -1;
    }
    for (const TypeEntry &entry : gTypes) {
        if (readyType(module, entry) < 0) {
            return -1;
        }
    }
    if (createFileType(module) < 0) {
        return -1;
    }
    return runModuleBody(module);
}

int execModule(PyObject *module) {
    // A second exec on the same module object, as happens after createModule returned the existing
    // one, does nothing. Any other module object is refused.
    if (gModule != nullptr) {
        if (gModule == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_fs' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    // This strong reference is held for as long as the process runs after a successful start-up; a
    // failed start-up drops it again with the Py_CLEAR below.
    gModule = newRef(module);
    gEnteredSysModules = false;
    bool constantsReady = false;
    int result = cppBoundary(-1, [&] { return execSteps(module, &constantsReady); });
    if (result == 0) {
        return 0;
    }
    if (constantsReady) {
        addTraceback("init _fs");
    }
    // Forget the half-made module, also under "_fs" where this start-up put
    // it, so that a later import starts afresh instead of finding it there.
    if (gEnteredSysModules) {
        PyObject *type, *value, *tb;
        // The start-up's exception is set aside while the sys.modules entry is removed. Any error
        // from the deletion is cleared, so the original exception is the one that propagates.
        PyErr_Fetch(&type, &value, &tb);
        PyObject *modules = PyImport_GetModuleDict();
        // The entry is deleted only while it is still this module, so an entry that something else
        // put under "_fs" meanwhile is left alone.
        if (PyDict_GetItemString(modules, "_fs") == module) {
            PyDict_DelItemString(modules, "_fs");
        }
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    Py_CLEAR(gModule);
    gModuleDict = nullptr;
    return -1;
}

PyModuleDef_Slot gSlots[] = {
    {Py_mod_create, reinterpret_cast<void *>(createModule)},
    {Py_mod_exec, reinterpret_cast<void *>(execModule)},
    {0, nullptr},
};

// m_size is 0 because the module has no per-module state: its state lives in process-wide globals,
// which fits the one-interpreter rule above.
PyModuleDef gModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_fs",    // m_name
    nullptr,  // m_doc
    0,        // m_size
    nullptr,  // m_methods: every function is bound by the exec step
    gSlots,   // m_slots
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace davadar

extern "C" PyMODINIT_FUNC PyInit__fs(void) {
    // PyModuleDef_Init hands back the definition for multi-phase initialisation, and the import
    // system then runs createModule followed by execModule.
    return PyModuleDef_Init(&davadar::gModuleDef);
}
