// What the binding start-up keeps to itself but its other parts share: the symbol lookup and
// the binding's own log record. Not exported.
#ifndef ZORV_XPY_PRIVATE_H
#define ZORV_XPY_PRIVATE_H

#include "dprintf.h"
#include "xpy_c_api.h"

namespace xpy {

// The start-up's own lookup in `dll_name` (NULL: the process's loaded symbols).
void *LookupSymbol(const char *dll_name, const char *name) noexcept;
// The binding log record (native descriptor only until a file is set).
DPData *BindingLogData() noexcept;
// The calling thread's state, or NULL when it has none (PyThreadState_Get would abort then).
PyThreadState *UncheckedThreadState() noexcept;

}  // namespace xpy

#endif
