// tamsel.ostrima: the class CIsDefinedSupport of the definition check: the kind filters that
// select the records each check reads, construction, collection, and its native method table.
#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <initializer_list>

#include "ostrima_module.h"

namespace tamsel::ostrima {

using zorv::Ref;

PyTypeObject *gSupportType = nullptr;
PyObject *gTypeHintOnly = nullptr;

Py_ssize_t GetInfoFilterIndex(Support *, tIsDefinedFlags *flags, int completion) {
  return (flags->include_names ? kFilterIncludeNames : 0) +
         (flags->include_type_params ? kFilterIncludeTypeParams : 0) +
         (flags->include_used ? kFilterIncludeUsed : 0) +
         (flags->local_only ? kFilterLocalOnly : 0) + (completion ? kFilterCompletionKinds : 0);
}

KindFilterObject *GetInfoFilter(Support *self, tIsDefinedFlags *flags, int completion) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport._GetInfoFilter";
  Py_ssize_t index = GetInfoFilterIndex(self, flags, completion);
  PyObject *list = self->_fInfoFilterList;
  if (list == Py_None) {
    zorv::RaiseNotSubscriptable();
    return gModule.FailWith(nullptr, kName);
  }
  Ref entry = Ref::steal(PySequence_GetItem(list, index));
  if (!entry || !TypeTest(entry.get(), gKindFilterType)) return gModule.FailWith(nullptr, kName);
  return reinterpret_cast<KindFilterObject *>(entry.release());
}

KindFilterObject *BuildInfoFilter(Support *self, tIsDefinedFlags *flags, int completion) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport._BuildInfoFilter";
  Ref prefixes = Ref::steal(PyList_New(0));
  if (!prefixes) return gModule.FailWith(nullptr, kName);
  auto add = [&](std::initializer_list<PyObject **> variables) {
    for (PyObject **v : variables)
      if (PyList_Append(prefixes.get(), Prefix(v)) < 0) return false;
    return true;
  };
  if (flags->include_names && !add({gSetPrefix, gSetTypeHintPrefix, gImportPrefix,
                                    gFromImportPrefix, gImportAsNamePrefix, gArgPrefix}))
    return gModule.FailWith(nullptr, kName);
  if (flags->include_type_params && !add({gTypeParameterPrefix}))
    return gModule.FailWith(nullptr, kName);
  if (flags->include_used && !add({gGetPrefix})) return gModule.FailWith(nullptr, kName);
  if (flags->local_only && !add({gGlobalPrefix, gNonlocalPrefix}))
    return gModule.FailWith(nullptr, kName);
  if (completion) {
    // Looked up at each call: the attribute lookup and the iteration may run Python code.
    Ref extra =
        Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(self), gCompletionPrefixesStr));
    if (!extra) return gModule.FailWith(nullptr, kName);
    Ref iter = Ref::steal(PyObject_GetIter(extra.get()));
    if (!iter) return gModule.FailWith(nullptr, kName);
    while (PyObject *item = PyIter_Next(iter.get())) {
      int rc = PyList_Append(prefixes.get(), item);
      Py_DECREF(item);
      if (rc < 0) return gModule.FailWith(nullptr, kName);
    }
    if (PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  }
  Ref args = Ref::steal(PyList_AsTuple(prefixes.get()));
  if (!args) return gModule.FailWith(nullptr, kName);
  PyObject *filter =
      PyObject_Call(reinterpret_cast<PyObject *>(gKindFilterType), args.get(), nullptr);
  if (!filter) return gModule.FailWith(nullptr, kName);
  return reinterpret_cast<KindFilterObject *>(filter);
}

namespace {

PyObject *SupportNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  Support *self = reinterpret_cast<Support *>(o);
  self->vtab = &kSupportVtable;
  self->_fEngine = Py_NewRef(Py_None);
  self->_fLocCache = Py_NewRef(Py_None);
  self->_fInfoFilterList = Py_NewRef(Py_None);
  return o;
}

ZORV_ARG_SPEC(kInitArgs, "__init__", 2, "engine", "loc_cache");

