// Internal frames: which frames belong to the debugger's own code, as their code objects'
// records say.
#ifndef ZORV_INTERNAL_FRAMES_H
#define ZORV_INTERNAL_FRAMES_H

#include <sys/types.h>

#include "quenvar_state.h"

namespace xpy {

// 1 internal, 0 not, -1 with the exception set.
int IsInternalFrame_direct(MonitoringState *state, PyObject *frame) noexcept;

// Module functions (fast call).
PyObject *IsInternalFrame(PyObject *module, PyObject *const *args, ssize_t nargsf,
                          PyObject *kwnames) noexcept;
PyObject *GetNonInternalFrame(PyObject *module, PyObject *const *args, ssize_t nargsf,
                              PyObject *kwnames) noexcept;

}  // namespace xpy

#endif
