// tamsel.ostrima: the Python faces of the inline helpers that this module compiles, bound as
// its module functions and as methods of the imported classes that declare them. Each entry is
// named after the declaring module. An omitted optional argument stays NULL after parsing and
// takes its default here, natively, as in every face; __defaults__ show the same values.
#include <Python.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "ostrima_module.h"
#include "pyconv.h"
#include "textfaces.h"

namespace tamsel::ostrima {

namespace {

using zorv::ArgSpec;
using zorv::FunctionDef;
using zorv::RaiseExpected;
using zorv::RaiseNoLen;
using zorv::RaiseNoneAttribute;
using zorv::Ref;

// A return of -1.0 is both a legal value and the C API's failure mark, so only -1.0 together with
// a pending exception counts as failure. An exact float is read directly, without running Python
// code; other objects may run their own __float__ or __index__.
bool ToDouble(PyObject *o, double *out) noexcept {
  *out = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  return !(*out == -1.0 && PyErr_Occurred());
}

// PyObject_IsTrue may run __bool__ or __len__ and gives -1 when that raises. On failure *out holds
// that -1, which C would read as true, so a caller must test the return value before it uses *out.
bool ToBool(PyObject *o, int *out) noexcept {
  *out = PyObject_IsTrue(o);
  return *out >= 0;
}

// The unsigned 64-bit conversion of the compiled modules, with their messages.
bool ToULongLong(PyObject *o, unsigned long long *out) noexcept {
  // Holds the int alive through the tests below, whether it is the argument itself or a new object
  // made by __index__.
  Ref index;
  if (PyLong_Check(o)) {
    index = Ref::take(o);
  } else {
    // Objects with __index__ are accepted; a float has none and is refused. The TypeError is
    // replaced by the compiled modules' wording, while another exception raised inside __index__
    // goes through unchanged.
    index = Ref::steal(PyNumber_Index(o));
    if (!index) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "an integer is required");
      }
      return false;
    }
  }
  // The sign is tested first because PyLong_AsUnsignedLongLong would refuse a negative value with
  // a message of its own.
  if (_PyLong_Sign(index.get()) < 0) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned PY_LONG_LONG");
    return false;
  }
  *out = PyLong_AsUnsignedLongLong(index.get());
  // 2**64 - 1 converts to the same bits as the failure mark, so the pending exception decides.
  // 2**64 itself overflows, and its OverflowError is reworded here.
  if (*out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned PY_LONG_LONG");
    }
    return false;
  }
  return true;
}

// The number in a spec counts the required arguments, and names beyond that count are optional.
// UpdateNestingLevel has 2 and three names, so level and t must be given and forward may be
// missing. A face whose spec has optional names must set those slots to null before parsing and
// test them before use.
ZORV_ARG_SPEC(kStrInStrArgs, "StrInStr", 2, "sub", "whole");
ZORV_ARG_SPEC(kCArgs, "IsAlnum", 1, "c");
ZORV_ARG_SPEC(kFArgs, "ULongLongValueForDoubleBits", 1, "f");
ZORV_ARG_SPEC(kLArgs, "DoubleValueForULongLongBits", 1, "l");
ZORV_ARG_SPEC(kEndTimeArgs, "OutOfTime", 1, "end_time");
ZORV_ARG_SPEC(kLocsArgs, "LocationsEqual", 2, "loc1", "loc2");
ZORV_ARG_SPEC(kNestingArgs, "UpdateNestingLevel", 2, "level", "t", "forward");
ZORV_ARG_SPEC(kDefKindArgs, "IsDefKind", 1, "kind");
ZORV_ARG_SPEC(kDefOrClassKindArgs, "IsDefOrClassKind", 1, "kind");
ZORV_ARG_SPEC(kIbytesArgs, "GetInfoBytesKind", 1, "ibytes_ptr");
ZORV_ARG_SPEC(kScopeArgs, "IsTopLevelModuleScope", 1, "scope");
ZORV_ARG_SPEC(kParentDefLineArgs, "IsParentOfDefLineScope", 2, "maybe_parent", "def_line_scope");
ZORV_ARG_SPEC(kNextIndexArgs, "NextNonNestedUtf8PtrIndex", 3, "utf8_ptr", "pos", "end_pos");
ZORV_ARG_SPEC(kNodeArgs, "FinishedWithNode", 1, "node");
// The three log specs differ just in the function name they carry. Here args is one ordinary
// optional parameter that takes a tuple; the faces do not collect extra positional arguments into
// it.
ZORV_ARG_SPEC(kLog1Args, "Log1", 2, "self", "s", "args");
ZORV_ARG_SPEC(kLog2Args, "Log2", 2, "self", "s", "args");
ZORV_ARG_SPEC(kLog3Args, "Log3", 2, "self", "s", "args");
ZORV_ARG_SPEC(kInitWithArgs, "InitWith", 5, "self", "to_search", "to_find_bytes", "start", "end");
ZORV_ARG_SPEC(kSelfArgs, "FindNext", 1, "self");
ZORV_ARG_SPEC(kExprInArgs, "ExprIn", 2, "self", "expr", "type_hint");
ZORV_ARG_SPEC(kKindMatchesArgs, "KindMatches", 2, "self", "kind");
ZORV_ARG_SPEC(kGetInfoBytesArgs, "GetInfoBytes", 2, "self", "name", "default", "inst");
// Python rewrites a name such as __Isolated inside the class body of CInferContext to
// _CInferContext__Isolated. The method has to be bound under the rewritten name, or calls compiled
// inside that class would not find it.
ZORV_ARG_SPEC(kIsolatedArgs, "_CInferContext__Isolated", 2, "self", "reason");

