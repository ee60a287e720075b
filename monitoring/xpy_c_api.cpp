// Run-time binding of the interpreter's C interface: quenvar links no interpreter library and
// finds every function, object and structure layout by name when it is first loaded.
#include "xpy_c_api.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dprintf.h"
#include "xpy_objects.h"
#include "xpy_private.h"
#include "xpy_refcount.h"
#include "xpy_tables.h"
#include "xpy_version.h"

// Zero at load; filled once by the first successful start-up.
extern "C" {
__attribute__((visibility("default"))) XPy_C_API_Data global_XPy_C_API_Data;
}

namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

int gFailOnImport = 0;
DPData gBindingDPData;  // the binding's own log record; native descriptor only

#define XPY_PROGRESS(...) do_dp_no_py(gBindingDPData.core_output, __VA_ARGS__)

bool Py3AtLeast(int minor) noexcept { return xpy::VersionAtLeast(3, minor); }

// ---- symbol lookup ----------------------------------------------------------------------

// Every lookup opens and closes the library, but a library that this lookup had to load is
// kept loaded: closing it would unload it and leave every stored address dangling.
void *GetPtrMissingOk(const char *dll_name, const char *name) noexcept {
    void *handle;
    if (dll_name) {
        handle = dlopen(dll_name, RTLD_LAZY | RTLD_GLOBAL | RTLD_NOLOAD);
        if (!handle) {
            handle = dlopen(dll_name, RTLD_LAZY | RTLD_GLOBAL);
            return handle ? dlsym(handle, name) : nullptr;
        }
    } else {
        handle = dlopen(nullptr, RTLD_LAZY | RTLD_GLOBAL);
        if (!handle)
            return nullptr;
    }
    void *found = dlsym(handle, name);
    dlclose(handle);
    return found;
}

void *GetPtr(const char *dll_name, const char *name) noexcept {
    void *found = GetPtrMissingOk(dll_name, name);
    if (!found)
        fprintf(stderr, "GetPtr() failed for %s\n", name);
    return found;
}

void SetWord(int index, void *value) noexcept {
    memcpy(reinterpret_cast<char *>(&api) + index * 8, &value, sizeof value);
}

template <typename Fn>
void *Addr(Fn *fn) noexcept {
    return reinterpret_cast<void *>(fn);
}

// An int object's value by the running generation's conversion: PyInt_AsSsize_t where that
// word is bound, PyLong_AsSsize_t otherwise. False when neither is bound.
bool SsizeOfInt(PyObject *obj, ssize_t *value) noexcept {
    ssize_t (*convert)(PyObject *) =
            api.PyInt_AsSsize_t ? api.PyInt_AsSsize_t : api.PyLong_AsSsize_t;
    if (!convert)
        return false;
    *value = convert(obj);
    return true;
}

// ---- fallbacks --------------------------------------------------------------------------

// Kind A: message on standard error and the same text raised as RuntimeError.
void ReportUnavailable(const char *message) noexcept {
    fputs(message, stderr);
    if (api.PyErr_SetString && api.PyExc_RuntimeError)
        api.PyErr_SetString(api.PyExc_RuntimeError, message);
}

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

// F2: a frame field as a new reference; `none_for_null` picks what a NULL field gives.
PyObject *FrameField(PyFrameObject *frame, int64_t offset, bool none_for_null) noexcept {
    if (offset == -1)
        return nullptr;
    PyObject *value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(frame) + offset);
    if (!value) {
        if (!none_for_null || !api._Py_NoneStruct)
            return nullptr;
        value = api._Py_NoneStruct;
    }
    xpy::IncRef(value);
    return value;
}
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
    PyObject *lineno = api.PyObject_GetAttrString
                           ? api.PyObject_GetAttrString(reinterpret_cast<PyObject *>(frame), "f_lineno")
                           : nullptr;
    if (!lineno) {
        if (api.PyErr_Clear)
            api.PyErr_Clear();
        return -1;
    }
    ssize_t value = -1;
    SsizeOfInt(lineno, &value);
    xpy::DecRef(lineno);
    return static_cast<int>(value);
}

PyObject *Backup_PyModule_GetState(PyObject *) noexcept {
    fputs("PyModule_GetState() not available before 3.9", stderr);
    return nullptr;
}
PyObject *Backup_PyObject_VectorcallDict(PyObject *, PyObject *const *, size_t, PyObject *) noexcept {
    fputs("Backup_PyObject_VectorcallDict called\n", stderr);
    return nullptr;
}
PyObject *Backup_PyThreadState_GetDict() noexcept {
    fputs("Backup_PyThreadState_GetDict called\n", stderr);
    return nullptr;
}

