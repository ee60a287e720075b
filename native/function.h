// The function type that every package module uses for its module functions and methods, and
// the argument parsing of their Python faces.
#pragma once

#include <Python.h>

#include <iterator>

namespace zorv {

// Positional-or-keyword parameters of a Python face. `names` has `total` entries; the first
// `required` have no default.
struct ArgSpec {
  const char *function;  // name in the messages
  Py_ssize_t required;
  Py_ssize_t total;
  const char *const *names;
  PyObject **nameStrs;  // `total` slots, interned on first use
};

// A native function's fixed description. The name strings are made once, on first use.
struct FunctionDef {
  const char *name;      // __name__
  const char *qualname;  // __qualname__
  const char *doc;       // __doc__, or NULL for None
  vectorcallfunc call;   // called with the function object as the callable
  // The parameters that __text_signature__ shows: the named ones, of which the last take the
  // function's __defaults__ (read-only, the values the call takes), then `*varargs`. Both
  // NULL: the signature is not known.
  const ArgSpec *params = nullptr;
  const char *varargs = nullptr;
  PyObject *nameStr = nullptr;
  PyObject *qualnameStr = nullptr;
  PyObject *docStr = nullptr;
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject *dict;
  PyObject *weakrefs;
  PyObject *name;
  PyObject *qualname;
  PyObject *module;
  PyObject *doc;
  PyObject *defaults;  // tuple or NULL
  PyObject *closure;   // the function's closure record, or NULL
  const FunctionDef *def;
};

// The shared type: created by the first package module that starts, found by the others in a
// process-wide registry module. Returns a new reference.
PyTypeObject *SharedFunctionType() noexcept;

// Creates a function of type `type` (the shared type). Steals nothing.
PyObject *NewFunctionObject(PyTypeObject *type, FunctionDef &def, PyObject *module,
                            PyObject *closure, PyObject *defaults) noexcept;

inline PyObject *FunctionClosure(PyObject *function) noexcept {
  return reinterpret_cast<FunctionObject *>(function)->closure;
}

// Fills out[0..total) with borrowed arguments; a missing optional one is NULL.
// Returns false with TypeError in the messages of the interpreter's compiled functions.
bool ParseArgs(const ArgSpec &spec, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject **out) noexcept;

// ParseArgs for a vector-call face; the frequent call with every argument by position takes
// them as they are.
inline bool ParseVectorcall(const ArgSpec &spec, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames, PyObject **out) noexcept {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == spec.total && !kwnames) [[likely]] {
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
  }
  return ParseArgs(spec, args, nargs, kwnames, out);
}

// Defines `var`, the ArgSpec of the face `fn` with the given parameter names, of which the
// first `required` are required; the names are interned on first use.
#define ZORV_ARG_SPEC(var, fn, required, ...)                                                \
  const char *const var##Names[] = {__VA_ARGS__};                                            \
  PyObject *var##Strs[std::size(var##Names)];                                                \
  const ::zorv::ArgSpec var = {fn, required, static_cast<Py_ssize_t>(std::size(var##Names)), \
                               var##Names, var##Strs}

// ParseArgs for a slot that receives an argument tuple and a keyword dict (tp_init, tp_new).
bool ParseTupleArgs(const ArgSpec &spec, PyObject *args, PyObject *kwds, PyObject **out) noexcept;

// For functions taking only *args: fails when any keyword argument was passed.
bool RejectKeywords(const char *function, PyObject *kwnames) noexcept;

// The `self` of a method face taken from its class and called with any first argument: an
// instance of `type` (or of a subclass), or TypeError naming `method`.
[[gnu::cold]] void RaiseWrongSelf(PyObject *self, PyTypeObject *type, const char *method) noexcept;
inline bool CheckSelf(PyObject *self, PyTypeObject *type, const char *method) noexcept {
  if (PyObject_TypeCheck(self, type)) [[likely]]
    return true;
  RaiseWrongSelf(self, type, method);
  return false;
}

// ParseVectorcall for a method face whose first parameter is `self`, then CheckSelf of it
// under the method's name in the spec.
inline bool ParseMethod(const ArgSpec &spec, PyTypeObject *type, PyObject *const *args,
                        size_t nargsf, PyObject *kwnames, PyObject **out) noexcept {
  return ParseVectorcall(spec, args, nargsf, kwnames, out) &&
         CheckSelf(out[0], type, spec.function);
}

// TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
void RaiseArgCount(const char *function, bool exact, Py_ssize_t min, Py_ssize_t max,
                   Py_ssize_t given) noexcept;

}  // namespace zorv