// Tests whether sub occurs in whole with the C library's search, which reads both as
// zero-terminated strings: the comparison ends at the first zero byte of either. An empty sub is
// found in whatever whole is given. Bytes subclasses are refused along with other types.
PyObject *StrInStrFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.StrInStr";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kStrInStrArgs, args, nargsf, kw, a))
    return gModule.FailWith(nullptr, kName);
  if (!PyBytes_CheckExact(a[0]) || !PyBytes_CheckExact(a[1])) {
    PyErr_SetString(PyExc_TypeError, "Both sub and whole must be strings");
    return gModule.FailWith(nullptr, kName);
  }
  return PyBool_FromLong(std::strstr(PyBytes_AS_STRING(a[1]), PyBytes_AS_STRING(a[0])) != nullptr);
}

// The classification takes the byte's unsigned value: the C library defines the class of a
// negative char only through that value.
template <int (*Class)(int)>
PyObject *CharClassFace(const char *kName, const ArgSpec &spec, PyObject *const *args,
                        size_t nargsf, PyObject *kw) noexcept {
  // Class is a template argument, so each character test gets its own copy of this body with a
  // direct call. The C library may report a match with a non-zero value other than 1, hence the
  // comparison before the bool is made.
  PyObject *c;
  char v;
  if (!zorv::ParseVectorcall(spec, args, nargsf, kw, &c) || !ToSChar(c, &v))
    return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(Class(static_cast<unsigned char>(v)) != 0);
}

// Same layout as kCArgs, kept apart because a spec carries the name of its function.
ZORV_ARG_SPEC(kIsDigitArgs, "IsDigit", 1, "c");
PyObject *IsAlnumFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return CharClassFace<std::isalnum>("tamsel._trevalo.IsAlnum", kCArgs, args, nargsf, kw);
}
PyObject *IsDigitFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return CharClassFace<std::isdigit>("tamsel._trevalo.IsDigit", kIsDigitArgs, args, nargsf, kw);
}

// Returns the 64 bits of a double as an unsigned int, so 1.0 gives 4607182418800017408
// (0x3FF0000000000000). DoubleForULongLongFace is the inverse.
PyObject *ULongLongForDoubleFace(PyObject *, PyObject *const *args, size_t nargsf,
                                 PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.ULongLongValueForDoubleBits";
  PyObject *f;
  double d;
  if (!zorv::ParseVectorcall(kFArgs, args, nargsf, kw, &f) || !ToDouble(f, &d))
    return gModule.FailWith(nullptr, kName);
  std::uint64_t bits;
  // Copying the bytes is the defined way to reinterpret them; reading the double through an
  // integer pointer would break the aliasing rules. Both types are 8 bytes wide.
  std::memcpy(&bits, &d, sizeof bits);
  return PyLong_FromUnsignedLongLong(bits);
}

// Accepts exactly the range 0 to 2**64 - 1, since ToULongLong raises OverflowError outside it.
// DoubleForPyIntFace is the variant that wraps instead.
PyObject *DoubleForULongLongFace(PyObject *, PyObject *const *args, size_t nargsf,
                                 PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.DoubleValueForULongLongBits";
  PyObject *l;
  unsigned long long bits;
  if (!zorv::ParseVectorcall(kLArgs, args, nargsf, kw, &l) || !ToULongLong(l, &bits))
    return gModule.FailWith(nullptr, kName);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return PyFloat_FromDouble(d);
}

ZORV_ARG_SPEC(kPyIntArgs, "DoubleValueForPyIntBits", 1, "l");
PyObject *DoubleForPyIntFace(PyObject *, PyObject *const *args, size_t nargsf,
                             PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.DoubleValueForPyIntBits";
  PyObject *l;
  if (!zorv::ParseVectorcall(kPyIntArgs, args, nargsf, kw, &l))
    return gModule.FailWith(nullptr, kName);
  // The mask conversion keeps the low 64 bits and does not raise for size or sign.
  // -4611686018427387904 becomes 0xC000000000000000, which is -2.0, and adding 2**64 to the
  // argument changes nothing.
  unsigned long long bits = PyLong_AsUnsignedLongLongMask(l);
  // The int -1 legitimately masks to this same value, so without the exception test it would be
  // reported as a failure.
  if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return gModule.FailWith(nullptr, kName);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return PyFloat_FromDouble(d);
}

