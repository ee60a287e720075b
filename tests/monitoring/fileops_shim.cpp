// Test-only entry points to the native halves of the pathname module functions, which quenvar
// does not export. Built from the same objects as quenvar into a library of its own, linked
// -Bsymbolic so that it binds its own record even beside a loaded quenvar.so.
#include "fileops.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

SHIM_EXPORT PyObject *fileops_shim_lookup(FileOpsData *data, PyObject *pathname,
                                          PyObject *checksum) {
    return xpy::ModuleLookupCanonicalPathname(data, pathname, checksum);
}

SHIM_EXPORT PyObject *fileops_shim_register(FileOpsData *data, PyObject *pathname,
                                            PyObject *checksum) {
    return xpy::ModuleRegisterCanonicalPathname(data, pathname, checksum);
}

SHIM_EXPORT PyObject *fileops_shim_get_canonical(FileOpsData *data, PyObject *pathname,
                                                 PyObject *checksum) {
    return xpy::ModuleGetCanonicalPathname(data, pathname, checksum);
}

SHIM_EXPORT PyObject *fileops_shim_set_checksum_callback(FileOpsData *data, PyObject *callback) {
    return xpy::ModuleSetChecksumCallback(data, callback);
}

SHIM_EXPORT PyObject *fileops_shim_get_checksum_callback(FileOpsData *data) {
    return xpy::ModuleGetChecksumCallback(data);
}

// The pathname kind of `len` bytes, and of a str object (-1 with the exception set).
SHIM_EXPORT int fileops_shim_kind_of_text(const char *text, size_t len) {
    return xpy::PathnameKindOfText(text, len);
}

SHIM_EXPORT int fileops_shim_kind_of_object(DPData *log, PyObject *pathname) {
    return xpy::PathnameKindOfObject(log, pathname);
}