int SupportInit(PyObject *o, PyObject *args, PyObject *kwds) noexcept {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport.__init__";
  Support *self = reinterpret_cast<Support *>(o);
  PyObject *a[2];
  if (!zorv::ParseTupleArgs(kInitArgs, args, kwds, a)) return gModule.FailWith(-1, kName);
  if (!gBound) {
    // Reachable only from Python code run while the module is still starting.
    PyErr_SetString(PyExc_ImportError, "tamsel.ostrima is not initialised");
    return gModule.FailWith(-1, kName);
  }
  if (!TypeTest(a[0], gMardovanType)) return gModule.FailWith(-1, kName);
  Py_SETREF(self->_fEngine, Py_NewRef(a[0]));
  if (!TypeTest(a[1], gAmbrolinType)) return gModule.FailWith(-1, kName);
  Py_SETREF(self->_fLocCache, Py_NewRef(a[1]));
  Ref list = Ref::steal(PyList_New(kFilterCount));
  if (!list) return gModule.FailWith(-1, kName);
  for (Py_ssize_t i = 0; i < kFilterCount; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(Py_None));
  Py_SETREF(self->_fInfoFilterList, Py_NewRef(list.get()));
  // The filters go into the list created here even if Python code run by a filter's
  // construction replaces the field.
  for (int names : {1, 0})
    for (int type_params : {1, 0})
      for (int used : {1, 0})
        for (int local : {1, 0}) {
          tIsDefinedFlags flags = {used, local, 0, names, type_params};
          for (int completion : {1, 0}) {
            Py_ssize_t index = GetInfoFilterIndex(self, &flags, completion);
            KindFilterObject *filter = BuildInfoFilter(self, &flags, completion);
            if (!filter) return gModule.FailWith(-1, kName);
            if (PyList_SetItem(list.get(), index, reinterpret_cast<PyObject *>(filter)) < 0)
              return gModule.FailWith(-1, kName);
          }
        }
  return 0;
}

int SupportTraverse(PyObject *o, visitproc visit, void *arg) noexcept {
  Support *self = reinterpret_cast<Support *>(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(self->_fEngine);
  Py_VISIT(self->_fLocCache);
  Py_VISIT(self->_fInfoFilterList);
  return 0;
}

int SupportClear(PyObject *o) noexcept {
  Support *self = reinterpret_cast<Support *>(o);
  Py_XSETREF(self->_fEngine, Py_NewRef(Py_None));
  Py_XSETREF(self->_fLocCache, Py_NewRef(Py_None));
  Py_XSETREF(self->_fInfoFilterList, Py_NewRef(Py_None));
  return 0;
}

void SupportDealloc(PyObject *o) noexcept {
  Support *self = reinterpret_cast<Support *>(o);
  PyTypeObject *type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  Py_CLEAR(self->_fEngine);
  Py_CLEAR(self->_fLocCache);
  Py_CLEAR(self->_fInfoFilterList);
  type->tp_free(o);
  Py_DECREF(type);
}

PyMemberDef kSupportMembers[] = {
    {"_fEngine", T_OBJECT, offsetof(Support, _fEngine), READONLY, nullptr},
    {"_fLocCache", T_OBJECT, offsetof(Support, _fLocCache), READONLY, nullptr},
    {"_fInfoFilterList", T_OBJECT, offsetof(Support, _fInfoFilterList), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot kSupportSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(SupportNew)},
    {Py_tp_init, reinterpret_cast<void *>(SupportInit)},
    {Py_tp_dealloc, reinterpret_cast<void *>(SupportDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(SupportTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(SupportClear)},
    {Py_tp_members, kSupportMembers},
    {0, nullptr},
};

}  // namespace

// Final: no Py_TPFLAGS_BASETYPE.
PyType_Spec kSupportSpec = {"tamsel.ostrima.CIsDefinedSupport", sizeof(Support), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSupportSlots};

const IsDefinedSupportVtable kSupportVtable = {
    GetInfoFilterIndex,
    GetInfoFilter,
    BuildInfoFilter,
    IsDefinedInBytes,
    IsDefinedFromCompleteLoopData,
    ProcessCurrentMatch,
    HasClassVarHint,
};

}  // namespace tamsel::ostrima
