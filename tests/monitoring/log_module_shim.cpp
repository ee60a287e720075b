// Test-only entry points to the native halves of quenvar's log functions, which the module's
// method table will call. Built from the same objects as quenvar, into a library of its own
// that is never installed; it replaces quenvar.so in the process that loads it.
#include "dprintf_module.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

SHIM_EXPORT PyObject *shim_set_dprintf_file(DPData *log, PyObject *file, ssize_t fileno,
                                            ssize_t handle) {
    return xpy::ModuleSetDPrintfFile(log, file, fileno, handle);
}

SHIM_EXPORT PyObject *shim_set_dprintf_mask(DPData *log, int mask) {
    return xpy::ModuleSetDPrintfMask(log, mask);
}

SHIM_EXPORT PyObject *shim_get_dprintf_mask(DPData *log) { return xpy::ModuleGetDPrintfMask(log); }

SHIM_EXPORT PyObject *shim_dprintf(DPData *log, ssize_t domain, PyObject *s) {
    return xpy::ModuleDPrintf(log, domain, s);
}
