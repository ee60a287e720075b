// The binding's own functions for the interface words that an interpreter lacks, in the order
// of the function table, which names each one's kind: A reports on standard error and raises
// RuntimeError, B only reports, F1 to F8 do the missing function's work from the record's
// offsets and words.
#include "xpy_fallbacks.h"

#include <stdio.h>

#include "xpy_objects.h"
#include "xpy_record.h"
#include "xpy_refcount.h"
#include "xpy_version.h"

namespace xpy {
namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

// Kind A: message on standard error and the same text raised as RuntimeError.
void ReportUnavailable(const char *message) noexcept {
    fputs(message, stderr);
    if (api.PyErr_SetString && api.PyExc_RuntimeError)
        api.PyErr_SetString(api.PyExc_RuntimeError, message);
}

// A frame field as a new reference (F2); `none_for_null` picks what a NULL field gives.
PyObject *FrameField(PyFrameObject *frame, int64_t offset, bool none_for_null) noexcept {
    if (offset == -1)
        return nullptr;
    PyObject *value = *FieldAt<PyObject *>(frame, offset);
    if (!value) {
        if (!none_for_null || !api._Py_NoneStruct)
            return nullptr;
        value = api._Py_NoneStruct;
    }
    IncRef(value);
    return value;
}

// Moves the tracing count of one thread state (F7).
void MoveTracing(PyThreadState *tstate, int delta) noexcept {
    if (VersionAtLeast(3, 11) || api.tstate_tracing_offset == -1)
        return;
    int *tracing = FieldAt<int>(tstate, api.tstate_tracing_offset);
    const int before = *tracing;
    *tracing = before + delta;
    if (!VersionIn(3, 10, 10) || (before != 0 && *tracing != 0))
        return;
    // 3.10 caches whether to trace in the cframe; setting the trace function again refreshes it.
    if (!api.PyEval_SetTrace || api.tstate_c_tracefunc_offset == -1 ||
        api.tstate_c_traceobj_offset == -1)
        return;
    XPy_tracefunc func = *FieldAt<XPy_tracefunc>(tstate, api.tstate_c_tracefunc_offset);
    PyObject *obj = *FieldAt<PyObject *>(tstate, api.tstate_c_traceobj_offset);
    // The trace function is the given thread state's, which need not be the calling thread's:
    // installing it on the caller would replace the caller's own.
    const bool other_thread =
        api.PyThreadState_Get && api._PyEval_SetTrace && api.PyThreadState_Get() != tstate;
    auto install = [&](PyObject *arg) {
        if (!other_thread)
            api.PyEval_SetTrace(func, arg);
        else if (api._PyEval_SetTrace(tstate, func, arg) != 0 && api.PyErr_Clear)
            api.PyErr_Clear();  // only an audit hook refuses; the count has moved all the same
    };
    if (!obj) {
        install(nullptr);
        return;
    }
    IncRef(obj);
    install(obj);
    DecRef(obj);
}

}  // namespace

// F1
int Backup__Py_IsFinalizing() noexcept { return 0; }

