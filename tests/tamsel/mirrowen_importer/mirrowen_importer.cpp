// Test-only module that binds tamsel.mirrowen natively the way its native importer does (the
// three classes with their instance sizes, the two method tables) and lets the tests call every
// table slot with raw arguments.
//
// Optional-argument records: None for a NULL record, or a tuple of the first n values.
// Results: an object with an exception set, NULL without one, or an integer result other than
// the error value with an exception set is a SystemError, so a test sees both halves.
#include <Python.h>

#include <cstdint>

#include "frame.h"
#include "importer_support.h"
#include "mirrowen_decls.h"

namespace tamsel {

namespace {

using zorv::FunctionDef;
using namespace tamsel::test;

bool Body(zorv::PackageModule &mod);
const zorv::ModuleDescription kDescription = {
    "_mirrowen_importer", "_mirrowen_importer", nullptr, nullptr, Body,
};
zorv::PackageModule gModule(kDescription);

PyTypeObject *gItemType, *gIterType, *gMirrowenType;
const MirrowenVtable *gVtab;
const MirrowenIterVtable *gIterVtab;

bool OptTuple(PyObject *o, Py_ssize_t max) noexcept {
  if (o == Py_None || (PyTuple_Check(o) && PyTuple_GET_SIZE(o) <= max)) return true;
  PyErr_SetString(PyExc_TypeError, "record must be None or a short tuple");
  return false;
}

#define FACE(name) \
  PyObject *name(PyObject *, PyObject *const *a, size_t nargsf, PyObject *) noexcept
#define ARGS(fn, n) \
  if (!Need(fn, PyVectorcall_NARGS(nargsf), n)) return nullptr

// vt_get(d, key, record): record (default[, move_to_first]).
FACE(VtGet) {
  ARGS("vt_get", 3);
  MirrowenObject *d;
  if (!Typed(a[0], gMirrowenType, &d) || !OptTuple(a[2], 2)) return nullptr;
  OptArgsMirrowenGet rec;
  OptArgsMirrowenGet *opt = nullptr;
  if (a[2] != Py_None) {
    // Unused fields hold garbage: the callee must not read past n.
    rec = {static_cast<int>(PyTuple_GET_SIZE(a[2])), reinterpret_cast<PyObject *>(0x1), 7777};
    if (rec.n >= 1) rec.default_ = PyTuple_GET_ITEM(a[2], 0);
    if (rec.n >= 2) {
      long v = PyLong_AsLong(PyTuple_GET_ITEM(a[2], 1));
      if (v == -1 && PyErr_Occurred()) return nullptr;
      rec.move_to_first = static_cast<int>(v);
    }
    opt = &rec;
  }
  return ObjResult(gVtab->get(d, a[1], 0, opt));
}

// vt_Set(d, key, value, record): record (first,).
FACE(VtSet) {
  ARGS("vt_Set", 4);
  MirrowenObject *d;
  if (!Typed(a[0], gMirrowenType, &d) || !OptTuple(a[3], 1)) return nullptr;
  OptArgsMirrowenSet rec;
  OptArgsMirrowenSet *opt = nullptr;
  if (a[3] != Py_None) {
    rec = {static_cast<int>(PyTuple_GET_SIZE(a[3])), reinterpret_cast<PyObject *>(0x1)};
    if (rec.n >= 1) rec.first = PyTuple_GET_ITEM(a[3], 0);
    opt = &rec;
  }
  return ObjResult(gVtab->Set(d, a[1], a[2], 0, opt));
}

FACE(VtPop) {
  ARGS("vt_pop", 3);
  MirrowenObject *d;
  if (!Typed(a[0], gMirrowenType, &d)) return nullptr;
  return ObjResult(gVtab->pop(d, a[1], a[2], 0));
}

FACE(VtTrim) {
  ARGS("vt_Trim", 2);
  MirrowenObject *d;
  if (!Typed(a[0], gMirrowenType, &d)) return nullptr;
  long long count = PyLong_AsLongLong(a[1]);
  if (count == -1 && PyErr_Occurred()) return nullptr;
  return ObjResult(gVtab->Trim(d, count, 0));
}

// vt_link(d, slot, item, new_item): slot 4 (__Unlink, new_item ignored), 5 or 6.
FACE(VtLink) {
  ARGS("vt_link", 4);
  MirrowenObject *d;
  MirrowenItemObject *item;
  long slot = PyLong_AsLong(a[1]);
  int new_item = PyObject_IsTrue(a[3]);
  if (!Typed(a[0], gMirrowenType, &d) || !Typed(a[2], gItemType, &item) || new_item < 0 ||
      PyErr_Occurred())
    return nullptr;
  switch (slot) {
    case 4:
      return ObjResult(gVtab->Unlink(d, item));
    case 5:
      return ObjResult(gVtab->MoveToFirst(d, item, new_item));
    case 6:
      return ObjResult(gVtab->MoveToLast(d, item, new_item));
  }
  PyErr_SetString(PyExc_ValueError, "slot must be 4, 5 or 6");
  return nullptr;
}

FACE(VtPopLastItem) {
  ARGS("vt_PopLastItem", 1);
  MirrowenObject *d;
  if (!Typed(a[0], gMirrowenType, &d)) return nullptr;
  return ObjResult(gVtab->PopLastItem(d, 0));
}

FACE(VtLength) {
  ARGS("vt_length", 1);
  MirrowenObject *d;
  if (!Typed(a[0], gMirrowenType, &d)) return nullptr;
  return IntResult(gVtab->length(d, 0), -1);
}

FACE(VtDbgValidate) {
  ARGS("vt_DbgValidate", 1);
  MirrowenObject *d;
  if (!Typed(a[0], gMirrowenType, &d)) return nullptr;
  return IntResult(gVtab->DbgValidate(d), -1);
}

FACE(VtNext) {
  ARGS("vt_nextimpl", 1);
  MirrowenIterObject *it;
  if (!Typed(a[0], gIterType, &it)) return nullptr;
  return ObjResult(gIterVtab->_nextimpl(it));
}

// Field reads through the declared records, to compare with the Python view.
FACE(Fields) {
  ARGS("fields", 1);
  PyObject *o = a[0];
  if (Py_IS_TYPE(o, gMirrowenType)) {
    MirrowenObject *d = reinterpret_cast<MirrowenObject *>(o);
    return Py_BuildValue("(OOOL)", d->fDict, d->_fFirst, d->_fLast,
                         static_cast<long long>(d->_fMaxLength));
  }
  if (Py_IS_TYPE(o, gItemType)) {
    MirrowenItemObject *i = reinterpret_cast<MirrowenItemObject *>(o);
    return Py_BuildValue("(OOOO)", i->key, i->val, i->next, i->prev);
  }
  if (Py_IS_TYPE(o, gIterType)) {
    MirrowenIterObject *i = reinterpret_cast<MirrowenIterObject *>(o);
    return Py_BuildValue("(OOii)", i->_fODict, i->_fNext, i->_fKind, i->_fReverse);
  }
  PyErr_SetString(PyExc_TypeError, "a tamsel.mirrowen object expected");
  return nullptr;
}

FunctionDef gFaces[] = {
    {"vt_get", "vt_get", nullptr, VtGet},
    {"vt_Set", "vt_Set", nullptr, VtSet},
    {"vt_pop", "vt_pop", nullptr, VtPop},
    {"vt_Trim", "vt_Trim", nullptr, VtTrim},
    {"vt_link", "vt_link", nullptr, VtLink},
    {"vt_PopLastItem", "vt_PopLastItem", nullptr, VtPopLastItem},
    {"vt_length", "vt_length", nullptr, VtLength},
    {"vt_DbgValidate", "vt_DbgValidate", nullptr, VtDbgValidate},
    {"vt_nextimpl", "vt_nextimpl", nullptr, VtNext},
    {"fields", "fields", nullptr, Fields},
};

bool BindType(zorv::PackageModule &mod, const char *cls, Py_ssize_t size, PyTypeObject *&type,
              void **vtab) noexcept {
  PyTypeObject *t = mod.ImportType("tamsel.mirrowen", cls, size, vtab);
  if (!t) return false;
  Py_XSETREF(type, t);
  return true;
}

bool Body(zorv::PackageModule &mod) {
  void *vtab = nullptr, *iterVtab = nullptr;
  if (!BindType(mod, "_CMirrowenItem", kMirrowenItemSize, gItemType, nullptr) ||
      !BindType(mod, "_CMirrowenIter", kMirrowenIterSize, gIterType, &iterVtab) ||
      !BindType(mod, "CMirrowen", kMirrowenSize, gMirrowenType, &vtab))
    return false;
  gVtab = static_cast<const MirrowenVtable *>(vtab);
  gIterVtab = static_cast<const MirrowenIterVtable *>(iterVtab);
  for (FunctionDef &def : gFaces)
    if (!mod.DefineFunction(def)) return false;
  return true;
}

}  // namespace

}  // namespace tamsel

PyMODINIT_FUNC PyInit__mirrowen_importer() { return tamsel::gModule.Init(); }
