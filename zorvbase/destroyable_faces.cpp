// zorvbase.destroyable: the Python faces: the module functions, the functions they make at run
// time, and the methods of CDestroyable, with their argument parsing.
#include <Python.h>

#include <iterator>
#include <utility>

#include "closure.h"
#include "destroyable_module.h"

namespace zorvbase::destroyable {

using zorv::ArgSpec;
using zorv::ClosureKind;
using zorv::FunctionDef;
using zorv::RaiseCannotConvert;
using zorv::RaiseNoneAttribute;
using zorv::Ref;

namespace {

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

// The arguments of a method face whose first parameter is `self`, then SelfOf it under the
// method's name in the spec; NULL on failure.
DestroyableObject *ParseSelfMethod(const ArgSpec &spec, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames, PyObject **out) noexcept {
  if (!zorv::ParseVectorcall(spec, args, nargsf, kwnames, out)) return nullptr;
  return SelfOf(out[0], spec.function);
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
  zorv::RecursionGuard guard;
  if (!ParseStar(kNoObjLambdaArgs, args, nargsf, kwnames, &obj, &rest) || !guard.Enter())
    return gModule.FailWith(nullptr, "NoObjCallback.<locals>.<lambda>");
  Ref callback = ClosureKind::Cell(self, 0);
  PyObject *result = PyObject_Call(callback.get(), rest.get(), nullptr);
  return result ? result : gModule.FailWith(nullptr, "NoObjCallback.<locals>.<lambda>");
}

PyObject *NoArgLambda(PyObject *self, PyObject *const *, size_t, PyObject *kwnames) noexcept {
  zorv::RecursionGuard guard;
  if (!zorv::RejectKeywords("<lambda>", kwnames) || !guard.Enter())
    return gModule.FailWith(nullptr, "NoArgCallback.<locals>.<lambda>");
  Ref callback = ClosureKind::Cell(self, 0);
  PyObject *result = PyObject_CallNoArgs(callback.get());
  return result ? result : gModule.FailWith(nullptr, "NoArgCallback.<locals>.<lambda>");
}

FunctionDef gNoObjLambdaDef = {
    "<lambda>", "NoObjCallback.<locals>.<lambda>", nullptr, NoObjLambda, &kNoObjLambdaArgs, "args"};
FunctionDef gNoArgLambdaDef = {
    "<lambda>", "NoArgCallback.<locals>.<lambda>", nullptr, NoArgLambda, nullptr, "args"};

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
  return MakeLambda(kNoObjArgs, gNoObjScope, gNoObjLambdaDef, "NoObjCallback", args, nargsf,
                    kwnames);
}

PyObject *NoArgCallbackFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  return MakeLambda(kNoArgArgs, gNoArgScope, gNoArgLambdaDef, "NoArgCallback", args, nargsf,
                    kwnames);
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

}  // namespace

FunctionDef gGetLogDef = {"GetLogAllEmissions", "GetLogAllEmissions", nullptr,
                          GetLogAllEmissionsFace, &kGetLogArgs};
FunctionDef gSetLogDef = {"SetLogAllEmissions", "SetLogAllEmissions", nullptr,
                          SetLogAllEmissionsFace, &kSetLogArgs};
FunctionDef gNoObjDef = {"NoObjCallback", "NoObjCallback", nullptr, NoObjCallbackFace, &kNoObjArgs};
FunctionDef gNoArgDef = {"NoArgCallback", "NoArgCallback", nullptr, NoArgCallbackFace, &kNoArgArgs};
FunctionDef gGetSignalsForClsDef = {"_GetSignalsForCls", "_GetSignalsForCls", nullptr,
                                    GetSignalsForClsFace, &kGetSignalsForClsArgs};

