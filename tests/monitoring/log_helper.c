/* Test-only: calls a log entry point while a given exception is pending, and reports what is
 * pending afterwards. Compiled against quenvar's public headers only, like any consumer;
 * ctypes cannot leave an exception pending across its own calls. */
#include <stddef.h>

#include "xpy_c_api.h"

typedef void *(*Entry)(void *, ...);

/* (result, type or None, value or None) as a new reference. */
__attribute__((visibility("default"))) PyObject *log_call_pending(void *fn, PyObject *exc_type,
                                                                  PyObject *exc, PyObject *tb,
                                                                  void *a, void *b, void *c,
                                                                  void *d) {
    XPy_C_API_Data *api = &global_XPy_C_API_Data;
    PyObject *none = api->_Py_NoneStruct;
    if (exc != none) {
        api->Py_IncRef(exc_type);
        api->Py_IncRef(exc);
        if (tb != none)
            api->Py_IncRef(tb);
        api->PyErr_Restore(exc_type, exc, tb != none ? tb : NULL);
    }
    void *result = ((Entry)(size_t)fn)(a, b, c, d);
    PyObject *type = NULL, *value = NULL, *trace = NULL;
    api->PyErr_Fetch(&type, &value, &trace);
    PyObject *report = api->Py_BuildValue("(nOO)", (ssize_t)(size_t)result, type ? type : none,
                                          value ? value : none);
    if (type)
        api->Py_DecRef(type);
    if (value)
        api->Py_DecRef(value);
    if (trace)
        api->Py_DecRef(trace);
    return report;
}