char *TStateField(PyThreadState *tstate, int64_t offset) noexcept {
    return reinterpret_cast<char *>(tstate) + offset;
}

// F4
PyFrameObject *Backup_PyThreadState_GetFrame(PyThreadState *tstate) noexcept {
    if (api.tstate_frame_offset == -1)
        return nullptr;
    PyObject *frame = *reinterpret_cast<PyObject **>(TStateField(tstate, api.tstate_frame_offset));
    if (!frame)
        return nullptr;
    xpy::IncRef(frame);
    return reinterpret_cast<PyFrameObject *>(frame);
}

// F5
PyInterpreterState *Backup_PyThreadState_GetInterpreter(PyThreadState *tstate) noexcept {
    if (api.tstate_interp_offset == -1) {
        fputs("Backup_PyThreadState_GetInterpreter called\n", stderr);
        return nullptr;
    }
    return *reinterpret_cast<PyInterpreterState **>(TStateField(tstate, api.tstate_interp_offset));
}

// F6
void Backup__PyThreadState_SetCurrent(PyThreadState *tstate) noexcept {
    if (Py3AtLeast(11))
        return;
    if (api._PyThreadState_Init)
        api._PyThreadState_Init(tstate);
}

// F7: the tracing count of one thread state.
void MoveTracing(PyThreadState *tstate, int delta) noexcept {
    if (Py3AtLeast(11) || api.tstate_tracing_offset == -1)
        return;
    int *tracing = reinterpret_cast<int *>(TStateField(tstate, api.tstate_tracing_offset));
    const int before = *tracing;
    *tracing = before + delta;
    if (!xpy::VersionIn(3, 10, 10) || (before != 0 && *tracing != 0))
        return;
    // 3.10 caches whether to trace in the cframe; setting the trace function again refreshes it.
    if (!api.PyEval_SetTrace || api.tstate_c_tracefunc_offset == -1 || api.tstate_c_traceobj_offset == -1)
        return;
    XPy_tracefunc func = *reinterpret_cast<XPy_tracefunc *>(TStateField(tstate, api.tstate_c_tracefunc_offset));
    PyObject *obj = *reinterpret_cast<PyObject **>(TStateField(tstate, api.tstate_c_traceobj_offset));
    // The trace function is the given thread state's, which need not be the calling thread's:
    // installing it on the caller would replace the caller's own.
    const bool other_thread = api.PyThreadState_Get && api._PyEval_SetTrace && api.PyThreadState_Get() != tstate;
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
    xpy::IncRef(obj);
    install(obj);
    xpy::DecRef(obj);
}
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
void Backup_PyThread_tss_delete(void *) noexcept { fputs("PyThread_tss_delete not available", stderr); }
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
    PyTypeObject *type = *reinterpret_cast<PyTypeObject **>(reinterpret_cast<char *>(obj) + api.ob_type_offset);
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

// The early group's fallbacks call words that the early group binds first.
ssize_t Backup_PyLong_AsSsize_t(PyObject *obj) noexcept {
    return api.PyLong_AsLongLong ? static_cast<ssize_t>(api.PyLong_AsLongLong(obj)) : -1;
}
PyObject *Backup_PyLong_FromSsize_t(ssize_t value) noexcept {
    return api.PyInt_FromLong ? api.PyInt_FromLong(static_cast<long>(value)) : nullptr;
}

// ---- the function table -----------------------------------------------------------------

enum class Bind : unsigned char {
    kRequired,
    kOptional,
    kFallback,       // silent lookup of name, then of alt; else the fallback
    kGen2Required,
    kGen3Required,
    kFrom312,        // required on 3.12 and later; the fallback, not looked up, before
    kUnicodeGroup,   // this word and the ones up to the next row: BindUnicodeWords
    kObject,         // address of the object, required
    kObjectOptional,
    kGen2Object,
    kGen3Object,
    kObjectByGeneration,  // address of the object named name on 3.x, alt on 2.x, required
    kVariable,       // the value held by the variable, required; start-up fails without it
    kBoundFirst,     // bound by detection or the early group, before the table
    kReserved,       // never filled
};

struct Entry {
    int word;
    const char *name;
    Bind bind;
    void *fallback = nullptr;
    const char *alt = nullptr;
};

