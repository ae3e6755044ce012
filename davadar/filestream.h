// FileStream: the module's file object over one TvkReader or TvkWriter.
//
// The stream owns its reader or writer exclusively and shares the handle of
// the store it was opened on (not the FileSystem object), so the store
// outlives every stream opened on it, and a FileSystem that keeps one of its
// own streams forms no cycle that the collector cannot see. Whether the
// stream is open is asked of the reader or writer each time; closing leaves
// them in place, only finalisation releases them.
#ifndef DAVADAR_FILESTREAM_H
#define DAVADAR_FILESTREAM_H

#include <unistd.h>

#include "TvkFileSystem.h"
#include "common.h"
#include "filesystem.h"
#include "function.h"
#include "weakrefable.h"

namespace davadar {

struct FileStreamObject;

// Optional arguments of the seek entry: how many were given, then their values.
struct FileStreamSeekOptional {
    int n;
    int whence;
};

// The native operation table, in its published order.
struct FileStreamVTable {
    // Takes sole ownership of `reader`; a reader held before is released.
    PyObject *(*set_reader)(FileStreamObject *self, TvkReaderPtr reader);
    PyObject *(*set_writer)(FileStreamObject *self, TvkWriterPtr writer);
    // Runs self._assert_readable() (or _assert_writable()); null with the
    // exception when it raises, else the held object, still owned by the stream.
    TvkReader *(*get_reader)(FileStreamObject *self);
    TvkWriter *(*get_writer)(FileStreamObject *self);
    PyObject *(*seek)(FileStreamObject *self, int64_t position, int skip_dispatch,
                      FileStreamSeekOptional *optional);
};

struct FileStreamObject {
    WeakrefableObject base;
    FileStreamVTable *vtab;
    TvkReaderPtr reader;
    TvkWriterPtr writer;
    bool is_readable;
    bool is_writable;
    int32_t buffer_size;
    // The process that installed the writer. A forked child's copy of the
    // stream is not its own to close: the library publishes nothing there.
    pid_t writer_opener;
    // The store the reader or writer uses, shared with the FileSystem that
    // opened the stream (empty for a stream made directly).
    TvkFileSystemPtr store;
};

inline FileStreamObject *asFileStream(PyObject *o) {
    return reinterpret_cast<FileStreamObject *>(o);
}

extern PyTypeObject FileStreamType;
extern FileStreamVTable fileStreamVTable;
void setupFileStreamType();

// Python methods of FileStream, added by the start-up's module body; the list
// ends with an entry whose body is null.
extern FunctionDef fileStreamMethods[];

// The end-of-data rule for a failing read status: only the binding layer's
// own end of data (code 3005, message beginning "EOF reached, ") ends the
// read, with what it has; the message is decoded by the module's `frombytes`
// (looked up by name, strict UTF-8) first. Returns 0 at the end of the data,
// else -1 with IOError(message bytes) raised (or the decoding error).
int endOfDataOrRaise(const TvkStatus &status);

// Reads `count` bytes at the reader's position into a new byte string, with
// the lock released, shrunk in place when the data ends first. `*atEnd`
// (when given) is set when the read met the end of the data by that
// rule; null with an exception for any other failure.
PyObject *readFromReader(TvkReader *reader, int64_t count, bool *atEnd);

// FileSystem.open: the last entry of the FileSystem native table and the
// body of the Python method `open(path, mode='rb', buffer_size=None)`, both
// wired into filesystem.cpp. The stream it returns keeps the store alive.
PyObject *fileSystemOpen(FileSystemObject *self, PyObject *path, int skip_dispatch,
                         FileSystemOpenOptional *optional);
PyObject *fileSystemOpenMethod(PyObject *self, PyObject *const *args);

}  // namespace davadar

#endif  // DAVADAR_FILESTREAM_H
