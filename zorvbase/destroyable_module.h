// What the files of zorvbase.destroyable share: its start-up state and constants, the records,
// the emission engine, the class and its Python faces as the other files see them, and the
// small mapping and list helpers they all use.
//   destroyable.cpp          start-up: constants, capsule table, classes, module body
//   destroyable_records.cpp  _CHandlerRecord and _CEmissionStackItem
//   destroyable_engine.cpp   the exported variables, the GUI look-ups and the emission engine
//   destroyable_class.cpp    CDestroyable: its native method table, construction, finaliser
//   destroyable_faces.cpp    the Python faces: module functions and CDestroyable's methods
//
// Handlers are Python code and may connect, disconnect, emit or destroy anything while an
// emission runs: every object used after such a call is held by a strong reference, and
// fields of records and objects are read again afterwards.
#pragma once

#include <Python.h>

#include "destroyable_decls.h"
#include "errors.h"
#include "frame.h"
#include "ref.h"

namespace zorvbase {

// The exported variables (destroyable_engine.cpp), shared in place through the capsule table.
extern PyObject *_gEmissionStack, *_gClassSignalHandlers, *_gSignalsForCls, *_kEmptyFrozenset,
    *_gQObjectClass, *_gQtMainloopMod;
extern int _gLogAllEmissions, _gTriedToImportQObject, _gTriedToImportQtMainloopMod;

namespace destroyable {

// ---- start-up state and constants (destroyable.cpp) -----------------------------------------

extern zorv::PackageModule gModule;
extern bool gDebug;  // the truth of __debug__ at start-up: every assertion follows it

extern PyObject *gGetStr, *gAppendStr, *gProcStr, *gClsStr, *gExtraStr, *gDestroyStr,
    *gDestroyedStr, *gGetImplListStr, *gSignalsStr, *gConnectStr, *gDisconnectStr, *gEmitStr,
    *gDictStr, *gClearStr, *gDestroyImplStr, *gMroStr, *gClassStr, *gOnMainThreadStr, *gRunLaterStr,
    *gLogExceptionStr, *gExceptionStr, *gFormatStr, *gUnionStr, *gDisconnectOnDestroyStr,
    *gClassDisconnectOnDestroyStr, *gClassConnectStr, *gQObjectStr, *gSorvanetStr, *gBelmaroModStr,
    *gFanwickStr, *gPellacorStr, *gLoggingStr, *gValuesStr, *gItemsStr, *gCallingFmt, *gFinishedFmt,
    *gEmitErrorFmt, *gImplErrorPrefix, *gBadSignalFmt, *gDelContext;
extern PyObject *gRuntimeError, *gReversed, *gPrint, *gEnumerate, *gAssertionError,
    *gAttributeError, *gTypeError;
extern PyObject *gEmptyTuple;

extern PyTypeObject *gHandlerRecordType, *gStackItemType, *gDestroyableType;

// Immutable: the native code reads the methods of the exact classes from their native method
// table and their fields directly, so a patched class attribute would be seen by Python alone.
// Python subclasses are mutable classes of their own and override as usual.
constexpr unsigned kClassFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE;

inline HandlerRecordObject *AsRecord(PyObject *o) noexcept {
  return reinterpret_cast<HandlerRecordObject *>(o);
}
inline EmissionStackItemObject *AsItem(PyObject *o) noexcept {
  return reinterpret_cast<EmissionStackItemObject *>(o);
}
inline DestroyableObject *AsDestroyable(PyObject *o) noexcept {
  return reinterpret_cast<DestroyableObject *>(o);
}

// ---- small helpers --------------------------------------------------------------------------

// The typed-argument test of a record or item: None raises AttributeError naming `attr`
// (the field that was to be read), another type TypeError.
inline bool IsA(PyObject *o, PyTypeObject *type, const char *attr) noexcept {
  if (PyObject_TypeCheck(o, type)) [[likely]]
    return true;
  if (o == Py_None) {
    zorv::RaiseNoneAttribute(attr);
  } else {
    zorv::RaiseCannotConvert(o, type);
  }
  return false;
}

// `d.get(key)` as a new reference, None when missing.
inline zorv::Ref MappingGet(PyObject *d, PyObject *key) noexcept {
  if (PyDict_CheckExact(d)) [[likely]] {
    PyObject *value = PyDict_GetItemWithError(d, key);  // may run the key's __eq__
    if (value) return zorv::Ref::take(value);
    if (PyErr_Occurred()) return zorv::Ref();
    return zorv::Ref::take(Py_None);
  }
  if (d == Py_None) {
    zorv::RaiseNoneAttribute("get");
    return zorv::Ref();
  }
  return zorv::Ref::steal(PyObject_CallMethodOneArg(d, gGetStr, key));
}

inline bool MappingSet(PyObject *d, PyObject *key, PyObject *value) noexcept {
  if (PyDict_CheckExact(d)) [[likely]]
    return PyDict_SetItem(d, key, value) == 0;
  if (d == Py_None) {
    zorv::RaiseNotSubscriptable();
    return false;
  }
  return PyObject_SetItem(d, key, value) == 0;
}

// A handler list value: exactly a list, or None.
inline bool IsListOrNone(PyObject *o) noexcept {
  if (PyList_CheckExact(o) || o == Py_None) [[likely]]
    return true;
  zorv::RaiseExpected("list", o);
  return false;
}

inline bool Append(PyObject *list, PyObject *item) noexcept {
  if (PyList_CheckExact(list)) [[likely]]
    return PyList_Append(list, item) == 0;
  if (list == Py_None) {
    zorv::RaiseNoneAttribute("append");
    return false;
  }
  zorv::Ref r = zorv::Ref::steal(PyObject_CallMethodOneArg(list, gAppendStr, item));
  return static_cast<bool>(r);
}

// Replaces a field's reference; the old value is released last, since its finaliser may run
// Python code that reads the field.
inline void SetField(PyObject *&field, PyObject *value) noexcept {
  PyObject *old = field;
  field = Py_NewRef(value);
  Py_XDECREF(old);
}

// Applies `step` to each element of `seq`: a list or tuple by index (re-reading the length,
// since `step` may run Python code), anything else by iteration.
template <class Step>
bool ForEach(PyObject *seq, Step step) noexcept {
  if (PyList_Check(seq) || PyTuple_Check(seq)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
      zorv::Ref element = zorv::Ref::take(PySequence_Fast_GET_ITEM(seq, i));
      if (!step(element.get())) return false;
    }
    return true;
  }
  zorv::Ref it = zorv::Ref::steal(PyObject_GetIter(seq));
  if (!it) return false;
  while (PyObject *next = PyIter_Next(it.get())) {
    zorv::Ref element = zorv::Ref::steal(next);
    if (!step(element.get())) return false;
  }
  return !PyErr_Occurred();
}

// Calls `logging.exception(message)` while `exc` is the exception being handled, as an except
// block would; the previously handled exception is back in place afterwards.
bool LogHandledException(PyObject *exc, PyObject *message) noexcept;

// ---- records (destroyable_records.cpp) ------------------------------------------------------

extern PyType_Spec kRecordSpec, kItemSpec;

// What the exact classes called with these positional arguments make (`extra` is a tuple).
PyObject *NewHandlerRecord(PyObject *signal_name, PyObject *proc, PyObject *extra,
                           PyObject *cls) noexcept;
PyObject *NewStackItem(PyObject *obj, PyObject *signal_name, PyObject *handlers) noexcept;

// ---- the engine (destroyable_engine.cpp) ----------------------------------------------------

// The capsule functions, with the signatures of destroyable_decls.h.
PyObject *GetLogAllEmissions(int skip_dispatch) noexcept;
PyObject *SetLogAllEmissions(int log_all, int skip_dispatch) noexcept;
int _Emit(PyObject *obj, PyObject *catchers, PyObject *signal_name, PyObject *args) noexcept;
int _EmitStopByName(PyObject *obj, PyObject *signal_name) noexcept;
PyObject *_GetHandlers(PyObject *obj, PyObject *catchers, PyObject *signal_name) noexcept;
PyObject *_EmitToSingleHandler(HandlerRecordObject *record, PyObject *args) noexcept;
int _Disconnect(PyObject *first, PyObject *second, HandlerRecordObject *record) noexcept;
PyObject *_ClearWhileAlive(HandlerRecordObject *record) noexcept;
PyObject *_ClearHandler(HandlerRecordObject *record) noexcept;
int _RemoveFromDict(PyObject *d, HandlerRecordObject *record) noexcept;
PyObject *_GetQObjectClass() noexcept;
PyObject *_GetQtMainloopMod() noexcept;

// One emission: with `args` NULL, the argument tuple is made from argv only when a handler
// exists. 1 when a handler stopped it, 0, or kIntError.
int EmitCore(PyObject *obj, PyObject *catchers, PyObject *signal_name, PyObject *args,
             PyObject *const *argv, Py_ssize_t argc) noexcept;

// Calls proc(*a, *b) with the arguments given as arrays.
PyObject *CallWithArrays(PyObject *proc, PyObject *const *a, Py_ssize_t na, PyObject *const *b,
                         Py_ssize_t nb) noexcept;

// destroyed() through the object's table, honouring a Python override: 1, 0 or -1.
int AskDestroyed(DestroyableObject *self) noexcept;

// ---- CDestroyable (destroyable_class.cpp) ---------------------------------------------------

extern PyType_Spec kDestroyableSpec;
extern const DestroyableVtable kDestroyableVtable;

// The module's own functions of the three table methods: a look-up that finds one of these
// has found no override. Set by the module body.
extern PyObject *gDestroyFunc, *gDestroyedFunc, *gGetImplListFunc;

// The bodies of the three table methods, without the look-up for an override.
PyObject *DestroyBody(DestroyableObject *self) noexcept;
PyObject *DestroyedBody(DestroyableObject *self) noexcept;
PyObject *GetImplListBody(DestroyableObject *self) noexcept;

// ---- the Python faces (destroyable_faces.cpp) -----------------------------------------------

extern zorv::FunctionDef gGetLogDef, gSetLogDef, gNoObjDef, gNoArgDef, gGetSignalsForClsDef;

// Makes the types of the closure records of the functions the faces create.
bool ReadyClosureKinds() noexcept;

// Stores the methods of CDestroyable in its dictionary, in the module body's order.
bool DefineMethods(zorv::PackageModule &mod) noexcept;

}  // namespace destroyable

}  // namespace zorvbase
