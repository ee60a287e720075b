// The module state of quenvar and what its classes and module functions share: the
// interpreter's stable-ABI records (declared here: no interpreter header is included), the
// instance fields of its classes, the fast-call argument parser and the failure-line helper.
#ifndef ZORV_QUENVAR_STATE_H
#define ZORV_QUENVAR_STATE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "dprintf.h"
#include "dprintf_lines.h"
#include "fileops.h"
#include "xpy_accessors.h"
#include "xpy_c_api.h"
#include "xpy_objects.h"

namespace xpy {

// ---- stable-ABI records and constants (identical on every 3.x the module loads into) -------

using PyCFunctionAny = void *;

struct MethodDef {
    const char *ml_name;
    PyCFunctionAny ml_meth;
    int ml_flags;
    const char *ml_doc;
};
static_assert(sizeof(MethodDef) == 32, "PyMethodDef layout");

struct MemberDef {
    const char *name;
    int type;
    ssize_t offset;
    int flags;
    const char *doc;
};
static_assert(sizeof(MemberDef) == 40, "PyMemberDef layout");

struct TypeSlot {
    int slot;
    void *pfunc;
};

struct TypeSpec {
    const char *name;
    int basicsize;
    int itemsize;
    unsigned int flags;
    TypeSlot *slots;
};
static_assert(sizeof(TypeSpec) == 32 && offsetof(TypeSpec, slots) == 24, "PyType_Spec layout");

constexpr int kMethVarargs = 0x0001;
constexpr int kMethKeywords = 0x0002;
constexpr int kMethClass = 0x0010;
constexpr int kMethFastcall = 0x0080;
constexpr int kMethMethod = 0x0200;

constexpr int kMemberInt = 1;
constexpr int kMemberBool = 14;
constexpr int kMemberObjectEx = 16;
constexpr int kMemberSsize = 19;
constexpr int kMemberReadOnly = 1;

constexpr int kSlotTpInit = 60;
constexpr int kSlotTpMethods = 64;
constexpr int kSlotTpMembers = 72;
constexpr int kSlotTpFinalize = 80;

constexpr unsigned int kTpFlagsBaseType = 1u << 10;

constexpr size_t kVectorcallArgumentsOffset = size_t(1) << (8 * sizeof(size_t) - 1);
constexpr int kCompareNe = 3;

using FastcallFunction = PyObject *(*)(PyObject *self, PyObject *const *args, ssize_t nargsf,
                                       PyObject *kwnames);
using MethodFunction = PyObject *(*)(PyObject *self, PyTypeObject *defining_class,
                                     PyObject *const *args, size_t nargsf, PyObject *kwnames);

// ---- instance fields ----------------------------------------------------------------

// The size of the running build's object head: instance fields of the classes follow it.
inline size_t ObjectHeadSize() noexcept {
    return static_cast<size_t>(global_XPy_C_API_Data.ob_type_offset) + 8;
}
template <class Fields>
inline Fields *FieldsOf(PyObject *obj) noexcept {
    return FieldAt<Fields>(obj, static_cast<int64_t>(ObjectHeadSize()));
}

// ---- attribute names ------------------------------------------------------------------

// The module's attribute names, kept once per process (see NameCache).
enum AttrNameId {
    kAttr_fPerFilesDict,
    kAttr_fByChecksum,
    kAttr_fNewPerFileCreatedCallback,
    kAttr_fPerCodeObjectDict,
    kAttr_fNewPerCodeObjectCreatedCallback,
    kAttr_cb_code_object_dealloc,
    kAttr__mro__,
    kAttr__file__,
    kAttr_fPerThreadDict,
    kAttr_fDebugPolicyCallback,
    kAttr_fNewPerThreadCreatedCallback,
    kAttr_fGetThreadNameCallback,
    kAttrLock,
    kAttrNameCount,
};
NameCache &AttrName(AttrNameId id) noexcept;
inline PyObject *GetAttr(PyObject *obj, AttrNameId id) noexcept {
    return GetAttr(obj, AttrName(id));
}
inline int SetAttr(PyObject *obj, AttrNameId id, PyObject *value) noexcept {
    return SetAttr(obj, AttrName(id), value);
}

// ---- module state --------------------------------------------------------------------------

struct MonitoringState {
    int32_t fLineEventId;
    int32_t fPyStartEventId;
    int32_t fPyReturnEventId;
    int32_t fPyYieldEventId;
    int32_t fPyResumeEventId;
    PyObject *fInitialCallbackClass;
    PyObject *fDisable;
    PyObject *fThreadingModule;
    FileOpsData *fFileOpsData;
    DPData *fLogData;
    PyObject *fPerFileClass;
    PyObject *fPerCodeObjectClass;
    PyObject *fPerThreadClass;
    int32_t fCodeExtraIndex;
    // The count of watched class-dictionary changes at which CPerThread's thread-name callback
    // was last seen to be None; 0 when that is not known (perthread.h).
    uint32_t fThreadNameCallbackNoneAt;
    PyObject *fInternalPathnameDict;
    uint32_t fPreserveErrno;
    int32_t fPid;
    PyObject *fLog;
    PyObject *fLogException;
    void *fTssKey;  // Py_tss_t from PyThread_tss_alloc, created
    PyObject *fThreadStateKey;
};
// The tests read the state through ctypes at these offsets.
static_assert(offsetof(MonitoringState, fPyResumeEventId) == 16 &&
                  offsetof(MonitoringState, fInitialCallbackClass) == 24 &&
                  offsetof(MonitoringState, fFileOpsData) == 48 &&
                  offsetof(MonitoringState, fLogData) == 56 &&
                  offsetof(MonitoringState, fPerFileClass) == 64 &&
                  offsetof(MonitoringState, fPerThreadClass) == 80 &&
                  offsetof(MonitoringState, fCodeExtraIndex) == 88 &&
                  offsetof(MonitoringState, fThreadNameCallbackNoneAt) == 92 &&
                  offsetof(MonitoringState, fInternalPathnameDict) == 96 &&
                  offsetof(MonitoringState, fPreserveErrno) == 104 &&
                  offsetof(MonitoringState, fPid) == 108 &&
                  offsetof(MonitoringState, fLog) == 112 &&
                  offsetof(MonitoringState, fTssKey) == 128 &&
                  offsetof(MonitoringState, fThreadStateKey) == 136 &&
                  sizeof(MonitoringState) == 144,
              "MonitoringState layout");

// Set once the clear function ran (or before exec filled the state): entry points that the
// interpreter may still call afterwards (code-extra free function, weak-reference callbacks)
// then do nothing.
inline bool StateCleared(const MonitoringState *state) noexcept {
    return state == nullptr || state->fPerCodeObjectClass == nullptr ||
           state->fFileOpsData == nullptr;
}

inline MonitoringState *StateOfModule(PyObject *module) noexcept {
    return static_cast<MonitoringState *>(global_XPy_C_API_Data.PyModule_GetState(module));
}
// The state of the module that defines `defining_class` (a class of this module).
inline MonitoringState *StateOfClass(PyTypeObject *defining_class) noexcept {
    return static_cast<MonitoringState *>(
        global_XPy_C_API_Data.PyType_GetModuleState(defining_class));
}
// The state reached from an instance of one of the module's classes or of a Python subclass:
// the MRO is walked to the first class whose init function is `own_init` and that has a
// module. NULL with an exception set when there is none.
MonitoringState *StateOfInstance(PyObject *obj, void *own_init) noexcept;

// Creates one of the module's classes from its specification, associated with the module,
// stores it in `*field` and sets it as the module attribute `name`; false with the exception.
bool CreateModuleClass(PyObject *module, TypeSpec *spec, const char *name,
                       PyObject **field) noexcept;

// A class attribute that the exec step sets: a new empty dict, or None.
struct ClassAttribute {
    AttrNameId name;
    bool dict;
};
// Sets each in turn; false with the exception set.
bool SetClassAttributes(PyObject *cls, const ClassAttribute *attributes, size_t count) noexcept;
template <size_t N>
inline bool SetClassAttributes(PyObject *cls, const ClassAttribute (&attributes)[N]) noexcept {
    return SetClassAttributes(cls, attributes, N);
}

// A new reference to a class of the module state, or NULL with RuntimeError once the module
// was cleared.
inline void SetStateClearedError() noexcept {
    global_XPy_C_API_Data.PyErr_SetString(global_XPy_C_API_Data.PyExc_RuntimeError,
                                          "quenvar module state was cleared");
}
inline PyObject *StateClass(PyObject *cls) noexcept {
    if (!cls) {
        SetStateClearedError();
        return nullptr;
    }
    IncRef(cls);
    return cls;
}

// ---- log outputs and failure lines -----------------------------------------------------

// An output of the state's log data; NULL when the domain is off or the state has no log data.
inline DPOutput *LogOutput(const MonitoringState *state, DPOutput *DPData::*output) noexcept {
    return state && state->fLogData ? state->fLogData->*output : nullptr;
}
inline DPOutput *InternalFailuresOutput(const MonitoringState *state) noexcept {
    return LogOutput(state, &DPData::internal_failures_output);
}
inline DPOutput *InitialCallbacksOutput(const MonitoringState *state) noexcept {
    return LogOutput(state, &DPData::initial_monitoring_callbacks_output);
}
inline DPOutput *ThreadingOutput(const MonitoringState *state) noexcept {
    return LogOutput(state, &DPData::threading_output);
}
// Writes the line and the report of the pending exception, which stays pending.
inline void LogFailure(const MonitoringState *state, const char *line) noexcept {
    LogFailure(state ? state->fLogData : nullptr, line);
}

// A failure line, then the error value of an int or an object result (the exception stays set).
inline int Fail(const MonitoringState *state, const char *line) noexcept {
    LogFailure(state, line);
    return -1;
}
inline PyObject *FailNull(const MonitoringState *state, const char *line) noexcept {
    LogFailure(state, line);
    return nullptr;
}

// ---- fast-call arguments ---------------------------------------------------------------

struct FastcallArgDesc {
    const char *name;         // NULL ends the table
    int32_t position;         // -1: keyword only
    PyObject *default_value;  // borrowed; NULL: required
    PyObject **output;        // receives a borrowed reference
};

int ParseFastcallArgs(const FastcallArgDesc *rows, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept;

// Calls `callable` with the given positional arguments; a new reference or NULL.
inline PyObject *CallWith(PyObject *callable, PyObject *const *args, size_t nargs) noexcept {
    return global_XPy_C_API_Data.PyObject_VectorcallDict(callable, args, nargs, nullptr);
}

// Calls `callback(arg)` with the calling thread's tracing suspended, so that the monitoring
// callbacks do not see the callback's code; a new reference or NULL.
inline PyObject *CallWithTracingSuspended(PyObject *callback, PyObject *arg) noexcept {
    PyThreadState *tstate = global_XPy_C_API_Data.PyThreadState_Get();
    add_to_thread_state_tracing(tstate, 1);
    PyObject *result = CallWith(callback, &arg, 1);
    add_to_thread_state_tracing(tstate, -1);
    return result;
}

// Calls `clear()` on the object; false with the exception set.
inline bool CallClear(PyObject *obj) noexcept {
    Ref result = Ref::Steal(global_XPy_C_API_Data.PyObject_CallMethod(obj, "clear", nullptr));
    return static_cast<bool>(result);
}

// Truth of a `create` argument: True and False (and None) without a call, else its truth
// value; -1 with the exception set.
inline int CreateFlag(PyObject *create) noexcept {
    if (create == True())
        return 1;
    if (create == False() || create == None())
        return 0;
    return global_XPy_C_API_Data.PyObject_IsTrue(create);
}

}  // namespace xpy

#endif
