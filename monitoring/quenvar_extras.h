// Interpreter functions beyond the binding's interface record that quenvar's own parts use,
// looked up at first use (never on a fast path). A member stays NULL when the interpreter
// lacks it, and every user tests for that first.
#ifndef ZORV_QUENVAR_EXTRAS_H
#define ZORV_QUENVAR_EXTRAS_H

#include <sys/types.h>

#include "xpy_c_api.h"
#include "xpy_module.h"

namespace xpy {

struct MonitoringExtras {
    ssize_t (*PyObject_Hash)(PyObject *);
    int (*PyErr_CheckSignals)(void);
    void (*PyErr_SetInterrupt)(void);
    PyObject **PyExc_KeyboardInterrupt;
};

inline const MonitoringExtras &Extras() noexcept {
    static const MonitoringExtras extras = {
        reinterpret_cast<ssize_t (*)(PyObject *)>(XPy_LookupPythonFunction("PyObject_Hash")),
        reinterpret_cast<int (*)()>(XPy_LookupPythonFunction("PyErr_CheckSignals")),
        reinterpret_cast<void (*)()>(XPy_LookupPythonFunction("PyErr_SetInterrupt")),
        static_cast<PyObject **>(XPy_LookupPythonFunction("PyExc_KeyboardInterrupt")),
    };
    return extras;
}

// Whether `exc` (an exception or its type) is a KeyboardInterrupt.
inline bool IsKeyboardInterrupt(PyObject *exc) noexcept {
    PyObject **type = Extras().PyExc_KeyboardInterrupt;
    return exc && type && *type && global_XPy_C_API_Data.PyErr_GivenExceptionMatches(exc, *type);
}

}  // namespace xpy

#endif