// Takes no parameters, so there are no names to list and the spec is written out directly.
const ArgSpec kGetNowTimeArgs = {"GetNowTime", 0, 0, nullptr, nullptr};

PyObject *GetNowTimeFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.GetNowTime";
  // The usual call without arguments skips the parser. It runs just when something was passed, to
  // raise the error for it. PyVectorcall_NARGS strips the flag bit that a vectorcall caller may
  // set in nargsf, so the raw value must not be compared with 0.
  if ((PyVectorcall_NARGS(nargsf) != 0 || kw) &&
      !zorv::ParseArgs(kGetNowTimeArgs, args, PyVectorcall_NARGS(nargsf), kw, nullptr))
    return gModule.FailWith(nullptr, kName);
  double now = GetNowTime();
  // The clock is a replaceable Python function and may really return -1.0, so the value alone does
  // not prove failure.
  if (now == -1.0 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  return PyFloat_FromDouble(now);
}

// The deadline is inclusive: with end_time 10.0, a clock at 10.0 gives True and one at 9.99 gives
// False. A NaN deadline gives False, since comparisons with NaN are false.
PyObject *OutOfTimeFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.OutOfTime";
  PyObject *e;
  double end;
  if (!zorv::ParseVectorcall(kEndTimeArgs, args, nargsf, kw, &e) || !ToDouble(e, &end))
    return gModule.FailWith(nullptr, kName);
  // The clock is read after end_time has been converted, so time spent in a Python-level __float__
  // counts towards the deadline.
  double now = GetNowTime();
  if (now == -1.0 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(now >= end);
}

// Compares identity, not value: two distinct location objects that would be equal under == give
// False.
PyObject *LocationsEqualFace(PyObject *, PyObject *const *args, size_t nargsf,
                             PyObject *kw) noexcept {
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kLocsArgs, args, nargsf, kw, a))
    return gModule.FailWith(nullptr, "tamsel._trevalo.LocationsEqual");
  return PyBool_FromLong(a[0] == a[1]);
}

// Returns level moved by one for a single bracket character and unchanged for other text,
// including longer strings such as "((". Going forward, "(" at level 2 gives 3; with forward false
// it gives 1, because a backward scan leaves a group at its opening bracket. The level may go
// below zero.
PyObject *UpdateNestingLevelFace(PyObject *, PyObject *const *args, size_t nargsf,
                                 PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.UpdateNestingLevel";
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  Py_ssize_t level;
  int forward = 1;
  if (!zorv::ParseVectorcall(kNestingArgs, args, nargsf, kw, a))
    return gModule.FailWith(nullptr, kName);
  // The last argument of CheckArgExact lets None through, so a None for t reaches
  // UpdateNestingLevel, which raises the error for it.
  if (!ToSsize(a[0], &level) || !CheckArgExact(a[1], &PyUnicode_Type, "str", "t", true) ||
      (a[2] && !ToBool(a[2], &forward)))
    return gModule.FailWith(nullptr, kName);
  Py_ssize_t r = UpdateNestingLevel(level, a[1], forward);
  // -1000 can also be a true result: level -999 with ")" steps to it. The exception test tells the
  // two apart.
  if (r == -1000 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  return PyLong_FromSsize_t(r);
}

// Shared body of the two kind tests. Test compares the byte with kinds read through pointers at
// call time, so the result follows the current values of those variables.
template <bool (*Test)(char)>
PyObject *KindFace(const char *kName, const ArgSpec &spec, PyObject *const *args, size_t nargsf,
                   PyObject *kw) noexcept {
  PyObject *k;
  char kind;
  if (!zorv::ParseVectorcall(spec, args, nargsf, kw, &k) || !ToSChar(k, &kind))
    return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(Test(kind));
}
PyObject *IsDefKindFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return KindFace<IsDefKind>("tamsel.glentor.IsDefKind", kDefKindArgs, args, nargsf, kw);
}
PyObject *IsDefOrClassKindFace(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kw) noexcept {
  return KindFace<IsDefOrClassKind>("tamsel.glentor.IsDefOrClassKind", kDefOrClassKindArgs, args,
                                    nargsf, kw);
}

// The kind is the second byte when the buffer starts with ':' and that byte is not zero: b":x"
// gives 120, the code of x. Shorter buffers and those without the colon give the plain-equivalence
// kind rather than an error. The result is an int, not a one-character string.
PyObject *GetInfoBytesKindFace(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.GetInfoBytesKind";
  PyObject *b;
  const char *data;
  Py_ssize_t len;
  if (!zorv::ParseVectorcall(kIbytesArgs, args, nargsf, kw, &b) ||
      !BufferArg(b, "ibytes_ptr", &data, &len))
    return gModule.FailWith(nullptr, kName);
  return PyLong_FromLong(GetInfoBytesKind(data, len));
}