const Entry kTable[] = {
    {29, "Py_AtExit", Bind::kRequired},
    {30, "Py_BuildValue", Bind::kRequired},
    {31, "Py_DecRef", Bind::kBoundFirst},
    {32, "Py_FatalError", Bind::kRequired},
    {33, "Py_GetRecursionLimit", Bind::kRequired},
    {34, "Py_IncRef", Bind::kRequired},
    {35, "_Py_IsFinalizing", Bind::kFallback, Addr(Backup__Py_IsFinalizing), "Py_IsFinalizing"},
    {36, "Py_InitModule4_64", Bind::kBoundFirst},
    {37, "Py_SetRecursionLimit", Bind::kRequired},
    {38, "Py_AddPendingCall", Bind::kOptional},
    {39, "PyArg_ParseTuple", Bind::kRequired},
    {40, "PyArg_ParseTupleAndKeywords", Bind::kRequired},
    {41, "PyBytes_AsString", Bind::kGen3Required},
    {42, "PyBytes_FromString", Bind::kGen3Required},
    {43, "PyBytes_Size", Bind::kGen3Required},
    {44, "PyCallable_Check", Bind::kRequired},
    {45, "PyCFunction_NewEx", Bind::kRequired},
    {46, "PyCObject_FromVoidPtr", Bind::kOptional},
    {47, "PyCObject_AsVoidPtr", Bind::kOptional},
    {48, "PyCObject_SetVoidPtr", Bind::kOptional},
    {49, "PyCapsule_GetPointer", Bind::kFallback, Addr(Backup_PyCapsule_GetPointer)},
    {50, "PyCapsule_New", Bind::kFallback, Addr(Backup_PyCapsule_New)},
    {51, "PyCapsule_SetDestructor", Bind::kFallback, Addr(Backup_PyCapsule_SetDestructor)},
    {52, "_PyCode_GetExtra", Bind::kFallback, Addr(Backup__PyCode_GetExtra), "PyUnstable_Code_GetExtra"},
    {53, "_PyCode_SetExtra", Bind::kFallback, Addr(Backup__PyCode_SetExtra), "PyUnstable_Code_SetExtra"},
    {54, "PyDict_DelItem", Bind::kRequired},
    {55, "PyDict_GetItem", Bind::kRequired},
    {56, "PyDict_GetItemString", Bind::kRequired},
    {57, "PyDict_Next", Bind::kRequired},
    {58, "PyDict_New", Bind::kRequired},
    {59, "PyDict_SetItem", Bind::kRequired},
    {60, "PyDict_SetItemString", Bind::kRequired},
    {61, "PyDict_Size", Bind::kRequired},
    {62, "PyDict_Values", Bind::kRequired},
    {63, "_PyErr_BadInternalCall", Bind::kRequired},
    {64, "PyErr_Clear", Bind::kRequired},
    {65, "PyErr_Display", Bind::kRequired},
    {66, "PyErr_Fetch", Bind::kRequired},
    {67, "PyErr_Format", Bind::kRequired},
    {68, "PyErr_GivenExceptionMatches", Bind::kRequired},
    {69, "PyErr_Restore", Bind::kRequired},
    {70, "PyErr_NoMemory", Bind::kRequired},
    {71, "PyErr_NormalizeException", Bind::kRequired},
    {72, "PyErr_Occurred", Bind::kBoundFirst},
    {73, "PyErr_Print", Bind::kBoundFirst},
    {74, "PyErr_SetString", Bind::kRequired},
    {75, "PyErr_SetObject", Bind::kRequired},
    {76, "PyErr_GetHandledException", Bind::kFallback, Addr(Backup_PyErr_GetHandledException)},
    {77, "PyErr_SetHandledException", Bind::kFallback, Addr(Backup_PyErr_SetHandledException)},
    {78, "PyErr_GetRaisedException", Bind::kFallback, Addr(Backup_PyErr_GetRaisedException)},
    {79, "PyErr_SetRaisedException", Bind::kFallback, Addr(Backup_PyErr_SetRaisedException)},
    {80, "PyEval_CallObjectWithKeywords", Bind::kRequired},
    {81, "PyEval_GetBuiltins", Bind::kRequired},
    {82, "_PyEval_RequestCodeExtraIndex", Bind::kFallback, Addr(Backup__PyEval_RequestCodeExtraIndex),
     "PyUnstable_Eval_RequestCodeExtraIndex"},
    {83, "PyEval_RestoreThread", Bind::kRequired},
    {84, "PyEval_SaveThread", Bind::kRequired},
    {85, "PyEval_SetTrace", Bind::kRequired},
    {86, "PyEval_SetTraceAllThreads", Bind::kFrom312, Addr(Backup_PyEval_SetTraceAllThreads)},
    {87, "_PyEval_SetTrace", Bind::kFallback, Addr(Backup__PyEval_SetTrace)},
    {88, "PyEval_AcquireThread", Bind::kRequired},
    {89, "PyEval_ReleaseThread", Bind::kRequired},
    {90, "PyFile_SetEncoding", Bind::kGen2Required},
    {91, "PyFile_WriteObject", Bind::kRequired},
    {92, "PyFrame_FastToLocals", Bind::kRequired},
    {93, "PyFrame_GetBack", Bind::kOptional},
    {94, "PyFrame_GetCode", Bind::kFallback, Addr(Backup_PyFrame_GetCode)},
    {95, "PyFrame_GetBuiltins", Bind::kFallback, Addr(Backup_PyFrame_GetBuiltins)},
    {96, "PyFrame_GetGenerator", Bind::kFallback, Addr(Backup_PyFrame_GetGenerator)},
    {97, "PyFrame_GetGlobals", Bind::kFallback, Addr(Backup_PyFrame_GetGlobals)},
    {98, "PyFrame_GetLocals", Bind::kFallback, Addr(Backup_PyFrame_GetLocals)},
    {99, "PyFrame_GetLineNumber", Bind::kFallback, Addr(Backup_PyFrame_GetLineNumber)},
    {100, "PyFrame_LocalsToFast", Bind::kRequired},
    {101, "PyGILState_Ensure", Bind::kRequired},
    {102, "PyGILState_Release", Bind::kRequired},
    {103, "PyImport_ImportModule", Bind::kRequired},
    {104, "PyInt_AsLong", Bind::kGen2Required},
    {105, "PyInt_AsSsize_t", Bind::kBoundFirst},
    {106, "PyInt_FromSsize_t", Bind::kGen2Required},
    {107, "PyInt_FromLong", Bind::kGen2Required},
    {108, "PyInterpreterState_ThreadHead", Bind::kRequired},
    {109, "PyIter_Next", Bind::kRequired},
    {110, "PyList_Append", Bind::kRequired},
    {111, "PyList_GetItem", Bind::kRequired},
    {112, "PyList_New", Bind::kRequired},
    {113, "PyList_SetItem", Bind::kRequired},
    {114, "PyList_Size", Bind::kRequired},
    {115, "PyLong_AsLongLong", Bind::kRequired},
    {116, "PyLong_AsSsize_t", Bind::kBoundFirst},
    {117, "PyLong_AsVoidPtr", Bind::kRequired},
    {118, "PyLong_FromLongLong", Bind::kRequired},
    {119, "PyLong_FromSsize_t", Bind::kBoundFirst},
    {120, "PyLong_FromVoidPtr", Bind::kRequired},
    {121, "PyMapping_Values", Bind::kGen3Required},
    {122, nullptr, Bind::kReserved},
    {123, "PyModule_Create2", Bind::kBoundFirst},
    {124, "PyModule_GetDict", Bind::kRequired},
    {125, "PyModule_GetState", Bind::kFallback, Addr(Backup_PyModule_GetState)},
    {126, "PyModule_GetName", Bind::kRequired},
    {127, "PyModule_New", Bind::kRequired},
    {128, "PyModuleDef_Init", Bind::kOptional},
    {129, "_PyObject_GetDictPtr", Bind::kRequired},
    {130, "PyObject_CallMethod", Bind::kRequired},
    {131, "PyObject_CallObject", Bind::kRequired},
    {132, "PyObject_Compare", Bind::kGen2Required},
    {133, "PyObject_DelItem", Bind::kRequired},
    {134, "PyObject_GetAttrString", Bind::kRequired},
    {135, "PyObject_GetAttr", Bind::kRequired},
    {136, "PyObject_GetItem", Bind::kBoundFirst},
    {137, "PyObject_IsTrue", Bind::kRequired},
    {138, "PyObject_Repr", Bind::kRequired},
    {139, "PyObject_RichCompareBool", Bind::kRequired},
    {140, "PyObject_SetAttrString", Bind::kRequired},
    {141, "PyObject_SetAttr", Bind::kRequired},
    {142, "PyObject_SetItem", Bind::kRequired},
    {143, "PyObject_Type", Bind::kRequired},
    {144, "PyObject_VectorcallDict", Bind::kFallback, Addr(Backup_PyObject_VectorcallDict)},
    {145, "PyRun_String", Bind::kRequired},
    {146, "PySequence_Length", Bind::kRequired},
    {147, "PySequence_GetItem", Bind::kRequired},
    {148, "PySet_New", Bind::kRequired},
    {149, "PySet_Add", Bind::kRequired},
    {150, "PySet_Contains", Bind::kRequired},
    {151, "PySet_Discard", Bind::kRequired},
    {152, "PySet_Size", Bind::kRequired},
    {153, "PyString_AsString", Bind::kGen2Required},
    {154, "PyString_FromFormatV", Bind::kGen2Required},
    {155, "PyString_FromFormat", Bind::kGen2Required},
    {156, "PyString_FromString", Bind::kGen2Required},
    {157, "PyString_FromStringAndSize", Bind::kGen2Required},
    {158, "PyString_Size", Bind::kGen2Required},
    {159, "PySys_GetObject", Bind::kBoundFirst},
    {160, "PySys_SetObject", Bind::kRequired},
    {161, "PyThreadState_Clear", Bind::kRequired},
    {162, "PyThreadState_Get", Bind::kRequired},
    {163, "PyThreadState_GetDict", Bind::kFallback, Addr(Backup_PyThreadState_GetDict)},
    {164, "PyThreadState_GetFrame", Bind::kFallback, Addr(Backup_PyThreadState_GetFrame)},
    {165, "PyThreadState_GetInterpreter", Bind::kFallback, Addr(Backup_PyThreadState_GetInterpreter)},
    {166, "PyThreadState_Next", Bind::kRequired},
    {167, "PyThreadState_New", Bind::kRequired},
    {168, "PyThreadState_Delete", Bind::kRequired},
    {169, "_PyThreadState_Init", Bind::kRequired},
    {170, "_PyThreadState_SetCurrent", Bind::kFallback, Addr(Backup__PyThreadState_SetCurrent)},
    {171, "PyThreadState_EnterTracing", Bind::kFallback, Addr(Backup_PyThreadState_EnterTracing)},
    {172, "PyThreadState_LeaveTracing", Bind::kFallback, Addr(Backup_PyThreadState_LeaveTracing)},
    {173, "PyThread_start_new_thread", Bind::kRequired},
    {174, "PyThread_get_thread_ident", Bind::kRequired},
    {175, "PyThread_allocate_lock", Bind::kRequired},
    {176, "PyThread_free_lock", Bind::kRequired},
    {177, "PyThread_acquire_lock", Bind::kRequired},
    {178, "PyThread_acquire_lock_timed", Bind::kFallback, Addr(Backup_PyThread_acquire_lock_timed)},
    {179, "PyThread_release_lock", Bind::kRequired},
    {180, "PyThread_tss_alloc", Bind::kFallback, Addr(Backup_PyThread_tss_alloc)},
    {181, "PyThread_tss_free", Bind::kFallback, Addr(Backup_PyThread_tss_free)},
    {182, "PyThread_tss_create", Bind::kFallback, Addr(Backup_PyThread_tss_create)},
    {183, "PyThread_tss_delete", Bind::kFallback, Addr(Backup_PyThread_tss_delete)},
    {184, "PyThread_tss_set", Bind::kFallback, Addr(Backup_PyThread_tss_set)},
    {185, "PyThread_tss_get", Bind::kFallback, Addr(Backup_PyThread_tss_get)},
    {186, "PyType_IsSubtype", Bind::kRequired},
    {187, "PyType_FromModuleAndSpec", Bind::kFallback, Addr(Backup_PyType_FromModuleAndSpec)},
    {188, "PyType_GetModule", Bind::kFallback, Addr(Backup_PyType_GetModule)},
    {189, "PyType_GetModuleState", Bind::kFallback, Addr(Backup_PyType_GetModuleState)},
    {190, "PyType_GetSlot", Bind::kFallback, Addr(Backup_PyType_GetSlot)},
    {191, "PyTuple_GetItem", Bind::kRequired},
    {192, "PyTuple_New", Bind::kRequired},
    {193, "PyTuple_SetItem", Bind::kRequired},
    {194, "PyTuple_Size", Bind::kRequired},
    {195, "PyUnicode_AsEncodedString", Bind::kUnicodeGroup},  // 195 to 203
    {204, "PyVectorcall_NARGS", Bind::kOptional},
    {205, "PyWeakref_NewRef", Bind::kRequired},
    {206, "_PyInterpreterState_GetEvalFrameFunc", Bind::kOptional},
    {207, "_PyInterpreterState_SetEvalFrameFunc", Bind::kOptional},
    {208, "_Py_NoneStruct", Bind::kObject},
    {209, "_Py_TrueStruct", Bind::kObject},
    {210, "_Py_FalseStruct", Bind::kObjectByGeneration, nullptr, "_Py_ZeroStruct"},
    {211, "Py_FileSystemDefaultEncoding", Bind::kVariable},
    {212, "PyExc_AssertionError", Bind::kVariable},
    {213, "PyExc_AttributeError", Bind::kVariable},
    {214, "PyExc_ImportError", Bind::kVariable},
    {215, "PyExc_IndexError", Bind::kVariable},
    {216, "PyExc_KeyError", Bind::kVariable},
    {217, "PyExc_MemoryError", Bind::kVariable},
    {218, "PyExc_OSError", Bind::kVariable},
    {219, "PyExc_RuntimeError", Bind::kVariable},
    {220, "PyExc_TypeError", Bind::kVariable},
    {221, "PyExc_ValueError", Bind::kVariable},
    {222, "PyExc_StopIteration", Bind::kVariable},
    {223, "PyBytes_Type", Bind::kGen3Object},
    {224, nullptr, Bind::kReserved},
    {225, "PyCode_Type", Bind::kObject},
    {226, "PyClass_Type", Bind::kGen2Object},
    {227, "PyDict_Type", Bind::kObject},
    {228, "PyFrame_Type", Bind::kObject},
    {229, "PyFunction_Type", Bind::kObject},
    {230, "PyList_Type", Bind::kObject},
    {231, "PyLong_Type", Bind::kObject},
    {232, "PyMethod_Type", Bind::kObject},
    {233, "PyModule_Type", Bind::kObject},
    {234, "PyString_Type", Bind::kGen2Object},
    {235, "PyTuple_Type", Bind::kObject},
    {236, "PyTraceBack_Type", Bind::kObject},
    {237, "PyType_Type", Bind::kObject},
    {238, "PyUnicode_Type", Bind::kObject},
    {239, "PyGen_Type", Bind::kObjectOptional},
    {240, "PyCoro_Type", Bind::kObjectOptional},
};

