// FileSystem: one connection to the store through a shared TvkFileSystem.
//
// Created empty (an uninitialised TvkFileSystem), connected once by
// `connect` or `_connect`; finalisation destroys the store. `_config` shares
// the connecting Config's option map, so options set later are seen by the
// transfers.
#ifndef DAVADAR_FILESYSTEM_H
#define DAVADAR_FILESYSTEM_H

#include <string>

#include "TvkConfig.h"
#include "TvkFileSystem.h"
#include "common.h"
#include "function.h"

namespace davadar {

struct FileSystemObject;

// Optional arguments of the entries: how many were given, then their values
// in declaration order.
struct FileSystemConnectOptional {
    int n;
    PyObject *uri;
    PyObject *user;
    PyObject *config;
};
struct FileSystemRecursiveOptional {  // mkdir, remove, listdir
    int n;
    bool recursive;
};
struct FileSystemOpenOptional {
    int n;
    PyObject *mode;
    PyObject *buffer_size;
};

// The native operation table, in its published order.
struct FileSystemVTable {
    PyObject *(*wrap)(TvkFileSystemPtr fs);
    TvkFileSystemPtr (*unwrap)(FileSystemObject *self);
    TvkFileSystemPtr (*unwrap_safe)(PyObject *obj);
    PyObject *(*_connect)(FileSystemObject *self, int skip_dispatch,
                          FileSystemConnectOptional *optional);
    bool (*mkdir)(FileSystemObject *self, PyObject *path, int skip_dispatch,
                  FileSystemRecursiveOptional *optional);
    bool (*remove)(FileSystemObject *self, PyObject *path, int skip_dispatch,
                   FileSystemRecursiveOptional *optional);
    bool (*rename)(FileSystemObject *self, PyObject *src, PyObject *dst, int skip_dispatch);
    PyObject *(*get_file_info)(FileSystemObject *self, PyObject *path, int skip_dispatch);
    bool (*exists)(FileSystemObject *self, PyObject *path, int skip_dispatch);
    PyObject *(*listdir)(FileSystemObject *self, PyObject *path, int skip_dispatch,
                         FileSystemRecursiveOptional *optional);
    PyObject *(*open)(FileSystemObject *self, PyObject *path, int skip_dispatch,
                      FileSystemOpenOptional *optional);
};

struct FileSystemObject {
    PyObject_HEAD FileSystemVTable *vtab;
    TvkFileSystemPtr _fs;
    std::string _uri;
    std::string _user;
    TvkConfigPtr _config;
};

inline FileSystemObject *asFileSystem(PyObject *o) {
    return reinterpret_cast<FileSystemObject *>(o);
}

extern PyTypeObject FileSystemType;
extern FileSystemVTable fileSystemVTable;
void setupFileSystemType();

// Python methods of FileSystem and the module functions of this file (connect),
// bound by the start-up's module body; each list ends with a null body.
extern FunctionDef fileSystemMethods[];
extern FunctionDef fileSystemModuleFunctions[];

}  // namespace davadar

#endif  // DAVADAR_FILESYSTEM_H
