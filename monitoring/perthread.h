// CPerThread: what the debugger keeps per interpreter thread, and the links that let a thread
// find its own record fast (thread-specific storage first, then a capsule in the thread
// state's dictionary, then the class's dictionary by thread id).
#ifndef ZORV_PERTHREAD_H
#define ZORV_PERTHREAD_H

#include <stddef.h>
#include <stdint.h>

#include "quenvar_state.h"

namespace xpy {

struct PyTssData;

// Instance fields after the object head, in the class's field order.
struct PerThreadFields {
    PyObject *mod;
    MonitoringState *fModuleState;
    PyObject *fThreadStateCapsule;  // no reference of its own: the thread state's dict owns it
    PyObject *fThreadId;
    char fSteppingEventsNeeded;
    PyObject *fOuterMostFrame;
    PyObject *fStopFrame;
    PyObject *fDontStopLinenoRange;
    PyObject *fReturnFrame;
    PyObject *fStopAtNextLine;
    int32_t fDebugPolicy;
    PyObject *fSuspendLock;
    int32_t fCheckSuspendLock;
    PyObject *fThreadName;
    int32_t fExitingWithException;
    PyObject *fSteppingCodeObjects;
    PyTssData *fPyTssData;
};
// Offsets the suite reads through ctypes.
static_assert(offsetof(PerThreadFields, fThreadStateCapsule) == 16 &&
                  offsetof(PerThreadFields, fPyTssData) == 128 && sizeof(PerThreadFields) == 136,
              "CPerThread field layout");

// One per thread at most, the value of the state's storage key on that thread. Valid only
// while `record` is set and `tstate` is the thread's current state.
struct PyTssData {
    PyObject *record;  // borrowed; the record empties it before it goes
    PyThreadState *tstate;
};

// The calling thread's storage value; NULL when there is none or the key is gone.
inline PyTssData *CurrentBlock(const MonitoringState *state) noexcept {
    if (!state || !state->fTssKey)
        return nullptr;
    return static_cast<PyTssData *>(global_XPy_C_API_Data.PyThread_tss_get(state->fTssKey));
}

// The record that `block` names while the block is valid (borrowed: the thread's capsule holds
// it), else NULL.
inline PyObject *ValidRecordOf(const PyTssData *block) noexcept {
    return block && block->record && block->tstate == global_XPy_C_API_Data.PyThreadState_Get()
               ? block->record
               : nullptr;
}

inline PerThreadFields *PerThreadOf(PyObject *record) noexcept {
    return FieldsOf<PerThreadFields>(record);
}

// An instance of the module's CPerThread or of a subclass (None and other objects are not).
inline bool IsPerThread(const MonitoringState *state, PyObject *obj) noexcept {
    return state->fPerThreadClass &&
           IsInstance(obj, reinterpret_cast<PyTypeObject *>(state->fPerThreadClass));
}

// Whether the module's CPerThread class holds None as its thread-name callback, known without a
// look-up. The thread-name step remembers it when it finds None in the class's own dictionary
// (whose value no base class can then shadow) and starts watching that dictionary; a watcher
// counts every change of a watched dictionary, whoever makes it, and a remembered count that is
// no longer the current one is forgotten. The count stops at 0 when it runs out, and from then
// on nothing is remembered.
extern uint32_t gWatchedClassDictChanges;
inline bool NoThreadNameCallback(const MonitoringState *state) noexcept {
    const uint32_t seen = state->fThreadNameCallbackNoneAt;
    return seen != 0 && seen == gWatchedClassDictChanges;
}

// Class specification and member table (widened once by the init function).
TypeSpec *PerThreadTypeSpec() noexcept;
MemberDef *PerThreadMembers() noexcept;
// Creates the class with its class attributes and the thread-state key, stores both in the
// state and sets the module attribute; false with the exception set.
bool CreatePerThreadClass(PyObject *module, MonitoringState *state) noexcept;

// The calling thread's part of reset(): its storage block, its thread-state entry (whose
// capsule discards its record), then the class's dictionary and callbacks. -1 on failure.
int ResetPerThreads(MonitoringState *state) noexcept;

// Native operations; failures are logged and reported with the exception set.
PyObject *CPerThread_GetPerThread_direct(MonitoringState *state, PyObject *thread_id,
                                         PyObject *create) noexcept;
PyObject *CPerThread_GetPerThreadFromPyTss_direct(MonitoringState *state) noexcept;
int CPerThread_DetachCurrentPyTssData_direct(MonitoringState *state) noexcept;
int CPerThread_TryRegisterThreadStateDictCapsule_direct(MonitoringState *state,
                                                        PyObject *record) noexcept;
int CPerThread_GetDebugPolicy_direct(MonitoringState *state, PyObject *record) noexcept;
int CPerThread_FindThreadName_direct(MonitoringState *state, PyObject *record) noexcept;
int CPerThread_Clear_direct(MonitoringState *state, PyObject *record) noexcept;
PyObject *CPerThread_get_fPerThreadDict(MonitoringState *state, PyObject *cls) noexcept;
void CPerThread_CapsuleDestructor(PyObject *capsule) noexcept;

}  // namespace xpy

#endif
