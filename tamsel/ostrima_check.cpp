// tamsel.ostrima: the definition check of CIsDefinedSupport: whether and where a name is defined
// in a scope, from the encoded symbol records of the inference engine, and whether its type hint
// is a ClassVar form.
#include <Python.h>

#include <cstring>
#include <utility>

#include "ostrima_module.h"
#include "tamsel_decls.h"

namespace tamsel::ostrima {

using zorv::RaiseNoLen;
using zorv::RaiseNoneAttribute;
using zorv::Ref;

namespace {

// info.key.for_loc / for_scope, read at every use (Python code may replace the key). Borrowed.
PyObject *InfoKeyField(DunmaroObject *info, bool loc) noexcept {
  if (reinterpret_cast<PyObject *>(info) == Py_None) {
    RaiseNoneAttribute("key");
    return nullptr;
  }
  PyObject *key = FieldOrNone(info->key);
  if (key == Py_None) {
    RaiseNoneAttribute(loc ? "for_loc" : "for_scope");
    return nullptr;
  }
  DunmaroKeyObject *k = reinterpret_cast<DunmaroKeyObject *>(key);
  return FieldOrNone(loc ? k->for_loc : k->for_scope);
}

Ref ForLoc(DunmaroObject *info) noexcept { return Ref::take(InfoKeyField(info, true)); }

// Ends an iteration: on the way out of a failure too, where the pending exception survives
// unless Done itself fails (then Done's failure is reported, chained to the first one).
template <class Call>
bool FinishIteration(Call done) noexcept {
  PyObject *pending = PyErr_GetRaisedException();
  PyObject *r = done();
  if (!r) {
    if (pending) {
      PyObject *now = PyErr_GetRaisedException();
      PyException_SetContext(now, pending);
      PyErr_SetRaisedException(now);
    }
    return false;
  }
  Py_DECREF(r);
  if (pending) {
    PyErr_SetRaisedException(pending);
    return false;
  }
  return true;
}

}  // namespace

PyObject *ProcessCurrentMatch(Support *self, InfoBytesIterObject *it, PyObject *primary_loc,
                              tIsDefinedLoopData *ld) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport.ProcessCurrentMatch";
  if (reinterpret_cast<PyObject *>(it) == Py_None) {
    RaiseNoneAttribute("GetCurrentKind");
    return gModule.FailWith(nullptr, kName);
  }
  char kind = it->vtab->GetCurrentKind(it);
  if (kind == -1 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  ld->last_was_set_in_pyi = 0;
  if (kind == *gGetKind || kind == *gSetKind || kind == *gSetTypeHintKind ||
      kind == *gTypeParameterKind) {
    bool hint = kind == *gSetTypeHintKind;
    Ref loc = Ref::steal(it->vtab->GetCurrentLoc(it));
    if (!loc) return gModule.FailWith(nullptr, kName);
    Ref cache = Ref::take(self->_fLocCache);
    if (cache.get() == Py_None) {
      RaiseNoneAttribute("IsPyiLocation");
      return gModule.FailWith(nullptr, kName);
    }
    AmbrolinObject *ambrolin = reinterpret_cast<AmbrolinObject *>(cache.get());
    int pyi = ambrolin->vtab->IsPyiLocation(ambrolin, loc.get(), 0);
    if (pyi == -2 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
    if (pyi && loc.get() != primary_loc) {
      ld->last_was_set_in_pyi = 1;
      (hint ? ld->hint_set_seen_in_pyi : ld->set_seen_in_pyi) = 1;
      return loc.release();
    }
    if (!pyi && ld->pyi_file_only) Py_RETURN_NONE;
    (hint ? ld->hint_set_seen : ld->set_seen) = 1;
    return loc.release();
  }
  if (kind == *gGlobalKind || kind == *gNonlocalKind) {
    ld->nonlocal_seen = 1;
  } else if (kind == *gImportKind || kind == *gFromImportKind) {
    ld->import_seen = 1;
  } else if (kind == *gImportAsNameKind) {
    ld->import_as_seen = 1;
  } else if (kind == *gArgKind) {
    ld->arg_seen = 1;
  }
  Py_RETURN_NONE;
}

PyObject *IsDefinedFromCompleteLoopData(Support *self, PyObject *name, PyObject *,
                                        DunmaroObject *info, PyObject *pyi_loc,
                                        tIsDefinedLoopData *ld, InferContextObject *) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport._IsDefinedFromCompleteLoopData";
  auto for_loc = [&]() -> PyObject * {
    PyObject *loc = InfoKeyField(info, true);
    return loc ? Py_NewRef(loc) : gModule.FailWith(nullptr, kName);
  };
  if (ld->set_seen || ld->hint_set_seen) return for_loc();
  if (!ld->set_seen_in_pyi && !ld->hint_set_seen_in_pyi) Py_RETURN_NONE;
  if (ld->import_seen) return ld->import_as_seen ? for_loc() : Py_NewRef(pyi_loc);
  if (ld->arg_seen) return Py_NewRef(pyi_loc);
  Ref scope = Ref::take(InfoKeyField(info, false));
  if (!scope) return gModule.FailWith(nullptr, kName);
  if (scope.get() == Py_None) {
    RaiseNoLen();
    return gModule.FailWith(nullptr, kName);
  }
  Py_ssize_t scope_len = PyObject_Length(scope.get());
  if (scope_len < 0) return gModule.FailWith(nullptr, kName);
  if (scope_len == 0) {
    int semi = gIsSemiPrivateName(name, 0, nullptr);
    if (semi == -2 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
    if (semi) return Py_NewRef(pyi_loc);
    // A top-level name that is not semi-private goes on to the builtins test.
  } else {
    return for_loc();
  }
  Ref cache = Ref::take(self->_fLocCache);
  if (cache.get() == Py_None) {
    RaiseNoneAttribute("IsBuiltinLoc");
    return gModule.FailWith(nullptr, kName);
  }
  Ref loc = Ref::steal(for_loc());
  if (!loc) return nullptr;
  AmbrolinObject *ambrolin = reinterpret_cast<AmbrolinObject *>(cache.get());
  int builtin = ambrolin->vtab->IsBuiltinLoc(ambrolin, loc.get(), 0);
  if (builtin == -2 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  if (builtin) {
    for (PyObject *special : {gFunctionStr, gEllipsisStr}) {
      int eq = PyObject_RichCompareBool(name, special, Py_EQ);
      if (eq < 0) return gModule.FailWith(nullptr, kName);
      if (eq) return Py_NewRef(pyi_loc);
    }
  }
  return loc.release();
}

PyObject *IsDefinedInBytes(Support *self, FullyScopedNameObject *fully_scoped, PyObject *compound,
                           DunmaroObject *info, tIsDefinedFlags *flags, PyObject *ctx) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport._IsDefinedInBytes";
  if (compound == Py_None) {
    RaiseNoLen();
    return gModule.FailWith(nullptr, kName);
  }
  Py_ssize_t length = PyObject_Length(compound);
  if (length < 0) return gModule.FailWith(nullptr, kName);
  if (length == 0) Py_RETURN_NONE;
  Ref filter = Ref::steal(reinterpret_cast<PyObject *>(GetInfoFilter(self, flags, 0)));
  if (!filter) return gModule.FailWith(nullptr, kName);
  tIsDefinedLoopData ld = {};
  ld.pyi_file_only = flags->pyi_only;

  Ref for_loc = ForLoc(info);
  if (!for_loc) return gModule.FailWith(nullptr, kName);
  Ref for_scope = Ref::take(InfoKeyField(info, false));
  if (!for_scope) return gModule.FailWith(nullptr, kName);
  Ref engine = Ref::take(self->_fEngine);
  OptArgsInfoBytesIter opt = {1, filter.get()};
  Ref iter = Ref::steal(
      gInfoBytesIter(compound, for_loc.get(), for_scope.get(), engine.get(), ctx, 0, &opt));
  if (!iter || !TypeTest(iter.get(), gInfoBytesIterType)) return gModule.FailWith(nullptr, kName);
  if (iter.get() == Py_None) {
    RaiseNoneAttribute("AdvanceToNext");
    return gModule.FailWith(nullptr, kName);
  }
  InfoBytesIterObject *it = reinterpret_cast<InfoBytesIterObject *>(iter.get());
  auto done = [it]() { return it->vtab->Done(it); };

  Ref pyi_loc = Ref::take(Py_None);
  for (;;) {
    int more = it->vtab->AdvanceToNext(it);
    if (more == -2 && PyErr_Occurred()) {
      FinishIteration(done);
      return gModule.FailWith(nullptr, kName);
    }
    if (!more) break;
    // Python code may run from here on: the primary location is read afresh at each use.
    Ref primary = ForLoc(info);
    Ref loc = primary ? Ref::steal(ProcessCurrentMatch(self, it, primary.get(), &ld)) : Ref();
    if (!loc) {
      FinishIteration(done);
      return gModule.FailWith(nullptr, kName);
    }
    if (ld.set_seen && !flags->local_only) {
      Ref result = ForLoc(info);
      if (!FinishIteration(done) || !result) return gModule.FailWith(nullptr, kName);
      return result.release();
    }
    if (flags->local_only && ld.nonlocal_seen) {
      if (!FinishIteration(done)) return gModule.FailWith(nullptr, kName);
      Py_RETURN_NONE;
    }
    if (loc.get() != Py_None && pyi_loc.get() == Py_None) {
      Ref now = ForLoc(info);
      if (!now) {
        FinishIteration(done);
        return gModule.FailWith(nullptr, kName);
      }
      if (loc.get() != now.get()) pyi_loc = std::move(loc);
    }
  }
  if (!FinishIteration(done)) return gModule.FailWith(nullptr, kName);
  if (!TypeTest(ctx, gInferContextType)) return gModule.FailWith(nullptr, kName);
  if (reinterpret_cast<PyObject *>(fully_scoped) == Py_None) {
    RaiseNoneAttribute("name");
    return gModule.FailWith(nullptr, kName);
  }
  Ref name = Ref::take(FieldOrNone(fully_scoped->name));
  PyObject *r = IsDefinedFromCompleteLoopData(self, name.get(), compound, info, pyi_loc.get(), &ld,
                                              reinterpret_cast<InferContextObject *>(ctx));
  return r ? r : gModule.FailWith(nullptr, kName);
}

namespace {

// 1 when `o` holds the byte "[", 0 when not, -1 on failure.
int HasOpenBracket(PyObject *o) noexcept {
  if (PyBytes_Check(o)) [[likely]]
    return std::memchr(PyBytes_AS_STRING(o), '[', static_cast<std::size_t>(PyBytes_GET_SIZE(o))) !=
           nullptr;
  return PySequence_Contains(o, gOpenBracketBytes);
}

// One resolved info: 1 when its type hint is a ClassVar form, 0 when not, -2 on failure.
int IsClassVarInfo(Support *self, PyObject *info, PyObject *ctx) {
  Ref th = Ref::steal(PyObject_CallMethodNoArgs(info, gGetTypeHintBytesStr));
  if (!th) return -2;
  int bracket = HasOpenBracket(th.get());
  if (bracket <= 0) return bracket < 0 ? -2 : 0;
  Ref text = Ref::steal(gLexaro.AsStr(th.get(), 0, nullptr));
  if (!text) return -2;
  Ref scope = Ref::steal(PyObject_GetAttr(info, gScopeStr));
  if (!scope) return -2;
  Ref expr = Ref::steal(PyObject_CallMethodOneArg(scope.get(), gExprInStr, text.get()));
  if (!expr || !TypeTest(expr.get(), gFullyScopedNameType)) return -2;
  Ref engine = Ref::take(self->_fEngine);
  if (engine.get() == Py_None) {
    RaiseNoneAttribute("_fTypingGenericSupport");
    return -2;
  }
  Ref support = Ref::take(
      FieldOrNone(reinterpret_cast<MardovanObject *>(engine.get())->_fTypingGenericSupport));
  if (support.get() == Py_None) {
    RaiseNoneAttribute("GetSpecialFormCanonicalName");
    return -2;
  }
  TypingGenericSupportObject *tgs = reinterpret_cast<TypingGenericSupportObject *>(support.get());
  Ref form = Ref::steal(tgs->vtab->GetSpecialFormCanonicalName(tgs, expr.get(), ctx, 0));
  if (!form) return -2;
  if (form.get() == Py_None) return 0;
  Ref ops = Ref::take(reinterpret_cast<PyObject *>(*gScopeNameOps));
  if (!ops || ops.get() == Py_None) {
    RaiseNoneAttribute("NamesMatch");
    return -2;
  }
  ScopeNameOpsObject *names = reinterpret_cast<ScopeNameOpsObject *>(ops.get());
  int match = names->vtab->NamesMatch(names, form.get(), gClassVarStr, 1, 1, 0);
  if (match == -2 && PyErr_Occurred()) return -2;
  return match ? 1 : 0;
}

}  // namespace

int HasClassVarHint(Support *self, PyObject *compound, ScopeObject *default_scope,
                    tIsDefinedLoopData *ld, PyObject *ctx) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport.HasClassVarHint";
  if (!ld->hint_set_seen && !ld->hint_set_seen_in_pyi) return 0;
  int bracket = HasOpenBracket(compound);
  if (bracket < 0) return gModule.FailWith(-2, kName);
  if (!bracket) return 0;
  Ref engine = Ref::take(self->_fEngine);
  if (engine.get() == Py_None) {
    RaiseNoneAttribute("SingleResolvedIter");
    return gModule.FailWith(-2, kName);
  }
  if (reinterpret_cast<PyObject *>(default_scope) == Py_None) {
    RaiseNoneAttribute("loc");
    return gModule.FailWith(-2, kName);
  }
  Ref loc = Ref::take(FieldOrNone(default_scope->loc));
  Ref scope_name = Ref::take(FieldOrNone(default_scope->name));
  MardovanObject *mardovan = reinterpret_cast<MardovanObject *>(engine.get());
  OptArgsSingleResolvedIter opt = {2, gTypeHintOnly ? gTypeHintOnly : Py_None, ctx};
  Ref iter = Ref::steal(
      mardovan->vtab->SingleResolvedIter(mardovan, compound, loc.get(), scope_name.get(), 0, &opt));
  if (!iter) return gModule.FailWith(-2, kName);
  auto done = [&iter]() { return PyObject_CallMethodNoArgs(iter.get(), gDoneStr); };

  int found = 0;
  if (PyList_CheckExact(iter.get()) || PyTuple_CheckExact(iter.get())) {
    // Walked by index; the size is read again at each step (Python code may shrink a list).
    // Only an iterator has an iteration to end with Done.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(iter.get()); ++i) {
      Ref info = Ref::take(PySequence_Fast_GET_ITEM(iter.get(), i));
      found = IsClassVarInfo(self, info.get(), ctx);
      if (found) break;
    }
    return found == -2 ? gModule.FailWith(-2, kName) : found;
  }
  Ref items = Ref::steal(PyObject_GetIter(iter.get()));
  if (!items) {
    FinishIteration(done);
    return gModule.FailWith(-2, kName);
  }
  while (PyObject *next = PyIter_Next(items.get())) {
    Ref info = Ref::steal(next);
    found = IsClassVarInfo(self, info.get(), ctx);
    if (found) break;
  }
  if (!found && PyErr_Occurred()) found = -2;
  if (found == -2) {
    FinishIteration(done);
    return gModule.FailWith(-2, kName);
  }
  if (!FinishIteration(done)) return gModule.FailWith(-2, kName);
  return found;
}

}  // namespace tamsel::ostrima