// prefix + "PyUnicode" + variant + suffix, for the variants none, UCS2 and UCS4.
void *GetUnicodeFunction(const char *dll_name, const char *suffix, const char *prefix, bool silent) noexcept {
    static const char *const kVariants[] = {"", "UCS2", "UCS4"};
    char name[4096];
    for (const char *variant : kVariants) {
        snprintf(name, sizeof name, "%sPyUnicode%s%s", prefix, variant, suffix);
        if (void *found = GetPtrMissingOk(dll_name, name))
            return found;
    }
    if (!silent)
        fprintf(stderr, "GetUnicodeFunction() failed for: %s\n", suffix);
    return nullptr;
}

void BindUnicodeWords(const char *dll, int generation) noexcept {
    void *as_text = GetUnicodeFunction(dll, "_AsString", "_", true);
    if (!as_text && generation == 3)
        as_text = GetUnicodeFunction(dll, "_AsUTF8", "", false);
    SetWord(196, as_text ? as_text : Addr(Backup_PyUnicode_AsUTF8));
    SetWord(195, GetUnicodeFunction(dll, "_AsEncodedString", "", false));
    SetWord(200, GetUnicodeFunction(dll, "_FromEncodedObject", "", false));
    const bool silent = generation == 2;
    SetWord(198, GetUnicodeFunction(dll, "_FromFormatV", "", silent));
    if (generation == 3)
        SetWord(199, GetUnicodeFunction(dll, "_FromFormat", "", false));
    SetWord(201, GetUnicodeFunction(dll, "_FromString", "", silent));
    SetWord(202, GetUnicodeFunction(dll, "_FromStringAndSize", "", silent));
    SetWord(203, GetUnicodeFunction(dll, "_FromWideChar", "", false));
    void *utf8_and_size = GetUnicodeFunction(dll, "_AsUTF8AndSize", "", true);
    SetWord(197, utf8_and_size ? utf8_and_size : Addr(Backup_PyUnicode_AsUTF8AndSize));
}