// The top-level module scope is the one of length 0. Whatever has a length is accepted here; None
// has none, so PyObject_Length raises TypeError for it.
PyObject *IsTopLevelModuleScopeFace(PyObject *, PyObject *const *args, size_t nargsf,
                                    PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.IsTopLevelModuleScope";
  PyObject *scope;
  if (!zorv::ParseVectorcall(kScopeArgs, args, nargsf, kw, &scope))
    return gModule.FailWith(nullptr, kName);
  Py_ssize_t n = PyObject_Length(scope);
  if (n < 0) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(n == 0);
}

ZORV_ARG_SPEC(kDefLineArgs, "IsDefLineScope", 1, "scope");
PyObject *IsDefLineScopeFace(PyObject *, PyObject *const *args, size_t nargsf,
                             PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.IsDefLineScope";
  PyObject *scope;
  if (!zorv::ParseVectorcall(kDefLineArgs, args, nargsf, kw, &scope) ||
      !CheckArgExact(scope, &PyUnicode_Type, "str", "scope", true))
    return gModule.FailWith(nullptr, kName);
  // None passed the type check above but is not a str object, so it has to be refused before the
  // suffix match. The error is the one Python gives for None.endswith.
  if (scope == Py_None) {
    RaiseNoneAttribute("endswith");
    return gModule.FailWith(nullptr, kName);
  }
  // The suffix lives in a variable that can be rebound, so a reference is held for as long as it
  // is used.
  Ref suffix = Ref::take(*gDotLineScopeName);
  if (!suffix) {
    RaiseNoneAttribute("endswith");
    return gModule.FailWith(nullptr, kName);
  }
  // The final 1 asks for a match at the end of scope; the end bound is cut to the string's length.
  // The result is 1, 0 or -1 for an error, so it can go straight into a bool once the error is
  // ruled out.
  Py_ssize_t r = PyUnicode_Tailmatch(scope, suffix.get(), 0, PY_SSIZE_T_MAX, 1);
  if (r < 0) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(r);
}

// Compares lengths only: a parent of 7 characters and a suffix of 5 match a def_line_scope of 12,
// whatever the texts are. It answers the parent question just for a caller who already knows that
// def_line_scope ends in the suffix and that the two names lie on one scope path.
PyObject *IsParentOfDefLineScopeFace(PyObject *, PyObject *const *args, size_t nargsf,
                                     PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.IsParentOfDefLineScope";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kParentDefLineArgs, args, nargsf, kw, a) ||
      !CheckArgExact(a[0], &PyUnicode_Type, "str", "maybe_parent", true) ||
      !CheckArgExact(a[1], &PyUnicode_Type, "str", "def_line_scope", true))
    return gModule.FailWith(nullptr, kName);
  Ref suffix = Ref::take(*gDotLineScopeName);
  // PyUnicode_GET_LENGTH reads the object as a str without checking, so None must be excluded
  // first. The null test on suffix comes before its value is looked at.
  if (a[0] == Py_None || a[1] == Py_None || !suffix || suffix.get() == Py_None) {
    RaiseNoLen();
    return gModule.FailWith(nullptr, kName);
  }
  Py_ssize_t suffix_len = PyObject_Length(suffix.get());
  if (suffix_len < 0) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(PyUnicode_GET_LENGTH(a[0]) + suffix_len == PyUnicode_GET_LENGTH(a[1]));
}

// Gives the index after the item at pos: pos + 1 for an ordinary byte, while an opening bracket or
// a quote is handed to the out-of-line search. In b"ab(c)", pos 0 gives 1, and pos 2 goes to that
// search.
PyObject *NextNonNestedFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.NextNonNestedUtf8PtrIndex";
  PyObject *a[3];
  const char *data;
  Py_ssize_t len, pos, end_pos;
  if (!zorv::ParseVectorcall(kNextIndexArgs, args, nargsf, kw, a) ||
      !BufferArg(a[0], "utf8_ptr", &data, &len) || !ToSsize(a[1], &pos) || !ToSsize(a[2], &end_pos))
    return gModule.FailWith(nullptr, kName);
  // The conversions may have run Python code: the buffer is taken again, and only the part of
  // it that exists is read.
  if (!BufferArg(a[0], "utf8_ptr", &data, &len) || !CheckReadRange(pos, end_pos, len))
    return gModule.FailWith(nullptr, kName);
  Py_ssize_t r = NextNonNestedUtf8PtrIndex(data, pos, end_pos);
  // -1 without an exception is a normal answer, for instance when pos has reached end_pos. It is
  // returned to Python as -1.
  if (r == -1 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  return PyLong_FromSsize_t(r);
}

PyObject *FinishedWithNodeFace(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kw) noexcept {
  const char *kName = "tamsel.norrasp.FinishedWithNode";
  PyObject *node;
  if (!zorv::ParseVectorcall(kNodeArgs, args, nargsf, kw, &node))
    return gModule.FailWith(nullptr, kName);
  // The cast below needs a real node layout, so the type is checked first. Subclasses and None are
  // let through.
  if (node != Py_None && !PyObject_TypeCheck(node, gNodeType)) {
    RaiseArgType("node", gNodeType->tp_name, node);
    return gModule.FailWith(nullptr, kName);
  }
  PyObject *r = gFinishedWithNode(reinterpret_cast<NodeObject *>(node), 0);
  if (!r) return gModule.FailWith(nullptr, kName);
  Py_DECREF(r);
  Py_RETURN_NONE;
}

