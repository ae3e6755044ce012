// FileInfo: the metadata of one store entry (a TvkFileInfo held by value),
// shown through read-only properties in Python units; and the creation of
// the FileType enumeration.
#ifndef DAVADAR_FILEINFO_H
#define DAVADAR_FILEINFO_H

#include "TvkFileInfo.h"
#include "common.h"
#include "function.h"
#include "weakrefable.h"

namespace davadar {

struct FileInfoObject;

// The native operation table, in its published order. wrap returns null and
// unwrap_safe a default record with a Python exception pending on failure.
struct FileInfoVTable {
    PyObject *(*wrap)(TvkFileInfo info);
    TvkFileInfo (*unwrap)(FileInfoObject *self);
    TvkFileInfo (*unwrap_safe)(PyObject *obj);
};

struct FileInfoObject {
    WeakrefableObject base;
    FileInfoVTable *vtab;
    TvkFileInfo info;
};

inline FileInfoObject *asFileInfo(PyObject *o) {
    return reinterpret_cast<FileInfoObject *>(o);
}

extern PyTypeObject FileInfoType;
extern FileInfoVTable fileInfoVTable;
void setupFileInfoType();

// The native default of FileInfo.__init__'s `type` (set by the module body).
extern uint32_t fileInfoTypeDefault;

// Makes the IntFlag enumeration FileType and binds it and its members as
// module attributes. -1 with an exception.
int createFileType(PyObject *module);

}  // namespace davadar

#endif  // DAVADAR_FILEINFO_H
