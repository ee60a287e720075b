// zorvbase.destroyable: objects destroyed explicitly, with named signals connected, emitted and
// disconnected through them, and the emission engine published for other native modules. This
// file holds the start-up: the constants, the capsule table, the classes and the module body
// (the other rooms: destroyable_module.h).
#include <Python.h>

#include <initializer_list>
#include <iterator>

#include "destroyable_module.h"

namespace zorvbase::destroyable {

using zorv::Ref;

// ---- constants ------------------------------------------------------------------------------

PyObject *gGetStr, *gAppendStr, *gProcStr, *gClsStr, *gExtraStr, *gDestroyStr, *gDestroyedStr,
    *gGetImplListStr, *gSignalsStr, *gConnectStr, *gDisconnectStr, *gEmitStr, *gDictStr, *gClearStr,
    *gDestroyImplStr, *gMroStr, *gClassStr, *gOnMainThreadStr, *gRunLaterStr, *gLogExceptionStr,
    *gExceptionStr, *gFormatStr, *gUnionStr, *gDisconnectOnDestroyStr,
    *gClassDisconnectOnDestroyStr, *gClassConnectStr, *gQObjectStr, *gSorvanetStr, *gBelmaroModStr,
    *gFanwickStr, *gPellacorStr, *gLoggingStr, *gValuesStr, *gItemsStr, *gCallingFmt, *gFinishedFmt,
    *gEmitErrorFmt, *gImplErrorPrefix, *gBadSignalFmt, *gDelContext;

PyObject *gEmptyTuple;

PyObject *gRuntimeError, *gReversed, *gPrint, *gEnumerate, *gAssertionError, *gAttributeError,
    *gTypeError;

bool gDebug = true;

namespace {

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

bool Body(zorv::PackageModule &mod);

const zorv::ModuleDescription kDescription = {
    "destroyable", "destroyable", kStrings, kBuiltins, Body,
};

}  // namespace

zorv::PackageModule gModule(kDescription);

PyTypeObject *gHandlerRecordType = nullptr;
PyTypeObject *gStackItemType = nullptr;
PyTypeObject *gDestroyableType = nullptr;

// ---- start-up -------------------------------------------------------------------------------

namespace {

bool Exports(zorv::PackageModule &mod) noexcept {
  void *const variables[] = {
      &_gEmissionStack,        &_gClassSignalHandlers, &_gSignalsForCls,
      &_kEmptyFrozenset,       &_gLogAllEmissions,     &_gQObjectClass,
      &_gTriedToImportQObject, &_gQtMainloopMod,       &_gTriedToImportQtMainloopMod,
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
      {"_GetQtMainloopMod", reinterpret_cast<void *>(_GetQtMainloopMod), sig::kGetQtMainloopMod},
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
         mod.AddType(gHandlerRecordType, nullptr) && mod.MakeType(gStackItemType, kItemSpec) &&
         mod.AddType(gStackItemType, nullptr) && mod.MakeType(gDestroyableType, kDestroyableSpec) &&
         mod.SetSlotDoc(gDestroyableType, "__init__", &gInitWrapper, kInitDoc) &&
         mod.SetSlotDoc(gDestroyableType, "__del__", &gFinalizeWrapper, kFinalizeDoc) &&
         mod.AddType(gDestroyableType, const_cast<DestroyableVtable *>(&kDestroyableVtable));
}

bool Body(zorv::PackageModule &mod) {
  if (!mod.SetGlobal("__doc__",
                     PyUnicode_FromString("Objects that are destroyed explicitly and emit named "
                                          "signals to connected handlers.")))
    return false;
  int debug = mod.DebugFlag();
  if (debug < 0) return mod.Fail();
  gDebug = debug != 0;
  if (!gEmptyTuple && !(gEmptyTuple = PyTuple_New(0))) return mod.Fail();

  for (PyObject **slot : {&_gEmissionStack, &_gClassSignalHandlers, &_gSignalsForCls,
                          &_kEmptyFrozenset, &_gQObjectClass, &_gQtMainloopMod})
    zorv::SetStatic(*slot, Py_NewRef(Py_None));
  _gLogAllEmissions = _gTriedToImportQObject = _gTriedToImportQtMainloopMod = 0;
  if (!Exports(mod)) return false;

  if (!MakeTypes(mod)) return false;
  if (!ReadyClosureKinds()) return mod.Fail();

  for (const char *name : {"os", "collections", "types", "logging", "sys"})
    if (!mod.SetGlobal(name, zorv::ImportModule(name))) return false;
  {
    // from . import pellacor
    Ref fromlist = Ref::steal(PyTuple_Pack(1, gPellacorStr));
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    if (!fromlist || !empty) return mod.Fail();
    Ref package = Ref::steal(
        PyImport_ImportModuleLevelObject(empty.get(), mod.globals(), nullptr, fromlist.get(), 1));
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

  return DefineMethods(mod) && mod.SetGlobal("__test__", PyDict_New());
}

}  // namespace

}  // namespace zorvbase::destroyable

PyMODINIT_FUNC PyInit_destroyable() { return zorvbase::destroyable::gModule.Init(); }
