// Test-only importer of tamsel.ostrima. It binds CIsDefinedSupport with its instance size and
// native method table, as the inference engine does, and offers each table entry to Python with
// the two records given as tuples in field order (flags: 5 ints, loop data: 10 ints).
#include <Python.h>

#include "ostrima_decls.h"
#include "ref.h"

using namespace tamsel;
using namespace tamsel::analysis;
using zorv::Ref;

namespace {

PyTypeObject *gSupportType;
const IsDefinedSupportVtable *gVtab;
InfoBytesIterFn gInfoBytesIter;

bool ReadInts(PyObject *t, int *out, Py_ssize_t n, const char *what) {
  if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != n) {
    PyErr_Format(PyExc_TypeError, "%s must be a tuple of %zd ints", what, n);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    long v = PyLong_AsLong(PyTuple_GET_ITEM(t, i));
    if (v == -1 && PyErr_Occurred()) return false;
    out[i] = static_cast<int>(v);
  }
  return true;
}

PyObject *IntsTuple(const int *v, Py_ssize_t n) {
  PyObject *t = PyTuple_New(n);
  for (Py_ssize_t i = 0; t && i < n; ++i) {
    PyObject *x = PyLong_FromLong(v[i]);
    if (!x) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, i, x);
  }
  return t;
}

bool Self(PyObject *o, IsDefinedSupportObject **out) {
  if (!PyObject_TypeCheck(o, gSupportType)) {
    PyErr_SetString(PyExc_TypeError, "expected a CIsDefinedSupport");
    return false;
  }
  *out = reinterpret_cast<IsDefinedSupportObject *>(o);
  return true;
}

bool Flags(PyObject *t, tIsDefinedFlags *flags) {
  return ReadInts(t, reinterpret_cast<int *>(flags), 5, "flags");
}
bool Loop(PyObject *t, tIsDefinedLoopData *ld) {
  return ReadInts(t, reinterpret_cast<int *>(ld), 10, "loop data");
}

PyObject *FilterEntry(PyObject *args, int which) {
  PyObject *o, *f;
  int completion;
  IsDefinedSupportObject *self;
  tIsDefinedFlags flags;
  if (!PyArg_ParseTuple(args, "OOp", &o, &f, &completion) || !Self(o, &self) || !Flags(f, &flags))
    return nullptr;
  if (which == 0) {
    Py_ssize_t r = gVtab->_GetInfoFilterIndex(self, &flags, completion);
    if (r == -2 && PyErr_Occurred()) return nullptr;
    return PyLong_FromSsize_t(r);
  }
  auto entry = which == 1 ? gVtab->_GetInfoFilter : gVtab->_BuildInfoFilter;
  return reinterpret_cast<PyObject *>(entry(self, &flags, completion));
}

PyObject *FilterIndex(PyObject *, PyObject *args) { return FilterEntry(args, 0); }
PyObject *GetFilter(PyObject *, PyObject *args) { return FilterEntry(args, 1); }
PyObject *BuildFilter(PyObject *, PyObject *args) { return FilterEntry(args, 2); }

PyObject *IsDefined(PyObject *, PyObject *args) {
  PyObject *o, *fsn, *compound, *info, *f, *ctx;
  IsDefinedSupportObject *self;
  tIsDefinedFlags flags;
  if (!PyArg_ParseTuple(args, "OOOOOO", &o, &fsn, &compound, &info, &f, &ctx) || !Self(o, &self) ||
      !Flags(f, &flags))
    return nullptr;
  return gVtab->_IsDefinedInBytes(self, reinterpret_cast<FullyScopedNameObject *>(fsn), compound,
                                  reinterpret_cast<DunmaroObject *>(info), &flags, ctx);
}

PyObject *FromLoopData(PyObject *, PyObject *args) {
  PyObject *o, *name, *compound, *info, *pyi_loc, *l, *ctx;
  IsDefinedSupportObject *self;
  tIsDefinedLoopData ld;
  if (!PyArg_ParseTuple(args, "OOOOOOO", &o, &name, &compound, &info, &pyi_loc, &l, &ctx) ||
      !Self(o, &self) || !Loop(l, &ld))
    return nullptr;
  return gVtab->_IsDefinedFromCompleteLoopData(self, name, compound,
                                               reinterpret_cast<DunmaroObject *>(info), pyi_loc,
                                               &ld, reinterpret_cast<InferContextObject *>(ctx));
}

PyObject *ProcessMatch(PyObject *, PyObject *args) {
  PyObject *o, *it, *primary, *l;
  IsDefinedSupportObject *self;
  tIsDefinedLoopData ld;
  if (!PyArg_ParseTuple(args, "OOOO", &o, &it, &primary, &l) || !Self(o, &self) || !Loop(l, &ld))
    return nullptr;
  Ref r = Ref::steal(
      gVtab->ProcessCurrentMatch(self, reinterpret_cast<InfoBytesIterObject *>(it), primary, &ld));
  if (!r) return nullptr;
  Ref t = Ref::steal(IntsTuple(reinterpret_cast<int *>(&ld), 10));
  if (!t) return nullptr;
  return PyTuple_Pack(2, r.get(), t.get());
}

