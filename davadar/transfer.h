// Whole-file transfers: FileStream.download and FileStream.upload, and the
// FileSystem transfers (download, upload, copy_file) built on them.
//
// A stream transfer splits the work between the calling thread, which
// produces chunks, and one writer thread (`bg_write`, a threading.Thread)
// that writes them; a bounded Queue(50) and the `done` flag join the two.
// Their shared record is an internal type per direction, readied at start-up
// with the module's types but not bound as a module attribute; the writer
// function and download's `cleanup` are methods bound to that record.
//
// Whatever way a transfer ends, the writer has been joined before the caller
// sees the outcome: no write of the transfer can race a close that follows.
// A writer that fails makes the transfer raise that very exception after the
// join, so a failed write is never reported as success.
//
// Everything here runs with the interpreter lock held, except the store reads
// of a download, which release it.
#ifndef DAVADAR_TRANSFER_H
#define DAVADAR_TRANSFER_H

#include "common.h"
#include "function.h"

namespace davadar {

// FileStream.download(stream_or_path, buffer_size=None)
PyObject *fileStreamDownload(PyObject *self, PyObject *const *args);
// FileStream.upload(stream, buffer_size=None)
PyObject *fileStreamUpload(PyObject *self, PyObject *const *args);
extern const char fileStreamDownloadDoc[];
extern const char fileStreamUploadDoc[];

// FileSystem.download(path, stream, buffer_size=None)
PyObject *fileSystemDownload(PyObject *self, PyObject *const *args);
// FileSystem.upload(path, stream, buffer_size=None)
PyObject *fileSystemUpload(PyObject *self, PyObject *const *args);
// FileSystem.copy_file(src, dest, buffer_size=None)
PyObject *fileSystemCopyFile(PyObject *self, PyObject *const *args);
extern const char fileSystemDownloadDoc[];
extern const char fileSystemUploadDoc[];
extern const char fileSystemCopyFileDoc[];

// The internal state types, readied by the start-up after the five public
// types; their methods (`bg_write`, and `cleanup` for downloads) are added
// from these lists once the types are ready.
extern PyTypeObject DownloadStateType;
extern PyTypeObject UploadStateType;
void setupDownloadStateType();
void setupUploadStateType();
extern FunctionDef downloadStateMethods[];
extern FunctionDef uploadStateMethods[];

}  // namespace davadar

#endif  // DAVADAR_TRANSFER_H
