// Config: the string options gathered before connecting, held as a shared
// TvkConfig. A FileSystem connected with a Config shares the same map.
#ifndef DAVADAR_CONFIG_H
#define DAVADAR_CONFIG_H

#include "TvkConfig.h"
#include "common.h"
#include "function.h"
#include "weakrefable.h"

namespace davadar {

struct ConfigObject;

// Optional-argument records of the getters: how many were given (0 or 1),
// then the default. An absent record or a count of 0 means the getter's own
// default ("", 0, 0.0, false).
struct ConfigGetOptional {
    int n;
    PyObject *default_;
};
struct ConfigGetInt32Optional {
    int n;
    int32_t default_;
};
struct ConfigGetInt64Optional {
    int n;
    int64_t default_;
};
struct ConfigGetDoubleOptional {
    int n;
    double default_;
};
struct ConfigGetBoolOptional {
    int n;
    bool default_;
};

// The native operation table, in its published order. Every entry reports
// failure with a Python exception pending (and no object, an empty handle,
// 0, 0.0 or false); callers test PyErr_Occurred() after each call.
struct ConfigVTable {
    PyObject *(*wrap)(TvkConfigPtr config);
    TvkConfigPtr (*unwrap)(ConfigObject *self);
    TvkConfigPtr (*unwrap_safe)(PyObject *obj);
    void (*set)(ConfigObject *self, PyObject *key, PyObject *value, int skip_dispatch);
    PyObject *(*get)(ConfigObject *self, PyObject *key, int skip_dispatch,
                     ConfigGetOptional *optional);
    void (*setInt32)(ConfigObject *self, PyObject *key, int32_t value, int skip_dispatch);
    int64_t (*getInt32)(ConfigObject *self, PyObject *key, int skip_dispatch,
                        ConfigGetInt32Optional *optional);
    void (*setInt64)(ConfigObject *self, PyObject *key, int64_t value, int skip_dispatch);
    int64_t (*getInt64)(ConfigObject *self, PyObject *key, int skip_dispatch,
                        ConfigGetInt64Optional *optional);
    void (*setDouble)(ConfigObject *self, PyObject *key, double value, int skip_dispatch);
    double (*getDouble)(ConfigObject *self, PyObject *key, int skip_dispatch,
                        ConfigGetDoubleOptional *optional);
    void (*setBool)(ConfigObject *self, PyObject *key, bool value, int skip_dispatch);
    bool (*getBool)(ConfigObject *self, PyObject *key, int skip_dispatch,
                    ConfigGetBoolOptional *optional);
    bool (*contains)(ConfigObject *self, PyObject *key, int skip_dispatch);
};

struct ConfigObject {
    WeakrefableObject base;
    ConfigVTable *vtab;
    TvkConfigPtr config;  // never empty in an object made by creation or wrap
};

inline ConfigObject *asConfig(PyObject *o) {
    return reinterpret_cast<ConfigObject *>(o);
}

extern PyTypeObject ConfigType;
extern ConfigVTable configVTable;
void setupConfigType();

// The eleven Python methods, added by the module body; ends with a null body.
extern FunctionDef configMethods[];

}  // namespace davadar

#endif  // DAVADAR_CONFIG_H
