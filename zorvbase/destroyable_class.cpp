// zorvbase.destroyable: the class CDestroyable: its native method table (destroy, destroyed,
// _get_impl_list, each looking for a Python override first), construction, the finaliser that
// destroys a forgotten object, and collection.
#include <Python.h>

#include <utility>

#include "destroyable_module.h"

namespace zorvbase::destroyable {

using zorv::ArgSpec;
using zorv::RaiseCannotConvert;
using zorv::RaiseNoneAttribute;
using zorv::Ref;
using zorv::Truth;

PyObject *gDestroyFunc, *gDestroyedFunc, *gGetImplListFunc;

// ---- the native method table ----------------------------------------------------------------

namespace {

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

}  // namespace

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
  Ref mro = Ref::steal(
      PyObject_CallMethodOneArg(reinterpret_cast<PyObject *>(&PyType_Type), gMroStr, cls.get()));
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

namespace {

// Calls one clean-up hook; its exceptions are logged and swallowed.
bool CallDestroyImpl(PyObject *impl, PyObject *self) noexcept {
  Ref r = Ref::steal(PyObject_CallOneArg(impl, self));
  if (r) return true;
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref text = Ref::steal(PyObject_Repr(impl));
  Ref message = text ? Ref::steal(PyUnicode_Concat(gImplErrorPrefix, text.get())) : Ref();
  return message && LogHandledException(exc.get(), message.get());
}

}  // namespace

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

namespace {

PyObject *DestroySlot(DestroyableObject *self, int skip_dispatch) noexcept {
  return Dispatch<DestroyBody>(self, skip_dispatch, gDestroyStr, gDestroyFunc);
}
PyObject *DestroyedSlot(DestroyableObject *self, int skip_dispatch) noexcept {
  return Dispatch<DestroyedBody>(self, skip_dispatch, gDestroyedStr, gDestroyedFunc);
}
PyObject *GetImplListSlot(DestroyableObject *self, int skip_dispatch) noexcept {
  return Dispatch<GetImplListBody>(self, skip_dispatch, gGetImplListStr, gGetImplListFunc);
}

}  // namespace

const DestroyableVtable kDestroyableVtable = {DestroySlot, DestroyedSlot, GetImplListSlot};

// ---- the type -------------------------------------------------------------------------------

namespace {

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
        Ref r =
            bound ? Ref::steal(PyObject_CallMethodOneArg(mainloop.get(), gRunLaterStr, bound.get()))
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

}  // namespace

PyType_Spec kDestroyableSpec = {"destroyable.CDestroyable", sizeof(DestroyableObject), 0,
                                kClassFlags, kDestroyableSlots};

}  // namespace zorvbase::destroyable