void *Backup_PyCapsule_GetPointer(PyObject *, const char *) noexcept {
    ReportUnavailable("PyCapsule not available");
    return nullptr;
}
PyObject *Backup_PyCapsule_New(void *, const char *, void (*)(PyObject *)) noexcept {
    ReportUnavailable("PyCapsule not available");
    return nullptr;
}
int Backup_PyCapsule_SetDestructor(PyObject *, void (*)(PyObject *)) noexcept {
    ReportUnavailable("PyCapsule not available");
    return -1;
}
int Backup__PyCode_GetExtra(PyObject *, ssize_t, void **) noexcept {
    ReportUnavailable("_PyCode_GetExtra not available");
    return -1;
}
int Backup__PyCode_SetExtra(PyObject *, ssize_t, void *) noexcept {
    ReportUnavailable("_PyCode_SetExtra not available");
    return -1;
}
PyObject *Backup_PyErr_GetHandledException() noexcept {
    fputs("PyErr_GetHandledException not available", stderr);
    return nullptr;
}
void Backup_PyErr_SetHandledException(PyObject *) noexcept {
    fputs("PyErr_SetHandledException not available", stderr);
}
PyObject *Backup_PyErr_GetRaisedException() noexcept {
    fputs("PyErr_GetRaisedException not available", stderr);
    return nullptr;
}
void Backup_PyErr_SetRaisedException(PyObject *) noexcept {
    fputs("PyErr_SetRaisedException not available", stderr);
}
ssize_t Backup__PyEval_RequestCodeExtraIndex(void (*)(void *)) noexcept {
    ReportUnavailable("_PyEval_RequestCodeExtraIndex not available");
    return -1;
}
void Backup_PyEval_SetTraceAllThreads(XPy_tracefunc, PyObject *) noexcept {
    fputs("Backup_PyEval_SetTraceAllThreads called\n", stderr);
}
int Backup__PyEval_SetTrace(PyThreadState *, XPy_tracefunc, PyObject *) noexcept {
    fputs("Backup__PyEval_SetTrace() called\n", stderr);
    return -1;
}

// F2
PyObject *Backup_PyFrame_GetCode(PyFrameObject *frame) noexcept {
    return FrameField(frame, api.frame_f_code_offset, false);
}
PyObject *Backup_PyFrame_GetBuiltins(PyFrameObject *frame) noexcept {
    return FrameField(frame, api.frame_f_builtins_offset, true);
}
PyObject *Backup_PyFrame_GetGenerator(PyFrameObject *) noexcept { return nullptr; }
PyObject *Backup_PyFrame_GetGlobals(PyFrameObject *frame) noexcept {
    return FrameField(frame, api.frame_f_globals_offset, true);
}
PyObject *Backup_PyFrame_GetLocals(PyFrameObject *frame) noexcept {
    return FrameField(frame, api.frame_f_locals_offset, true);
}

// F3
int Backup_PyFrame_GetLineNumber(PyFrameObject *frame) noexcept {
    PyObject *lineno =
        api.PyObject_GetAttrString
            ? api.PyObject_GetAttrString(reinterpret_cast<PyObject *>(frame), "f_lineno")
            : nullptr;
    if (!lineno) {
        if (api.PyErr_Clear)
            api.PyErr_Clear();
        return -1;
    }
    ssize_t value = -1;
    SsizeOfInt(lineno, &value);
    DecRef(lineno);
    return static_cast<int>(value);
}

PyObject *Backup_PyModule_GetState(PyObject *) noexcept {
    fputs("PyModule_GetState() not available before 3.9", stderr);
    return nullptr;
}
PyObject *Backup_PyObject_VectorcallDict(PyObject *, PyObject *const *, size_t,
                                         PyObject *) noexcept {
    fputs("Backup_PyObject_VectorcallDict called\n", stderr);
    return nullptr;
}
PyObject *Backup_PyThreadState_GetDict() noexcept {
    fputs("Backup_PyThreadState_GetDict called\n", stderr);
    return nullptr;
}

// F4
PyFrameObject *Backup_PyThreadState_GetFrame(PyThreadState *tstate) noexcept {
    if (api.tstate_frame_offset == -1)
        return nullptr;
    PyObject *frame = *FieldAt<PyObject *>(tstate, api.tstate_frame_offset);
    if (!frame)
        return nullptr;
    IncRef(frame);
    return reinterpret_cast<PyFrameObject *>(frame);
}

// F5
PyInterpreterState *Backup_PyThreadState_GetInterpreter(PyThreadState *tstate) noexcept {
    if (api.tstate_interp_offset == -1) {
        fputs("Backup_PyThreadState_GetInterpreter called\n", stderr);
        return nullptr;
    }
    return *FieldAt<PyInterpreterState *>(tstate, api.tstate_interp_offset);
}