// Returns false when a data word could not be filled: every later user relies on those.
bool FillTable(const char *dll, int generation) noexcept {
    bool variables_ok = true;
    for (const Entry &e : kTable) {
        void *value = nullptr;
        switch (e.bind) {
        case Bind::kRequired:
        case Bind::kObject:
            value = GetPtr(dll, e.name);
            break;
        case Bind::kOptional:
        case Bind::kObjectOptional:
            value = GetPtrMissingOk(dll, e.name);
            break;
        case Bind::kFallback:
            value = GetPtrMissingOk(dll, e.name);
            if (!value && e.alt)
                value = GetPtrMissingOk(dll, e.alt);
            if (!value)
                value = e.fallback;
            break;
        case Bind::kGen2Required:
        case Bind::kGen2Object:
            if (generation == 2)
                value = GetPtr(dll, e.name);
            break;
        case Bind::kGen3Required:
        case Bind::kGen3Object:
            if (generation == 3)
                value = GetPtr(dll, e.name);
            break;
        case Bind::kVariable:
            if (void *var = GetPtr(dll, e.name))
                value = *static_cast<void **>(var);
            else
                variables_ok = false;
            break;
        case Bind::kFrom312:
            value = Py3AtLeast(12) ? GetPtr(dll, e.name) : e.fallback;
            break;
        case Bind::kUnicodeGroup:
            BindUnicodeWords(dll, generation);
            continue;
        case Bind::kObjectByGeneration:
            value = GetPtr(dll, generation == 3 ? e.name : e.alt);
            break;
        case Bind::kBoundFirst:
        case Bind::kReserved:
            continue;
        }
        SetWord(e.word, value);
    }
    if (generation == 2) {
        api.PyBytes_AsString = api.PyString_AsString;
        api.PyBytes_FromString = api.PyString_FromString;
        api.PyBytes_Size = api.PyString_Size;
        api.PyBytes_Type = api.PyString_Type;
    }
    return variables_ok;
}

