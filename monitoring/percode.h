// CPerCodeObject: the monitoring module's record of one code object, found through the code
// object's extra slot (with a dictionary keyed by weak references as the fallback) and a
// member of its file's CPerFile record.
#ifndef ZORV_PERCODE_H
#define ZORV_PERCODE_H

#include <stdint.h>
#include <sys/types.h>

#include "quenvar_state.h"

namespace xpy {

// Instance fields after the object head. The monitoring callback reads them directly.
struct PerCodeObjectFields {
    PyObject *fCodeObjectWeakRef;
    PyObject *fCanonicalPathname;
    PyObject *fPathnameToReport;
    PyObject *fIsInternal;
    PyObject *fEnabledBpLinenos;
    ssize_t fSteppingEventsNeededCount;
    ssize_t fReturnEventsNeededCount;
    int fNeedsFrameUpdate;
};

TypeSpec *PerCodeObjectTypeSpec() noexcept;
MemberDef *PerCodeObjectMembers() noexcept;

// Exec step: the class, its class attributes and the module attribute; false with the
// exception set.
bool CreatePerCodeObjectClass(PyObject *module, MonitoringState *state) noexcept;

// The fields of a record of the module's class (or a subclass); NULL with SystemError for
// any other object.
PerCodeObjectFields *PerCodeObjectFieldsOf(MonitoringState *state, PyObject *record) noexcept;

// New references, None, or NULL with the exception set.
PyObject *CPerCodeObject_GetExistingPerCodeObject_direct(MonitoringState *state,
                                                         PyObject *code) noexcept;
PyObject *CPerCodeObject_GetPerCodeObject_direct(MonitoringState *state, PyObject *code,
                                                 PyObject *create, PyObject *frame) noexcept;
// Makes the code object's record by calling the module's class with (code, frame). Making it
// runs Python code, during which another thread may register a record for the same code
// object: the record registered then wins and is the result.
PyObject *MakePerCodeObject(MonitoringState *state, PyObject *code, PyObject *frame) noexcept;
// flag 0: the pathname to report; 1: the canonical pathname.
PyObject *CPerCodeObject_GetPathnameToUse_direct(MonitoringState *state, PyObject *code,
                                                 PyObject *frame, int16_t flag) noexcept;
// 0, or -1 with the exception set.
int CPerCodeObject_UpdatePathnameFromFrame_direct(MonitoringState *state, PyObject *record,
                                                  PyObject *frame) noexcept;
int CPerCodeObject_AddToPerFile_direct(MonitoringState *state, PyObject *record) noexcept;
int CPerCodeObject_RemoveFromPerFile_direct(MonitoringState *state, PyObject *record) noexcept;
int CPerCodeObject_cb_code_object_dealloc_direct(MonitoringState *state, PyObject *record) noexcept;

}  // namespace xpy

extern "C" {
// Free function of the code-extra slot: runs inside the code object's deallocation.
void FreeCodeObjectExtra(void *record) noexcept;
}

#endif
