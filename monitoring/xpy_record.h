// What every part of the binding reads the interpreter through: the storage of the interface
// record, the symbol lookup that fills it, its words by position, the int conversion of the
// start-up, and the calling thread's state. Not exported (the record's layout is in
// xpy_c_api.h).
#ifndef ZORV_XPY_RECORD_H
#define ZORV_XPY_RECORD_H

#include <sys/types.h>

#include "xpy_c_api.h"

namespace xpy {

// The silent lookup of `name` in `dll_name` (NULL: the process's loaded symbols): NULL when it
// is missing.
void *GetPtrMissingOk(const char *dll_name, const char *name) noexcept;
// The reporting lookup: a missing name writes "GetPtr() failed for <name>" to standard error.
void *GetPtr(const char *dll_name, const char *name) noexcept;

// Stores `value` into word `index` of the interface record.
void SetWord(int index, void *value) noexcept;

// A function's address as a data word.
template <typename Fn>
void *Addr(Fn *fn) noexcept {
    return reinterpret_cast<void *>(fn);
}

// An int object's value by the start-up's conversion: PyInt_AsSsize_t where that word is
// bound, PyLong_AsSsize_t otherwise. False when neither is bound.
bool SsizeOfInt(PyObject *obj, ssize_t *value) noexcept;

// The calling thread's state, or NULL when it has none (PyThreadState_Get would abort then).
PyThreadState *UncheckedThreadState() noexcept;

}  // namespace xpy

#endif
