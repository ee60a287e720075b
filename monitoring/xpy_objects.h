// Object helpers of quenvar's own code, shared by the binding and the module: the owned
// reference, the singletons, type tests, the pending exception, texts and failure lines. All
// of them go through the interface record; none is exported.
#ifndef ZORV_XPY_OBJECTS_H
#define ZORV_XPY_OBJECTS_H

#include <string.h>

#include "dprintf.h"
#include "xpy_c_api.h"
#include "xpy_refcount.h"

namespace xpy {

// ---- owned references ----------------------------------------------------------------------

// A strong reference that is dropped when it goes out of scope.
class Ref {
  public:
    Ref() noexcept = default;
    static Ref Steal(PyObject *obj) noexcept { return Ref(obj); }
    static Ref New(PyObject *obj) noexcept {
        if (obj)
            IncRef(obj);
        return Ref(obj);
    }
    Ref(Ref &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            if (old)
                DecRef(old);  // may free the object and run Python code
        }
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() {
        if (obj_)
            DecRef(obj_);  // may free the object and run Python code
    }
    PyObject *get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    PyObject *release() noexcept {
        PyObject *obj = obj_;
        obj_ = nullptr;
        return obj;
    }

  private:
    explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

// Replaces an owned field and drops the old value afterwards (that drop may run Python code,
// which then already sees the new value).
inline void ReplaceField(PyObject **field, PyObject *value_to_own) noexcept {
    PyObject *old = *field;
    *field = value_to_own;
    if (old)
        DecRef(old);
}

inline void ClearField(PyObject **field) noexcept { ReplaceField(field, nullptr); }

// ---- singletons ----------------------------------------------------------------------------

inline PyObject *None() noexcept { return global_XPy_C_API_Data._Py_NoneStruct; }
inline PyObject *True() noexcept { return global_XPy_C_API_Data._Py_TrueStruct; }
inline PyObject *False() noexcept { return global_XPy_C_API_Data._Py_FalseStruct; }
inline PyObject *NewNone() noexcept {
    IncRef(None());
    return None();
}
inline PyObject *NewBool(bool value) noexcept {
    PyObject *obj = value ? True() : False();
    IncRef(obj);
    return obj;
}

// ---- types ---------------------------------------------------------------------------------

inline PyTypeObject *TypeOf(PyObject *obj) noexcept {
    return *reinterpret_cast<PyTypeObject **>(reinterpret_cast<char *>(obj) +
                                              global_XPy_C_API_Data.ob_type_offset);
}

// False for a type the interpreter lacks (a NULL word) and before the object head is known.
inline bool IsInstance(PyObject *obj, PyTypeObject *type) noexcept {
    const XPy_C_API_Data &api = global_XPy_C_API_Data;
    if (!type || api.ob_type_offset < 0)
        return false;
    PyTypeObject *own = TypeOf(obj);
    return own == type || (api.PyType_IsSubtype && api.PyType_IsSubtype(own, type));
}

// A str of 3.x (or of a subclass).
inline bool IsStr(PyObject *obj) noexcept {
    return IsInstance(obj, global_XPy_C_API_Data.PyUnicode_Type);
}

// A frame object proper, whose fields the interface functions and offsets read; frame-like
// objects are read through their attributes instead.
inline bool IsRealFrame(PyObject *obj) noexcept {
    return IsInstance(obj, global_XPy_C_API_Data.PyFrame_Type);
}

// ---- the pending exception ---------------------------------------------------------------

inline bool ErrorPending() noexcept {
    const XPy_C_API_Data &api = global_XPy_C_API_Data;
    return api.PyErr_Occurred && api.PyErr_Occurred();
}

inline void ClearError() noexcept {
    if (global_XPy_C_API_Data.PyErr_Clear)
        global_XPy_C_API_Data.PyErr_Clear();
}

inline bool ErrorMatches(PyObject *exc_type) noexcept {
    const XPy_C_API_Data &api = global_XPy_C_API_Data;
    PyObject *pending = api.PyErr_Occurred();
    return pending && api.PyErr_GivenExceptionMatches(pending, exc_type);
}

// ---- texts ---------------------------------------------------------------------------------

// A new text object of the running generation's str type, or NULL.
inline PyObject *NewText(const char *text) noexcept {
    const XPy_C_API_Data &api = global_XPy_C_API_Data;
    PyObject *(*make)(const char *) =
            api.major_version >= 3 ? api.PyUnicode_FromString : api.PyString_FromString;
    return make ? make(text) : nullptr;
}

// A C text must not stop early: a name cut at an embedded NUL would name another file. True,
// with ValueError set, when the `len` bytes of `text` hold a NUL.
inline bool RejectEmbeddedNul(const char *text, size_t len, const char *what) noexcept {
    if (!memchr(text, '\0', len))
        return false;
    const XPy_C_API_Data &api = global_XPy_C_API_Data;
    api.PyErr_Format(api.PyExc_ValueError, "embedded null character in %s", what);
    return true;
}

// ---- failure lines -------------------------------------------------------------------------

// The line and the report of the pending exception, which stays pending, on a log record's
// internal-failures output.
inline void LogFailure(const DPData *log, const char *line) noexcept {
    DPOutput *output = log ? log->internal_failures_output : nullptr;
    if (!output)
        return;
    do_dp(output, "%s", line);
    do_dp_logexception(output);
}

// The same on the process-wide log, when it has a file.
inline void LogProcessFailure(int domain, const char *line) noexcept {
    if (!gDPrintfFile)
        return;
    do_dprintf(domain, line);
    do_triskexception();
}

}  // namespace xpy

#endif