// CLogger.Log1 .. Log3: through the object's own table.
PyObject *LogFace(int which, const char *kName, const ArgSpec &spec, PyObject *const *args,
                  size_t nargsf, PyObject *kw) noexcept {
  // Stays null in the third slot when args is omitted; the empty tuple is then put in its place
  // for both the type check and the call, so the logger receives a tuple or the caller's None.
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  if (!zorv::ParseMethod(spec, gLoggerType, args, nargsf, kw, a) ||
      !CheckArgExact(a[1], &PyUnicode_Type, "str", "s", true) ||
      !CheckArgExact(a[2] ? a[2] : gEmptyTuple, &PyTuple_Type, "tuple", "args", true))
    return gModule.FailWith(nullptr, kName);
  LoggerObject *self = reinterpret_cast<LoggerObject *>(a[0]);
  OptArgsLog opt = {1, a[2] ? a[2] : gEmptyTuple};
  // Reading the entry from the instance's table means that a subclass with its own implementation
  // is the one called.
  auto entry = which == 1 ? self->vtab->Log1 : which == 2 ? self->vtab->Log2 : self->vtab->Log3;
  PyObject *r = entry(self, a[1], 1, &opt);
  return r ? r : gModule.FailWith(nullptr, kName);
}
PyObject *Log1Face(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return LogFace(1, "tamsel._trevalo.CLogger.Log1", kLog1Args, args, nargsf, kw);
}
PyObject *Log2Face(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return LogFace(2, "tamsel._trevalo.CLogger.Log2", kLog2Args, args, nargsf, kw);
}
PyObject *Log3Face(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return LogFace(3, "tamsel._trevalo.CLogger.Log3", kLog3Args, args, nargsf, kw);
}

NonNestedSearchObject *AsSearch(PyObject *o) noexcept {
  return reinterpret_cast<NonNestedSearchObject *>(o);
}

// Starts a search over a byte range with end exclusive. For a str the positions count UTF-8 bytes,
// so in "é(" the bracket is at 2. With assertions on, a bound outside the text raises
// AssertionError; without them, -3 and 50 on a text of 10 become 0 and 10. An object that is
// neither bytes nor str leaves a search without text. On failure the previous search stays as it
// was.
PyObject *InitWithFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.CNonNestedSearch.InitWith";
  PyObject *a[5];
  Py_ssize_t start, end;
  if (!zorv::ParseMethod(kInitWithArgs, gNonNestedSearchType, args, nargsf, kw, a) ||
      !CheckArgExact(a[2], &PyBytes_Type, "bytes", "to_find_bytes", true) ||
      !ToSsize(a[3], &start) || !ToSsize(a[4], &end) ||
      InitNonNestedStruct(AsSearch(a[0]), a[1], a[2], start, end) < 0)
    return gModule.FailWith(nullptr, kName);
  return PyLong_FromLong(0);
}

// Continues the search set up by InitWith and moves it forward, so repeated calls walk through the
// matches outside brackets and quotes. Looking for b"," in b"f(a,b),c" skips the comma at 3, which
// lies at level 1, and returns 6. The next call returns -1 and drops the texts, after which
// further calls keep returning -1 until InitWith runs again.
PyObject *FindNextFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.CNonNestedSearch.FindNext";
  PyObject *self;
  if (!zorv::ParseMethod(kSelfArgs, gNonNestedSearchType, args, nargsf, kw, &self))
    return gModule.FailWith(nullptr, kName);
  Py_ssize_t r = FindNextNonNestedStruct(AsSearch(self));
  // Match positions start at 0 and the end is -1, so -2 cannot be a result and needs no exception
  // test.
  if (r == -2) return gModule.FailWith(nullptr, kName);
  return PyLong_FromSsize_t(r);
}

ZORV_ARG_SPEC(kClearArgs, "Clear", 1, "self");
// Puts the search into the same empty state that FindNext leaves at the end, which releases the
// references to the old texts.
PyObject *ClearFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.CNonNestedSearch.Clear";
  PyObject *self;
  if (!zorv::ParseMethod(kClearArgs, gNonNestedSearchType, args, nargsf, kw, &self) ||
      InitNonNestedStruct(AsSearch(self), Py_None, gEmptyBytes, 0, 0) < 0)
    return gModule.FailWith(nullptr, kName);
  Py_RETURN_NONE;
}

ScopeObject *AsScope(PyObject *o) noexcept { return reinterpret_cast<ScopeObject *>(o); }

