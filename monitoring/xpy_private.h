// What the binding start-up keeps to itself but its other parts share: the symbol lookup, the
// record's words by position, the function table's step, the int conversion of the start-up,
// the binding's own log record and the calling thread's state. Not exported.
#ifndef ZORV_XPY_PRIVATE_H
#define ZORV_XPY_PRIVATE_H

#include <sys/types.h>

#include "dprintf.h"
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

// Fills words 29 to 240 for the detected generation (2 or 3). False when a data word could not
// be filled: every later user relies on those.
bool FillTable(const char *dll_name, int generation) noexcept;

// An int object's value by the start-up's conversion: PyInt_AsSsize_t where that word is
// bound, PyLong_AsSsize_t otherwise. False when neither is bound.
bool SsizeOfInt(PyObject *obj, ssize_t *value) noexcept;

// The binding log record (native descriptor only until a file is set).
DPData *BindingLogData() noexcept;
// The calling thread's state, or NULL when it has none (PyThreadState_Get would abort then).
PyThreadState *UncheckedThreadState() noexcept;

}  // namespace xpy

#endif
