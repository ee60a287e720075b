// quenvar's own functions for the interface words that an interpreter lacks, with the
// signatures of the functions they stand for. The function table stores them in those words;
// the early group stores the last two. Not exported.
#ifndef ZORV_XPY_FALLBACKS_H
#define ZORV_XPY_FALLBACKS_H

#include <stddef.h>
#include <sys/types.h>

#include "xpy_c_api.h"

namespace xpy {

int Backup__Py_IsFinalizing() noexcept;

void *Backup_PyCapsule_GetPointer(PyObject *, const char *) noexcept;
PyObject *Backup_PyCapsule_New(void *, const char *, void (*)(PyObject *)) noexcept;
int Backup_PyCapsule_SetDestructor(PyObject *, void (*)(PyObject *)) noexcept;
int Backup__PyCode_GetExtra(PyObject *, ssize_t, void **) noexcept;
int Backup__PyCode_SetExtra(PyObject *, ssize_t, void *) noexcept;

PyObject *Backup_PyErr_GetHandledException() noexcept;
void Backup_PyErr_SetHandledException(PyObject *) noexcept;
PyObject *Backup_PyErr_GetRaisedException() noexcept;
void Backup_PyErr_SetRaisedException(PyObject *) noexcept;

ssize_t Backup__PyEval_RequestCodeExtraIndex(void (*)(void *)) noexcept;
void Backup_PyEval_SetTraceAllThreads(XPy_tracefunc, PyObject *) noexcept;
int Backup__PyEval_SetTrace(PyThreadState *, XPy_tracefunc, PyObject *) noexcept;

// Frames: fields read at their offsets, the line number through the attribute.
PyObject *Backup_PyFrame_GetCode(PyFrameObject *frame) noexcept;
PyObject *Backup_PyFrame_GetBuiltins(PyFrameObject *frame) noexcept;
PyObject *Backup_PyFrame_GetGenerator(PyFrameObject *) noexcept;
PyObject *Backup_PyFrame_GetGlobals(PyFrameObject *frame) noexcept;
PyObject *Backup_PyFrame_GetLocals(PyFrameObject *frame) noexcept;
int Backup_PyFrame_GetLineNumber(PyFrameObject *frame) noexcept;

PyObject *Backup_PyModule_GetState(PyObject *) noexcept;
PyObject *Backup_PyObject_VectorcallDict(PyObject *, PyObject *const *, size_t,
                                         PyObject *) noexcept;

// Thread states: fields read at their offsets, the tracing count moved in place.
PyObject *Backup_PyThreadState_GetDict() noexcept;
PyFrameObject *Backup_PyThreadState_GetFrame(PyThreadState *tstate) noexcept;
PyInterpreterState *Backup_PyThreadState_GetInterpreter(PyThreadState *tstate) noexcept;
void Backup__PyThreadState_SetCurrent(PyThreadState *tstate) noexcept;
void Backup_PyThreadState_EnterTracing(PyThreadState *tstate) noexcept;
void Backup_PyThreadState_LeaveTracing(PyThreadState *tstate) noexcept;

int Backup_PyThread_acquire_lock_timed(void *, long long, int) noexcept;
void *Backup_PyThread_tss_alloc() noexcept;
void Backup_PyThread_tss_free(void *) noexcept;
int Backup_PyThread_tss_create(void *) noexcept;
void Backup_PyThread_tss_delete(void *) noexcept;
int Backup_PyThread_tss_set(void *, void *) noexcept;
void *Backup_PyThread_tss_get(void *) noexcept;

PyObject *Backup_PyType_FromModuleAndSpec(PyObject *, void *, PyObject *) noexcept;
PyObject *Backup_PyType_GetModule(PyTypeObject *) noexcept;
void *Backup_PyType_GetModuleState(PyTypeObject *) noexcept;
void *Backup_PyType_GetSlot(PyTypeObject *, int) noexcept;

// Texts: UTF-8 through argument parsing.
const char *Backup_PyUnicode_AsUTF8(PyObject *obj) noexcept;
const char *Backup_PyUnicode_AsUTF8AndSize(PyObject *, ssize_t *) noexcept;

// The early group's: they call words that the early group binds first.
ssize_t Backup_PyLong_AsSsize_t(PyObject *obj) noexcept;
PyObject *Backup_PyLong_FromSsize_t(ssize_t value) noexcept;

}  // namespace xpy

#endif