ZORV_ARG_SPEC(kUnspecArgs, "UnspecializedName", 1, "self");
// Computes the name without subscripts on first use and keeps it in the scope. None in the field
// means not computed yet, so a result of None is stored but worked out again at the next call.
PyObject *UnspecializedNameFace(PyObject *, PyObject *const *args, size_t nargsf,
                                PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CScope.UnspecializedName";
  PyObject *self;
  if (!zorv::ParseMethod(kUnspecArgs, gScopeType, args, nargsf, kw, &self))
    return gModule.FailWith(nullptr, kName);
  ScopeObject *scope = AsScope(self);
  PyObject *cached = FieldOrNone(scope->_fUnspecializedName);
  if (cached != Py_None) return Py_NewRef(cached);
  // The name is held by a reference of its own because the called function may run Python code
  // that rebinds the field.
  Ref name = Ref::take(FieldOrNone(scope->name));
  Ref r = Ref::steal(gRemoveAllScopeNameSubscripts(name.get(), 0));
  if (!r) return gModule.FailWith(nullptr, kName);
  // The field is meant to hold a str or None, so another type is refused before it is stored.
  if (r.get() != Py_None && !PyUnicode_CheckExact(r.get())) {
    RaiseExpected("str", r.get());
    return gModule.FailWith(nullptr, kName);
  }
  // The cache takes one new reference and the caller receives the one in r. Py_SETREF stores the
  // new value before it releases the old one, so code run by that release sees a valid field.
  Py_SETREF(scope->_fUnspecializedName, Py_NewRef(r.get()));
  return r.release();
}

ZORV_ARG_SPEC(kParentNameArgs, "ParentName", 1, "self");
// Derived from name at every call; unlike UnspecializedName, nothing is kept in the scope.
PyObject *ParentNameFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CScope.ParentName";
  PyObject *self;
  if (!zorv::ParseMethod(kParentNameArgs, gScopeType, args, nargsf, kw, &self))
    return gModule.FailWith(nullptr, kName);
  Ref name = Ref::take(FieldOrNone(AsScope(self)->name));
  PyObject *r = gParentScopeName(name.get(), 0, nullptr);
  return r ? r : gModule.FailWith(nullptr, kName);
}

ZORV_ARG_SPEC(kParentLeafArgs, "ParentAndLeaf", 1, "self");
PyObject *ParentAndLeafFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CScope.ParentAndLeaf";
  PyObject *self;
  if (!zorv::ParseMethod(kParentLeafArgs, gScopeType, args, nargsf, kw, &self))
    return gModule.FailWith(nullptr, kName);
  Ref name = Ref::take(FieldOrNone(AsScope(self)->name));
  PyObject *r = gParentAndLeafScopeNames(name.get(), 0);
  return r ? r : gModule.FailWith(nullptr, kName);
}

ZORV_ARG_SPEC(kTopLevelArgs, "IsTopLevelModule", 1, "self");
// The method form of IsTopLevelModuleScope, applied to the scope's own name: an empty name gives
// True. A name that is None, or was not set, raises the error for a missing length.
PyObject *IsTopLevelModuleFace(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CScope.IsTopLevelModule";
  PyObject *self;
  if (!zorv::ParseMethod(kTopLevelArgs, gScopeType, args, nargsf, kw, &self))
    return gModule.FailWith(nullptr, kName);
  PyObject *name = FieldOrNone(AsScope(self)->name);
  if (name == Py_None) {
    RaiseNoLen();
    return gModule.FailWith(nullptr, kName);
  }
  Py_ssize_t n = PyObject_Length(name);
  if (n < 0) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(n == 0);
}

// An omitted type_hint counts as False. Its truth value is taken before the call, so an exception
// from __bool__ stops the method before the table entry runs.
PyObject *ExprInFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CScope.ExprIn";
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  int type_hint = 0;
  if (!zorv::ParseMethod(kExprInArgs, gScopeType, args, nargsf, kw, a) ||
      (a[2] && !ToBool(a[2], &type_hint)))
    return gModule.FailWith(nullptr, kName);
  ScopeObject *self = AsScope(a[0]);
  OptArgsExprIn opt = {1, type_hint};
  PyObject *r = reinterpret_cast<PyObject *>(self->vtab->ExprIn(self, a[1], 1, &opt));
  return r ? r : gModule.FailWith(nullptr, kName);
}

// Kinds are ASCII; a byte of 128 or more reads the entry of its unsigned value, inside the table.
PyObject *KindMatchesFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CKindFilter.KindMatches";
  PyObject *a[2];
  char kind;
  if (!zorv::ParseMethod(kKindMatchesArgs, gKindFilterType, args, nargsf, kw, a) ||
      !ToSChar(a[1], &kind))
    return gModule.FailWith(nullptr, kName);
  KindFilterObject *self = reinterpret_cast<KindFilterObject *>(a[0]);
  // Where char is signed, a byte of 200 arrives as -56; without the cast it would index before the
  // start of the table.
  return PyBool_FromLong(self->fKinds[static_cast<unsigned char>(kind)] != 0);
}