// ---- start-up ---------------------------------------------------------------------------

// -1 on any failure, with `*failed` set.
ssize_t GetSequenceItemAsInt(PyObject *seq, ssize_t i, bool *failed) noexcept {
    *failed = true;
    if (!api.PyLong_FromSsize_t || !api.PyObject_GetItem)
        return -1;
    PyObject *index = api.PyLong_FromSsize_t(i);
    if (!index)
        return -1;
    PyObject *item = api.PyObject_GetItem(seq, index);
    xpy::DecRef(index);
    if (!item)
        return -1;
    ssize_t value = -1;
    const bool converted = SsizeOfInt(item, &value);
    xpy::DecRef(item);
    *failed = !converted;
    return value;
}

void ReadVersionNumbers() noexcept {
    bool ok = false;
    PyObject *version_info = api.PySys_GetObject ? api.PySys_GetObject("version_info") : nullptr;
    if (version_info) {
        uint32_t *fields[] = {&api.major_version, reinterpret_cast<uint32_t *>(&api.minor_version),
                              &api.micro_version};
        ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            bool failed;
            *fields[i] = static_cast<uint32_t>(GetSequenceItemAsInt(version_info, i, &failed));
            ok = !failed && !xpy::ErrorPending();
        }
    }
    if (ok) {
        PyObject *api_version = api.PySys_GetObject("api_version");
        ok = false;
        ssize_t value;
        if (api_version && SsizeOfInt(api_version, &value)) {
            api.api_version = static_cast<uint32_t>(value);
            ok = !xpy::ErrorPending();
        }
    }
    if (!ok) {
        fputs("Unable to get version numbers\n", stderr);
        if (xpy::ErrorPending() && api.PyErr_Print)
            api.PyErr_Print();
    }
}

