// The native halves of quenvar's log functions (set_dprintf_file, set_dprintf_mask,
// get_dprintf_mask, dprintf), acting on the module's log data. Argument parsing is the
// caller's; each returns a new reference, or NULL with the exception set.
#ifndef ZORV_DPRINTF_MODULE_H
#define ZORV_DPRINTF_MODULE_H

#include <sys/types.h>

#include "dprintf.h"

namespace xpy {

// Sets the process-wide file and descriptor, then the module's record. OverflowError when
// `fileno` does not fit an int.
PyObject *ModuleSetDPrintfFile(DPData *log, PyObject *file_obj, ssize_t fileno,
                               ssize_t win32_handle) noexcept;
// The module's record only; the process-wide mask stays.
PyObject *ModuleSetDPrintfMask(DPData *log, int mask) noexcept;
PyObject *ModuleGetDPrintfMask(DPData *log) noexcept;
// Writes `s` (a str, or a callable returning one, called only when the domain is enabled).
PyObject *ModuleDPrintf(DPData *log, ssize_t domain, PyObject *s) noexcept;

}  // namespace xpy

#endif