ZORV_ARG_SPEC(kBuiltinLocArgs, "GetBuiltinLoc", 1, "self");
// Loads the location on first use. The loader's return value serves only as a success signal, and
// the location is read from the field afterwards. If the field is still None after a successful
// load, None is returned and the next call loads again.
PyObject *GetBuiltinLocFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kw) noexcept {
  const char *kName = "tamsel.ambrolin.CAmbrolin.GetBuiltinLoc";
  PyObject *o;
  if (!zorv::ParseMethod(kBuiltinLocArgs, gAmbrolinType, args, nargsf, kw, &o))
    return gModule.FailWith(nullptr, kName);
  AmbrolinObject *self = reinterpret_cast<AmbrolinObject *>(o);
  if (FieldOrNone(self->_fBuiltinLoc) == Py_None) {
    PyObject *r = self->vtab->_LoadBuiltinLoc(self, 0);
    if (!r) return gModule.FailWith(nullptr, kName);
    Py_DECREF(r);
  }
  return Py_NewRef(FieldOrNone(self->_fBuiltinLoc));
}

// Missing optional arguments become None and False before the call through the instance's table.
// An explicit default of None is therefore the same as leaving it out.
PyObject *GetInfoBytesFace(PyObject *, PyObject *const *args, size_t nargsf,
                           PyObject *kw) noexcept {
  const char *kName = "tamsel.dunmaro.CDunmaro.GetInfoBytes";
  PyObject *a[4] = {nullptr, nullptr, nullptr, nullptr};
  int inst = 0;
  if (!zorv::ParseMethod(kGetInfoBytesArgs, gDunmaroType, args, nargsf, kw, a) ||
      (a[3] && !ToBool(a[3], &inst)))
    return gModule.FailWith(nullptr, kName);
  DunmaroObject *self = reinterpret_cast<DunmaroObject *>(a[0]);
  OptArgsGetInfoBytes opt = {2, a[2] ? a[2] : Py_None, inst};
  PyObject *r = self->vtab->GetInfoBytes(self, a[1], 1, &opt);
  return r ? r : gModule.FailWith(nullptr, kName);
}

// At isolation depth 0 the answer is False, whatever the reasons hold. At a greater depth it is
// True when no reasons are recorded or when the caller passes None; otherwise the reason must be
// among those recorded. With depth 1 and reasons {"a"}, "a" and None give True and "b" gives
// False.
PyObject *IsolatedFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel.corvanel.CInferContext._CInferContext__Isolated";
  PyObject *a[2];
  if (!zorv::ParseMethod(kIsolatedArgs, gInferContextType, args, nargsf, kw, a))
    return gModule.FailWith(nullptr, kName);
  InferContextObject *self = reinterpret_cast<InferContextObject *>(a[0]);
  if (self->fIsolationDepth == 0) Py_RETURN_FALSE;
  // Looking up the reason may run Python __hash__ or __eq__ code, which could rebind the field, so
  // the container is held during the test.
  Ref reasons = Ref::take(FieldOrNone(self->fIsolationReasons));
  if (reasons.get() == Py_None || a[1] == Py_None) Py_RETURN_TRUE;
  int found = PyDict_Check(reasons.get()) ? PyDict_Contains(reasons.get(), a[1])
                                          : PySequence_Contains(reasons.get(), a[1]);
  if (found < 0) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(found);
}

// Ties each Python name to its face and argument spec. The spec must be the one the face itself
// parses with, or the declared signature and the accepted arguments would differ. A new entry with
// optional arguments also needs its defaults added in DefineInlineFaces.
FunctionDef gModuleFunctions[] = {
    {"StrInStr", "StrInStr", nullptr, StrInStrFace, &kStrInStrArgs},
    {"IsAlnum", "IsAlnum", nullptr, IsAlnumFace, &kCArgs},
    {"IsDigit", "IsDigit", nullptr, IsDigitFace, &kIsDigitArgs},
    {"ULongLongValueForDoubleBits", "ULongLongValueForDoubleBits", nullptr, ULongLongForDoubleFace,
     &kFArgs},
    {"DoubleValueForULongLongBits", "DoubleValueForULongLongBits", nullptr, DoubleForULongLongFace,
     &kLArgs},
    {"DoubleValueForPyIntBits", "DoubleValueForPyIntBits", nullptr, DoubleForPyIntFace,
     &kPyIntArgs},
    {"GetNowTime", "GetNowTime", nullptr, GetNowTimeFace, &kGetNowTimeArgs},
    {"OutOfTime", "OutOfTime", nullptr, OutOfTimeFace, &kEndTimeArgs},
    {"LocationsEqual", "LocationsEqual", nullptr, LocationsEqualFace, &kLocsArgs},
    {"UpdateNestingLevel", "UpdateNestingLevel", nullptr, UpdateNestingLevelFace, &kNestingArgs},
    {"IsDefKind", "IsDefKind", nullptr, IsDefKindFace, &kDefKindArgs},
    {"IsDefOrClassKind", "IsDefOrClassKind", nullptr, IsDefOrClassKindFace, &kDefOrClassKindArgs},
    {"GetInfoBytesKind", "GetInfoBytesKind", nullptr, GetInfoBytesKindFace, &kIbytesArgs},
    {"IsTopLevelModuleScope", "IsTopLevelModuleScope", nullptr, IsTopLevelModuleScopeFace,
     &kScopeArgs},
    {"IsDefLineScope", "IsDefLineScope", nullptr, IsDefLineScopeFace, &kDefLineArgs},
    {"IsParentOfDefLineScope", "IsParentOfDefLineScope", nullptr, IsParentOfDefLineScopeFace,
     &kParentDefLineArgs},
    {"NextNonNestedUtf8PtrIndex", "NextNonNestedUtf8PtrIndex", nullptr, NextNonNestedFace,
     &kNextIndexArgs},
    {"FinishedWithNode", "FinishedWithNode", nullptr, FinishedWithNodeFace, &kNodeArgs},
};

