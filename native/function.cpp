#include "function.h"

#include <cstddef>
#include <cstring>

#include "ref.h"

namespace zorv {

namespace {

// Bump the version when the instance layout or FunctionDef changes (the type's code reads the
// FunctionDef of functions made by other modules): the registry is keyed by it.
constexpr const char kRegistryModule[] = "_zorv_frame_3";
constexpr const char kTypeName[] = "zorv_function";

FunctionObject *AsFunction(PyObject *o) noexcept { return reinterpret_cast<FunctionObject *>(o); }

int FunctionTraverse(PyObject *o, visitproc visit, void *arg) noexcept {
  FunctionObject *f = AsFunction(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(f->dict);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->closure);
  return 0;
}

int FunctionClear(PyObject *o) noexcept {
  FunctionObject *f = AsFunction(o);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->closure);
  return 0;
}

void FunctionDealloc(PyObject *o) noexcept {
  FunctionObject *f = AsFunction(o);
  PyTypeObject *type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  // A function can hold another one (through its closure record, __doc__, __module__), and a
  // nest of them is freed one level inside the other: past the trashcan's depth the inner
  // levels wait for the outer ones to return instead of growing the C stack. No return
  // between the two macros.
  Py_TRASHCAN_BEGIN(o, FunctionDealloc)
  if (f->weakrefs) PyObject_ClearWeakRefs(o);
  FunctionClear(o);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  type->tp_free(o);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyObject *FunctionRepr(PyObject *o) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", AsFunction(o)->qualname, o);
}

// Stored in a class, the function binds like a Python function, or as a builtin method when its
// description has a bound face.
PyObject *FunctionDescrGet(PyObject *o, PyObject *obj, PyObject *) noexcept {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(o);
  FunctionObject *f = AsFunction(o);
  if (f->def->bound)
    return PyCFunction_NewEx(const_cast<PyMethodDef *>(&f->def->boundDef), obj, f->module);
  return PyMethod_New(o, obj);
}

PyObject *GetName(PyObject *o, void *) noexcept { return Py_NewRef(AsFunction(o)->name); }
PyObject *GetQualname(PyObject *o, void *) noexcept { return Py_NewRef(AsFunction(o)->qualname); }

int SetStr(PyObject *&slot, PyObject *value, const char *what) noexcept {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(slot, Py_NewRef(value));
  return 0;
}

int SetName(PyObject *o, PyObject *value, void *) noexcept {
  return SetStr(AsFunction(o)->name, value, "__name__");
}
int SetQualname(PyObject *o, PyObject *value, void *) noexcept {
  return SetStr(AsFunction(o)->qualname, value, "__qualname__");
}

PyObject *GetDoc(PyObject *o, void *) noexcept {
  PyObject *doc = AsFunction(o)->doc;
  return Py_NewRef(doc ? doc : Py_None);
}
int SetDoc(PyObject *o, PyObject *value, void *) noexcept {
  Py_XSETREF(AsFunction(o)->doc, Py_XNewRef(value ? value : Py_None));
  return 0;
}

// Read-only, as a builtin's signature is: every face fixes its defaults natively, so a new
// tuple would change what the signature shows and not what the call does.
PyObject *GetDefaults(PyObject *o, void *) noexcept {
  PyObject *defaults = AsFunction(o)->defaults;
  return Py_NewRef(defaults ? defaults : Py_None);
}

// The named parameters, the last of which take the last items of __defaults__ (as a call of
// a Python function does), then *varargs: "(s, start=0, end=9)". None when not known. The
// defaults are literals (None, numbers, text, tuples of them), whose repr reads back.
PyObject *GetTextSignature(PyObject *o, void *) noexcept {
  FunctionObject *f = AsFunction(o);
  const ArgSpec *params = f->def->params;
  const char *varargs = f->def->varargs;
  if (!params && !varargs) Py_RETURN_NONE;
  Py_ssize_t total = params ? params->total : 0;
  // Held across the reprs, which may run Python code.
  Ref defaults = Ref::take(f->defaults);
  Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
  Py_ssize_t skip = ndefaults > total ? ndefaults - total : 0;  // defaults no parameter takes
  Py_ssize_t firstDefault = total - (ndefaults - skip);
  Ref parts = Ref::steal(PyList_New(0));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < total; ++i) {
    Ref part = Ref::steal(
        i < firstDefault
            ? PyUnicode_FromString(params->names[i])
            : PyUnicode_FromFormat("%s=%R", params->names[i],
                                   PyTuple_GET_ITEM(defaults.get(), skip + i - firstDefault)));
    if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
  }
  if (varargs) {
    Ref part = Ref::steal(PyUnicode_FromFormat("*%s", varargs));
    if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
  }
  Ref comma = Ref::steal(PyUnicode_FromString(", "));
  Ref joined = comma ? Ref::steal(PyUnicode_Join(comma.get(), parts.get())) : Ref();
  return joined ? PyUnicode_FromFormat("(%U)", joined.get()) : nullptr;
}

