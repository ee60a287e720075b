// Object helpers of quenvar's own code, shared by the binding, the log and the module: the owned
// reference, the singletons, fields at offsets and type tests, the pending exception, the
// thread's tracing count, keyed lookups, texts, kept attribute names, and the few interpreter
// functions beyond the interface record. All of them go through the interface record; none is
// exported, and none writes to the log (failure lines are in dprintf_lines.h).
#ifndef ZORV_XPY_OBJECTS_H
#define ZORV_XPY_OBJECTS_H

#include <string.h>
#include <sys/types.h>

#include "xpy_c_api.h"
#include "xpy_record.h"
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

// ---- fields and types ----------------------------------------------------------------------

// The field of type T at `offset` bytes into an interpreter structure (an offset that the
// record or the layout tables give, known not to be -1).
template <typename T>
inline T *FieldAt(void *base, int64_t offset) noexcept {
    return reinterpret_cast<T *>(static_cast<char *>(base) + offset);
}

inline PyTypeObject *TypeOf(PyObject *obj) noexcept {
    return *FieldAt<PyTypeObject *>(obj, global_XPy_C_API_Data.ob_type_offset);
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

// Saves the pending exception for the duration of a scope and puts it back at the end.
class SavedException {
public:
    SavedException() noexcept { global_XPy_C_API_Data.PyErr_Fetch(&type_, &value_, &tb_); }
    ~SavedException() { global_XPy_C_API_Data.PyErr_Restore(type_, value_, tb_); }
    SavedException(const SavedException &) = delete;
    SavedException &operator=(const SavedException &) = delete;

private:
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *tb_ = nullptr;
};

// ---- the thread's tracing count ------------------------------------------------------------

// While it is raised, the thread's own Python code is neither traced nor monitored. The
// exported increment_thread_state_tracing, decrement_thread_state_tracing and
// get_thread_state_tracing are these.
inline void EnterTracing(PyThreadState *tstate) noexcept {
    if (global_XPy_C_API_Data.PyThreadState_EnterTracing)
        global_XPy_C_API_Data.PyThreadState_EnterTracing(tstate);
}
inline void LeaveTracing(PyThreadState *tstate) noexcept {
    if (global_XPy_C_API_Data.PyThreadState_LeaveTracing)
        global_XPy_C_API_Data.PyThreadState_LeaveTracing(tstate);
}
inline int TracingLevel(PyThreadState *tstate) noexcept {
    const int64_t offset = global_XPy_C_API_Data.tstate_tracing_offset;
    return offset == -1 ? 0 : *FieldAt<int32_t>(tstate, offset);
}

// ---- mappings ------------------------------------------------------------------------------

// The item of `mapping` under `key` into `*out`, left empty when the key is missing (the
// KeyError is cleared). 0, or -1 with the exception set. The lookup may run Python code.
inline int LookupItem(PyObject *mapping, PyObject *key, Ref *out) noexcept {
    const XPy_C_API_Data &api = global_XPy_C_API_Data;
    *out = Ref::Steal(api.PyObject_GetItem(mapping, key));
    if (*out)
        return 0;
    if (!ErrorMatches(api.PyExc_KeyError))
        return -1;
    api.PyErr_Clear();
    return 0;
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

// ---- kept attribute names ------------------------------------------------------------------

// An attribute name made on first use and kept for the life of the process. The interpreter's
// type-attribute cache keeps a reference to the name it was asked with, in the slot that the
// name's address picks: a name made from C text at each call (PyObject_GetAttrString,
// PyObject_CallMethod) stays behind there, up to one string per slot. A kept name leaves
// nothing behind and allocates nothing. A failed creation leaves it empty, so the next use
// tries again.
class NameCache {
public:
    explicit constexpr NameCache(const char *text) noexcept : text_(text) {}
    // Borrowed, or NULL with the exception set when it cannot be made.
    PyObject *Get() noexcept {
        if (!obj_)
            obj_ = NewText(text_);
        return obj_;
    }

private:
    const char *text_;
    PyObject *obj_ = nullptr;
};

// New reference, or NULL with the exception set.
inline PyObject *GetAttr(PyObject *obj, NameCache &name) noexcept {
    PyObject *key = name.Get();
    PyObject *(*get)(PyObject *, PyObject *) = global_XPy_C_API_Data.PyObject_GetAttr;
    return key && get ? get(obj, key) : nullptr;
}

// 0, or -1 with the exception set.
inline int SetAttr(PyObject *obj, NameCache &name, PyObject *value) noexcept {
    PyObject *key = name.Get();
    int (*set)(PyObject *, PyObject *, PyObject *) = global_XPy_C_API_Data.PyObject_SetAttr;
    return key && set ? set(obj, key, value) : -1;
}

// ---- interpreter functions beyond the interface record -----------------------------------

// Looked up at first use (never on a fast path). A member stays NULL when the interpreter lacks
// it, and every user tests for that first.
struct InterpreterExtras {
    ssize_t (*PyObject_Hash)(PyObject *);
    int (*PyErr_CheckSignals)(void);
    void (*PyErr_SetInterrupt)(void);
    PyObject **PyExc_KeyboardInterrupt;
    PyObject **PyExc_OverflowError;
    PyObject *(*PyUnicode_EncodeFSDefault)(PyObject *);
    PyObject *(*PyUnicode_DecodeFSDefaultAndSize)(const char *, ssize_t);
    // Dictionary watchers and a class's own dictionary (3.12 and later).
    int (*PyDict_AddWatcher)(int (*)(int, PyObject *, PyObject *, PyObject *));
    int (*PyDict_Watch)(int, PyObject *);
    PyObject *(*PyType_GetDict)(PyTypeObject *);
};

inline const InterpreterExtras &Extras() noexcept {
    static const InterpreterExtras extras = [] {
        const char *dll = global_XPy_C_API_Data.dll_name;
        return InterpreterExtras{
            reinterpret_cast<ssize_t (*)(PyObject *)>(GetPtrMissingOk(dll, "PyObject_Hash")),
            reinterpret_cast<int (*)()>(GetPtrMissingOk(dll, "PyErr_CheckSignals")),
            reinterpret_cast<void (*)()>(GetPtrMissingOk(dll, "PyErr_SetInterrupt")),
            static_cast<PyObject **>(GetPtrMissingOk(dll, "PyExc_KeyboardInterrupt")),
            static_cast<PyObject **>(GetPtrMissingOk(dll, "PyExc_OverflowError")),
            reinterpret_cast<PyObject *(*)(PyObject *)>(
                GetPtrMissingOk(dll, "PyUnicode_EncodeFSDefault")),
            reinterpret_cast<PyObject *(*)(const char *, ssize_t)>(
                GetPtrMissingOk(dll, "PyUnicode_DecodeFSDefaultAndSize")),
            reinterpret_cast<int (*)(int (*)(int, PyObject *, PyObject *, PyObject *))>(
                GetPtrMissingOk(dll, "PyDict_AddWatcher")),
            reinterpret_cast<int (*)(int, PyObject *)>(GetPtrMissingOk(dll, "PyDict_Watch")),
            reinterpret_cast<PyObject *(*)(PyTypeObject *)>(GetPtrMissingOk(dll, "PyType_GetDict")),
        };
    }();
    return extras;
}

// Whether `exc` (an exception or its type) is a KeyboardInterrupt.
inline bool IsKeyboardInterrupt(PyObject *exc) noexcept {
    PyObject **type = Extras().PyExc_KeyboardInterrupt;
    return exc && type && *type && global_XPy_C_API_Data.PyErr_GivenExceptionMatches(exc, *type);
}

}  // namespace xpy

#endif
