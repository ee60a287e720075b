// The function type that every package module uses for its module functions and methods, and
// the argument parsing of their Python faces.
#pragma once

#include <Python.h>

#include <iterator>
#include <utility>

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

// The face of a method bound to `self`, called with the other arguments.
using BoundCallFunc = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames);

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
  // BoundFace<this description, ...>, for a hot method without defaults whose face does not
  // read its function object: bound to an instance, the method is then the interpreter's
  // builtin method, which the interpreter calls directly, where it calls a bound method of ours
  // through its generic path.
  BoundCallFunc bound = nullptr;
  PyObject *nameStr = nullptr;
  PyObject *qualnameStr = nullptr;
  PyObject *docStr = nullptr;
  PyMethodDef boundDef = {};        // made with the first function of this description
  PyObject *boundDocStr = nullptr;  // holds boundDef.ml_doc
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

// The arguments of a vector-call face, to be read by index: `args` itself when every argument
// came by position, else `out` as ParseArgs fills it; NULL with TypeError. Not copying the
// frequent call's arguments matters: a copy read back at once stalls on the stores that the
// caller just made.
inline PyObject *const *VectorcallArgs(const ArgSpec &spec, PyObject *const *args, size_t nargsf,
                                       PyObject *kwnames, PyObject **out) noexcept {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == spec.total && !kwnames) [[likely]]
    return args;
  return ParseArgs(spec, args, nargs, kwnames, out) ? out : nullptr;
}

// Calls a method's vector-call face as a bound method would: `self` first, then the arguments
// and the keyword values; the face gets NULL for its function object.
PyObject *CallFaceWithSelf(vectorcallfunc face, PyObject *self, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames) noexcept;

namespace detail {
template <class F>
struct CallArity;
template <class... A>
struct CallArity<PyObject *(*)(PyObject *, A...) noexcept> {
  static constexpr Py_ssize_t value = sizeof...(A);
};
}  // namespace detail

// The number of arguments that a method's checked work `Call` takes after the instance.
template <auto Call>
constexpr Py_ssize_t kCallArity = detail::CallArity<decltype(Call)>::value;

// Calls `Call` with `self` and the first kCallArity<Call> items of `args`.
template <auto Call>
PyObject *CallWithArgs(PyObject *self, PyObject *const *args) noexcept {
  return [&]<Py_ssize_t... i>(std::integer_sequence<Py_ssize_t, i...>) {
    return Call(self, args[i]...);
  }
  (std::make_integer_sequence<Py_ssize_t, kCallArity<Call>>{});
}

// The bound face of the method that `Def` describes (FunctionDef::bound). `Call` takes the
// instance and the arguments by position, checks them and does the work; the method's
// vector-call face parses its arguments and calls `Call`. A call with every argument by
// position goes to `Call` directly; the others (keywords, a wrong count) take the face's way,
// so that they behave and fail as the face does.
template <FunctionDef &Def, auto Call>
PyObject *BoundFace(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames) noexcept {
  if (nargs == kCallArity<Call> && !kwnames) [[likely]]
    return CallWithArgs<Call>(self, args);
  return CallFaceWithSelf(Def.call, self, args, nargs, kwnames);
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