PyObject *HasClassVarHint(PyObject *, PyObject *args) {
  PyObject *o, *compound, *scope, *l, *ctx;
  IsDefinedSupportObject *self;
  tIsDefinedLoopData ld;
  if (!PyArg_ParseTuple(args, "OOOOO", &o, &compound, &scope, &l, &ctx) || !Self(o, &self) ||
      !Loop(l, &ld))
    return nullptr;
  int r = gVtab->HasClassVarHint(self, compound, reinterpret_cast<ScopeObject *>(scope), &ld, ctx);
  if (r == kIsDefinedIntError && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(r);
}

// The engine's own scan: the cached filter, one ProcessCurrentMatch per match, then the loop
// data, as an engine does before it asks HasClassVarHint.
PyObject *Scan(PyObject *, PyObject *args) {
  PyObject *o, *compound, *for_loc, *f;
  IsDefinedSupportObject *self;
  tIsDefinedFlags flags;
  if (!PyArg_ParseTuple(args, "OOOO", &o, &compound, &for_loc, &f) || !Self(o, &self) ||
      !Flags(f, &flags))
    return nullptr;
  Ref filter = Ref::steal(reinterpret_cast<PyObject *>(gVtab->_GetInfoFilter(self, &flags, 0)));
  if (!filter) return nullptr;
  OptArgsInfoBytesIter opt = {1, filter.get()};
  Ref iter = Ref::steal(gInfoBytesIter(compound, for_loc, Py_None, Py_None, Py_None, 0, &opt));
  if (!iter) return nullptr;
  InfoBytesIterObject *it = reinterpret_cast<InfoBytesIterObject *>(iter.get());
  tIsDefinedLoopData ld = {};
  ld.pyi_file_only = flags.pyi_only;
  Ref results = Ref::steal(PyList_New(0));
  if (!results) return nullptr;
  int more;
  while ((more = it->vtab->AdvanceToNext(it)) == 1) {
    Ref r = Ref::steal(gVtab->ProcessCurrentMatch(self, it, for_loc, &ld));
    if (!r || PyList_Append(results.get(), r.get()) < 0) {
      PyObject *exc = PyErr_GetRaisedException();
      Py_XDECREF(it->vtab->Done(it));
      PyErr_SetRaisedException(exc);
      return nullptr;
    }
  }
  Py_XDECREF(it->vtab->Done(it));
  if (PyErr_Occurred()) return nullptr;
  Ref t = Ref::steal(IntsTuple(reinterpret_cast<int *>(&ld), 10));
  if (!t) return nullptr;
  return PyTuple_Pack(2, results.get(), t.get());
}

PyMethodDef kMethods[] = {{"filter_index", FilterIndex, METH_VARARGS, nullptr},
                          {"get_filter", GetFilter, METH_VARARGS, nullptr},
                          {"build_filter", BuildFilter, METH_VARARGS, nullptr},
                          {"is_defined", IsDefined, METH_VARARGS, nullptr},
                          {"from_loop_data", FromLoopData, METH_VARARGS, nullptr},
                          {"process_match", ProcessMatch, METH_VARARGS, nullptr},
                          {"has_classvar_hint", HasClassVarHint, METH_VARARGS, nullptr},
                          {"scan", Scan, METH_VARARGS, nullptr},
                          {nullptr, nullptr, 0, nullptr}};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    "_ostrima_importer",
                    nullptr,
                    -1,
                    kMethods,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr};

bool Bind() {
  Ref mod = Ref::steal(PyImport_ImportModule("tamsel.ostrima"));
  if (!mod) return false;
  Ref type = Ref::steal(PyObject_GetAttrString(mod.get(), "CIsDefinedSupport"));
  if (!type || !PyType_Check(type.get())) {
    if (type) PyErr_SetString(PyExc_TypeError, "CIsDefinedSupport is not a type");
    return false;
  }
  gSupportType = reinterpret_cast<PyTypeObject *>(type.get());
  if (gSupportType->tp_basicsize != kIsDefinedSupportSize) {
    PyErr_SetString(PyExc_ValueError, "CIsDefinedSupport has another size");
    return false;
  }
  PyObject *capsule = PyDict_GetItemString(gSupportType->tp_dict, "__pyx_vtable__");
  if (!capsule) {
    PyErr_SetString(PyExc_KeyError, "__pyx_vtable__");
    return false;
  }
  gVtab = static_cast<const IsDefinedSupportVtable *>(PyCapsule_GetPointer(capsule, nullptr));
  if (!gVtab) return false;
  (void)type.release();  // kept for the life of the process

  Ref pallevar = Ref::steal(PyImport_ImportModule("tamsel.pallevar"));
  if (!pallevar) return false;
  Ref capi = Ref::steal(PyObject_GetAttrString(pallevar.get(), "__pyx_capi__"));
  if (!capi) return false;
  PyObject *f = PyDict_GetItemString(capi.get(), "InfoBytesIter");
  if (!f) {
    PyErr_SetString(PyExc_KeyError, "InfoBytesIter");
    return false;
  }
  gInfoBytesIter = reinterpret_cast<InfoBytesIterFn>(PyCapsule_GetPointer(f, sig::kInfoBytesIter));
  return gInfoBytesIter != nullptr;
}

}  // namespace

PyMODINIT_FUNC PyInit__ostrima_importer() {
  if (!gVtab && !Bind()) return nullptr;
  return PyModule_Create(&kDef);
}