PyGetSetDef kGetSet[] = {
    {"__name__", GetName, SetName, nullptr, nullptr},
    {"__qualname__", GetQualname, SetQualname, nullptr, nullptr},
    {"__doc__", GetDoc, SetDoc, nullptr, nullptr},
    {"__defaults__", GetDefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__text_signature__", GetTextSignature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, as builtins are: the name of a global of __module__, looked up along
// __qualname__. copy and deepcopy then return the function itself, and a function made at run
// time ("f.<locals>.g") cannot be pickled, as a Python closure cannot.
PyObject *FunctionReduce(PyObject *o, PyObject *) noexcept {
  return Py_NewRef(AsFunction(o)->qualname);
}

PyMethodDef kMethods[] = {
    {"__reduce__", FunctionReduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kMembers[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(FunctionDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(FunctionTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(FunctionClear)},
    {Py_tp_repr, reinterpret_cast<void *>(FunctionRepr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(FunctionDescrGet)},
    {Py_tp_getset, kGetSet},
    {Py_tp_members, kMembers},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "zorv_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

PyObject *InternName(PyObject *&slot, const char *text) noexcept {
  if (!slot) slot = PyUnicode_InternFromString(text);
  return slot;
}

}  // namespace

PyTypeObject *SharedFunctionType() noexcept {
  PyObject *registry = PyImport_AddModule(kRegistryModule);  // borrowed
  if (!registry) return nullptr;
  Ref found = Ref::steal(PyObject_GetAttrString(registry, kTypeName));
  if (found) {
    if (!PyType_Check(found.get()) || reinterpret_cast<PyTypeObject *>(found.get())->tp_basicsize !=
                                          static_cast<Py_ssize_t>(sizeof(FunctionObject))) {
      PyErr_Format(PyExc_TypeError, "Shared function type %s.%s is not compatible", kRegistryModule,
                   kTypeName);
      return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(found.release());
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  Ref type = Ref::steal(PyType_FromSpec(&kSpec));
  if (!type || PyObject_SetAttrString(registry, kTypeName, type.get()) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject *>(type.release());
}

namespace {

// The builtin method's description: "name($self, a, *rest)\n--\n\n" and the docstring, the
// form from which the interpreter reads a builtin's __text_signature__.
bool MakeBoundDef(FunctionDef &def) noexcept {
  const ArgSpec *params = def.params;
  Ref doc;
  if (params && params->total > 0) {
    Ref sig = Ref::steal(PyUnicode_FromFormat("%s($%s", def.name, params->names[0]));
    for (Py_ssize_t i = 1; sig && i < params->total; ++i)
      sig = Ref::steal(PyUnicode_FromFormat("%U, %s", sig.get(), params->names[i]));
    if (sig && def.varargs)
      sig = Ref::steal(PyUnicode_FromFormat("%U, *%s", sig.get(), def.varargs));
    if (sig)
      doc = Ref::steal(PyUnicode_FromFormat("%U)\n--\n\n%s", sig.get(), def.doc ? def.doc : ""));
  } else {
    doc = Ref::take(def.doc ? def.docStr : Py_None);
  }
  if (!doc) return false;
  const char *text = doc.get() == Py_None ? nullptr : PyUnicode_AsUTF8(doc.get());
  if (doc.get() != Py_None && !text) return false;
  def.boundDocStr = doc.release();
  def.boundDef = {def.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.bound)),
                  METH_FASTCALL | METH_KEYWORDS, text};
  return true;
}

}  // namespace

PyObject *NewFunctionObject(PyTypeObject *type, FunctionDef &def, PyObject *module,
                            PyObject *closure, PyObject *defaults) noexcept {
  if (!InternName(def.nameStr, def.name) || !InternName(def.qualnameStr, def.qualname))
    return nullptr;
  if (def.doc && !def.docStr && !(def.docStr = PyUnicode_FromString(def.doc))) return nullptr;
  if (def.bound) {
    if (defaults || (def.params && def.params->required != def.params->total)) {
      PyErr_Format(PyExc_SystemError, "%s has defaults and cannot bind as a builtin method",
                   def.qualname);
      return nullptr;
    }
    if (!def.boundDocStr && !MakeBoundDef(def)) return nullptr;
  }
  FunctionObject *f = PyObject_GC_New(FunctionObject, type);
  if (!f) return nullptr;
  f->vectorcall = def.call;
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->name = Py_NewRef(def.nameStr);
  f->qualname = Py_NewRef(def.qualnameStr);
  f->module = Py_XNewRef(module);
  f->doc = Py_XNewRef(def.docStr);
  f->defaults = Py_XNewRef(defaults);
  f->closure = Py_XNewRef(closure);
  f->def = &def;
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject *>(f);
}

void RaiseArgCount(const char *function, bool exact, Py_ssize_t min, Py_ssize_t max,
                   Py_ssize_t given) noexcept {
  Py_ssize_t expected;
  const char *bound;
  if (given < min) {
    expected = min;
    bound = "at least";
  } else {
    expected = max;
    bound = "at most";
  }
  if (exact) bound = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               function, bound, expected, expected == 1 ? "" : "s", given);
}

namespace {

// The index of keyword `key` among the parameter names, or -1.
Py_ssize_t FindName(const ArgSpec &spec, PyObject *key) noexcept {
  for (Py_ssize_t i = 0; i < spec.total; ++i)
    if (spec.nameStrs[i] == key) return i;
  if (!PyUnicode_Check(key)) return -1;
  for (Py_ssize_t i = 0; i < spec.total; ++i)
    if (PyUnicode_Compare(spec.nameStrs[i], key) == 0) return i;
  return -1;
}

// Reports the first keyword that no parameter took.
void RaiseBadKeyword(const ArgSpec &spec, PyObject *const *kwvalues, PyObject *kwnames,
                     PyObject **out, Py_ssize_t nargs) noexcept {
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    PyObject *key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = FindName(spec, key);
    if (i >= nargs && out[i] == kwvalues[k]) continue;
    if (i >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   spec.function, key);
    } else if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.function);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.function,
                   key);
    }
    return;
  }
}

}  // namespace

bool ParseArgs(const ArgSpec &spec, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject **out) noexcept {
  bool exact = spec.required == spec.total;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs > spec.total || (nkw == 0 && nargs < spec.required)) [[unlikely]] {
    RaiseArgCount(spec.function, exact, spec.required, spec.total, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  for (Py_ssize_t i = nargs; i < spec.total; ++i) out[i] = nullptr;
  if (nkw == 0) [[likely]]
    return true;

  for (Py_ssize_t i = 0; i < spec.total; ++i)
    if (!InternName(spec.nameStrs[i], spec.names[i])) return false;
  PyObject *const *kwvalues = args + nargs;
  Py_ssize_t used = 0;
  for (Py_ssize_t i = nargs; i < spec.total; ++i) {
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject *key = PyTuple_GET_ITEM(kwnames, k);
      if (key == spec.nameStrs[i] ||
          (PyUnicode_Check(key) && PyUnicode_Compare(key, spec.nameStrs[i]) == 0)) {
        out[i] = kwvalues[k];
        ++used;
        break;
      }
    }
    if (!out[i] && i < spec.required) {
      RaiseArgCount(spec.function, exact, spec.required, spec.total, i);
      return false;
    }
  }
  if (used < nkw) {
    RaiseBadKeyword(spec, kwvalues, kwnames, out, nargs);
    return false;
  }
  return true;
}

bool ParseTupleArgs(const ArgSpec &spec, PyObject *args, PyObject *kwds, PyObject **out) noexcept {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
  if (nkw == 0) return ParseArgs(spec, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);
  // The keyword values follow the positional ones, as in a vector call; the dictionary is
  // only read, and `out` borrows from the tuple and the dictionary, which the caller holds.
  constexpr Py_ssize_t kSmall = 8;
  PyObject *small[kSmall];
  PyObject **stack = nargs + nkw <= kSmall ? small : PyMem_New(PyObject *, nargs + nkw);
  if (!stack) {
    PyErr_NoMemory();
    return false;
  }
  Ref kwnames = Ref::steal(PyTuple_New(nkw));
  bool ok = false;
  if (kwnames) {
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
      stack[nargs + k++] = value;
    }
    ok = ParseArgs(spec, stack, nargs, kwnames.get(), out);
  }
  if (stack != small) PyMem_Free(stack);
  return ok;
}

PyObject *CallFaceWithSelf(vectorcallfunc face, PyObject *self, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames) noexcept {
  constexpr Py_ssize_t kSmall = 8;
  Py_ssize_t n = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  PyObject *small[kSmall];
  PyObject **stack = n < kSmall ? small : PyMem_New(PyObject *, n + 1);
  if (!stack) return PyErr_NoMemory();
  stack[0] = self;
  for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = args[i];
  PyObject *r = face(nullptr, stack, static_cast<size_t>(nargs + 1), kwnames);
  if (stack != small) PyMem_Free(stack);
  return r;
}

void RaiseWrongSelf(PyObject *self, PyTypeObject *type, const char *method) noexcept {
  PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a '%s' object but received a '%.200s'",
               method, type->tp_name, Py_TYPE(self)->tp_name);
}

bool RejectKeywords(const char *function, PyObject *kwnames) noexcept {
  if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) [[likely]]
    return true;
  PyObject *key = PyTuple_GET_ITEM(kwnames, 0);
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
  }
  return false;
}

}  // namespace zorv