void BindEarlyGroup(const char *dll, int generation) noexcept {
    api.Py_DecRef = reinterpret_cast<void (*)(PyObject *)>(GetPtr(dll, "Py_DecRef"));
    api.PyErr_Occurred = reinterpret_cast<PyObject *(*)()>(GetPtr(dll, "PyErr_Occurred"));
    if (generation == 2)
        SetWord(105, GetPtr(dll, "PyInt_AsSsize_t"));
    if (void *found = GetPtrMissingOk(dll, "PyLong_AsSsize_t")) {
        SetWord(116, found);
    } else {
        SetWord(115, GetPtrMissingOk(dll, "PyLong_AsLongLong"));
        api.PyLong_AsSsize_t = Backup_PyLong_AsSsize_t;
    }
    if (void *found = GetPtrMissingOk(dll, "PyLong_FromSsize_t")) {
        SetWord(119, found);
    } else {
        if (generation == 2)
            SetWord(107, GetPtrMissingOk(dll, "PyInt_FromLong"));
        api.PyLong_FromSsize_t = Backup_PyLong_FromSsize_t;
    }
    SetWord(136, GetPtr(dll, "PyObject_GetItem"));
    SetWord(159, GetPtr(dll, "PySys_GetObject"));
    SetWord(73, GetPtr(dll, "PyErr_Print"));
}

