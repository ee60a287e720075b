// zorvbase.destroyable: objects destroyed explicitly, with named signals connected, emitted and
// disconnected through them, and the emission engine published for other native modules.
//
// Handlers are Python code and may connect, disconnect, emit or destroy anything while an
// emission runs: every object used after such a call is held by a strong reference, and
// fields of records and objects are read again afterwards.
#include <Python.h>

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "closure.h"
#include "destroyable_decls.h"
#include "errors.h"
#include "frame.h"

namespace zorvbase {

// ---- exported variables (shared in place through the capsule table) -------------------------

PyObject *_gEmissionStack = nullptr;
PyObject *_gClassSignalHandlers = nullptr;
PyObject *_gSignalsForCls = nullptr;
PyObject *_kEmptyFrozenset = nullptr;
int _gLogAllEmissions = 0;
PyObject *_gQObjectClass = nullptr;
int _gTriedToImportQObject = 0;
PyObject *_gQtMainloopMod = nullptr;
int _gTriedToImportQtMainloopMod = 0;

namespace {

using zorv::ArgSpec;
using zorv::ClosureKind;
using zorv::FunctionDef;
using zorv::RaiseCannotConvert;
using zorv::RaiseExpected;
using zorv::RaiseNoneAttribute;
using zorv::RaiseNotSubscriptable;
using zorv::Ref;
using zorv::Truth;

// ---- constants ------------------------------------------------------------------------------

PyObject *gGetStr, *gAppendStr, *gProcStr, *gClsStr, *gExtraStr, *gDestroyStr, *gDestroyedStr,
    *gGetImplListStr, *gSignalsStr, *gConnectStr, *gDisconnectStr, *gEmitStr, *gDictStr,
    *gClearStr, *gDestroyImplStr, *gMroStr, *gClassStr, *gOnMainThreadStr, *gRunLaterStr,
    *gLogExceptionStr, *gExceptionStr, *gFormatStr, *gUnionStr, *gDisconnectOnDestroyStr,
    *gClassDisconnectOnDestroyStr, *gClassConnectStr, *gQObjectStr, *gSorvanetStr,
    *gBelmaroModStr, *gFanwickStr, *gPellacorStr, *gLoggingStr, *gValuesStr, *gItemsStr,
    *gCallingFmt, *gFinishedFmt, *gEmitErrorFmt, *gImplErrorPrefix, *gBadSignalFmt,
    *gDelContext;

const zorv::InternedString kStrings[] = {
    {&gGetStr, "get"},
    {&gAppendStr, "append"},
    {&gProcStr, "proc"},
    {&gClsStr, "cls"},
    {&gExtraStr, "extra"},
    {&gDestroyStr, "destroy"},
    {&gDestroyedStr, "destroyed"},
    {&gGetImplListStr, "_get_impl_list"},
    {&gSignalsStr, "signals"},
    {&gConnectStr, "connect"},
    {&gDisconnectStr, "disconnect"},
    {&gEmitStr, "emit"},
    {&gDictStr, "__dict__"},
    {&gClearStr, "clear"},
    {&gDestroyImplStr, "_destroy_impl"},
    {&gMroStr, "mro"},
    {&gClassStr, "__class__"},
    {&gOnMainThreadStr, "OnMainThread"},
    {&gRunLaterStr, "RunLaterOnMainThread"},
    {&gLogExceptionStr, "LogException"},
    {&gExceptionStr, "exception"},
    {&gFormatStr, "format"},
    {&gUnionStr, "union"},
    {&gDisconnectOnDestroyStr, "_CDestroyable__disconnect_on_destroy"},
    {&gClassDisconnectOnDestroyStr, "_CDestroyable__class_disconnect_on_destroy"},
    {&gClassConnectStr, "class_connect"},
    {&gQObjectStr, "QObject"},
    {&gSorvanetStr, "sorvanet"},
    {&gBelmaroModStr, "fanwick.belmaro"},
    {&gFanwickStr, "fanwick"},
    {&gPellacorStr, "pellacor"},
    {&gLoggingStr, "logging"},
    {&gValuesStr, "values"},
    {&gItemsStr, "items"},
    {&gCallingFmt, "Calling handler for signal {}: {}"},
    {&gFinishedFmt, "Handler finished: {}"},
    {&gEmitErrorFmt, "Error during emit(): %r"},
    {&gImplErrorPrefix, "Exception raised while calling: "},
    {&gBadSignalFmt, "Bad signal %s passed to connect"},
    {&gDelContext, "destroyable.CDestroyable.__del__"},
    {nullptr, nullptr},
};

PyObject *gRuntimeError, *gReversed, *gPrint, *gEnumerate, *gAssertionError, *gAttributeError,
    *gTypeError;

const zorv::CachedBuiltin kBuiltins[] = {
    {&gRuntimeError, "RuntimeError"},
    {&gReversed, "reversed"},
    {&gPrint, "print"},
    {&gEnumerate, "enumerate"},
    {&gAssertionError, "AssertionError"},
    {&gAttributeError, "AttributeError"},
    {&gTypeError, "TypeError"},
    {nullptr, nullptr},
};

// The truth of __debug__ at start-up: every assertion of the module follows it.
bool gDebug = true;

bool Body(zorv::PackageModule &mod);

const zorv::ModuleDescription kDescription = {
    "destroyable", "destroyable", kStrings, kBuiltins, Body,
};
zorv::PackageModule gModule(kDescription);

PyTypeObject *gHandlerRecordType = nullptr;
PyTypeObject *gStackItemType = nullptr;
PyTypeObject *gDestroyableType = nullptr;

// The module's own functions of the three table methods: a look-up that finds one of these
// has found no override.
PyObject *gDestroyFunc, *gDestroyedFunc, *gGetImplListFunc;

// ---- small helpers --------------------------------------------------------------------------

// The typed-argument test of a record or item: None raises AttributeError naming `attr`
// (the field that was to be read), another type TypeError.
bool IsA(PyObject *o, PyTypeObject *type, const char *attr) noexcept {
  if (PyObject_TypeCheck(o, type)) [[likely]]
    return true;
  if (o == Py_None) {
    RaiseNoneAttribute(attr);
  } else {
    RaiseCannotConvert(o, type);
  }
  return false;
}

// `d.get(key)` as a new reference, None when missing.
Ref MappingGet(PyObject *d, PyObject *key) noexcept {
  if (PyDict_CheckExact(d)) [[likely]] {
    PyObject *value = PyDict_GetItemWithError(d, key);  // may run the key's __eq__
    if (value) return Ref::take(value);
    if (PyErr_Occurred()) return Ref();
    return Ref::take(Py_None);
  }
  if (d == Py_None) {
    RaiseNoneAttribute("get");
    return Ref();
  }
  return Ref::steal(PyObject_CallMethodOneArg(d, gGetStr, key));
}

bool MappingSet(PyObject *d, PyObject *key, PyObject *value) noexcept {
  if (PyDict_CheckExact(d)) [[likely]]
    return PyDict_SetItem(d, key, value) == 0;
  if (d == Py_None) {
    RaiseNotSubscriptable();
    return false;
  }
  return PyObject_SetItem(d, key, value) == 0;
}

// A handler list value: exactly a list, or None.
bool IsListOrNone(PyObject *o) noexcept {
  if (PyList_CheckExact(o) || o == Py_None) [[likely]]
    return true;
  RaiseExpected("list", o);
  return false;
}

bool Append(PyObject *list, PyObject *item) noexcept {
  if (PyList_CheckExact(list)) [[likely]]
    return PyList_Append(list, item) == 0;
  if (list == Py_None) {
    RaiseNoneAttribute("append");
    return false;
  }
  Ref r = Ref::steal(PyObject_CallMethodOneArg(list, gAppendStr, item));
  return static_cast<bool>(r);
}

// Replaces a field's reference; the old value is released last, since its finaliser may run
// Python code that reads the field.
inline void SetField(PyObject *&field, PyObject *value) noexcept {
  PyObject *old = field;
  field = Py_NewRef(value);
  Py_XDECREF(old);
}

// Calls `logging.exception(message)` while `exc` is the exception being handled, as an except
// block would; the previously handled exception is back in place afterwards.
bool LogHandledException(PyObject *exc, PyObject *message) noexcept {
  PyObject *saved = PyErr_GetHandledException();
  PyErr_SetHandledException(exc);
  Ref logging = Ref::steal(gModule.GetGlobal(gLoggingStr));
  Ref result = logging ? Ref::steal(PyObject_CallMethodOneArg(logging.get(), gExceptionStr,
                                                              message))
                       : Ref();
  PyErr_SetHandledException(saved);
  Py_XDECREF(saved);
  return static_cast<bool>(result);
}

// print(fmt.format(a, b)) / print(fmt.format(a)).
bool PrintFormatted(PyObject *fmt, PyObject *a, PyObject *b) noexcept {
  PyObject *args[3] = {fmt, a, b};
  Ref line = Ref::steal(PyObject_VectorcallMethod(
      gFormatStr, args, (b ? 3 : 2) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!line) return false;
  Ref r = Ref::steal(PyObject_CallOneArg(gPrint, line.get()));
  return static_cast<bool>(r);
}

// ---- records --------------------------------------------------------------------------------

HandlerRecordObject *AsRecord(PyObject *o) noexcept {
  return reinterpret_cast<HandlerRecordObject *>(o);
}
EmissionStackItemObject *AsItem(PyObject *o) noexcept {
  return reinterpret_cast<EmissionStackItemObject *>(o);
}
DestroyableObject *AsDestroyable(PyObject *o) noexcept {
  return reinterpret_cast<DestroyableObject *>(o);
}

PyObject *HandlerRecordNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  HandlerRecordObject *r = AsRecord(o);
  r->signal_name = Py_NewRef(Py_None);
  r->proc = Py_NewRef(Py_None);
  r->extra = Py_NewRef(Py_None);
  r->cls = Py_NewRef(Py_None);
  r->while_alive = Py_NewRef(Py_None);
  return o;
}

// What the exact class called with these positional arguments makes; `extra` is a tuple.
PyObject *NewHandlerRecord(PyObject *signal_name, PyObject *proc, PyObject *extra,
                           PyObject *cls) noexcept {
  PyObject *o = gHandlerRecordType->tp_alloc(gHandlerRecordType, 0);
  if (!o) return nullptr;
  HandlerRecordObject *r = AsRecord(o);
  r->signal_name = Py_NewRef(signal_name);
  r->proc = Py_NewRef(proc);
  r->extra = Py_NewRef(extra);
  r->cls = Py_NewRef(cls);
  r->while_alive = Py_NewRef(Py_None);
  return o;
}

const char *const kRecordNames[] = {"signal_name", "proc", "extra", "cls"};
PyObject *gRecordNameStrs[4];
const ArgSpec kRecordArgs = {"__init__", 4, 4, kRecordNames, gRecordNameStrs};

int HandlerRecordInit(PyObject *o, PyObject *args, PyObject *kwds) noexcept {
  PyObject *a[4];
  if (!zorv::ParseTupleArgs(kRecordArgs, args, kwds, a))
    return gModule.FailWith(-1, "_CHandlerRecord.__init__");
  HandlerRecordObject *r = AsRecord(o);
  SetField(r->signal_name, a[0]);
  SetField(r->proc, a[1]);
  if (!PyTuple_CheckExact(a[2]) && a[2] != Py_None) {
    RaiseExpected("tuple", a[2]);
    return gModule.FailWith(-1, "_CHandlerRecord.__init__");
  }
  SetField(r->extra, a[2]);
  SetField(r->cls, a[3]);
  SetField(r->while_alive, Py_None);
  return 0;
}

int HandlerRecordTraverse(PyObject *o, visitproc visit, void *arg) noexcept {
  HandlerRecordObject *r = AsRecord(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(r->signal_name);
  Py_VISIT(r->proc);
  Py_VISIT(r->extra);
  Py_VISIT(r->cls);
  Py_VISIT(r->while_alive);
  return 0;
}

// A record cleared by the collector can still be read: every field becomes None.
int HandlerRecordClear(PyObject *o) noexcept {
  HandlerRecordObject *r = AsRecord(o);
  SetField(r->signal_name, Py_None);
  SetField(r->proc, Py_None);
  SetField(r->extra, Py_None);
  SetField(r->cls, Py_None);
  SetField(r->while_alive, Py_None);
  return 0;
}

void HandlerRecordDealloc(PyObject *o) noexcept {
  HandlerRecordObject *r = AsRecord(o);
  PyTypeObject *type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  Py_TRASHCAN_BEGIN(o, HandlerRecordDealloc)
  Py_CLEAR(r->signal_name);
  Py_CLEAR(r->proc);
  Py_CLEAR(r->extra);
  Py_CLEAR(r->cls);
  Py_CLEAR(r->while_alive);
  type->tp_free(o);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyObject *StackItemNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  EmissionStackItemObject *item = AsItem(o);
  item->obj = Py_NewRef(Py_None);
  item->signal_name = Py_NewRef(Py_None);
  item->handlers = Py_NewRef(Py_None);
  item->stopped = 0;
  return o;
}

PyObject *NewStackItem(PyObject *obj, PyObject *signal_name, PyObject *handlers) noexcept {
  PyObject *o = gStackItemType->tp_alloc(gStackItemType, 0);
  if (!o) return nullptr;
  EmissionStackItemObject *item = AsItem(o);
  item->obj = Py_NewRef(obj);
  item->signal_name = Py_NewRef(signal_name);
  item->handlers = Py_NewRef(handlers);
  item->stopped = 0;
  return o;
}

const char *const kItemNames[] = {"obj", "signal_name", "handlers"};
PyObject *gItemNameStrs[3];
const ArgSpec kItemArgs = {"__init__", 3, 3, kItemNames, gItemNameStrs};

int StackItemInit(PyObject *o, PyObject *args, PyObject *kwds) noexcept {
  PyObject *a[3];
  if (!zorv::ParseTupleArgs(kItemArgs, args, kwds, a))
    return gModule.FailWith(-1, "_CEmissionStackItem.__init__");
  EmissionStackItemObject *item = AsItem(o);
  SetField(item->obj, a[0]);
  SetField(item->signal_name, a[1]);
  if (!PyList_CheckExact(a[2]) && a[2] != Py_None) {
    RaiseExpected("list", a[2]);
    return gModule.FailWith(-1, "_CEmissionStackItem.__init__");
  }
  SetField(item->handlers, a[2]);
  item->stopped = 0;
  return 0;
}

int StackItemTraverse(PyObject *o, visitproc visit, void *arg) noexcept {
  EmissionStackItemObject *item = AsItem(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(item->obj);
  Py_VISIT(item->signal_name);
  Py_VISIT(item->handlers);
  return 0;
}

int StackItemClear(PyObject *o) noexcept {
  EmissionStackItemObject *item = AsItem(o);
  SetField(item->obj, Py_None);
  SetField(item->signal_name, Py_None);
  SetField(item->handlers, Py_None);
  return 0;
}

void StackItemDealloc(PyObject *o) noexcept {
  EmissionStackItemObject *item = AsItem(o);
  PyTypeObject *type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  Py_TRASHCAN_BEGIN(o, StackItemDealloc)
  Py_CLEAR(item->obj);
  Py_CLEAR(item->signal_name);
  Py_CLEAR(item->handlers);
  type->tp_free(o);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// Field properties: the closure is the field's offset; `kind` of a checked field is the exact
// type it takes besides None.
struct FieldDef {
  Py_ssize_t offset;
  PyTypeObject *exact;  // NULL: any object
  const char *expected;
};

PyObject *&FieldAt(PyObject *o, const FieldDef *f) noexcept {
  return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + f->offset);
}

PyObject *GetField(PyObject *o, void *closure) noexcept {
  return Py_NewRef(FieldAt(o, static_cast<const FieldDef *>(closure)));
}

int SetFieldFace(PyObject *o, PyObject *value, void *closure) noexcept {
  const FieldDef *f = static_cast<const FieldDef *>(closure);
  if (!value) value = Py_None;  // deleting stores None
  if (f->exact && value != Py_None && Py_TYPE(value) != f->exact) {
    RaiseExpected(f->expected, value);
    return -1;
  }
  SetField(FieldAt(o, f), value);
  return 0;
}

FieldDef kRecordSignalName = {offsetof(HandlerRecordObject, signal_name), nullptr, nullptr};
FieldDef kRecordProc = {offsetof(HandlerRecordObject, proc), nullptr, nullptr};
FieldDef kRecordExtra = {offsetof(HandlerRecordObject, extra), &PyTuple_Type, "tuple"};
FieldDef kRecordCls = {offsetof(HandlerRecordObject, cls), nullptr, nullptr};
FieldDef kRecordWhileAlive = {offsetof(HandlerRecordObject, while_alive), nullptr, nullptr};
FieldDef kItemObj = {offsetof(EmissionStackItemObject, obj), nullptr, nullptr};
FieldDef kItemSignalName = {offsetof(EmissionStackItemObject, signal_name), nullptr, nullptr};
FieldDef kItemHandlers = {offsetof(EmissionStackItemObject, handlers), &PyList_Type, "list"};

PyObject *GetStopped(PyObject *o, void *) noexcept {
  return PyBool_FromLong(AsItem(o)->stopped != 0);
}

int SetStopped(PyObject *o, PyObject *value, void *) noexcept {
  if (!value) {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
  }
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  AsItem(o)->stopped = truth;
  return 0;
}

PyGetSetDef kRecordGetSet[] = {
    {"signal_name", GetField, SetFieldFace, nullptr, &kRecordSignalName},
    {"proc", GetField, SetFieldFace, nullptr, &kRecordProc},
    {"extra", GetField, SetFieldFace, nullptr, &kRecordExtra},
    {"cls", GetField, SetFieldFace, nullptr, &kRecordCls},
    {"while_alive", GetField, SetFieldFace, nullptr, &kRecordWhileAlive},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kItemGetSet[] = {
    {"obj", GetField, SetFieldFace, nullptr, &kItemObj},
    {"signal_name", GetField, SetFieldFace, nullptr, &kItemSignalName},
    {"handlers", GetField, SetFieldFace, nullptr, &kItemHandlers},
    {"stopped", GetStopped, SetStopped, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kRecordSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(HandlerRecordNew)},
    {Py_tp_init, reinterpret_cast<void *>(HandlerRecordInit)},
    {Py_tp_dealloc, reinterpret_cast<void *>(HandlerRecordDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(HandlerRecordTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(HandlerRecordClear)},
    {Py_tp_getset, kRecordGetSet},
    {0, nullptr},
};

PyType_Slot kItemSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(StackItemNew)},
    {Py_tp_init, reinterpret_cast<void *>(StackItemInit)},
    {Py_tp_dealloc, reinterpret_cast<void *>(StackItemDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(StackItemTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(StackItemClear)},
    {Py_tp_getset, kItemGetSet},
    {0, nullptr},
};

// Immutable: the native code reads the methods of the exact classes from their native method
// table and their fields directly, so a patched class attribute would be seen by Python alone.
// Python subclasses are mutable classes of their own and override as usual.
constexpr unsigned kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
                                 Py_TPFLAGS_IMMUTABLETYPE;

PyType_Spec kRecordSpec = {"destroyable._CHandlerRecord", sizeof(HandlerRecordObject), 0,
                           kClassFlags, kRecordSlots};
PyType_Spec kItemSpec = {"destroyable._CEmissionStackItem", sizeof(EmissionStackItemObject), 0,
                         kClassFlags, kItemSlots};

// ---- lazy look-ups of the GUI modules -------------------------------------------------------

// `from <module> import <name>` at level 0, with the sys.modules fallback of a submodule.
PyObject *ImportFrom(PyObject *module, PyObject *name) noexcept {
  Ref fromlist = Ref::steal(PyTuple_Pack(1, name));
  if (!fromlist) return nullptr;
  Ref mod = Ref::steal(
      PyImport_ImportModuleLevelObject(module, gModule.globals(), nullptr, fromlist.get(), 0));
  if (!mod) return nullptr;
  PyObject *value = PyObject_GetAttr(mod.get(), name);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  Ref modname = Ref::steal(PyObject_GetAttrString(mod.get(), "__name__"));
  if (modname) {
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", modname.get(), name));
    if (!full) return nullptr;
    value = PyImport_GetModule(full.get());
    if (value || PyErr_Occurred()) return value;
  } else {
    PyErr_Clear();
  }
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  return nullptr;
}

PyObject *LazyLookUp(int &tried, PyObject *&cached, PyObject *module, PyObject *name) noexcept {
  if (!tried) {
    PyObject *value = ImportFrom(module, name);
    if (!value) {
      // An outside GUI module that is missing or broken counts as absent for good; an
      // exception outside Exception (KeyboardInterrupt) leaves the look-up to be tried again.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
      PyErr_Clear();
      value = Py_NewRef(Py_None);
    }
    zorv::SetStatic(cached, value);
    tried = 1;
  }
  return Py_NewRef(cached ? cached : Py_None);
}

PyObject *_GetQObjectClass() noexcept {
  return LazyLookUp(_gTriedToImportQObject, _gQObjectClass, gBelmaroModStr, gQObjectStr);
}

PyObject *_GetQtMainloopMod() noexcept {
  return LazyLookUp(_gTriedToImportQtMainloopMod, _gQtMainloopMod, gFanwickStr, gSorvanetStr);
}

// ---- emission engine ------------------------------------------------------------------------

PyObject *GetLogAllEmissions(int) noexcept { return PyBool_FromLong(_gLogAllEmissions != 0); }

PyObject *SetLogAllEmissions(int log_all, int) noexcept {
  _gLogAllEmissions = log_all;
  Py_RETURN_NONE;
}

// The instance and class-wide handler lists of a signal: each exactly a list or None.
bool LookUpLists(PyObject *catchers, PyObject *signal_name, Ref *own, Ref *shared) noexcept {
  *own = catchers == Py_None ? Ref::take(Py_None) : MappingGet(catchers, signal_name);
  if (!*own || !IsListOrNone(own->get())) return false;
  Ref registry = Ref::take(_gClassSignalHandlers);
  *shared = MappingGet(registry.get(), signal_name);
  return *shared && IsListOrNone(shared->get());
}

bool IsEmpty(PyObject *list) noexcept { return list == Py_None || PyList_GET_SIZE(list) == 0; }

// A new list: the instance records, then the class-wide records whose class `obj` is an
// instance of.
PyObject *CollectHandlers(PyObject *obj, PyObject *own, PyObject *shared) noexcept {
  Ref result = Ref::steal(own == Py_None ? PyList_New(0)
                                         : PyList_GetSlice(own, 0, PyList_GET_SIZE(own)));
  if (!result || shared == Py_None) return result.release();
  // The instance test may run Python code (__instancecheck__), which may change the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(shared); ++i) {
    Ref record = Ref::take(PyList_GET_ITEM(shared, i));
    // A neutralised record (disconnected through a destroyed object) stays listed with cls
    // None: the emission would skip it anyway, and the class test would fail on it.
    if (PyObject_TypeCheck(record.get(), gHandlerRecordType) &&
        AsRecord(record.get())->proc == Py_None)
      continue;
    Ref cls = Py_TYPE(record.get()) == gHandlerRecordType
                  ? Ref::take(AsRecord(record.get())->cls)
                  : Ref::steal(PyObject_GetAttr(record.get(), gClsStr));
    if (!cls) return nullptr;
    int is = PyObject_IsInstance(obj, cls.get());
    if (is < 0) return nullptr;
    if (is && PyList_Append(result.get(), record.get()) < 0) return nullptr;
  }
  return result.release();
}

PyObject *_GetHandlers(PyObject *obj, PyObject *catchers, PyObject *signal_name) noexcept {
  Ref own, shared;
  if (!LookUpLists(catchers, signal_name, &own, &shared))
    return gModule.FailWith(nullptr, "_GetHandlers");
  PyObject *result = CollectHandlers(obj, own.get(), shared.get());
  return result ? result : gModule.FailWith(nullptr, "_GetHandlers");
}

// Calls proc(*args) with args and extra given as arrays; a bound method borrows the free slot
// in front of the arguments, as the interpreter's own method calls do.
PyObject *CallWithArrays(PyObject *proc, PyObject *const *a, Py_ssize_t na, PyObject *const *b,
                         Py_ssize_t nb) noexcept {
  constexpr Py_ssize_t kSmall = 8;
  PyObject *small[kSmall + 1];
  Py_ssize_t n = na + nb;
  PyObject **stack = n < kSmall ? small : PyMem_New(PyObject *, n + 1);
  if (!stack) return PyErr_NoMemory();
  std::memcpy(stack + 1, a, na * sizeof(PyObject *));
  if (nb) std::memcpy(stack + 1 + na, b, nb * sizeof(PyObject *));
  PyObject *result =
      PyObject_Vectorcall(proc, stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (stack != small) PyMem_Free(stack);
  return result;
}

// The handler call proper: proc(*args), where args may be a non-tuple from a native caller.
PyObject *CallHandler(PyObject *proc, PyObject *args) noexcept {
  if (PyTuple_CheckExact(args)) [[likely]]
    return CallWithArrays(proc, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr, 0);
  if (args == Py_None) {
    zorv::RaiseNotIterable();
    return nullptr;
  }
  Ref tuple = Ref::steal(PySequence_Tuple(args));
  if (!tuple) return nullptr;
  return PyObject_Call(proc, tuple.get(), nullptr);
}

PyObject *_EmitToSingleHandler(HandlerRecordObject *record, PyObject *args) noexcept {
  constexpr const char *kWhere = "_EmitToSingleHandler";
  if (reinterpret_cast<PyObject *>(record) == Py_None) [[unlikely]] {
    RaiseNoneAttribute("extra");
    return gModule.FailWith(nullptr, kWhere);
  }
  Ref hold = Ref::take(reinterpret_cast<PyObject *>(record));
  Ref extra = Ref::take(record->extra);
  Py_ssize_t nextra;
  if (PyTuple_CheckExact(extra.get())) [[likely]] {
    nextra = PyTuple_GET_SIZE(extra.get());
  } else if (extra.get() == Py_None) {
    zorv::RaiseNoLen();
    return gModule.FailWith(nullptr, kWhere);
  } else if ((nextra = PyObject_Size(extra.get())) < 0) {
    return gModule.FailWith(nullptr, kWhere);
  }
  Ref joined;  // args + extra, when that cannot be passed as two arrays
  bool arrays = nextra == 0 || (PyTuple_CheckExact(args) && PyTuple_CheckExact(extra.get()));
  if (!arrays) {
    joined = Ref::steal(PyNumber_Add(args, extra.get()));
    if (!joined) return gModule.FailWith(nullptr, kWhere);
  }

  Ref trace = Ref::take(Py_None);
  if (_gLogAllEmissions) [[unlikely]] {
    Ref proc = Ref::take(record->proc);
    trace = Ref::steal(PyObject_Repr(proc.get()));
    if (!trace) return gModule.FailWith(nullptr, kWhere);
    Ref name = Ref::take(record->signal_name);
    if (!PrintFormatted(gCallingFmt, name.get(), trace.get()))
      return gModule.FailWith(nullptr, kWhere);
  }

  Ref proc = Ref::take(record->proc);
  Ref result;
  if (!arrays) {
    result = Ref::steal(CallHandler(proc.get(), joined.get()));
  } else if (nextra == 0) {
    result = Ref::steal(CallHandler(proc.get(), args));
  } else {
    result = Ref::steal(CallWithArrays(proc.get(), &PyTuple_GET_ITEM(args, 0),
                                       PyTuple_GET_SIZE(args), &PyTuple_GET_ITEM(extra.get(), 0),
                                       nextra));
  }
  if (!result) [[unlikely]] {
    // Every exception of a handler is logged and swallowed, KeyboardInterrupt included.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::steal(PyObject_Repr(proc.get()));
    Ref message = text ? Ref::steal(PyUnicode_Format(gEmitErrorFmt, text.get())) : Ref();
    if (!message || !LogHandledException(exc.get(), message.get()))
      return gModule.FailWith(nullptr, kWhere);
  }

  if (_gLogAllEmissions) [[unlikely]] {
    if (!PrintFormatted(gFinishedFmt, trace.get(), nullptr))
      return gModule.FailWith(nullptr, kWhere);
  }
  Py_RETURN_NONE;
}

// Deletes the last item of the emission stack; an error there replaces a pending one.
bool PopEmission() noexcept {
  Ref stack = Ref::take(_gEmissionStack);
  if (PyList_CheckExact(stack.get()) && PyList_GET_SIZE(stack.get()) > 0) [[likely]] {
    // What `del stack[-1]` does to a list, without the slice machinery; the item is released
    // after the list is consistent again, since its release may run Python code.
    Py_ssize_t n = PyList_GET_SIZE(stack.get());
    PyObject *last = PyList_GET_ITEM(stack.get(), n - 1);
    Py_SET_SIZE(reinterpret_cast<PyVarObject *>(stack.get()), n - 1);
    Py_DECREF(last);
    return true;
  }
  PyObject *pending = PyErr_GetRaisedException();
  if (stack.get() == Py_None) RaiseNotSubscriptable();
  if (stack.get() == Py_None || PySequence_DelItem(stack.get(), -1) < 0) {
    if (pending) {
      PyObject *now = PyErr_GetRaisedException();
      PyException_SetContext(now, pending);
      PyErr_SetRaisedException(now);
    }
    return false;
  }
  if (pending) PyErr_SetRaisedException(pending);
  return true;
}

// One emission. The argument tuple is `args`, or made from argv only when a handler exists:
// the answer "no handlers" allocates nothing.
int EmitCore(PyObject *obj, PyObject *catchers, PyObject *signal_name, PyObject *args,
             PyObject *const *argv, Py_ssize_t argc) noexcept {
  constexpr const char *kWhere = "_Emit";
  Ref own, shared;
  if (!LookUpLists(catchers, signal_name, &own, &shared))
    return gModule.FailWith(kIntError, kWhere);
  if (IsEmpty(own.get()) && IsEmpty(shared.get())) return 0;
  Ref handlers = Ref::steal(CollectHandlers(obj, own.get(), shared.get()));
  if (!handlers) return gModule.FailWith(kIntError, kWhere);
  if (PyList_GET_SIZE(handlers.get()) == 0) return 0;
  own.reset();
  shared.reset();
  Ref tuple;
  if (!args) {
    tuple = Ref::steal(zorv::TupleFromArray(argv, argc));
    if (!tuple) return gModule.FailWith(kIntError, kWhere);
    args = tuple.get();
  }

  Ref item = Ref::steal(NewStackItem(obj, signal_name, handlers.get()));
  if (!item) return gModule.FailWith(kIntError, kWhere);
  {
    Ref stack = Ref::take(_gEmissionStack);
    if (!Append(stack.get(), item.get())) return gModule.FailWith(kIntError, kWhere);
  }

  int result = 0;
  // The list is reachable as the item's `handlers`, so a handler may change it: the length is
  // tested at every step and each record held while it runs.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
    Ref element = Ref::take(PyList_GET_ITEM(handlers.get(), i));
    if (!IsA(element.get(), gHandlerRecordType, "proc")) [[unlikely]] {
      result = kIntError;
      break;
    }
    HandlerRecordObject *record = AsRecord(element.get());
    if (record->proc == Py_None) continue;  // disconnected during this emission
    Ref done = Ref::steal(_EmitToSingleHandler(record, args));
    if (!done) [[unlikely]] {
      result = kIntError;
      break;
    }
    if (AsItem(item.get())->stopped) {
      result = 1;
      break;
    }
  }
  if (!PopEmission()) result = kIntError;
  if (result == kIntError) gModule.AddTraceback(kWhere);
  return result;
}

int _Emit(PyObject *obj, PyObject *catchers, PyObject *signal_name, PyObject *args) noexcept {
  return EmitCore(obj, catchers, signal_name, args, nullptr, 0);
}

int _EmitStopByName(PyObject *obj, PyObject *signal_name) noexcept {
  constexpr const char *kWhere = "_EmitStopByName";
  Ref stack = Ref::take(_gEmissionStack);
  if (stack.get() == Py_None) {
    zorv::RaiseNotIterable();
    return gModule.FailWith(kIntError, kWhere);
  }
  // Comparisons run Python code that may change the stack: items are held, and the position
  // is tested against the current length as the list's reverse iterator does.
  auto visit = [&](PyObject *o) noexcept -> int {  // 1 matched, 0 not, -1 error
    Ref element = Ref::take(o);
    if (!IsA(element.get(), gStackItemType, "obj")) return -1;
    EmissionStackItemObject *item = AsItem(element.get());
    Ref itemObj = Ref::take(item->obj);
    int eq = PyObject_RichCompareBool(itemObj.get(), obj, Py_EQ);
    if (eq <= 0) return eq;
    Ref itemName = Ref::take(item->signal_name);
    eq = PyObject_RichCompareBool(itemName.get(), signal_name, Py_EQ);
    if (eq <= 0) return eq;
    item->stopped = 1;
    return 1;
  };
  if (PyList_CheckExact(stack.get())) [[likely]] {
    for (Py_ssize_t i = PyList_GET_SIZE(stack.get()) - 1; i >= 0; --i) {
      if (i >= PyList_GET_SIZE(stack.get())) break;
      int r = visit(PyList_GET_ITEM(stack.get(), i));
      if (r < 0) return gModule.FailWith(kIntError, kWhere);
      if (r) return 0;
    }
    return 0;
  }
  Ref it = Ref::steal(PyObject_CallOneArg(gReversed, stack.get()));
  if (!it) return gModule.FailWith(kIntError, kWhere);
  while (PyObject *next = PyIter_Next(it.get())) {
    int r = visit(next);
    Py_DECREF(next);
    if (r < 0) return gModule.FailWith(kIntError, kWhere);
    if (r) return 0;
  }
  return PyErr_Occurred() ? gModule.FailWith(kIntError, kWhere) : 0;
}

int _RemoveFromDict(PyObject *d, HandlerRecordObject *record) noexcept {
  constexpr const char *kWhere = "_RemoveFromDict";
  PyObject *r = reinterpret_cast<PyObject *>(record);
  if (d == Py_None) {
    RaiseNoneAttribute("get");
    return gModule.FailWith(kIntError, kWhere);
  }
  if (r == Py_None) {
    RaiseNoneAttribute("signal_name");
    return gModule.FailWith(kIntError, kWhere);
  }
  Ref hold = Ref::take(r);
  Ref name = Ref::take(record->signal_name);
  Ref list = MappingGet(d, name.get());
  if (!list || !IsListOrNone(list.get())) return gModule.FailWith(kIntError, kWhere);
  if (list.get() == Py_None) return 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    if (PyList_GET_ITEM(list.get(), i) != r) continue;
    if (PyList_SetSlice(list.get(), i, i + 1, nullptr) < 0)
      return gModule.FailWith(kIntError, kWhere);
    if (PyList_GET_SIZE(list.get()) == 0) {
      Ref key = Ref::take(record->signal_name);
      if (PyObject_DelItem(d, key.get()) < 0) return gModule.FailWith(kIntError, kWhere);
    }
    return 1;
  }
  return 0;
}

PyObject *_ClearHandler(HandlerRecordObject *record) noexcept;

int _Disconnect(PyObject *first, PyObject *second, HandlerRecordObject *record) noexcept {
  constexpr const char *kWhere = "_Disconnect";
  int found = 0;
  if (first != Py_None) {
    found = _RemoveFromDict(first, record);
    if (found < 0) return gModule.FailWith(kIntError, kWhere);
  }
  if (!found) {
    found = _RemoveFromDict(second, record);
    if (found < 0) return gModule.FailWith(kIntError, kWhere);
  }
  Ref done = Ref::steal(_ClearHandler(record));
  if (!done) return gModule.FailWith(kIntError, kWhere);
  return found;
}

// destroyed() through the object's table, honouring a Python override: 1, 0 or -1.
int AskDestroyed(DestroyableObject *self) noexcept {
  Ref r = Ref::steal(self->vtab->destroyed(self, 0));
  if (!r) return -1;
  return Truth(r.get());
}

PyObject *_ClearWhileAlive(HandlerRecordObject *record) noexcept {
  constexpr const char *kWhere = "_ClearWhileAlive";
  if (reinterpret_cast<PyObject *>(record) == Py_None) {
    RaiseNoneAttribute("while_alive");
    return gModule.FailWith(nullptr, kWhere);
  }
  if (record->while_alive == Py_None) Py_RETURN_NONE;
  // The link is taken out of the record first: undoing it runs Python code that may come back
  // here for the same record.
  Ref link = Ref::steal(record->while_alive);
  record->while_alive = Py_NewRef(Py_None);

  Ref other = Ref::steal(PySequence_GetItem(link.get(), 0));
  if (!other) return gModule.FailWith(nullptr, kWhere);
  if (PyObject_TypeCheck(other.get(), gDestroyableType)) {
    int destroyed = AskDestroyed(AsDestroyable(other.get()));
    if (destroyed < 0) return gModule.FailWith(nullptr, kWhere);
    if (!destroyed) {
      Ref token = Ref::steal(PySequence_GetItem(link.get(), 1));
      if (!token) return gModule.FailWith(nullptr, kWhere);
      Ref r = Ref::steal(PyObject_CallMethodOneArg(other.get(), gDisconnectStr, token.get()));
      if (!r) return gModule.FailWith(nullptr, kWhere);
      Py_RETURN_NONE;
    }
  }
  Ref qobject = Ref::steal(_GetQObjectClass());
  if (!qobject) return gModule.FailWith(nullptr, kWhere);
  if (qobject.get() == Py_None) Py_RETURN_NONE;
  int is = PyObject_IsInstance(other.get(), qobject.get());
  if (is < 0) return gModule.FailWith(nullptr, kWhere);
  if (!is) Py_RETURN_NONE;
  Ref token = Ref::steal(PySequence_GetItem(link.get(), 1));
  if (!token) return gModule.FailWith(nullptr, kWhere);
  Ref signal = Ref::steal(PyObject_GetAttr(other.get(), gDestroyedStr));
  Ref r = signal ? Ref::steal(PyObject_CallMethodOneArg(signal.get(), gDisconnectStr, token.get()))
                 : Ref();
  if (!r) {
    // The Qt side may have dropped the connection already.
    if (!PyErr_ExceptionMatches(gRuntimeError)) return gModule.FailWith(nullptr, kWhere);
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

PyObject *gEmptyTuple;

PyObject *_ClearHandler(HandlerRecordObject *record) noexcept {
  Ref done = Ref::steal(_ClearWhileAlive(record));
  if (!done) return gModule.FailWith(nullptr, "_ClearHandler");
  SetField(record->proc, Py_None);
  SetField(record->extra, gEmptyTuple);
  SetField(record->cls, Py_None);
  Py_RETURN_NONE;
}

// ---- CDestroyable: the native method table --------------------------------------------------

// Whether a call through the table must look for a Python override: only classes that Python
// code made, abstract ones and those whose instances have a dictionary can have one.
bool MayBeOverridden(PyObject *self) noexcept {
  PyTypeObject *type = Py_TYPE(self);
  if (type == gDestroyableType) [[likely]]
    return false;
  return (type->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT)) ||
         type->tp_dictoffset != 0;
}

// Looks `name` up on the object; a result other than the module's own function `own` is the
// override. Returns 1 with *override set, 0 for no override, -1 on error.
int FindOverride(PyObject *self, PyObject *name, PyObject *own, Ref *override) noexcept {
  Ref found = Ref::steal(PyObject_GetAttr(self, name));
  if (!found) return -1;
  PyObject *f = found.get();
  if (f == own || (PyMethod_Check(f) && PyMethod_GET_FUNCTION(f) == own)) return 0;
  *override = std::move(found);
  return 1;
}

template <PyObject *(*Body)(DestroyableObject *)>
PyObject *Dispatch(DestroyableObject *self, int skip_dispatch, PyObject *name,
                   PyObject *own) noexcept {
  PyObject *o = reinterpret_cast<PyObject *>(self);
  if (!skip_dispatch && MayBeOverridden(o)) {
    Ref override;
    int r = FindOverride(o, name, own, &override);
    if (r < 0) return nullptr;
    if (r) return PyObject_CallNoArgs(override.get());
  }
  return Body(self);
}

PyObject *DestroyedBody(DestroyableObject *self) noexcept {
  return PyBool_FromLong(self->fDestroyed != 0);
}

PyObject *GetImplListBody(DestroyableObject *self) noexcept {
  constexpr const char *kWhere = "CDestroyable._get_impl_list";
  PyObject *o = reinterpret_cast<PyObject *>(self);
  if (gDebug && PyType_Check(o)) {
    PyErr_SetNone(gAssertionError);
    return gModule.FailWith(nullptr, kWhere);
  }
  Ref cls = Ref::steal(PyObject_GetAttr(o, gClassStr));
  if (!cls) return gModule.FailWith(nullptr, kWhere);
  // The order is computed afresh with type's own mro(), not taken from __mro__.
  Ref mro = Ref::steal(PyObject_CallMethodOneArg(reinterpret_cast<PyObject *>(&PyType_Type),
                                                 gMroStr, cls.get()));
  if (!mro) return gModule.FailWith(nullptr, kWhere);
  Ref result = Ref::steal(PyList_New(0));
  Ref it = result ? Ref::steal(PyObject_GetIter(mro.get())) : Ref();
  if (!it) return gModule.FailWith(nullptr, kWhere);
  while (PyObject *next = PyIter_Next(it.get())) {
    Ref klass = Ref::steal(next);
    Ref impl;
    if (Py_IS_TYPE(klass.get(), &PyType_Type)) [[likely]] {
      // A class of the plain metaclass: its __dict__ is a read-only view of this dict.
      Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(klass.get())));
      impl = MappingGet(dict.get(), gDestroyImplStr);
    } else {
      Ref dict = Ref::steal(PyObject_GetAttr(klass.get(), gDictStr));
      impl = dict ? MappingGet(dict.get(), gDestroyImplStr) : Ref();
    }
    if (!impl) return gModule.FailWith(nullptr, kWhere);
    if (impl.get() != Py_None && PyList_Append(result.get(), impl.get()) < 0)
      return gModule.FailWith(nullptr, kWhere);
  }
  if (PyErr_Occurred()) return gModule.FailWith(nullptr, kWhere);
  return result.release();
}

// Calls one clean-up hook; its exceptions are logged and swallowed.
bool CallDestroyImpl(PyObject *impl, PyObject *self) noexcept {
  Ref r = Ref::steal(PyObject_CallOneArg(impl, self));
  if (r) return true;
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref text = Ref::steal(PyObject_Repr(impl));
  Ref message = text ? Ref::steal(PyUnicode_Concat(gImplErrorPrefix, text.get())) : Ref();
  return message && LogHandledException(exc.get(), message.get());
}

// Applies `step` to each element of `seq`: a list or tuple by index (re-reading the length,
// since `step` may run Python code), anything else by iteration.
template <class Step>
bool ForEach(PyObject *seq, Step step) noexcept {
  if (PyList_Check(seq) || PyTuple_Check(seq)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
      Ref element = Ref::take(PySequence_Fast_GET_ITEM(seq, i));
      if (!step(element.get())) return false;
    }
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(seq));
  if (!it) return false;
  while (PyObject *next = PyIter_Next(it.get())) {
    Ref element = Ref::steal(next);
    if (!step(element.get())) return false;
  }
  return !PyErr_Occurred();
}

PyObject *DestroyBody(DestroyableObject *self) noexcept {
  constexpr const char *kWhere = "CDestroyable.destroy";
  PyObject *o = reinterpret_cast<PyObject *>(self);
  int destroyed = AskDestroyed(self);
  if (destroyed < 0) return gModule.FailWith(nullptr, kWhere);
  if (destroyed) Py_RETURN_NONE;
  self->fDestroyed = 1;

  {
    PyObject *args[3] = {o, gDestroyStr, o};
    Ref r = Ref::steal(
        PyObject_VectorcallMethod(gEmitStr, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r) return gModule.FailWith(nullptr, kWhere);
  }

  Ref impls = Ref::steal(self->vtab->_get_impl_list(self, 0));
  if (!impls) return gModule.FailWith(nullptr, kWhere);
  if (!ForEach(impls.get(), [o](PyObject *impl) noexcept { return CallDestroyImpl(impl, o); }))
    return gModule.FailWith(nullptr, kWhere);

  // Re-read: the handlers and hooks above may have replaced the dict.
  if (self->fSignalCatchers != Py_None) {
    Ref catchers = Ref::take(self->fSignalCatchers);
    Ref lists = Ref::steal(PyDict_CheckExact(catchers.get())
                               ? PyDict_Values(catchers.get())
                               : PyObject_CallMethodNoArgs(catchers.get(), gValuesStr));
    if (lists && !PyList_CheckExact(lists.get())) lists = Ref::steal(PySequence_List(lists.get()));
    if (!lists) return gModule.FailWith(nullptr, kWhere);
    auto clearLinks = [](PyObject *list) noexcept {
      return ForEach(list, [](PyObject *record) noexcept {
        if (!PyObject_TypeCheck(record, gHandlerRecordType)) {
          if (record == Py_None) {
            RaiseNoneAttribute("while_alive");
          } else {
            RaiseCannotConvert(record, gHandlerRecordType);
          }
          return false;
        }
        Ref r = Ref::steal(_ClearWhileAlive(AsRecord(record)));
        return static_cast<bool>(r);
      });
    };
    if (!ForEach(lists.get(), clearLinks)) return gModule.FailWith(nullptr, kWhere);
  }
  SetField(self->fSignalCatchers, Py_None);

  Ref dict = Ref::steal(PyObject_GetAttr(o, gDictStr));
  if (dict) {
    Ref r = Ref::steal(PyObject_CallMethodNoArgs(dict.get(), gClearStr));
    if (!r) return gModule.FailWith(nullptr, kWhere);
  } else if (PyErr_ExceptionMatches(gAttributeError)) {
    PyErr_Clear();
  } else {
    return gModule.FailWith(nullptr, kWhere);
  }
  self->fDestroyed = 1;
  Py_RETURN_NONE;
}

PyObject *DestroySlot(DestroyableObject *self, int skip_dispatch) noexcept {
  return Dispatch<DestroyBody>(self, skip_dispatch, gDestroyStr, gDestroyFunc);
}
PyObject *DestroyedSlot(DestroyableObject *self, int skip_dispatch) noexcept {
  return Dispatch<DestroyedBody>(self, skip_dispatch, gDestroyedStr, gDestroyedFunc);
}
PyObject *GetImplListSlot(DestroyableObject *self, int skip_dispatch) noexcept {
  return Dispatch<GetImplListBody>(self, skip_dispatch, gGetImplListStr, gGetImplListFunc);
}

const DestroyableVtable kDestroyableVtable = {DestroySlot, DestroyedSlot, GetImplListSlot};

// ---- CDestroyable: the type -----------------------------------------------------------------

PyObject *DestroyableNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  DestroyableObject *self = AsDestroyable(o);
  self->vtab = &kDestroyableVtable;
  self->fSignalCatchers = Py_NewRef(Py_None);
  self->fDestroyed = 0;
  self->fAlwaysDestroyOnMainThread = 0;
  return o;
}

const char *const kInitNames[] = {"signals"};
PyObject *gInitNameStrs[1];
const ArgSpec kInitArgs = {"__init__", 0, 1, kInitNames, gInitNameStrs};

int DestroyableInit(PyObject *o, PyObject *args, PyObject *kwds) noexcept {
  constexpr const char *kWhere = "CDestroyable.__init__";
  PyObject *signals;
  if (!zorv::ParseTupleArgs(kInitArgs, args, kwds, &signals)) return gModule.FailWith(-1, kWhere);
  if (!signals) signals = gEmptyTuple;
  Ref hold = Ref::take(signals);
  DestroyableObject *self = AsDestroyable(o);

  Ref registry = Ref::take(_gSignalsForCls);
  Ref cls = Ref::take(reinterpret_cast<PyObject *>(Py_TYPE(o)));
  Ref existing = MappingGet(registry.get(), cls.get());
  if (!existing) return gModule.FailWith(-1, kWhere);
  if (existing.get() == Py_None) {
    Ref names = Ref::steal(PySequence_List(signals));
    if (!names || PyList_Append(names.get(), gDestroyStr) < 0) return gModule.FailWith(-1, kWhere);
    Ref set = Ref::steal(PySet_New(names.get()));
    if (!set || !MappingSet(registry.get(), cls.get(), set.get()))
      return gModule.FailWith(-1, kWhere);
  } else if (gDebug) {
    bool ok = ForEach(signals, [&](PyObject *name) noexcept {
      int in = PySequence_Contains(existing.get(), name);
      if (in == 0) PyErr_SetNone(gAssertionError);
      return in > 0;
    });
    if (!ok) return gModule.FailWith(-1, kWhere);
    int in = PySequence_Contains(existing.get(), gDestroyStr);
    if (in <= 0) {
      if (in == 0) PyErr_SetNone(gAssertionError);
      return gModule.FailWith(-1, kWhere);
    }
  }

  Ref catchers = Ref::steal(PyDict_New());
  if (!catchers) return gModule.FailWith(-1, kWhere);
  SetField(self->fSignalCatchers, catchers.get());
  self->fDestroyed = 0;
  self->fAlwaysDestroyOnMainThread = 0;

  Ref mainloop = Ref::steal(_GetQtMainloopMod());
  if (!mainloop) return gModule.FailWith(-1, kWhere);
  if (mainloop.get() != Py_None) {
    Ref on = Ref::steal(PyObject_CallMethodNoArgs(mainloop.get(), gOnMainThreadStr));
    int truth = on ? Truth(on.get()) : -1;
    if (truth < 0) return gModule.FailWith(-1, kWhere);
    self->fAlwaysDestroyOnMainThread = truth;
  }
  return 0;
}

// The protected block of the finaliser.
bool FinalizeBody(DestroyableObject *self) noexcept {
  PyObject *o = reinterpret_cast<PyObject *>(self);
  int destroyed = AskDestroyed(self);
  if (destroyed < 0) return false;
  if (!destroyed && self->fAlwaysDestroyOnMainThread) {
    Ref mainloop = Ref::steal(_GetQtMainloopMod());
    if (!mainloop) return false;
    if (mainloop.get() != Py_None) {
      Ref on = Ref::steal(PyObject_CallMethodNoArgs(mainloop.get(), gOnMainThreadStr));
      int truth = on ? Truth(on.get()) : -1;
      if (truth < 0) return false;
      if (!truth) {
        // The bound method keeps the object alive until the main thread has destroyed it.
        Ref bound = Ref::steal(PyObject_GetAttr(o, gDestroyStr));
        Ref r = bound ? Ref::steal(PyObject_CallMethodOneArg(mainloop.get(), gRunLaterStr,
                                                             bound.get()))
                      : Ref();
        return static_cast<bool>(r);
      }
    }
  }
  Ref r = Ref::steal(self->vtab->destroy(self, 0));
  return static_cast<bool>(r);
}

// The interpreter's report of an exception nobody can receive: the traceback on standard
// error, then the unraisable hook. Displayed rather than printed: printing a SystemExit would
// end the process from inside a finaliser.
void ReportUnraisable() noexcept {
  PyObject *exc = PyErr_GetRaisedException();
  PyErr_DisplayException(exc);
  PyErr_SetRaisedException(exc);
  PyErr_WriteUnraisable(gDelContext);
}

void DestroyableFinalize(PyObject *o) noexcept {
  DestroyableObject *self = AsDestroyable(o);
  if (self->fSignalCatchers == Py_None) return;
  PyObject *saved = PyErr_GetRaisedException();
  if (!FinalizeBody(self)) {
    gModule.AddTraceback("CDestroyable.__del__");
    if (gDebug) {
      Ref exc = Ref::steal(PyErr_GetRaisedException());
      PyObject *handled = PyErr_GetHandledException();
      PyErr_SetHandledException(exc.get());
      Ref pellacor = Ref::steal(gModule.GetGlobal(gPellacorStr));
      Ref r = pellacor ? Ref::steal(PyObject_CallMethodNoArgs(pellacor.get(), gLogExceptionStr))
                       : Ref();
      PyErr_SetHandledException(handled);
      Py_XDECREF(handled);
      if (!r) ReportUnraisable();
    } else {
      ReportUnraisable();
    }
  }
  PyErr_SetRaisedException(saved);
}

int DestroyableTraverse(PyObject *o, visitproc visit, void *arg) noexcept {
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(AsDestroyable(o)->fSignalCatchers);
  return 0;
}

int DestroyableClear(PyObject *o) noexcept {
  SetField(AsDestroyable(o)->fSignalCatchers, Py_None);
  return 0;
}

void DestroyableDealloc(PyObject *o) noexcept {
  PyTypeObject *type = Py_TYPE(o);
  // The finaliser runs Python code and may resurrect the object; it is called on a tracked
  // object with a temporary reference, as the interpreter's own deallocators do.
  if (type->tp_finalize && PyObject_CallFinalizerFromDealloc(o) < 0) return;
  PyObject_GC_UnTrack(o);
  Py_TRASHCAN_BEGIN(o, DestroyableDealloc)
  Py_CLEAR(AsDestroyable(o)->fSignalCatchers);
  type->tp_free(o);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyType_Slot kDestroyableSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(DestroyableNew)},
    {Py_tp_init, reinterpret_cast<void *>(DestroyableInit)},
    {Py_tp_finalize, reinterpret_cast<void *>(DestroyableFinalize)},
    {Py_tp_dealloc, reinterpret_cast<void *>(DestroyableDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(DestroyableTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(DestroyableClear)},
    {0, nullptr},
};

PyType_Spec kDestroyableSpec = {"destroyable.CDestroyable", sizeof(DestroyableObject), 0,
                                kClassFlags, kDestroyableSlots};

// ---- Python faces: argument parsing ---------------------------------------------------------

// Every parameter of these faces is required.
#define DESTROYABLE_ARGS(var, fn, ...) \
  ZORV_ARG_SPEC(var, fn, static_cast<Py_ssize_t>(std::size(var##Names)), __VA_ARGS__)

// The named parameters of a face that collects further positional arguments into `*rest`
// (a new tuple). Keywords never reach the collected part.
bool ParseStar(const ArgSpec &spec, PyObject *const *args, size_t nargsf, PyObject *kwnames,
               PyObject **out, Ref *rest) noexcept {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  bool haveKeywords = kwnames && PyTuple_GET_SIZE(kwnames) > 0;
  if (nargs <= spec.total) {
    if (nargs < spec.required && !haveKeywords) {
      zorv::RaiseArgCount(spec.function, false, spec.required, spec.total, nargs);
      return false;
    }
    if (!zorv::ParseArgs(spec, args, nargs, kwnames, out)) return false;
    *rest = Ref::take(gEmptyTuple);
    return true;
  }
  if (haveKeywords) {
    // Every named parameter is already given by position: any keyword repeats one or is
    // unknown, and ParseArgs reports which. The keyword values follow all positional ones.
    zorv::ParseArgs(spec, args + (nargs - spec.total), spec.total, kwnames, out);
    return false;
  }
  for (Py_ssize_t i = 0; i < spec.total; ++i) out[i] = args[i];
  *rest = Ref::steal(zorv::TupleFromArray(args + spec.total, nargs - spec.total));
  return static_cast<bool>(*rest);
}

// `self` of a method face; a method taken from the class may be called with anything.
DestroyableObject *SelfOf(PyObject *self, const char *method) noexcept {
  if (PyObject_TypeCheck(self, gDestroyableType)) [[likely]]
    return AsDestroyable(self);
  PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
               method, gDestroyableType->tp_name, Py_TYPE(self)->tp_name);
  return nullptr;
}

// The record argument of the class-wide disconnect operations: a record or None.
bool IsRecordOrNone(PyObject *o) noexcept {
  if (o == Py_None || PyObject_TypeCheck(o, gHandlerRecordType)) return true;
  RaiseCannotConvert(o, gHandlerRecordType);
  return false;
}

// ---- Python faces: module functions ---------------------------------------------------------

const ArgSpec kGetLogArgs = {"GetLogAllEmissions", 0, 0, nullptr, nullptr};

PyObject *GetLogAllEmissionsFace(PyObject *, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames) noexcept {
  if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
    if (!zorv::ParseArgs(kGetLogArgs, args, PyVectorcall_NARGS(nargsf), kwnames, nullptr))
      return gModule.FailWith(nullptr, "GetLogAllEmissions");
  }
  return GetLogAllEmissions(1);
}

DESTROYABLE_ARGS(kSetLogArgs, "SetLogAllEmissions", "log_all");

PyObject *SetLogAllEmissionsFace(PyObject *, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames) noexcept {
  PyObject *log_all;
  if (!zorv::ParseVectorcall(kSetLogArgs, args, nargsf, kwnames, &log_all))
    return gModule.FailWith(nullptr, "SetLogAllEmissions");
  int truth = PyObject_IsTrue(log_all);
  if (truth < 0) return gModule.FailWith(nullptr, "SetLogAllEmissions");
  return SetLogAllEmissions(truth, 1);
}

ClosureKind gNoObjScope("destroyable._NoObjCallbackScope");
ClosureKind gNoArgScope("destroyable._NoArgCallbackScope");
ClosureKind gConnectScope("destroyable._ConnectWhileAliveScope");
ClosureKind gClassConnectScope("destroyable._ClassConnectWhileAliveScope");

DESTROYABLE_ARGS(kNoObjLambdaArgs, "<lambda>", "_obj");

PyObject *NoObjLambda(PyObject *self, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  PyObject *obj;
  Ref rest;
  if (!ParseStar(kNoObjLambdaArgs, args, nargsf, kwnames, &obj, &rest))
    return gModule.FailWith(nullptr, "NoObjCallback.<locals>.<lambda>");
  Ref callback = ClosureKind::Cell(self, 0);
  PyObject *result = PyObject_Call(callback.get(), rest.get(), nullptr);
  return result ? result : gModule.FailWith(nullptr, "NoObjCallback.<locals>.<lambda>");
}

PyObject *NoArgLambda(PyObject *self, PyObject *const *, size_t, PyObject *kwnames) noexcept {
  if (!zorv::RejectKeywords("<lambda>", kwnames))
    return gModule.FailWith(nullptr, "NoArgCallback.<locals>.<lambda>");
  Ref callback = ClosureKind::Cell(self, 0);
  PyObject *result = PyObject_CallNoArgs(callback.get());
  return result ? result : gModule.FailWith(nullptr, "NoArgCallback.<locals>.<lambda>");
}

FunctionDef gNoObjLambdaDef = {"<lambda>", "NoObjCallback.<locals>.<lambda>", nullptr,
                               NoObjLambda, &kNoObjLambdaArgs, "args"};
FunctionDef gNoArgLambdaDef = {"<lambda>", "NoArgCallback.<locals>.<lambda>", nullptr,
                               NoArgLambda, nullptr, "args"};

DESTROYABLE_ARGS(kNoObjArgs, "NoObjCallback", "callback");
DESTROYABLE_ARGS(kNoArgArgs, "NoArgCallback", "callback");

PyObject *MakeLambda(const ArgSpec &spec, ClosureKind &kind, FunctionDef &def, const char *where,
                     PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *callback;
  if (!zorv::ParseVectorcall(spec, args, nargsf, kwnames, &callback))
    return gModule.FailWith(nullptr, where);
  Ref scope = Ref::steal(kind.New(callback));
  PyObject *f = scope ? gModule.NewFunction(def, scope.get()) : nullptr;
  return f ? f : gModule.FailWith(nullptr, where);
}

PyObject *NoObjCallbackFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  return MakeLambda(kNoObjArgs, gNoObjScope, gNoObjLambdaDef, "NoObjCallback", args,
                    nargsf, kwnames);
}

PyObject *NoArgCallbackFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  return MakeLambda(kNoArgArgs, gNoArgScope, gNoArgLambdaDef, "NoArgCallback", args,
                    nargsf, kwnames);
}

const ArgSpec kGetSignalsForClsArgs = {"_GetSignalsForCls", 0, 0, nullptr, nullptr};

PyObject *GetSignalsForClsFace(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) noexcept {
  if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
    zorv::ParseArgs(kGetSignalsForClsArgs, args, PyVectorcall_NARGS(nargsf), kwnames, nullptr);
    return gModule.FailWith(nullptr, "_GetSignalsForCls");
  }
  return Py_NewRef(_gSignalsForCls);
}

FunctionDef gGetLogDef = {"GetLogAllEmissions", "GetLogAllEmissions", nullptr,
                          GetLogAllEmissionsFace, &kGetLogArgs};
FunctionDef gSetLogDef = {"SetLogAllEmissions", "SetLogAllEmissions", nullptr,
                          SetLogAllEmissionsFace, &kSetLogArgs};
FunctionDef gNoObjDef = {"NoObjCallback", "NoObjCallback", nullptr, NoObjCallbackFace,
                         &kNoObjArgs};
FunctionDef gNoArgDef = {"NoArgCallback", "NoArgCallback", nullptr, NoArgCallbackFace,
                         &kNoArgArgs};
FunctionDef gGetSignalsForClsDef = {"_GetSignalsForCls", "_GetSignalsForCls", nullptr,
                                    GetSignalsForClsFace, &kGetSignalsForClsArgs};

// ---- Python faces: CDestroyable -------------------------------------------------------------

DESTROYABLE_ARGS(kSelfOnlyDestroy, "destroy", "self");
DESTROYABLE_ARGS(kSelfOnlyDestroyed, "destroyed", "self");
DESTROYABLE_ARGS(kSelfOnlyImplList, "_get_impl_list", "self");

template <const ArgSpec &Spec, PyObject *(*Body)(DestroyableObject *)>
PyObject *TableFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *self;
  if (!zorv::ParseVectorcall(Spec, args, nargsf, kwnames, &self)) return nullptr;
  DestroyableObject *d = SelfOf(self, Spec.function);
  return d ? Body(d) : nullptr;
}

FunctionDef gDestroyDef = {"destroy", "CDestroyable.destroy", nullptr,
                           TableFace<kSelfOnlyDestroy, DestroyBody>, &kSelfOnlyDestroy};
FunctionDef gDestroyedDef = {"destroyed", "CDestroyable.destroyed", nullptr,
                             TableFace<kSelfOnlyDestroyed, DestroyedBody>, &kSelfOnlyDestroyed};
FunctionDef gGetImplListDef = {"_get_impl_list", "CDestroyable._get_impl_list", nullptr,
                               TableFace<kSelfOnlyImplList, GetImplListBody>, &kSelfOnlyImplList};

// A record for `extra` and append it to `d[signal_name]`, creating that list when missing.
PyObject *AddRecord(PyObject *d, PyObject *signal_name, PyObject *proc, PyObject *extra,
                    PyObject *cls) noexcept {
  Ref record = Ref::steal(NewHandlerRecord(signal_name, proc, extra, cls));
  if (!record) return nullptr;
  Ref hold = Ref::take(d);
  Ref list = MappingGet(d, signal_name);
  if (!list) return nullptr;
  if (list.get() == Py_None) {
    list = Ref::steal(PyList_New(0));
    if (!list || !MappingSet(d, signal_name, list.get())) return nullptr;
  }
  if (!Append(list.get(), record.get())) return nullptr;
  return record.release();
}

DESTROYABLE_ARGS(kConnectArgs, "connect", "self", "signal_name", "proc");

PyObject *ConnectFace(PyObject *, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.connect";
  PyObject *a[3];
  Ref extra;
  if (!ParseStar(kConnectArgs, args, nargsf, kwnames, a, &extra))
    return gModule.FailWith(nullptr, kWhere);
  DestroyableObject *self = SelfOf(a[0], "connect");
  if (!self) return gModule.FailWith(nullptr, kWhere);
  Ref signals = Ref::steal(PyObject_CallMethodNoArgs(a[0], gSignalsStr));
  if (!signals) return gModule.FailWith(nullptr, kWhere);
  int in = PySequence_Contains(signals.get(), a[1]);
  if (in < 0) return gModule.FailWith(nullptr, kWhere);
  if (!in) {
    Ref message = Ref::steal(PyUnicode_Format(gBadSignalFmt, a[1]));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
    return gModule.FailWith(nullptr, kWhere);
  }
  Ref catchers = Ref::take(self->fSignalCatchers);
  if (catchers.get() == Py_None) {
    RaiseNoneAttribute("get");
    return gModule.FailWith(nullptr, kWhere);
  }
  PyObject *record = AddRecord(catchers.get(), a[1], a[2], extra.get(), Py_None);
  return record ? record : gModule.FailWith(nullptr, kWhere);
}

DESTROYABLE_ARGS(kClassConnectArgs, "class_connect", "cls", "signal_name", "proc");

PyObject *ClassConnectFace(PyObject *, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.class_connect";
  PyObject *a[3];
  Ref extra;
  if (!ParseStar(kClassConnectArgs, args, nargsf, kwnames, a, &extra))
    return gModule.FailWith(nullptr, kWhere);
  if (_gClassSignalHandlers == Py_None) {
    RaiseNoneAttribute("get");
    return gModule.FailWith(nullptr, kWhere);
  }
  PyObject *record = AddRecord(_gClassSignalHandlers, a[1], a[2], extra.get(), a[0]);
  return record ? record : gModule.FailWith(nullptr, kWhere);
}

// obj.method(*head, *tail) by look-up on the object.
PyObject *CallMethodWith(PyObject *obj, PyObject *name, PyObject *const *head, Py_ssize_t nhead,
                         PyObject *tail) noexcept {
  Ref method = Ref::steal(PyObject_GetAttr(obj, name));
  if (!method) return nullptr;
  Py_ssize_t ntail = PyTuple_GET_SIZE(tail);
  return CallWithArrays(method.get(), head, nhead, &PyTuple_GET_ITEM(tail, 0), ntail);
}

// The `cb` of the while-alive operations: calls `owner.<method>(alive_obj, record)`.
template <PyObject **Method>
PyObject *WhileAliveCallback(PyObject *self, PyObject *const *, size_t,
                             PyObject *kwnames) noexcept {
  if (!zorv::RejectKeywords("cb", kwnames)) return nullptr;
  Ref owner = ClosureKind::Cell(self, 0);
  Ref alive = ClosureKind::Cell(self, 1);
  Ref record = ClosureKind::Cell(self, 2);
  PyObject *call[3] = {owner.get(), alive.get(), record.get()};
  Ref r = Ref::steal(
      PyObject_VectorcallMethod(*Method, call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

FunctionDef gConnectCbDef = {"cb", "connect_while_alive.<locals>.cb", nullptr,
                             WhileAliveCallback<&gDisconnectOnDestroyStr>, nullptr, "args"};
FunctionDef gClassConnectCbDef = {"cb", "class_connect_while_alive.<locals>.cb", nullptr,
                                  WhileAliveCallback<&gClassDisconnectOnDestroyStr>, nullptr,
                                  "args"};

// The Qt branch of the while-alive operations: connects a new `cb` to alive_obj.destroyed.
// Returns the callback, None when alive_obj is no Qt object, or NULL on error.
PyObject *ConnectToQtDestroyed(ClosureKind &kind, FunctionDef &def, PyObject *owner,
                               PyObject *alive, PyObject *record) noexcept {
  Ref qobject = Ref::steal(_GetQObjectClass());
  if (!qobject) return nullptr;
  if (qobject.get() == Py_None) Py_RETURN_NONE;
  int is = PyObject_IsInstance(alive, qobject.get());
  if (is < 0) return nullptr;
  if (!is) Py_RETURN_NONE;
  Ref scope = Ref::steal(kind.New(owner, alive, record));
  Ref cb = scope ? Ref::steal(gModule.NewFunction(def, scope.get())) : Ref();
  if (!cb) return nullptr;
  Ref signal = Ref::steal(PyObject_GetAttr(alive, gDestroyedStr));
  Ref r = signal ? Ref::steal(PyObject_CallMethodOneArg(signal.get(), gConnectStr, cb.get()))
                 : Ref();
  if (!r) return nullptr;
  return cb.release();
}

DESTROYABLE_ARGS(kConnectWhileAliveArgs, "connect_while_alive", "self", "signal_name", "proc",
                 "alive_obj");

PyObject *ConnectWhileAliveFace(PyObject *, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.connect_while_alive";
  PyObject *a[4];
  Ref extra;
  if (!ParseStar(kConnectWhileAliveArgs, args, nargsf, kwnames, a, &extra))
    return gModule.FailWith(nullptr, kWhere);
  if (!SelfOf(a[0], "connect_while_alive")) return gModule.FailWith(nullptr, kWhere);
  PyObject *self = a[0], *alive = a[3];
  Ref record = Ref::steal(CallMethodWith(self, gConnectStr, a + 1, 2, extra.get()));
  if (!record) return gModule.FailWith(nullptr, kWhere);
  Ref cb = Ref::steal(ConnectToQtDestroyed(gConnectScope, gConnectCbDef, self, alive,
                                           record.get()));
  if (!cb) return gModule.FailWith(nullptr, kWhere);
  Ref token;
  if (cb.get() != Py_None) {
    token = std::move(cb);
  } else {
    Ref bound = Ref::steal(PyObject_GetAttr(self, gDisconnectOnDestroyStr));
    if (!bound) return gModule.FailWith(nullptr, kWhere);
    PyObject *call[4] = {alive, gDestroyStr, bound.get(), record.get()};
    token = Ref::steal(
        PyObject_VectorcallMethod(gConnectStr, call, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!token) return gModule.FailWith(nullptr, kWhere);
  }
  Ref link = Ref::steal(PyTuple_Pack(2, alive, token.get()));
  if (!link || PyObject_SetAttrString(record.get(), "while_alive", link.get()) < 0)
    return gModule.FailWith(nullptr, kWhere);
  return record.release();
}

DESTROYABLE_ARGS(kClassConnectWhileAliveArgs, "class_connect_while_alive", "cls", "signal_name",
                 "proc", "alive_obj");

PyObject *ClassConnectWhileAliveFace(PyObject *, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.class_connect_while_alive";
  PyObject *a[4];
  Ref extra;
  if (!ParseStar(kClassConnectWhileAliveArgs, args, nargsf, kwnames, a, &extra))
    return gModule.FailWith(nullptr, kWhere);
  PyObject *cls = a[0], *alive = a[3];
  Ref handler = Ref::steal(CallMethodWith(cls, gClassConnectStr, a + 1, 2, extra.get()));
  if (!handler) return gModule.FailWith(nullptr, kWhere);
  Ref cb = Ref::steal(ConnectToQtDestroyed(gClassConnectScope, gClassConnectCbDef, cls, alive,
                                           handler.get()));
  if (!cb) return gModule.FailWith(nullptr, kWhere);
  if (cb.get() == Py_None) {
    Ref bound = Ref::steal(PyObject_GetAttr(cls, gClassDisconnectOnDestroyStr));
    if (!bound) return gModule.FailWith(nullptr, kWhere);
    PyObject *call[4] = {alive, gDestroyStr, bound.get(), handler.get()};
    Ref r = Ref::steal(
        PyObject_VectorcallMethod(gConnectStr, call, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r) return gModule.FailWith(nullptr, kWhere);
  }
  return handler.release();
}

DESTROYABLE_ARGS(kDisconnectArgs, "disconnect", "self", "record");

PyObject *DisconnectFace(PyObject *, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.disconnect";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kDisconnectArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kWhere);
  DestroyableObject *self = SelfOf(a[0], "disconnect");
  if (!self) return gModule.FailWith(nullptr, kWhere);
  PyObject *record = a[1];
  if (record == Py_None) {
    if (gDebug) {
      PyErr_SetNone(gAssertionError);
      return gModule.FailWith(nullptr, kWhere);
    }
    Py_RETURN_NONE;
  }
  int destroyed = AskDestroyed(self);
  if (destroyed < 0) return gModule.FailWith(nullptr, kWhere);
  if (!PyObject_TypeCheck(record, gHandlerRecordType)) {
    RaiseCannotConvert(record, gHandlerRecordType);
    return gModule.FailWith(nullptr, kWhere);
  }
  if (destroyed) {
    Ref r = Ref::steal(_ClearHandler(AsRecord(record)));
    if (!r) return gModule.FailWith(nullptr, kWhere);
    Py_RETURN_NONE;
  }
  Ref catchers = Ref::take(self->fSignalCatchers);
  Ref shared = Ref::take(_gClassSignalHandlers);
  if (_Disconnect(catchers.get(), shared.get(), AsRecord(record)) < 0)
    return gModule.FailWith(nullptr, kWhere);
  Py_RETURN_NONE;
}

// Removes the first record of `d` whose proc equals `func`: 1 when one was removed, 0, -1.
int RemoveFirstByFunc(PyObject *d, PyObject *func) noexcept {
  if (d == Py_None) {
    RaiseNoneAttribute("items");
    return -1;
  }
  auto tryList = [&](PyObject *name, PyObject *list) noexcept -> int {
    Py_ssize_t i = 0;
    auto match = [&](PyObject *element) noexcept -> int {
      Ref proc = Py_TYPE(element) == gHandlerRecordType
                     ? Ref::take(AsRecord(element)->proc)
                     : Ref::steal(PyObject_GetAttr(element, gProcStr));
      if (!proc) return -1;
      int eq = PyObject_RichCompareBool(proc.get(), func, Py_EQ);  // may run Python code
      if (eq <= 0) return eq;
      Ref hold = Ref::take(element);
      if (PySequence_DelItem(list, i) < 0) return -1;
      int empty = PyObject_Not(list);
      if (empty < 0 || (empty && PyObject_DelItem(d, name) < 0)) return -1;
      if (!PyObject_TypeCheck(element, gHandlerRecordType)) {
        RaiseCannotConvert(element, gHandlerRecordType);
        return -1;
      }
      Ref r = Ref::steal(_ClearHandler(AsRecord(element)));
      return r ? 1 : -1;
    };
    if (PyList_CheckExact(list)) {
      for (; i < PyList_GET_SIZE(list); ++i) {
        Ref element = Ref::take(PyList_GET_ITEM(list, i));
        int r = match(element.get());
        if (r) return r;
      }
      return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(list));
    if (!it) return -1;
    for (; PyObject *next = PyIter_Next(it.get()); ++i) {
      Ref element = Ref::steal(next);
      int r = match(element.get());
      if (r) return r;
    }
    return PyErr_Occurred() ? -1 : 0;
  };
  if (PyDict_Check(d)) {
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d);
    PyObject *key, *value;
    for (;;) {
      if (PyDict_GET_SIZE(d) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return -1;
      }
      if (!PyDict_Next(d, &pos, &key, &value)) return 0;
      Ref name = Ref::take(key), list = Ref::take(value);
      int r = tryList(name.get(), list.get());
      if (r) return r;
    }
  }
  Ref items = Ref::steal(PyObject_CallMethodNoArgs(d, gItemsStr));
  Ref it = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
  if (!it) return -1;
  while (PyObject *next = PyIter_Next(it.get())) {
    Ref pair = Ref::steal(next);
    Ref name = Ref::steal(PySequence_GetItem(pair.get(), 0));
    Ref list = name ? Ref::steal(PySequence_GetItem(pair.get(), 1)) : Ref();
    if (!list) return -1;
    int r = tryList(name.get(), list.get());
    if (r) return r;
  }
  return PyErr_Occurred() ? -1 : 0;
}

DESTROYABLE_ARGS(kDisconnectByFuncArgs, "disconnect_by_func", "self", "func");

PyObject *DisconnectByFuncFace(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.disconnect_by_func";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kDisconnectByFuncArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kWhere);
  DestroyableObject *self = SelfOf(a[0], "disconnect_by_func");
  if (!self) return gModule.FailWith(nullptr, kWhere);
  int destroyed = AskDestroyed(self);
  if (destroyed < 0) return gModule.FailWith(nullptr, kWhere);
  if (destroyed) Py_RETURN_NONE;
  Ref catchers = Ref::take(self->fSignalCatchers);
  int r = RemoveFirstByFunc(catchers.get(), a[1]);
  if (r == 0) {
    Ref shared = Ref::take(_gClassSignalHandlers);
    r = RemoveFirstByFunc(shared.get(), a[1]);
  }
  if (r < 0) return gModule.FailWith(nullptr, kWhere);
  Py_RETURN_NONE;
}

DESTROYABLE_ARGS(kClassDisconnectArgs, "class_disconnect", "cls", "handler");
DESTROYABLE_ARGS(kClassDisconnectOnDestroyArgs, "__class_disconnect_on_destroy", "cls", "other",
                 "handler");

PyObject *ClassDisconnect(PyObject *handler, const char *where) noexcept {
  if (!IsRecordOrNone(handler)) return gModule.FailWith(nullptr, where);
  Ref shared = Ref::take(_gClassSignalHandlers);
  if (_Disconnect(Py_None, shared.get(), AsRecord(handler)) < 0)
    return gModule.FailWith(nullptr, where);
  Py_RETURN_NONE;
}

PyObject *ClassDisconnectFace(PyObject *, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.class_disconnect";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kClassDisconnectArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kWhere);
  return ClassDisconnect(a[1], kWhere);
}

PyObject *ClassDisconnectOnDestroyFace(PyObject *, PyObject *const *args, size_t nargsf,
                                       PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.__class_disconnect_on_destroy";
  PyObject *a[3];
  if (!zorv::ParseVectorcall(kClassDisconnectOnDestroyArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kWhere);
  return ClassDisconnect(a[2], kWhere);
}

DESTROYABLE_ARGS(kDisconnectOnDestroyArgs, "__disconnect_on_destroy", "self", "other",
                 "handler");

PyObject *DisconnectOnDestroyFace(PyObject *, PyObject *const *args, size_t nargsf,
                                  PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.__disconnect_on_destroy";
  PyObject *a[3];
  if (!zorv::ParseVectorcall(kDisconnectOnDestroyArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kWhere);
  if (!SelfOf(a[0], "__disconnect_on_destroy")) return gModule.FailWith(nullptr, kWhere);
  Ref r = Ref::steal(PyObject_CallMethodOneArg(a[0], gDisconnectStr, a[2]));
  if (!r) return gModule.FailWith(nullptr, kWhere);
  Py_RETURN_NONE;
}

DESTROYABLE_ARGS(kEmitArgs, "emit", "self", "signal_name");

PyObject *EmitFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.emit";
  PyObject *a[2];
  Ref rest;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject *const *argv = args + 2;
  Py_ssize_t argc = nargs - 2;
  if (nargs >= 2 && !kwnames) [[likely]] {
    a[0] = args[0];
    a[1] = args[1];
  } else {
    if (!ParseStar(kEmitArgs, args, nargsf, kwnames, a, &rest))
      return gModule.FailWith(nullptr, kWhere);
    argv = nullptr;
    argc = 0;
  }
  DestroyableObject *self = SelfOf(a[0], "emit");
  if (!self) return gModule.FailWith(nullptr, kWhere);
  if (self->fSignalCatchers == Py_None) Py_RETURN_NONE;
  Ref catchers = Ref::take(self->fSignalCatchers);
  int r = EmitCore(a[0], catchers.get(), a[1], rest.get(), argv, argc);
  if (r == kIntError) return gModule.FailWith(nullptr, kWhere);
  return PyBool_FromLong(r);
}

DESTROYABLE_ARGS(kEmitStopArgs, "emit_stop_by_name", "self", "name");

PyObject *EmitStopByNameFace(PyObject *, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.emit_stop_by_name";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kEmitStopArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kWhere);
  if (!SelfOf(a[0], "emit_stop_by_name")) return gModule.FailWith(nullptr, kWhere);
  if (_EmitStopByName(a[0], a[1]) == kIntError) return gModule.FailWith(nullptr, kWhere);
  Py_RETURN_NONE;
}

DESTROYABLE_ARGS(kSignalsArgs, "signals", "cls");

PyObject *SignalsFace(PyObject *, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.signals";
  PyObject *cls;
  if (!zorv::ParseVectorcall(kSignalsArgs, args, nargsf, kwnames, &cls))
    return gModule.FailWith(nullptr, kWhere);
  Ref registry = Ref::take(_gSignalsForCls);
  if (PyDict_CheckExact(registry.get())) [[likely]] {
    PyObject *found = PyDict_GetItemWithError(registry.get(), cls);
    if (found) return Py_NewRef(found);
    if (PyErr_Occurred()) return gModule.FailWith(nullptr, kWhere);
    return Py_NewRef(_kEmptyFrozenset);
  }
  if (registry.get() == Py_None) {
    RaiseNoneAttribute("get");
    return gModule.FailWith(nullptr, kWhere);
  }
  PyObject *call[3] = {registry.get(), cls, _kEmptyFrozenset};
  PyObject *r =
      PyObject_VectorcallMethod(gGetStr, call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  return r ? r : gModule.FailWith(nullptr, kWhere);
}

DESTROYABLE_ARGS(kAddSignalArgs, "add_signal", "cls", "signal_name");

PyObject *AddSignalFace(PyObject *, PyObject *const *args, size_t nargsf,
                        PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.add_signal";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kAddSignalArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kWhere);
  Ref current = Ref::steal(PyObject_CallMethodNoArgs(a[0], gSignalsStr));
  Ref one = current ? Ref::steal(PyList_New(1)) : Ref();
  if (!one) return gModule.FailWith(nullptr, kWhere);
  PyList_SET_ITEM(one.get(), 0, Py_NewRef(a[1]));
  Ref joined = Ref::steal(PyObject_CallMethodOneArg(current.get(), gUnionStr, one.get()));
  if (!joined) return gModule.FailWith(nullptr, kWhere);
  Ref registry = Ref::take(_gSignalsForCls);
  if (!MappingSet(registry.get(), a[0], joined.get())) return gModule.FailWith(nullptr, kWhere);
  Py_RETURN_NONE;
}

DESTROYABLE_ARGS(kNumCatchersArgs, "num_catchers", "self", "signal_name");

PyObject *NumCatchersFace(PyObject *, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.num_catchers";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kNumCatchersArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kWhere);
  DestroyableObject *self = SelfOf(a[0], "num_catchers");
  if (!self) return gModule.FailWith(nullptr, kWhere);
  int destroyed = AskDestroyed(self);
  if (destroyed < 0) return gModule.FailWith(nullptr, kWhere);
  if (destroyed) return PyLong_FromLong(0);
  Ref catchers = Ref::take(self->fSignalCatchers);
  Ref list = MappingGet(catchers.get(), a[1]);
  if (!list) return gModule.FailWith(nullptr, kWhere);
  Py_ssize_t n = list.get() == Py_None ? 0 : PyObject_Size(list.get());
  if (n < 0) return gModule.FailWith(nullptr, kWhere);
  return PyLong_FromSsize_t(n);
}

FunctionDef gClassConnectDef = {"class_connect", "CDestroyable.class_connect", nullptr,
                                ClassConnectFace, &kClassConnectArgs, "extra"};
FunctionDef gClassConnectWhileAliveDef = {"class_connect_while_alive",
                                          "CDestroyable.class_connect_while_alive", nullptr,
                                          ClassConnectWhileAliveFace,
                                          &kClassConnectWhileAliveArgs, "extra"};
FunctionDef gClassDisconnectDef = {"class_disconnect", "CDestroyable.class_disconnect", nullptr,
                                   ClassDisconnectFace, &kClassDisconnectArgs};
FunctionDef gClassDisconnectOnDestroyDef = {"__class_disconnect_on_destroy",
                                            "CDestroyable.__class_disconnect_on_destroy",
                                            nullptr, ClassDisconnectOnDestroyFace,
                                            &kClassDisconnectOnDestroyArgs};
FunctionDef gConnectDef = {"connect", "CDestroyable.connect", nullptr, ConnectFace,
                           &kConnectArgs, "extra"};
FunctionDef gDisconnectOnDestroyDef = {"__disconnect_on_destroy",
                                       "CDestroyable.__disconnect_on_destroy", nullptr,
                                       DisconnectOnDestroyFace, &kDisconnectOnDestroyArgs};
FunctionDef gConnectWhileAliveDef = {"connect_while_alive", "CDestroyable.connect_while_alive",
                                     nullptr, ConnectWhileAliveFace, &kConnectWhileAliveArgs,
                                     "extra"};
FunctionDef gDisconnectDef = {"disconnect", "CDestroyable.disconnect", nullptr, DisconnectFace,
                              &kDisconnectArgs};
FunctionDef gDisconnectByFuncDef = {"disconnect_by_func", "CDestroyable.disconnect_by_func",
                                    nullptr, DisconnectByFuncFace, &kDisconnectByFuncArgs};
FunctionDef gEmitDef = {"emit", "CDestroyable.emit", nullptr, EmitFace, &kEmitArgs, "args"};
FunctionDef gEmitStopByNameDef = {"emit_stop_by_name", "CDestroyable.emit_stop_by_name", nullptr,
                                  EmitStopByNameFace, &kEmitStopArgs};
FunctionDef gSignalsDef = {"signals", "CDestroyable.signals", nullptr, SignalsFace,
                           &kSignalsArgs};
FunctionDef gAddSignalDef = {"add_signal", "CDestroyable.add_signal", nullptr, AddSignalFace,
                             &kAddSignalArgs};
FunctionDef gNumCatchersDef = {"num_catchers", "CDestroyable.num_catchers", nullptr,
                               NumCatchersFace, &kNumCatchersArgs};

// ---- start-up -------------------------------------------------------------------------------

bool ReadDebugFlag(zorv::PackageModule &mod) noexcept {
  PyObject *builtins = mod.builtins();
  if (!builtins) {
    gDebug = true;
    return true;
  }
  Ref value = Ref::steal(PyObject_GetAttrString(builtins, "__debug__"));
  int truth = value ? PyObject_IsTrue(value.get()) : -1;
  if (truth < 0) return mod.Fail();
  gDebug = truth != 0;
  return true;
}

bool Exports(zorv::PackageModule &mod) noexcept {
  void *const variables[] = {
      &_gEmissionStack, &_gClassSignalHandlers, &_gSignalsForCls,
      &_kEmptyFrozenset, &_gLogAllEmissions,     &_gQObjectClass,
      &_gTriedToImportQObject, &_gQtMainloopMod, &_gTriedToImportQtMainloopMod,
  };
  static_assert(std::size(variables) == std::size(kVariables));
  for (std::size_t i = 0; i < std::size(variables); ++i)
    if (!mod.Export(kVariables[i].name, variables[i], kVariables[i].signature)) return false;
  struct Item {
    const char *name;
    void *address;
    const char *signature;
  };
  const Item functions[] = {
      {"GetLogAllEmissions", reinterpret_cast<void *>(GetLogAllEmissions),
       sig::kGetLogAllEmissions},
      {"SetLogAllEmissions", reinterpret_cast<void *>(SetLogAllEmissions),
       sig::kSetLogAllEmissions},
      {"_Emit", reinterpret_cast<void *>(_Emit), sig::kEmit},
      {"_EmitStopByName", reinterpret_cast<void *>(_EmitStopByName), sig::kEmitStopByName},
      {"_GetHandlers", reinterpret_cast<void *>(_GetHandlers), sig::kGetHandlers},
      {"_EmitToSingleHandler", reinterpret_cast<void *>(_EmitToSingleHandler),
       sig::kEmitToSingleHandler},
      {"_Disconnect", reinterpret_cast<void *>(_Disconnect), sig::kDisconnect},
      {"_ClearWhileAlive", reinterpret_cast<void *>(_ClearWhileAlive), sig::kClearWhileAlive},
      {"_ClearHandler", reinterpret_cast<void *>(_ClearHandler), sig::kClearHandler},
      {"_RemoveFromDict", reinterpret_cast<void *>(_RemoveFromDict), sig::kRemoveFromDict},
      {"_GetQObjectClass", reinterpret_cast<void *>(_GetQObjectClass), sig::kGetQObjectClass},
      {"_GetQtMainloopMod", reinterpret_cast<void *>(_GetQtMainloopMod),
       sig::kGetQtMainloopMod},
  };
  for (const Item &item : functions)
    if (!mod.Export(item.name, item.address, item.signature)) return false;
  return true;
}

// The slot wrappers' own descriptions, for the lifetime of the types.
wrapperbase gRecordInitWrapper, gInitWrapper, gFinalizeWrapper;

constexpr const char kRecordInitDoc[] =
    "__init__($self, /, signal_name, proc, extra, cls)\n--\n\n"
    "A handler connected to signal_name: proc is called with the emission's arguments followed "
    "by extra (a tuple or None); cls is the class whose instances a class-wide handler serves, "
    "None for a handler of one object.";
constexpr const char kInitDoc[] =
    "__init__($self, /, signals=())\n--\n\n"
    "Start the object with no handlers. The first instance of a class declares the names of "
    "the signals its instances may emit: those of signals, and \"destroy\".";
constexpr const char kFinalizeDoc[] =
    "__del__($self, /)\n--\n\n"
    "Destroy the object if nobody did: at once, or later on the GUI main thread when the "
    "object was made there and is freed on another thread.";

bool MakeTypes(zorv::PackageModule &mod) noexcept {
  return mod.MakeType(gHandlerRecordType, kRecordSpec) &&
         mod.SetSlotDoc(gHandlerRecordType, "__init__", &gRecordInitWrapper, kRecordInitDoc) &&
         mod.AddType(gHandlerRecordType, nullptr) &&
         mod.MakeType(gStackItemType, kItemSpec) && mod.AddType(gStackItemType, nullptr) &&
         mod.MakeType(gDestroyableType, kDestroyableSpec) &&
         mod.SetSlotDoc(gDestroyableType, "__init__", &gInitWrapper, kInitDoc) &&
         mod.SetSlotDoc(gDestroyableType, "__del__", &gFinalizeWrapper, kFinalizeDoc) &&
         mod.AddType(gDestroyableType, const_cast<DestroyableVtable *>(&kDestroyableVtable));
}

// Creates a method and stores it in the class's dictionary under `key`; `classMethod` wraps
// it first. `keep`, when given, receives the plain function.
bool Method(zorv::PackageModule &mod, FunctionDef &def, const char *key, bool classMethod,
            PyObject **keep = nullptr) noexcept {
  Ref f = Ref::steal(mod.NewFunction(def));
  if (!f) return mod.Fail();
  if (keep) zorv::SetStatic(*keep, Py_NewRef(f.get()));
  if (classMethod) {
    f = Ref::steal(PyClassMethod_New(f.get()));
    if (!f) return mod.Fail();
  }
  return mod.SetClassAttr(gDestroyableType, key, f.release());
}

bool Body(zorv::PackageModule &mod) {
  if (!mod.SetGlobal("__doc__",
                     PyUnicode_FromString("Objects that are destroyed explicitly and emit named "
                                          "signals to connected handlers.")))
    return false;
  if (!ReadDebugFlag(mod)) return false;
  if (!gEmptyTuple && !(gEmptyTuple = PyTuple_New(0))) return mod.Fail();

  for (PyObject **slot : {&_gEmissionStack, &_gClassSignalHandlers, &_gSignalsForCls,
                          &_kEmptyFrozenset, &_gQObjectClass, &_gQtMainloopMod})
    zorv::SetStatic(*slot, Py_NewRef(Py_None));
  _gLogAllEmissions = _gTriedToImportQObject = _gTriedToImportQtMainloopMod = 0;
  if (!Exports(mod)) return false;

  if (!MakeTypes(mod)) return false;
  for (ClosureKind *kind : {&gNoObjScope, &gNoArgScope, &gConnectScope, &gClassConnectScope})
    if (!kind->Ready()) return mod.Fail();

  for (const char *name : {"os", "collections", "types", "logging", "sys"})
    if (!mod.SetGlobal(name, zorv::ImportModule(name))) return false;
  {
    // from . import pellacor
    Ref fromlist = Ref::steal(PyTuple_Pack(1, gPellacorStr));
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    if (!fromlist || !empty) return mod.Fail();
    Ref package = Ref::steal(PyImport_ImportModuleLevelObject(empty.get(), mod.globals(),
                                                              nullptr, fromlist.get(), 1));
    if (!package) return mod.Fail();
    Ref pellacor = Ref::steal(PyObject_GetAttr(package.get(), gPellacorStr));
    if (!pellacor) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return mod.Fail();
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", gPellacorStr);
      return mod.Fail();
    }
    if (!mod.SetGlobal("pellacor", pellacor.release())) return false;
  }

  zorv::SetStatic(_gEmissionStack, PyList_New(0));
  zorv::SetStatic(_gClassSignalHandlers, PyDict_New());
  zorv::SetStatic(_gSignalsForCls, PyDict_New());
  zorv::SetStatic(_kEmptyFrozenset, PyFrozenSet_New(nullptr));
  if (!_gEmissionStack || !_gClassSignalHandlers || !_gSignalsForCls || !_kEmptyFrozenset)
    return mod.Fail();
  _gLogAllEmissions = 0;

  if (!mod.DefineFunction(gGetLogDef) || !mod.DefineFunction(gSetLogDef) ||
      !mod.DefineFunction(gNoObjDef) || !mod.DefineFunction(gNoArgDef))
    return false;
  zorv::SetStatic(_gQObjectClass, Py_NewRef(Py_None));
  zorv::SetStatic(_gQtMainloopMod, Py_NewRef(Py_None));
  _gTriedToImportQObject = _gTriedToImportQtMainloopMod = 0;
  if (!mod.DefineFunction(gGetSignalsForClsDef)) return false;

  return Method(mod, gGetImplListDef, "_get_impl_list", false, &gGetImplListFunc) &&
         Method(mod, gDestroyDef, "destroy", false, &gDestroyFunc) &&
         Method(mod, gDestroyedDef, "destroyed", false, &gDestroyedFunc) &&
         Method(mod, gClassConnectDef, "class_connect", true) &&
         Method(mod, gClassConnectWhileAliveDef, "class_connect_while_alive", true) &&
         Method(mod, gClassDisconnectDef, "class_disconnect", true) &&
         Method(mod, gClassDisconnectOnDestroyDef, "_CDestroyable__class_disconnect_on_destroy",
                true) &&
         Method(mod, gConnectDef, "connect", false) &&
         Method(mod, gDisconnectOnDestroyDef, "_CDestroyable__disconnect_on_destroy", false) &&
         Method(mod, gConnectWhileAliveDef, "connect_while_alive", false) &&
         Method(mod, gDisconnectDef, "disconnect", false) &&
         Method(mod, gDisconnectByFuncDef, "disconnect_by_func", false) &&
         Method(mod, gEmitDef, "emit", false) &&
         Method(mod, gEmitStopByNameDef, "emit_stop_by_name", false) &&
         Method(mod, gSignalsDef, "signals", true) &&
         Method(mod, gAddSignalDef, "add_signal", true) &&
         Method(mod, gNumCatchersDef, "num_catchers", false) &&
         mod.SetGlobal("__test__", PyDict_New());
}

}  // namespace

}  // namespace zorvbase

PyMODINIT_FUNC PyInit_destroyable() { return zorvbase::gModule.Init(); }