// F6
void Backup__PyThreadState_SetCurrent(PyThreadState *tstate) noexcept {
    if (VersionAtLeast(3, 11))
        return;
    if (api._PyThreadState_Init)
        api._PyThreadState_Init(tstate);
}

// F7
void Backup_PyThreadState_EnterTracing(PyThreadState *tstate) noexcept { MoveTracing(tstate, 1); }
void Backup_PyThreadState_LeaveTracing(PyThreadState *tstate) noexcept { MoveTracing(tstate, -1); }

int Backup_PyThread_acquire_lock_timed(void *, long long, int) noexcept {
    fputs("Backup_PyThread_acquire_lock_timed() called\n", stderr);
    return 0;
}
void *Backup_PyThread_tss_alloc() noexcept {
    ReportUnavailable("PyThread_tss_alloc not available");
    return nullptr;
}
void Backup_PyThread_tss_free(void *) noexcept { fputs("PyThread_tss_free not available", stderr); }
int Backup_PyThread_tss_create(void *) noexcept {
    ReportUnavailable("PyThread_tss_create not available");
    return -1;
}
void Backup_PyThread_tss_delete(void *) noexcept {
    fputs("PyThread_tss_delete not available", stderr);
}
int Backup_PyThread_tss_set(void *, void *) noexcept {
    ReportUnavailable("PyThread_tss_set not available");
    return -1;
}
void *Backup_PyThread_tss_get(void *) noexcept {
    ReportUnavailable("PyThread_tss_get not available");
    return nullptr;
}
PyObject *Backup_PyType_FromModuleAndSpec(PyObject *, void *, PyObject *) noexcept {
    fputs("PyType_FromModuleAndSpec() not available before 3.9", stderr);
    return nullptr;
}
PyObject *Backup_PyType_GetModule(PyTypeObject *) noexcept {
    fputs("PyType_GetModule() not available before 3.9", stderr);
    return nullptr;
}
void *Backup_PyType_GetModuleState(PyTypeObject *) noexcept {
    fputs("PyType_GetModuleState() not available before 3.9", stderr);
    return nullptr;
}
void *Backup_PyType_GetSlot(PyTypeObject *, int) noexcept {
    ReportUnavailable("PyType_GetSlot not available");
    return nullptr;
}

// F8: UTF-8 text of a str through argument parsing; the text stays owned by the object.
const char *Backup_PyUnicode_AsUTF8(PyObject *obj) noexcept {
    PyTypeObject *type = TypeOf(obj);
    if (!api.PyUnicode_Type || !api.PyType_IsSubtype || !api.PyTuple_New || !api.PyTuple_SetItem ||
        !api.PyArg_ParseTuple || !api.Py_IncRef || !api.Py_DecRef)
        return nullptr;
    if (type != api.PyUnicode_Type && !api.PyType_IsSubtype(type, api.PyUnicode_Type)) {
        if (api._PyErr_BadInternalCall)
            api._PyErr_BadInternalCall("xpy_c_api", __LINE__);
        return nullptr;
    }
    PyObject *args = api.PyTuple_New(1);
    if (!args)
        return nullptr;
    api.Py_IncRef(obj);
    api.PyTuple_SetItem(args, 0, obj);
    const char *text = nullptr;
    int ok = api.PyArg_ParseTuple(args, "s", &text);
    api.Py_DecRef(args);
    return ok ? text : nullptr;
}

const char *Backup_PyUnicode_AsUTF8AndSize(PyObject *, ssize_t *) noexcept {
    ReportUnavailable("PyUnicode_AsUTF8AndSize not available");
    return nullptr;
}

// The early group's.
ssize_t Backup_PyLong_AsSsize_t(PyObject *obj) noexcept {
    return api.PyLong_AsLongLong ? static_cast<ssize_t>(api.PyLong_AsLongLong(obj)) : -1;
}
PyObject *Backup_PyLong_FromSsize_t(ssize_t value) noexcept {
    return api.PyInt_FromLong ? api.PyInt_FromLong(static_cast<long>(value)) : nullptr;
}

}  // namespace xpy