int FindInitFunction(const char *dll_name) noexcept {
    // The record outlives the caller's string: keep a copy of our own.
    if (dll_name && !(dll_name = strdup(dll_name)))
        return -1;
    api.dll_name = dll_name;

    struct Detector {
        const char *name;
        int generation;
        uint32_t trace_refs;
    };
    static const Detector kDetectors[] = {
        {"Py_InitModule4_64", 2, 0},
        {"Py_InitModule4TraceRefs_64", 2, 1},
        {"PyModule_Create2", 3, 0},
        {"PyModule_Create2TraceRefs", 3, 1},
    };
    const Detector *found = nullptr;
    void *create = nullptr;
    for (const Detector &d : kDetectors) {
        if ((create = GetPtrMissingOk(dll_name, d.name))) {
            found = &d;
            break;
        }
    }
    if (!found) {
        api.init_failed = 1;
        fputs("Failed to find module init function\n", stderr);
        XPY_PROGRESS("XPy_InitializeGlobalData() failed\n");
        return -1;
    }
    const int generation = found->generation;
    SetWord(generation == 2 ? 36 : 123, create);

    bool free_threading = false;
    if (generation == 3) {
        void *c_func_ptr = GetPtrMissingOk(dll_name, "_Py_GetThreadLocal_Addr");
        free_threading = c_func_ptr != nullptr;
        XPY_PROGRESS("IsFreeThreadingBuild(): c_func_ptr = %p\n", c_func_ptr);
    }
    XPY_PROGRESS("FindInitFunction() succeeded major_version = %i, free_t_build = %i, pydebug_build = %i\n",
                 generation, static_cast<int>(free_threading), static_cast<int>(found->trace_refs));
    api.pydebug_build = found->trace_refs;
    api.inline_refcount_ok = 0;

    xpy::ComputeHeadOffsets(free_threading, found->trace_refs != 0);
    XPY_PROGRESS("refcnt offset = %i, type offset = %i\n", static_cast<int>(api.ob_refcnt_offset),
                 static_cast<int>(api.ob_type_offset));

    BindEarlyGroup(dll_name, generation);
    ReadVersionNumbers();
    if (!FillTable(dll_name, generation)) {
        api.init_failed = 1;
        XPY_PROGRESS("XPy_InitializeGlobalData() failed\n");
        return -1;
    }
    api.init_failed = 0;
    XPY_PROGRESS("XPy_InitializeGlobalData() succeeded\n");
    return 0;
}

// May run before the table is filled, so it binds what it needs itself.
void RaiseInitImportError() noexcept {
    if (!api.PyErr_Format)
        SetWord(67, GetPtrMissingOk(api.dll_name, "PyErr_Format"));
    if (!api.PyExc_ImportError) {
        if (void *var = GetPtrMissingOk(api.dll_name, "PyExc_ImportError"))
            api.PyExc_ImportError = *static_cast<PyObject **>(var);
    }
    if (!api.PyErr_Format || !api.PyExc_ImportError)
        return;
    if (!api.PyErr_Occurred)
        SetWord(72, GetPtrMissingOk(api.dll_name, "PyErr_Occurred"));
    if (xpy::ErrorPending())
        return;
    api.PyErr_Format(api.PyExc_ImportError, "Unable to init XPy");
}

}  // namespace

XPY_EXPORT int XPy_InitializeWithDllPtr(const char *dll_name) {
    if (api.init_failed) {
        RaiseInitImportError();
        return -1;
    }
    if (api.initialized)
        return 0;
    if (FindInitFunction(dll_name) == -1)
        return -1;
    xpy::ComputeStructOffsets();
    api.initialized = 1;
    api.inline_refcount_ok = !api.pydebug_build && api.ob_refcnt_offset != -1 &&
                             (xpy::MajorIs(2) || xpy::VersionIn(3, 0, 11));
    return 0;
}

XPY_EXPORT int XPy_Initialize(void) {
    XPY_PROGRESS("XPy_Initialize() called\n");
    if (!gFailOnImport && XPy_InitializeWithDllPtr(nullptr) == 0)
        return 0;
    RaiseInitImportError();
    return -1;
}

XPY_EXPORT int XPy_DbgSetFailOnImport(int fail) {
    int previous = gFailOnImport;
    gFailOnImport = fail;
    return previous;
}

XPY_EXPORT int XPy_SetDPrintfNativeFile(int fileno, int64_t win32_handle) {
    init_dp_data(&gBindingDPData, 0);
    set_dp_data_file_obj(&gBindingDPData, nullptr, fileno, static_cast<intptr_t>(win32_handle));
    return 1;
}

namespace xpy {

void *LookupSymbol(const char *dll_name, const char *name) noexcept {
    return GetPtrMissingOk(dll_name, name);
}

DPData *BindingLogData() noexcept { return &gBindingDPData; }

}  // namespace xpy
