// zorvbase.destroyable: the records of the signal machinery: _CHandlerRecord (a connected
// handler) and _CEmissionStackItem (an emission under way), their fields as Python sees them,
// and their classes.
#include <Python.h>

#include <cstddef>

#include "destroyable_module.h"

namespace zorvbase::destroyable {

using zorv::ArgSpec;
using zorv::RaiseExpected;
using zorv::Ref;

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

PyType_Spec kRecordSpec = {"destroyable._CHandlerRecord", sizeof(HandlerRecordObject), 0,
                           kClassFlags, kRecordSlots};
PyType_Spec kItemSpec = {"destroyable._CEmissionStackItem", sizeof(EmissionStackItemObject), 0,
                         kClassFlags, kItemSlots};

}  // namespace zorvbase::destroyable