namespace {

// ---- Python faces: CDestroyable -------------------------------------------------------------

DESTROYABLE_ARGS(kSelfOnlyDestroy, "destroy", "self");
DESTROYABLE_ARGS(kSelfOnlyDestroyed, "destroyed", "self");
DESTROYABLE_ARGS(kSelfOnlyImplList, "_get_impl_list", "self");

template <const ArgSpec &Spec, PyObject *(*Body)(DestroyableObject *)>
PyObject *TableFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *self;
  DestroyableObject *d = ParseSelfMethod(Spec, args, nargsf, kwnames, &self);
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
  zorv::RecursionGuard guard;
  if (!zorv::RejectKeywords("cb", kwnames) || !guard.Enter()) return nullptr;
  Ref owner = ClosureKind::Cell(self, 0);
  Ref alive = ClosureKind::Cell(self, 1);
  Ref record = ClosureKind::Cell(self, 2);
  PyObject *call[3] = {owner.get(), alive.get(), record.get()};
  Ref r = Ref::steal(
      PyObject_VectorcallMethod(*Method, call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

FunctionDef gConnectCbDef = {"cb",    "connect_while_alive.<locals>.cb",
                             nullptr, WhileAliveCallback<&gDisconnectOnDestroyStr>,
                             nullptr, "args"};
FunctionDef gClassConnectCbDef = {"cb",    "class_connect_while_alive.<locals>.cb",
                                  nullptr, WhileAliveCallback<&gClassDisconnectOnDestroyStr>,
                                  nullptr, "args"};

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
  Ref r =
      signal ? Ref::steal(PyObject_CallMethodOneArg(signal.get(), gConnectStr, cb.get())) : Ref();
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
  Ref cb =
      Ref::steal(ConnectToQtDestroyed(gConnectScope, gConnectCbDef, self, alive, record.get()));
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
  Ref cb = Ref::steal(
      ConnectToQtDestroyed(gClassConnectScope, gClassConnectCbDef, cls, alive, handler.get()));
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
  DestroyableObject *self = ParseSelfMethod(kDisconnectArgs, args, nargsf, kwnames, a);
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

// The index of `element` in `list` by identity, `hint` tried first: -1 when it is no longer
// there, -2 on error.
Py_ssize_t FindAgain(PyObject *list, PyObject *element, Py_ssize_t hint) noexcept {
  if (PyList_CheckExact(list)) [[likely]] {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (hint < n && PyList_GET_ITEM(list, hint) == element) return hint;
    for (Py_ssize_t j = 0; j < n; ++j)
      if (PyList_GET_ITEM(list, j) == element) return j;
    return -1;
  }
  Ref it = Ref::steal(PyObject_GetIter(list));
  if (!it) return -2;
  for (Py_ssize_t j = 0; PyObject *next = PyIter_Next(it.get()); ++j) {
    Ref item = Ref::steal(next);
    if (item.get() == element) return j;
  }
  return PyErr_Occurred() ? -2 : -1;
}

// Deletes `record` from `list`, and then the key `name` of `d` when that leaves the list empty
// and `d` still holds that list under it: 0 or -1.
int DeleteFoundAgain(PyObject *d, PyObject *name, PyObject *list, PyObject *record,
                     Py_ssize_t hint) noexcept {
  Py_ssize_t at = FindAgain(list, record, hint);  // may run Python code (a sequence's own)
  if (at == -1) return 0;                         // already removed by that code
  if (at < 0 || PySequence_DelItem(list, at) < 0) return -1;
  int empty = PyObject_Not(list);
  if (empty <= 0) return empty;
  Ref current = MappingGet(d, name);  // may run Python code (the key's __eq__)
  if (!current) return -1;
  if (current.get() != list) return 0;
  return PyObject_DelItem(d, name) < 0 ? -1 : 0;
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
      // That code may have connected or disconnected handlers: the record that matched goes,
      // wherever it stands now, not whatever stands at its old index.
      Ref hold = Ref::take(element);
      if (DeleteFoundAgain(d, name, list, element, i) < 0) return -1;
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
  DestroyableObject *self = ParseSelfMethod(kDisconnectByFuncArgs, args, nargsf, kwnames, a);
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

DESTROYABLE_ARGS(kDisconnectOnDestroyArgs, "__disconnect_on_destroy", "self", "other", "handler");

PyObject *DisconnectOnDestroyFace(PyObject *, PyObject *const *args, size_t nargsf,
                                  PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "CDestroyable.__disconnect_on_destroy";
  PyObject *a[3];
  if (!ParseSelfMethod(kDisconnectOnDestroyArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kWhere);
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
  if (!ParseSelfMethod(kEmitStopArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kWhere);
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
  DestroyableObject *self = ParseSelfMethod(kNumCatchersArgs, args, nargsf, kwnames, a);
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

FunctionDef gClassConnectDef = {"class_connect",  "CDestroyable.class_connect", nullptr,
                                ClassConnectFace, &kClassConnectArgs,           "extra"};
FunctionDef gClassConnectWhileAliveDef = {"class_connect_while_alive",
                                          "CDestroyable.class_connect_while_alive",
                                          nullptr,
                                          ClassConnectWhileAliveFace,
                                          &kClassConnectWhileAliveArgs,
                                          "extra"};
FunctionDef gClassDisconnectDef = {"class_disconnect", "CDestroyable.class_disconnect", nullptr,
                                   ClassDisconnectFace, &kClassDisconnectArgs};
FunctionDef gClassDisconnectOnDestroyDef = {
    "__class_disconnect_on_destroy", "CDestroyable.__class_disconnect_on_destroy", nullptr,
    ClassDisconnectOnDestroyFace, &kClassDisconnectOnDestroyArgs};
FunctionDef gConnectDef = {"connect",   "CDestroyable.connect", nullptr,
                           ConnectFace, &kConnectArgs,          "extra"};
FunctionDef gDisconnectOnDestroyDef = {"__disconnect_on_destroy",
                                       "CDestroyable.__disconnect_on_destroy", nullptr,
                                       DisconnectOnDestroyFace, &kDisconnectOnDestroyArgs};
FunctionDef gConnectWhileAliveDef = {"connect_while_alive",
                                     "CDestroyable.connect_while_alive",
                                     nullptr,
                                     ConnectWhileAliveFace,
                                     &kConnectWhileAliveArgs,
                                     "extra"};
FunctionDef gDisconnectDef = {"disconnect", "CDestroyable.disconnect", nullptr, DisconnectFace,
                              &kDisconnectArgs};
FunctionDef gDisconnectByFuncDef = {"disconnect_by_func", "CDestroyable.disconnect_by_func",
                                    nullptr, DisconnectByFuncFace, &kDisconnectByFuncArgs};
FunctionDef gEmitDef = {"emit", "CDestroyable.emit", nullptr, EmitFace, &kEmitArgs, "args"};
FunctionDef gEmitStopByNameDef = {"emit_stop_by_name", "CDestroyable.emit_stop_by_name", nullptr,
                                  EmitStopByNameFace, &kEmitStopArgs};
FunctionDef gSignalsDef = {"signals", "CDestroyable.signals", nullptr, SignalsFace, &kSignalsArgs};
FunctionDef gAddSignalDef = {"add_signal", "CDestroyable.add_signal", nullptr, AddSignalFace,
                             &kAddSignalArgs};
FunctionDef gNumCatchersDef = {"num_catchers", "CDestroyable.num_catchers", nullptr,
                               NumCatchersFace, &kNumCatchersArgs};

}  // namespace

bool ReadyClosureKinds() noexcept {
  for (ClosureKind *kind : {&gNoObjScope, &gNoArgScope, &gConnectScope, &gClassConnectScope})
    if (!kind->Ready()) return false;
  return true;
}

namespace {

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

}  // namespace

bool DefineMethods(zorv::PackageModule &mod) noexcept {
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
         Method(mod, gNumCatchersDef, "num_catchers", false);
}

}  // namespace zorvbase::destroyable
