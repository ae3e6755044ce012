// _Weakrefable, the common base that gives instances a weak-reference list,
// and the pickling rule of the module's five types.
//
// Only _Weakrefable itself (and Python subclasses that do not pass through
// another of the module's types) pickles: its pickle is a layout checksum and,
// for a subclass instance, the instance dictionary. The other types refuse:
// their creation does work that a pickle cannot repeat.
#ifndef DAVADAR_WEAKREFABLE_H
#define DAVADAR_WEAKREFABLE_H

#include "common.h"
#include "function.h"

namespace davadar {

struct WeakrefableObject {
    PyObject_HEAD PyObject *weakreflist;  // __weakref__
};

extern PyTypeObject WeakrefableType;
void setupWeakrefableType();

// The tail of every derived type's dealloc: runs nothing of the subclass,
// clears the weak references and frees the object through its type.
void weakrefableDealloc(PyObject *self);

// Pickling methods, installed by the start-up when it readies each type.
extern FunctionDef weakrefablePickling[];     // __reduce__, __setstate__
extern FunctionDef refuseCinitPickling[];     // Config, FileStream, FileSystem
extern FunctionDef refuseFileInfoPickling[];  // FileInfo

// __pyx_unpickle__Weakrefable(__pyx_type, __pyx_checksum, __pyx_state)
extern FunctionDef unpickleWeakrefableDef;

}  // namespace davadar

#endif  // DAVADAR_WEAKREFABLE_H
