// Reference counting for quenvar's own code, by the rule the interface record states: in place
// only where the build allows it, otherwise through the interpreter.
#ifndef ZORV_XPY_REFCOUNT_H
#define ZORV_XPY_REFCOUNT_H

#include "xpy_c_api.h"

namespace xpy {

inline ssize_t *RefCountField(PyObject *obj) noexcept {
    return reinterpret_cast<ssize_t *>(reinterpret_cast<char *>(obj) +
                                       global_XPy_C_API_Data.ob_refcnt_offset);
}

inline void IncRef(PyObject *obj) noexcept {
    const XPy_C_API_Data &api = global_XPy_C_API_Data;
    if (api.inline_refcount_ok)
        ++*RefCountField(obj);
    else if (api.Py_IncRef)
        api.Py_IncRef(obj);
}

// A drop that may reach zero always goes through the interpreter, which frees the object.
inline void DecRef(PyObject *obj) noexcept {
    const XPy_C_API_Data &api = global_XPy_C_API_Data;
    if (api.inline_refcount_ok) {
        ssize_t *count = RefCountField(obj);
        if (*count > 1) {
            --*count;
            return;
        }
    }
    if (api.Py_DecRef)
        api.Py_DecRef(obj);
}

}  // namespace xpy

#endif
