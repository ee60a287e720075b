// zorvutils.sandrip: chaining of one-argument callables, any-of predicates, lenient UTF-8.
#include <Python.h>

#include <cstring>
#include <utility>

#include "closure.h"
#include "errors.h"
#include "frame.h"

namespace {

using zorv::ArgSpec;
using zorv::FunctionDef;
using zorv::Ref;

PyObject *gCodecsStr, *gUtf8DecodeStr, *gReplaceStr;

const zorv::InternedString kStrings[] = {
    {&gCodecsStr, "codecs"},
    {&gUtf8DecodeStr, "utf_8_decode"},
    {&gReplaceStr, "replace"},
    {nullptr, nullptr},
};

bool Body(zorv::PackageModule &mod);

const zorv::ModuleDescription kDescription = {
    "sandrip", "sandrip", kStrings, nullptr, Body,
};
zorv::PackageModule gModule(kDescription);

// ---- closure records ------------------------------------------------------------------------

// The record shared by a returned inner function holds one cell: the tuple of callables.
zorv::ClosureKind gChainClosures("sandrip._ChainClosure"), gAnyClosures("sandrip._AnyClosure");

// The entry of a call of an inner function: its tuple of callables (None once the collector
// cleared the record), and the recursion guard, held until the call returns.
class InnerCall {
 public:
  explicit InnerCall(PyObject *function) noexcept
      : callables_(zorv::ClosureKind::Cell(function, 0)) {
    if (!PyTuple_Check(callables_.get())) [[unlikely]] {
      zorv::RaiseNotIterable();
      return;
    }
    (void)guard_.Enter();
  }
  InnerCall(const InnerCall &) = delete;
  InnerCall &operator=(const InnerCall &) = delete;

  // False with the exception set.
  bool entered() const noexcept { return guard_.entered(); }
  PyObject *callables() const noexcept { return callables_.get(); }

 private:
  Ref callables_;
  zorv::RecursionGuard guard_;
};

// ---- ChainSingleArgCallables ----------------------------------------------------------------

// A failure without an exception, from a faulty native callable, becomes SystemError as in
// the interpreter's own calls: the traceback entry added next needs an exception.
[[gnu::cold]] PyObject *FailedWithoutException(PyObject *c) noexcept {
  if (!PyErr_Occurred())
    PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", c);
  return nullptr;
}

// Calls `c` without keywords. A callable with a vector call entry is entered directly, as the
// interpreter's own specialised calls do; PyObject_Vectorcall would look up the thread state
// for its result check on every call of the loop.
inline PyObject *Call(PyObject *c, PyObject *const *args, size_t nargsf) noexcept {
  PyTypeObject *type = Py_TYPE(c);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) [[likely]] {
    vectorcallfunc entry;
    std::memcpy(&entry, reinterpret_cast<char *>(c) + type->tp_vectorcall_offset, sizeof entry);
    if (entry) [[likely]] {
      PyObject *result = entry(c, args, nargsf, nullptr);
      return result ? result : FailedWithoutException(c);
    }
  }
  return PyObject_Vectorcall(c, args, nargsf, nullptr);
}