// Holds the address of the type variable, not the type: the variables are filled at run time,
// after this static table is initialised. DefineInlineFaces reads through the pointer when it
// binds.
struct ClassFunction {
  PyTypeObject **type;
  FunctionDef def;
};

ClassFunction gClassFunctions[] = {
    {&gLoggerType, {"Log1", "CLogger.Log1", nullptr, Log1Face, &kLog1Args}},
    {&gLoggerType, {"Log2", "CLogger.Log2", nullptr, Log2Face, &kLog2Args}},
    {&gLoggerType, {"Log3", "CLogger.Log3", nullptr, Log3Face, &kLog3Args}},
    {&gNonNestedSearchType,
     {"InitWith", "CNonNestedSearch.InitWith", nullptr, InitWithFace, &kInitWithArgs}},
    {&gNonNestedSearchType,
     {"FindNext", "CNonNestedSearch.FindNext", nullptr, FindNextFace, &kSelfArgs}},
    {&gNonNestedSearchType, {"Clear", "CNonNestedSearch.Clear", nullptr, ClearFace, &kClearArgs}},
    {&gScopeType,
     {"UnspecializedName", "CScope.UnspecializedName", nullptr, UnspecializedNameFace,
      &kUnspecArgs}},
    {&gScopeType, {"ParentName", "CScope.ParentName", nullptr, ParentNameFace, &kParentNameArgs}},
    {&gScopeType,
     {"ParentAndLeaf", "CScope.ParentAndLeaf", nullptr, ParentAndLeafFace, &kParentLeafArgs}},
    {&gScopeType,
     {"IsTopLevelModule", "CScope.IsTopLevelModule", nullptr, IsTopLevelModuleFace,
      &kTopLevelArgs}},
    {&gScopeType, {"ExprIn", "CScope.ExprIn", nullptr, ExprInFace, &kExprInArgs}},
    {&gKindFilterType,
     {"KindMatches", "CKindFilter.KindMatches", nullptr, KindMatchesFace, &kKindMatchesArgs}},
    {&gAmbrolinType,
     {"GetBuiltinLoc", "CAmbrolin.GetBuiltinLoc", nullptr, GetBuiltinLocFace, &kBuiltinLocArgs}},
    {&gDunmaroType,
     {"GetInfoBytes", "CDunmaro.GetInfoBytes", nullptr, GetInfoBytesFace, &kGetInfoBytesArgs}},
    {&gInferContextType,
     {"_CInferContext__Isolated", "CInferContext._CInferContext__Isolated", nullptr, IsolatedFace,
      &kIsolatedArgs}},
};

}  // namespace

// Binds the text faces, then the functions, then the methods, and stops at the first failure,
// leaving the earlier ones bound. The class types and gEmptyTuple must be set before this runs,
// because the second loop reads them.
bool DefineInlineFaces(zorv::PackageModule &mod) noexcept {
  if (!DefineTextFaces(mod)) return false;
  for (FunctionDef &def : gModuleFunctions) {
    Ref defaults;
    // Entries are recognised by their function pointer. The tuple is what Python sees as
    // __defaults__, which match the last parameters; the value used in a call is set in the face,
    // so the two must be changed together.
    if (def.call == UpdateNestingLevelFace) {
      defaults = Ref::steal(PyTuple_Pack(1, Py_True));
      if (!defaults) return mod.Fail();
    }
    if (!mod.DefineFunction(def, defaults.get())) return false;
  }
  for (ClassFunction &cf : gClassFunctions) {
    Ref defaults;
    if (cf.def.call == Log1Face || cf.def.call == Log2Face || cf.def.call == Log3Face)
      defaults = Ref::steal(PyTuple_Pack(1, gEmptyTuple));
    else if (cf.def.call == ExprInFace)
      defaults = Ref::steal(PyTuple_Pack(1, Py_False));
    else if (cf.def.call == GetInfoBytesFace)
      defaults = Ref::steal(PyTuple_Pack(2, Py_None, Py_False));
    // A null defaults is normal for methods without optional arguments, so it cannot show a failed
    // PyTuple_Pack. The pending exception does, for all three branches at once; it also means that
    // no exception may be pending on entry to the loop.
    if (PyErr_Occurred()) return mod.Fail();
    if (!mod.DefineMethod(*cf.type, cf.def, defaults.get())) return false;
  }
  return true;
}

}  // namespace tamsel::ostrima
