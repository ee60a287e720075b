// Test-only module that binds zorvbase.destroyable natively, the way its native importers do
// (three classes with their sizes, CDestroyable's method table, the nine variables and the
// twelve functions with exact signature strings), and lets the tests call each of them with
// raw arguments and read and write the shared variables in place.
//
// Integer results: the error value with an exception set raises; any other combination of a
// result and a set exception is a SystemError, so a test sees both halves of the contract.
#include <Python.h>

#include <cstring>
#include <iterator>

#include "destroyable_decls.h"
#include "frame.h"

namespace {

using namespace zorvbase;
using zorv::FunctionDef;
using zorv::Ref;

bool Body(zorv::PackageModule &mod);
const zorv::ModuleDescription kDescription = {
    "_destroyable_importer", "_destroyable_importer", nullptr, nullptr, Body,
};
zorv::PackageModule gModule(kDescription);

constexpr const char kModule[] = "zorvbase.destroyable";

struct {
  GetLogAllEmissionsFn GetLogAllEmissions;
  SetLogAllEmissionsFn SetLogAllEmissions;
  EmitFn Emit;
  EmitStopByNameFn EmitStopByName;
  GetHandlersFn GetHandlers;
  EmitToSingleHandlerFn EmitToSingleHandler;
  DisconnectFn Disconnect;
  ClearWhileAliveFn ClearWhileAlive;
  ClearHandlerFn ClearHandler;
  RemoveFromDictFn RemoveFromDict;
  GetQObjectClassFn GetQObjectClass;
  GetQtMainloopModFn GetQtMainloopMod;
} api;

// The addresses of the nine shared variables, in capsule-table order.
void *gVariables[std::size(kVariables)];

const DestroyableVtable *gVtab;
PyTypeObject *gDestroyableType, *gRecordType, *gItemType;

bool Need(const char *fn, Py_ssize_t given, Py_ssize_t n) noexcept {
  if (given == n) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", fn, n, given);
  return false;
}

// An int result under the -2 convention.
PyObject *IntResult(int r) noexcept {
  bool error = PyErr_Occurred() != nullptr;
  if (r == kIntError && error) return nullptr;
  if (error) {
    PyErr_Format(PyExc_SystemError, "result %d with an exception set", r);
    return nullptr;
  }
  if (r == kIntError) {
    PyErr_SetString(PyExc_SystemError, "error value without an exception");
    return nullptr;
  }
  return PyLong_FromLong(r);
}

// An object result: NULL only with an exception, never with one beside a result.
PyObject *ObjectResult(PyObject *r) noexcept {
  if (r && PyErr_Occurred()) {
    Py_DECREF(r);
    PyErr_SetString(PyExc_SystemError, "result with an exception set");
    return nullptr;
  }
  if (!r && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "NULL without an exception");
  return r;
}

HandlerRecordObject *Rec(PyObject *o) noexcept {
  return reinterpret_cast<HandlerRecordObject *>(o);
}

#define FACE(name) \
  PyObject *name(PyObject *, PyObject *const *a, size_t nargsf, PyObject *) noexcept

FACE(GetLogAllEmissions) {
  if (!Need("GetLogAllEmissions", PyVectorcall_NARGS(nargsf), 0)) return nullptr;
  (void)a;
  return ObjectResult(api.GetLogAllEmissions(0));
}

FACE(SetLogAllEmissions) {
  if (!Need("SetLogAllEmissions", PyVectorcall_NARGS(nargsf), 1)) return nullptr;
  int v = PyLong_AsLong(a[0]);
  if (v == -1 && PyErr_Occurred()) return nullptr;
  return ObjectResult(api.SetLogAllEmissions(v, 0));
}

FACE(Emit) {
  if (!Need("Emit", PyVectorcall_NARGS(nargsf), 4)) return nullptr;
  return IntResult(api.Emit(a[0], a[1], a[2], a[3]));
}

FACE(EmitStopByName) {
  if (!Need("EmitStopByName", PyVectorcall_NARGS(nargsf), 2)) return nullptr;
  return IntResult(api.EmitStopByName(a[0], a[1]));
}

FACE(GetHandlers) {
  if (!Need("GetHandlers", PyVectorcall_NARGS(nargsf), 3)) return nullptr;
  return ObjectResult(api.GetHandlers(a[0], a[1], a[2]));
}

FACE(EmitToSingleHandler) {
  if (!Need("EmitToSingleHandler", PyVectorcall_NARGS(nargsf), 2)) return nullptr;
  return ObjectResult(api.EmitToSingleHandler(Rec(a[0]), a[1]));
}

FACE(Disconnect) {
  if (!Need("Disconnect", PyVectorcall_NARGS(nargsf), 3)) return nullptr;
  return IntResult(api.Disconnect(a[0], a[1], Rec(a[2])));
}

FACE(ClearWhileAlive) {
  if (!Need("ClearWhileAlive", PyVectorcall_NARGS(nargsf), 1)) return nullptr;
  return ObjectResult(api.ClearWhileAlive(Rec(a[0])));
}

FACE(ClearHandler) {
  if (!Need("ClearHandler", PyVectorcall_NARGS(nargsf), 1)) return nullptr;
  return ObjectResult(api.ClearHandler(Rec(a[0])));
}

FACE(RemoveFromDict) {
  if (!Need("RemoveFromDict", PyVectorcall_NARGS(nargsf), 2)) return nullptr;
  return IntResult(api.RemoveFromDict(a[0], Rec(a[1])));
}

FACE(GetQObjectClass) {
  if (!Need("GetQObjectClass", PyVectorcall_NARGS(nargsf), 0)) return nullptr;
  (void)a;
  return ObjectResult(api.GetQObjectClass());
}

FACE(GetQtMainloopMod) {
  if (!Need("GetQtMainloopMod", PyVectorcall_NARGS(nargsf), 0)) return nullptr;
  (void)a;
  return ObjectResult(api.GetQtMainloopMod());
}

// vtable(slot, obj, skip_dispatch): calls slot 0, 1 or 2 of CDestroyable's table.
FACE(Vtable) {
  if (!Need("vtable", PyVectorcall_NARGS(nargsf), 3)) return nullptr;
  long slot = PyLong_AsLong(a[0]);
  int skip = PyObject_IsTrue(a[2]);
  if ((slot == -1 && PyErr_Occurred()) || skip < 0) return nullptr;
  if (!PyObject_TypeCheck(a[1], gDestroyableType)) {
    PyErr_SetString(PyExc_TypeError, "not a CDestroyable");
    return nullptr;
  }
  DestroyableObject *self = reinterpret_cast<DestroyableObject *>(a[1]);
  // Every instance carries the class's table; it must be the one the type published.
  if (self->vtab != gVtab) {
    PyErr_SetString(PyExc_SystemError, "instance table differs from the published one");
    return nullptr;
  }
  switch (slot) {
    case 0:
      return ObjectResult(gVtab->destroy(self, skip));
    case 1:
      return ObjectResult(gVtab->destroyed(self, skip));
    case 2:
      return ObjectResult(gVtab->_get_impl_list(self, skip));
  }
  PyErr_SetString(PyExc_ValueError, "no such slot");
  return nullptr;
}

PyObject *Nonnull(PyObject *o) noexcept { return Py_NewRef(o ? o : Py_None); }

// fields(obj): the instance fields of a record, an item or a CDestroyable, read natively.
FACE(Fields) {
  if (!Need("fields", PyVectorcall_NARGS(nargsf), 1)) return nullptr;
  PyObject *o = a[0];
  if (PyObject_TypeCheck(o, gRecordType)) {
    HandlerRecordObject *r = Rec(o);
    return Py_BuildValue("(NNNNN)", Nonnull(r->signal_name), Nonnull(r->proc), Nonnull(r->extra),
                         Nonnull(r->cls), Nonnull(r->while_alive));
  }
  if (PyObject_TypeCheck(o, gItemType)) {
    EmissionStackItemObject *i = reinterpret_cast<EmissionStackItemObject *>(o);
    return Py_BuildValue("(NNNi)", Nonnull(i->obj), Nonnull(i->signal_name), Nonnull(i->handlers),
                         i->stopped);
  }
  if (PyObject_TypeCheck(o, gDestroyableType)) {
    DestroyableObject *d = reinterpret_cast<DestroyableObject *>(o);
    return Py_BuildValue("(Nii)", Nonnull(d->fSignalCatchers), d->fDestroyed,
                         d->fAlwaysDestroyOnMainThread);
  }
  PyErr_SetString(PyExc_TypeError, "no destroyable record");
  return nullptr;
}

Py_ssize_t VariableIndex(PyObject *name) noexcept {
  const char *s = PyUnicode_AsUTF8(name);
  if (!s) return -1;
  for (std::size_t i = 0; i < std::size(kVariables); ++i)
    if (std::strcmp(kVariables[i].name, s) == 0) return static_cast<Py_ssize_t>(i);
  PyErr_Format(PyExc_KeyError, "%s", s);
  return -1;
}

bool IsInt(std::size_t i) noexcept { return std::strcmp(kVariables[i].signature, "int") == 0; }

// get_variable(name): the shared variable's current value, read through its address.
FACE(GetVariable) {
  if (!Need("get_variable", PyVectorcall_NARGS(nargsf), 1)) return nullptr;
  Py_ssize_t i = VariableIndex(a[0]);
  if (i < 0) return nullptr;
  if (IsInt(i)) return PyLong_FromLong(*static_cast<int *>(gVariables[i]));
  return Nonnull(*static_cast<PyObject **>(gVariables[i]));
}

// set_variable(name, value): writes the exporter's variable in place; returns the old value.
FACE(SetVariable) {
  if (!Need("set_variable", PyVectorcall_NARGS(nargsf), 2)) return nullptr;
  Py_ssize_t i = VariableIndex(a[0]);
  if (i < 0) return nullptr;
  if (IsInt(i)) {
    int v = PyLong_AsLong(a[1]);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    int *slot = static_cast<int *>(gVariables[i]);
    int old = *slot;
    *slot = v;
    return PyLong_FromLong(old);
  }
  PyObject **slot = static_cast<PyObject **>(gVariables[i]);
  PyObject *old = *slot;  // handed to the caller
  *slot = Py_NewRef(a[1]);
  return old ? old : Py_NewRef(Py_None);
}

FunctionDef gDefs[] = {
    {"GetLogAllEmissions", "GetLogAllEmissions", nullptr, GetLogAllEmissions},
    {"SetLogAllEmissions", "SetLogAllEmissions", nullptr, SetLogAllEmissions},
    {"Emit", "Emit", nullptr, Emit},
    {"EmitStopByName", "EmitStopByName", nullptr, EmitStopByName},
    {"GetHandlers", "GetHandlers", nullptr, GetHandlers},
    {"EmitToSingleHandler", "EmitToSingleHandler", nullptr, EmitToSingleHandler},
    {"Disconnect", "Disconnect", nullptr, Disconnect},
    {"ClearWhileAlive", "ClearWhileAlive", nullptr, ClearWhileAlive},
    {"ClearHandler", "ClearHandler", nullptr, ClearHandler},
    {"RemoveFromDict", "RemoveFromDict", nullptr, RemoveFromDict},
    {"GetQObjectClass", "GetQObjectClass", nullptr, GetQObjectClass},
    {"GetQtMainloopMod", "GetQtMainloopMod", nullptr, GetQtMainloopMod},
    {"vtable", "vtable", nullptr, Vtable},
    {"fields", "fields", nullptr, Fields},
    {"get_variable", "get_variable", nullptr, GetVariable},
    {"set_variable", "set_variable", nullptr, SetVariable},
};

bool Body(zorv::PackageModule &mod) {
  PyTypeObject *t;
  void *vtab = nullptr;
  if (!(t = mod.ImportType(kModule, "_CHandlerRecord", kHandlerRecordSize, nullptr))) return false;
  Py_XSETREF(gRecordType, t);
  if (!(t = mod.ImportType(kModule, "_CEmissionStackItem", kEmissionStackItemSize, nullptr)))
    return false;
  Py_XSETREF(gItemType, t);
  if (!(t = mod.ImportType(kModule, "CDestroyable", kDestroyableSize, &vtab))) return false;
  Py_XSETREF(gDestroyableType, t);
  gVtab = static_cast<const DestroyableVtable *>(vtab);

  for (std::size_t i = 0; i < std::size(kVariables); ++i)
    if (!mod.ImportVariable(kModule, kVariables[i].name, kVariables[i].signature, &gVariables[i]))
      return false;

  struct Fn {
    const char *name;
    const char *signature;
    void *out;
  };
  const Fn fns[] = {
      {"GetLogAllEmissions", sig::kGetLogAllEmissions, &api.GetLogAllEmissions},
      {"SetLogAllEmissions", sig::kSetLogAllEmissions, &api.SetLogAllEmissions},
      {"_Emit", sig::kEmit, &api.Emit},
      {"_EmitStopByName", sig::kEmitStopByName, &api.EmitStopByName},
      {"_GetHandlers", sig::kGetHandlers, &api.GetHandlers},
      {"_EmitToSingleHandler", sig::kEmitToSingleHandler, &api.EmitToSingleHandler},
      {"_Disconnect", sig::kDisconnect, &api.Disconnect},
      {"_ClearWhileAlive", sig::kClearWhileAlive, &api.ClearWhileAlive},
      {"_ClearHandler", sig::kClearHandler, &api.ClearHandler},
      {"_RemoveFromDict", sig::kRemoveFromDict, &api.RemoveFromDict},
      {"_GetQObjectClass", sig::kGetQObjectClass, &api.GetQObjectClass},
      {"_GetQtMainloopMod", sig::kGetQtMainloopMod, &api.GetQtMainloopMod},
  };
  for (const Fn &f : fns)
    if (!mod.ImportFunction(kModule, f.name, f.signature, static_cast<void **>(f.out)))
      return false;

  for (FunctionDef &def : gDefs)
    if (!mod.DefineFunction(def)) return false;
  return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__destroyable_importer() { return gModule.Init(); }