// Calls `c(arg)`; a bound method is called through its function with the instance prepended.
PyObject *CallOne(PyObject *c, PyObject *arg) noexcept {
  PyObject *stack[3] = {nullptr, nullptr, arg};
  if (PyMethod_Check(c)) {
    stack[1] = PyMethod_GET_SELF(c);
    return Call(PyMethod_GET_FUNCTION(c), stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
  }
  return Call(c, stack + 2, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

const char *const kArgNames[] = {"arg"};
PyObject *gArgNameStrs[1];
const ArgSpec kChainedArgs = {"chained", 1, 1, kArgNames, gArgNameStrs};

PyObject *Chained(PyObject *self, PyObject *const *args, size_t nargsf,
                  PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "ChainSingleArgCallables.chained";
  PyObject *arg;
  if (PyVectorcall_NARGS(nargsf) == 1 && !kwnames) [[likely]] {
    arg = args[0];
  } else if (!zorv::ParseArgs(kChainedArgs, args, PyVectorcall_NARGS(nargsf), kwnames, &arg)) {
    return gModule.FailWith(nullptr, kWhere);
  }
  InnerCall call(self);
  if (!call.entered()) [[unlikely]]
    return gModule.FailWith(nullptr, kWhere);
  PyObject *callables = call.callables();
  Ref value = Ref::take(arg);
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(callables); i < n; ++i) {
    value = Ref::steal(CallOne(PyTuple_GET_ITEM(callables, i), value.get()));
    if (!value) [[unlikely]] {
      return gModule.FailWith(nullptr, kWhere);
    }
  }
  return value.release();
}

FunctionDef gChainedDef = {"chained", "ChainSingleArgCallables.<locals>.chained", nullptr, Chained,
                           &kChainedArgs};

// Shared by both factories: the positional arguments become the closure record's tuple.
PyObject *MakeInner(const char *function, zorv::ClosureKind &kind, FunctionDef &inner,
                    PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  if (!zorv::RejectKeywords(function, kwnames)) return gModule.FailWith(nullptr, function);
  Ref callables = Ref::steal(zorv::TupleFromArray(args, PyVectorcall_NARGS(nargsf)));
  Ref closure = callables ? Ref::steal(kind.New(callables.get())) : Ref();
  PyObject *result = closure ? gModule.NewFunction(inner, closure.get()) : nullptr;
  if (!result) gModule.AddTraceback(function);
  return result;
}

PyObject *ChainSingleArgCallables(PyObject *, PyObject *const *args, size_t nargsf,
                                  PyObject *kwnames) noexcept {
  return MakeInner("ChainSingleArgCallables", gChainClosures, gChainedDef, args, nargsf, kwnames);
}

FunctionDef gChainDef = {
    "ChainSingleArgCallables",
    "ChainSingleArgCallables",
    " Create a callable that takes one arg that calls the given callables\n"
    "    in the order they are specified, using the return value of one for the \n"
    "    argument of the next one and returning the return value of the final\n"
    "    callable.  Often used in cunjunction with the operator module to remove\n"
    "    bytecode overhead from repeated calls. ",
    ChainSingleArgCallables,
    nullptr,
    "callables"};

// ---- AnyTestCallableFromCallables -----------------------------------------------------------

// Calls `c(*args)`. When the caller lent us the slot before args, a bound method borrows it
// for its instance, as the interpreter's own method calls do.
PyObject *CallWithArgs(PyObject *c, PyObject *const *args, size_t nargsf) noexcept {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if ((nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) && PyMethod_Check(c)) {
    PyObject **slot = const_cast<PyObject **>(args) - 1;
    PyObject *saved = *slot;
    *slot = PyMethod_GET_SELF(c);
    PyObject *result = Call(PyMethod_GET_FUNCTION(c), slot, nargs + 1);
    *slot = saved;
    return result;
  }
  return Call(c, args, nargs);
}

PyObject *OrCallable(PyObject *self, PyObject *const *args, size_t nargsf,
                     PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "AnyTestCallableFromCallables.or_callable";
  if (!zorv::RejectKeywords("or_callable", kwnames)) [[unlikely]] {
    return gModule.FailWith(nullptr, kWhere);
  }
  InnerCall call(self);
  if (!call.entered()) [[unlikely]]
    return gModule.FailWith(nullptr, kWhere);
  PyObject *callables = call.callables();
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(callables); i < n; ++i) {
    Ref r = Ref::steal(CallWithArgs(PyTuple_GET_ITEM(callables, i), args, nargsf));
    if (!r) [[unlikely]] {
      return gModule.FailWith(nullptr, kWhere);
    }
    int truth = zorv::Truth(r.get());
    if (truth < 0) [[unlikely]] {
      return gModule.FailWith(nullptr, kWhere);
    }
    if (truth) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

FunctionDef gOrCallableDef = {"or_callable", "AnyTestCallableFromCallables.<locals>.or_callable",
                              nullptr,       OrCallable,
                              nullptr,       "args"};

PyObject *AnyTestCallableFromCallables(PyObject *, PyObject *const *args, size_t nargsf,
                                       PyObject *kwnames) noexcept {
  return MakeInner("AnyTestCallableFromCallables", gAnyClosures, gOrCallableDef, args, nargsf,
                   kwnames);
}

FunctionDef gAnyDef = {"AnyTestCallableFromCallables",
                       "AnyTestCallableFromCallables",
                       " Create a callable that returns the value of \n"
                       "    any(c(*args) for c in callables) ",
                       AnyTestCallableFromCallables,
                       nullptr,
                       "callables"};

// ---- AsUnicodeReplace -----------------------------------------------------------------------

// The interpreter's own _codecs.utf_8_decode, or NULL when it could not be identified.
PyObject *gBuiltinUtf8Decode;

// `codecs.utf_8_decode` as last looked up. Two dictionary lookups cost more than decoding a
// short text, so the result is kept while it cannot have changed: `codecs` was found in the
// module's dictionary and is a plain module whose dictionary held the function, both
// dictionaries are watched, and a plain module's type (which a __class__ assignment can
// change without touching any dictionary) defines no attribute of that name.
struct DecoderCache {
  int watcher = -1;  // the dictionary watcher, or -1 when the interpreter had none to give
  bool valid = false;
  PyObject *codecs = nullptr;   // strong
  PyObject *decoder = nullptr;  // strong
};
DecoderCache gDecoderCache;

int OnWatchedDictChange(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
  gDecoderCache.valid = false;  // runs inside the change: nothing else may happen here
  return 0;
}

// A retried start-up has new globals: whatever was cached belongs to the old ones.
void StartDecoderCache() noexcept {
  gDecoderCache.valid = false;
  if (gDecoderCache.watcher >= 0) return;
  gDecoderCache.watcher = PyDict_AddWatcher(OnWatchedDictChange);
  if (gDecoderCache.watcher < 0) PyErr_Clear();
}

// Looks `codecs.utf_8_decode` up the way the interpreter would: the global `codecs` (module
// dictionary, then builtins), then its attribute, read straight from a plain module's
// dictionary and through the full attribute protocol otherwise.
Ref LookUpDecoder() noexcept {
  PyObject *globals = gModule.globals();
  PyObject *codecs = PyDict_GetItemWithError(globals, gCodecsStr);  // borrowed
  if (!codecs && PyErr_Occurred()) return Ref();
  bool cacheable = codecs != nullptr;
  Ref owner = codecs ? Ref::take(codecs) : Ref::steal(gModule.GetGlobal(gCodecsStr));
  if (!owner) return Ref();
  codecs = owner.get();
  if (PyModule_CheckExact(codecs)) [[likely]] {
    PyObject *dict = PyModule_GetDict(codecs);
    PyObject *found = PyDict_GetItemWithError(dict, gUtf8DecodeStr);
    if (found) [[likely]] {
      Ref decoder = Ref::take(found);
      if (cacheable && gDecoderCache.watcher >= 0) {
        if (PyDict_Watch(gDecoderCache.watcher, globals) == 0 &&
            PyDict_Watch(gDecoderCache.watcher, dict) == 0) {
          PyObject *old_codecs = std::exchange(gDecoderCache.codecs, Py_NewRef(codecs));
          PyObject *old_decoder = std::exchange(gDecoderCache.decoder, Py_NewRef(found));
          gDecoderCache.valid = true;
          // Released after the cache is valid: a finaliser that changes a watched dictionary
          // here invalidates it again.
          Py_XDECREF(old_codecs);
          Py_XDECREF(old_decoder);
        } else {
          PyErr_Clear();  // a failed watch only costs the cache
        }
      }
      return decoder;
    }
    if (PyErr_Occurred()) return Ref();
  }
  return Ref::steal(PyObject_GetAttr(codecs, gUtf8DecodeStr));
}

const char *const kSNames[] = {"s"};
PyObject *gSNameStrs[1];
const ArgSpec kAsUnicodeReplaceArgs = {"AsUnicodeReplace", 1, 1, kSNames, gSNameStrs};

PyObject *AsUnicodeReplace(PyObject *, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) noexcept {
  constexpr const char *kWhere = "AsUnicodeReplace";
  PyObject *s;
  if (PyVectorcall_NARGS(nargsf) == 1 && !kwnames) [[likely]] {
    s = args[0];
  } else if (!zorv::ParseArgs(kAsUnicodeReplaceArgs, args, PyVectorcall_NARGS(nargsf), kwnames,
                              &s)) {
    return gModule.FailWith(nullptr, kWhere);
  }
  if (!PyBytes_Check(s)) return Py_NewRef(s);
  Ref decoder = gDecoderCache.valid && PyModule_CheckExact(gDecoderCache.codecs)
                    ? Ref::take(gDecoderCache.decoder)
                    : LookUpDecoder();
  if (!decoder) [[unlikely]] {
    return gModule.FailWith(nullptr, kWhere);
  }
  if (decoder.get() == gBuiltinUtf8Decode && PyBytes_CheckExact(s)) [[likely]] {
    // What the interpreter's decoder returns as item 0 for a plain bytes object, without its
    // argument parsing and result tuple. A bytes subclass may supply other data through
    // __buffer__, so it is handed to the decoder itself.
    PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s), "replace");
    if (!text) gModule.AddTraceback(kWhere);
    return text;
  }
  PyObject *call[4] = {nullptr, s, gReplaceStr, Py_True};
  Ref decoded = Ref::steal(
      PyObject_Vectorcall(decoder.get(), call + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!decoded) [[unlikely]] {
    return gModule.FailWith(nullptr, kWhere);
  }
  PyObject *text;
  if (PyTuple_CheckExact(decoded.get()) && PyTuple_GET_SIZE(decoded.get()) > 0) [[likely]] {
    text = Py_NewRef(PyTuple_GET_ITEM(decoded.get(), 0));
  } else {
    Ref zero = Ref::steal(PyLong_FromLong(0));
    text = zero ? PyObject_GetItem(decoded.get(), zero.get()) : nullptr;
    if (!text) gModule.AddTraceback(kWhere);
  }
  return text;
}

FunctionDef gAsUnicodeReplaceDef = {
    "AsUnicodeReplace", "AsUnicodeReplace",
    "Convert to unicode if bytes, replacing any errors with the replacement\n"
    "    character.  Encoding is assumed to be utf8 ",
    AsUnicodeReplace, &kAsUnicodeReplaceArgs};

// ---- start-up -------------------------------------------------------------------------------

// Only a function of the builtin _codecs module named utf_8_decode qualifies: a stand-in put in
// sys.modules must keep being called. Failing to find it only costs the direct path.
void FindBuiltinUtf8Decode() noexcept {
  if (gBuiltinUtf8Decode) return;
  Ref module = Ref::steal(zorv::ImportModule("_codecs"));
  Ref decoder = module ? Ref::steal(PyObject_GetAttr(module.get(), gUtf8DecodeStr)) : Ref();
  PyErr_Clear();
  if (!decoder || !PyCFunction_CheckExact(decoder.get()) ||
      std::strcmp(reinterpret_cast<PyCFunctionObject *>(decoder.get())->m_ml->ml_name,
                  "utf_8_decode") != 0)
    return;
  PyObject *owner = PyCFunction_GET_SELF(decoder.get());
  const char *owner_name = owner && PyModule_Check(owner) ? PyModule_GetName(owner) : nullptr;
  if (!owner_name) {
    PyErr_Clear();
    return;
  }
  if (std::strcmp(owner_name, "_codecs") == 0) gBuiltinUtf8Decode = decoder.release();
}

bool Body(zorv::PackageModule &mod) {
  // A retried start-up keeps the types and their free lists.
  if (!gChainClosures.Ready() || !gAnyClosures.Ready()) return mod.Fail();
  if (!mod.SetGlobal("codecs", zorv::ImportModule("codecs"))) return false;
  FindBuiltinUtf8Decode();
  StartDecoderCache();
  return mod.DefineFunction(gChainDef) && mod.DefineFunction(gAnyDef) &&
         mod.DefineFunction(gAsUnicodeReplaceDef) && mod.SetGlobal("__test__", PyDict_New());
}

}  // namespace

PyMODINIT_FUNC PyInit_sandrip() { return gModule.Init(); }
