// Pathname kinds and the internal-pathname test: which names are made canonical, and which
// canonical pathnames belong to the debugger's own code.
#ifndef ZORV_PATHKINDS_H
#define ZORV_PATHKINDS_H

#include <sys/types.h>

#include "quenvar_state.h"

namespace xpy {

// The kind (kRegularPathname ...), or -1 with the exception set.
int GetPathnameKind_direct(MonitoringState *state, PyObject *pathname) noexcept;
// 1 when the canonical pathname is a key of the internal-pathname dictionary, else 0.
int IsInternalPathname(MonitoringState *state, PyObject *canonical) noexcept;

// Module functions (fast call).
PyObject *SetInternalPathnameDict(PyObject *module, PyObject *const *args, ssize_t nargsf,
                                  PyObject *kwnames) noexcept;
PyObject *GetPathnameKind(PyObject *module, PyObject *const *args, ssize_t nargsf,
                          PyObject *kwnames) noexcept;

}  // namespace xpy

#endif
