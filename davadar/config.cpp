// Config; see config.h.
#include "config.h"

#include <memory>
#include <string>

#include "compat.h"

namespace davadar {

// Zero-initialised here and filled in by setupConfigType, which must run before the first
// configNew.
PyTypeObject ConfigType = {};

// Positions of the Python methods in configMethods, in the order they are added.
enum ConfigMethod {
    // The enumerators index configMethods, so their order must match that table's entries exactly.
    kSet,
    kGet,
    kSetInt32,
    kGetInt32,
    kSetInt64,
    kGetInt64,
    kSetDouble,
    kGetDouble,
    kSetBool,
    kGetBool,
    kContains
};

// Runs a Python subclass's override of `method` when the entry was called with
// skip_dispatch clear. Returns 1 with *result set to what the override
// returned, 0 when the entry runs its own body, -1 with an exception.
template <typename... Args>
static int runOverride(ConfigObject *self, int skip_dispatch, ConfigMethod method, Ref *result,
                       Args... args) {
    // The Python methods always pass skip_dispatch set. An override that calls the base method
    // therefore reaches the native body instead of dispatching to itself again.
    if (skip_dispatch) {
        return 0;
    }
    Ref override;
    int found = findOverride(reinterpret_cast<PyObject *>(self), configMethods[method], &override);
    if (found <= 0) {
        return found;
    }
    // Arguments are passed positionally with a null sentinel. The call returns 1 when the override
    // returned a value and -1 when it raised, with the exception left pending.
    result->reset(PyObject_CallFunctionObjArgs(override.get(), args..., nullptr));
    return *result ? 1 : -1;
}

// Converts the key, then runs `call` on the map.
template <typename R, typename F>
static R withKey(ConfigObject *self, PyObject *key, R failed, F &&call) {
    // The key is converted inside the boundary, so a bad_alloc while copying it becomes
    // MemoryError. A failed conversion returns `failed` with the exception set.
    return cppBoundary(failed, [&]() -> R {
        std::string k;
        if (!toByteString(key, &k)) {
            return failed;
        }
        return call(*self->config, k);
    });
}

// ---------------------------------------------------------------------------
// Native entries

static PyObject *configNew(PyTypeObject *type, PyObject *args, PyObject *kwds);

// configNew already creates a fresh TvkConfig. The move below replaces it, dropping that map and
// sharing ownership of `config` instead.
static PyObject *configWrap(TvkConfigPtr config) {
    Ref obj(configNew(&ConfigType, C.empty_tuple, nullptr));
    if (!obj) {
        return nullptr;
    }
    asConfig(obj.get())->config = std::move(config);
    return obj.release();
}

static TvkConfigPtr configUnwrap(ConfigObject *self) {
    return self->config;
}

// Config or any subclass is accepted. For anything else, TypeError is raised and an empty pointer
// is returned.
static TvkConfigPtr configUnwrapSafe(PyObject *obj) {
    if (!PyObject_TypeCheck(obj, &ConfigType)) {
        raiseExpectedInstance("Expected Config instance, got {0}", obj);
        return nullptr;
    }
    return asConfig(obj)->config;
}

// Void entries report failure only by a pending exception. Both strings are converted before
// setString, so a bad value leaves the map unchanged.
static void configSet(ConfigObject *self, PyObject *key, PyObject *value, int skip_dispatch) {
    Ref result;
    if (runOverride(self, skip_dispatch, kSet, &result, key, value) != 0) {
        return;
    }
    cppBoundary(false, [&] {
        std::string k, v;
        if (!toByteString(key, &k) || !toByteString(value, &v)) {
            return false;
        }
        self->config->setString(k, v);
        return true;
    });
}

static PyObject *configGet(ConfigObject *self, PyObject *key, int skip_dispatch,
                           ConfigGetOptional *optional) {
    // Without an optional, the default is the empty_str constant. The same object is handed to an
    // override, so the override sees the same default the native body would use.
    PyObject *def = (optional != nullptr && optional->n > 0) ? optional->default_ : C.empty_str;
    Ref result;
    int r = runOverride(self, skip_dispatch, kGet, &result, key, def);
    if (r != 0) {
        return result.release();
    }
    // frombytes is fetched before the key is read, so a missing module name fails before the map
    // is touched. The stored bytes are then decoded strictly.
    Ref frombytes(lookupGlobal(Global::frombytes));
    if (!frombytes) {
        return nullptr;
    }
    Ref bytes(cppBoundary<PyObject *>(nullptr, [&]() -> PyObject * {
        std::string k, d;
        if (!toByteString(key, &k) || !toByteString(def, &d)) {
            return nullptr;
        }
        std::string v = self->config->getString(k, d);
        return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    }));
    if (!bytes) {
        return nullptr;
    }
    return PyObject_CallOneArg(frombytes.get(), bytes.get());
}

static void configSetInt32(ConfigObject *self, PyObject *key, int32_t value, int skip_dispatch) {
    Ref result, boxed;
    // The value is boxed only when dispatch can happen, because an override needs a Python object.
    // If `!boxed` is true, the short-circuit returns with MemoryError pending before runOverride
    // is reached.
    if (!skip_dispatch) {
        boxed.reset(PyLong_FromLong(value));
        if (!boxed || runOverride(self, skip_dispatch, kSetInt32, &result, key, boxed.get()) != 0) {
            return;
        }
    }
    withKey(self, key, false, [&](TvkConfig &config, const std::string &k) {
        config.setInt32(k, value);
        return true;
    });
}

static void configSetInt64(ConfigObject *self, PyObject *key, int64_t value, int skip_dispatch) {
    Ref result, boxed;
    if (!skip_dispatch) {
        boxed.reset(PyLong_FromLongLong(value));
        if (!boxed || runOverride(self, skip_dispatch, kSetInt64, &result, key, boxed.get()) != 0) {
            return;
        }
    }
    withKey(self, key, false, [&](TvkConfig &config, const std::string &k) {
        config.setInt64(k, value);
        return true;
    });
}

static void configSetDouble(ConfigObject *self, PyObject *key, double value, int skip_dispatch) {
    Ref result, boxed;
    if (!skip_dispatch) {
        boxed.reset(PyFloat_FromDouble(value));
        if (!boxed ||
            runOverride(self, skip_dispatch, kSetDouble, &result, key, boxed.get()) != 0) {
            return;
        }
    }
    withKey(self, key, false, [&](TvkConfig &config, const std::string &k) {
        config.setDouble(k, value);
        return true;
    });
}

static void configSetBool(ConfigObject *self, PyObject *key, bool value, int skip_dispatch) {
    Ref result;
    // Booleans map onto the borrowed Py_True and Py_False, so no boxing step is needed.
    if (runOverride(self, skip_dispatch, kSetBool, &result, key, value ? Py_True : Py_False) != 0) {
        return;
    }
    withKey(self, key, false, [&](TvkConfig &config, const std::string &k) {
        config.setBool(k, value);
        return true;
    });
}

static int64_t configGetInt32(ConfigObject *self, PyObject *key, int skip_dispatch,
                              ConfigGetInt32Optional *optional) {
    // Failure returns 0, so the callers tell an error from a stored 0 with PyErr_Occurred.
    int32_t def = (optional != nullptr && optional->n > 0) ? optional->default_ : 0;
    if (!skip_dispatch) {
        Ref result, boxed(PyLong_FromLong(def));
        if (!boxed) {
            return 0;
        }
        int r = runOverride(self, skip_dispatch, kGetInt32, &result, key, boxed.get());
        if (r < 0) {
            return 0;
        }
        if (r > 0) {
            // An override's result is taken as 64-bit, without the int32 range check.
            int64_t v = 0;
            toInt64(result.get(), &v);
            return v;
        }
    }
    return withKey(self, key, int64_t{0}, [&](TvkConfig &config, const std::string &k) {
        return static_cast<int64_t>(config.getInt32(k, def));
    });
}

static int64_t configGetInt64(ConfigObject *self, PyObject *key, int skip_dispatch,
                              ConfigGetInt64Optional *optional) {
    int64_t def = (optional != nullptr && optional->n > 0) ? optional->default_ : 0;
    if (!skip_dispatch) {
        Ref result, boxed(PyLong_FromLongLong(def));
        if (!boxed) {
            return 0;
        }
        int r = runOverride(self, skip_dispatch, kGetInt64, &result, key, boxed.get());
        if (r < 0) {
            return 0;
        }
        if (r > 0) {
            int64_t v = 0;
            toInt64(result.get(), &v);
            return v;
        }
    }
    return withKey(self, key, int64_t{0}, [&](TvkConfig &config, const std::string &k) {
        return config.getInt64(k, def);
    });
}

static double configGetDouble(ConfigObject *self, PyObject *key, int skip_dispatch,
                              ConfigGetDoubleOptional *optional) {
    double def = (optional != nullptr && optional->n > 0) ? optional->default_ : 0.0;
    if (!skip_dispatch) {
        Ref result, boxed(PyFloat_FromDouble(def));
        if (!boxed) {
            return 0.0;
        }
        int r = runOverride(self, skip_dispatch, kGetDouble, &result, key, boxed.get());
        if (r < 0) {
            return 0.0;
        }
        if (r > 0) {
            double v = 0.0;
            toDouble(result.get(), &v);
            return v;
        }
    }
    return withKey(self, key, 0.0, [&](TvkConfig &config, const std::string &k) {
        return config.getDouble(k, def);
    });
}

static bool configGetBool(ConfigObject *self, PyObject *key, int skip_dispatch,
                          ConfigGetBoolOptional *optional) {
    bool def = (optional != nullptr && optional->n > 0) ? optional->default_ : false;
    Ref result;
    int r = runOverride(self, skip_dispatch, kGetBool, &result, key, def ? Py_True : Py_False);
    if (r < 0) {
        return false;
    }
    if (r > 0) {
        // A truth test that fails yields -1, so the entry returns false with the exception
        // pending.
        return truthOf(result.get()) > 0;
    }
    return withKey(self, key, false,
                   [&](TvkConfig &config, const std::string &k) { return config.getBool(k, def); });
}

static bool configContains(ConfigObject *self, PyObject *key, int skip_dispatch) {
    Ref result;
    int r = runOverride(self, skip_dispatch, kContains, &result, key);
    if (r < 0) {
        return false;
    }
    if (r > 0) {
        return truthOf(result.get()) > 0;
    }
    return withKey(self, key, false,
                   [&](TvkConfig &config, const std::string &k) { return config.contains(k); });
}

// Positional aggregate initialisation: each function fills the ConfigVTable field at the same
// position.
ConfigVTable configVTable = {
    configWrap,      configUnwrap,   configUnwrapSafe, configSet,      configGet,
    configSetInt32,  configGetInt32, configSetInt64,   configGetInt64, configSetDouble,
    configGetDouble, configSetBool,  configGetBool,    configContains,
};

// ---------------------------------------------------------------------------
// Python methods: convert the typed value or default on entry, then run the
// entry with skip_dispatch set.

static ConfigObject *self_(PyObject *self) {
    return asConfig(self);
}

// Void entries leave only a pending exception as their failure signal, which this turns into a
// null return.
static PyObject *noneOrError() {
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *setMethod(PyObject *self, PyObject *const *a) {
    // Calls made from Python go through the table with skip_dispatch set to 1, so the native body
    // runs without another override lookup.
    configVTable.set(self_(self), a[0], a[1], 1);
    return noneOrError();
}

static PyObject *getMethod(PyObject *self, PyObject *const *a) {
    // `n` is always 1 here, because the argument parser fills a[1] from the def's default slot
    // when it is omitted.
    ConfigGetOptional optional{1, a[1]};
    return configVTable.get(self_(self), a[0], 1, &optional);
}

static PyObject *setInt32Method(PyObject *self, PyObject *const *a) {
    int32_t value;
    if (!toInt32(a[1], &value)) {
        return nullptr;
    }
    configVTable.setInt32(self_(self), a[0], value, 1);
    return noneOrError();
}

static PyObject *getInt32Method(PyObject *self, PyObject *const *a) {
    ConfigGetInt32Optional optional{1, 0};
    // The default is range-checked as int32 on entry. A too-large default therefore raises
    // OverflowError before the key is looked at.
    if (!toInt32(a[1], &optional.default_)) {
        return nullptr;
    }
    int64_t value = configVTable.getInt32(self_(self), a[0], 1, &optional);
    // A result of 0 is ambiguous, so a pending exception decides between an error and a value.
    return PyErr_Occurred() ? nullptr : PyLong_FromLongLong(value);
}

static PyObject *setInt64Method(PyObject *self, PyObject *const *a) {
    int64_t value;
    if (!toInt64(a[1], &value)) {
        return nullptr;
    }
    configVTable.setInt64(self_(self), a[0], value, 1);
    return noneOrError();
}

static PyObject *getInt64Method(PyObject *self, PyObject *const *a) {
    ConfigGetInt64Optional optional{1, 0};
    if (!toInt64(a[1], &optional.default_)) {
        return nullptr;
    }
    int64_t value = configVTable.getInt64(self_(self), a[0], 1, &optional);
    return PyErr_Occurred() ? nullptr : PyLong_FromLongLong(value);
}

static PyObject *setDoubleMethod(PyObject *self, PyObject *const *a) {
    double value;
    if (!toDouble(a[1], &value)) {
        return nullptr;
    }
    configVTable.setDouble(self_(self), a[0], value, 1);
    return noneOrError();
}

static PyObject *getDoubleMethod(PyObject *self, PyObject *const *a) {
    ConfigGetDoubleOptional optional{1, 0.0};
    if (!toDouble(a[1], &optional.default_)) {
        return nullptr;
    }
    double value = configVTable.getDouble(self_(self), a[0], 1, &optional);
    return PyErr_Occurred() ? nullptr : PyFloat_FromDouble(value);
}

static PyObject *setBoolMethod(PyObject *self, PyObject *const *a) {
    // Any object is accepted as the value, reduced to its truth value.
    int value = truthOf(a[1]);
    if (value < 0) {
        return nullptr;
    }
    configVTable.setBool(self_(self), a[0], value != 0, 1);
    return noneOrError();
}

static PyObject *getBoolMethod(PyObject *self, PyObject *const *a) {
    int def = truthOf(a[1]);
    if (def < 0) {
        return nullptr;
    }
    ConfigGetBoolOptional optional{1, def != 0};
    bool value = configVTable.getBool(self_(self), a[0], 1, &optional);
    return PyErr_Occurred() ? nullptr : PyBool_FromLong(value);
}

static PyObject *containsMethod(PyObject *self, PyObject *const *a) {
    bool value = configVTable.contains(self_(self), a[0], 1);
    return PyErr_Occurred() ? nullptr : PyBool_FromLong(value);
}

// The list ends with a null-named entry. The entries must follow the ConfigMethod order that
// runOverride indexes by.
FunctionDef configMethods[] = {
    {{"set", 2, {{"key"}, {"value"}}}, setMethod},
    {{"get", 2, {{"key"}, {"default", &C.empty_str}}}, getMethod},
    {{"setInt32", 2, {{"key"}, {"value"}}}, setInt32Method},
    {{"getInt32", 2, {{"key"}, {"default", &C.int_0}}}, getInt32Method},
    {{"setInt64", 2, {{"key"}, {"value"}}}, setInt64Method},
    {{"getInt64", 2, {{"key"}, {"default", &C.int_0}}}, getInt64Method},
    {{"setDouble", 2, {{"key"}, {"value"}}}, setDoubleMethod},
    {{"getDouble", 2, {{"key"}, {"default", &C.float_0}}}, getDoubleMethod},
    {{"setBool", 2, {{"key"}, {"value"}}}, setBoolMethod},
    {{"getBool", 2, {{"key"}, {"default", &C.false_}}}, getBoolMethod},
    {{"contains", 1, {{"key"}}}, containsMethod},
    {{nullptr, 0, {}}, nullptr},
};

// ---------------------------------------------------------------------------
// Slots

static PyObject *configNew(PyTypeObject *type, PyObject * /*args*/, PyObject * /*kwds*/) {
    Ref obj(allocInstance(type));
    if (!obj) {
        return nullptr;
    }
    ConfigObject *self = asConfig(obj.get());
    self->vtab = &configVTable;
    // The shared pointer is constructed in the raw instance storage before it is first assigned.
    // Without this, the assignment below and the destructor call in configDealloc would act on an
    // unconstructed object.
    new (&self->config) TvkConfigPtr();
    // If make_shared throws, cppBoundary returns false with MemoryError set. The Ref then drops
    // the instance, and dealloc destroys the still-empty pointer.
    if (!cppBoundary(false, [&] {
            self->config = std::make_shared<TvkConfig>();
            return true;
        })) {
        return nullptr;
    }
    return obj.release();
}

static void configDealloc(PyObject *o) {
    // When the finaliser resurrects the object, deallocation stops here and the pointer stays
    // alive.
    if (runFinalizerFromDealloc(o, configDealloc)) {
        return;
    }
    PyObject *type, *value, *tb;
    // Any exception pending on entry is set aside while the pointer is destroyed and restored
    // afterwards, before the object goes to weakrefableDealloc.
    PyErr_Fetch(&type, &value, &tb);
    asConfig(o)->config.~TvkConfigPtr();
    PyErr_Restore(type, value, tb);
    weakrefableDealloc(o);
}

void setupConfigType() {
    // Py_TPFLAGS_BASETYPE allows Python subclasses, and their overrides are what runOverride looks
    // for.
    initStaticType(&ConfigType, "_fs.Config", sizeof(ConfigObject),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, "FileSystem config.");
    ConfigType.tp_new = configNew;
    ConfigType.tp_dealloc = configDealloc;
}

}  // namespace davadar
