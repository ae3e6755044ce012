// Text and path conversions at the boundary between Python and the binding
// layer: text goes down as UTF-8, bytes come up decoded as UTF-8.
//
// The Python functions (tobytes, frombytes, encode_file_path,
// _file_type_to_string) are bound by the start-up; the native conversions
// below are what every method uses for keys, values, user names and paths.
#ifndef DAVADAR_COMPAT_H
#define DAVADAR_COMPAT_H

#include <string>

#include "common.h"
#include "function.h"

namespace davadar {

extern FunctionDef encodeFilePathDef;    // encode_file_path(path)
extern FunctionDef tobytesDef;           // tobytes(o)
extern FunctionDef frombytesDef;         // frombytes(o, *, safe=False)
extern FunctionDef fileTypeToStringDef;  // _file_type_to_string(ty)

// The text conversion: the module's `tobytes` (looked up by name) applied to
// `o`, then its bytes copied into *out: a bytearray's, or a bytes object's
// (a subclass included); anything else is the host's TypeError. NUL bytes
// are kept. False with an exception (MemoryError when the copy cannot be
// allocated), *out untouched.
bool toByteString(PyObject *o, std::string *out);

// A path or URI: a str or bytes (or a subclass of either), else TypeError
// "Path must be a string"; then the text conversion. False with an
// exception, *out untouched.
bool _path_as_bytes(PyObject *path, std::string *out);

// `frombytes(data)` with the module's `frombytes` looked up by name: the
// strict UTF-8 decoding every property and message uses. New reference.
PyObject *decodeBytes(const std::string &data);

}  // namespace davadar

#endif  // DAVADAR_COMPAT_H
