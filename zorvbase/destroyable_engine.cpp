// zorvbase.destroyable: the emission engine and the native interface it exports (capsule
// variables and functions): handler look-up, emission, stopping, disconnection, and the lazy
// look-ups of the GUI modules that while-alive links and main-thread destruction use.
#include <Python.h>

#include <cstring>
#include <utility>

#include "destroyable_module.h"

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

namespace destroyable {

using zorv::RaiseNoneAttribute;
using zorv::RaiseNotSubscriptable;
using zorv::Ref;
using zorv::Truth;

// Calls `logging.exception(message)` while `exc` is the exception being handled, as an except
// block would; the previously handled exception is back in place afterwards.
bool LogHandledException(PyObject *exc, PyObject *message) noexcept {
  PyObject *saved = PyErr_GetHandledException();
  PyErr_SetHandledException(exc);
  Ref logging = Ref::steal(gModule.GetGlobal(gLoggingStr));
  Ref result = logging
                   ? Ref::steal(PyObject_CallMethodOneArg(logging.get(), gExceptionStr, message))
                   : Ref();
  PyErr_SetHandledException(saved);
  Py_XDECREF(saved);
  return static_cast<bool>(result);
}

namespace {

// print(fmt.format(a, b)) / print(fmt.format(a)).
bool PrintFormatted(PyObject *fmt, PyObject *a, PyObject *b) noexcept {
  PyObject *args[3] = {fmt, a, b};
  Ref line = Ref::steal(PyObject_VectorcallMethod(
      gFormatStr, args, (b ? 3 : 2) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!line) return false;
  Ref r = Ref::steal(PyObject_CallOneArg(gPrint, line.get()));
  return static_cast<bool>(r);
}

}  // namespace

// ---- lazy look-ups of the GUI modules -------------------------------------------------------

namespace {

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

}  // namespace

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

namespace {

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
  Ref result =
      Ref::steal(own == Py_None ? PyList_New(0) : PyList_GetSlice(own, 0, PyList_GET_SIZE(own)));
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

}  // namespace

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

namespace {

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

}  // namespace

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
    result =
        Ref::steal(CallWithArrays(proc.get(), &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                                  &PyTuple_GET_ITEM(extra.get(), 0), nextra));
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

namespace {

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

}  // namespace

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

PyObject *_ClearHandler(HandlerRecordObject *record) noexcept {
  Ref done = Ref::steal(_ClearWhileAlive(record));
  if (!done) return gModule.FailWith(nullptr, "_ClearHandler");
  SetField(record->proc, Py_None);
  SetField(record->extra, gEmptyTuple);
  SetField(record->cls, Py_None);
  Py_RETURN_NONE;
}

}  // namespace destroyable

}  // namespace zorvbase
