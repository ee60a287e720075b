// The Python faces of the inline text functions. Compiled into every module that offers them;
// the inline functions reach lexaro through that module's own bindings.
#include "textfaces.h"

#include "pyconv.h"
#include "tamsel_decls.h"

namespace tamsel {

namespace {

using zorv::ArgSpec;
using zorv::FunctionDef;

// DefineTextFaces sets this before it binds a face, and the failure paths below use it without a
// null test. FailWith hands back its first argument, so a face records the failure under its
// public name and returns null in one statement.
zorv::PackageModule *gFaceModule = nullptr;

ZORV_ARG_SPEC(kOrdAtArgs, "OrdAt", 2, "s", "i");
ZORV_ARG_SPEC(kConcat2Args, "Utf8Concat2", 2, "s0", "s1");
ZORV_ARG_SPEC(kConcat3Args, "Utf8Concat3", 3, "s0", "s1", "s2");
ZORV_ARG_SPEC(kConcat4Args, "Utf8Concat4", 4, "s0", "s1", "s2", "s3");
ZORV_ARG_SPEC(kGetUtf8PtrArgs, "GetUtf8Ptr", 1, "u");
ZORV_ARG_SPEC(kAdjustUtf8PosArgs, "AdjustUtf8Pos", 4, "utf8_ptr", "pos", "diff", "end_pos");
ZORV_ARG_SPEC(kUcs4Args, "Ucs4CharAtUtf8Pos", 3, "utf8_ptr", "pos", "end_pos");
ZORV_ARG_SPEC(kSpaceArgs, "IsSpaceAtUtf8Pos", 3, "utf8_ptr", "pos", "end_pos");
ZORV_ARG_SPEC(kDigitArgs, "IsDigitAtUtf8Pos", 3, "utf8_ptr", "pos", "end_pos");
ZORV_ARG_SPEC(kAlnumArgs, "IsAlnumAtUtf8Pos", 3, "utf8_ptr", "pos", "end_pos");
ZORV_ARG_SPEC(kIdentArgs, "IsIdentifierChar", 2, "u", "initial");
ZORV_ARG_SPEC(kIdentAtArgs, "IsIdentifierCharAtUtf8Pos", 4, "utf8_ptr", "pos", "end_pos",
              "initial");
ZORV_ARG_SPEC(kPtrFindArgs, "PtrFindByte", 4, "ptr", "length", "c", "start");
// Three names stand against a count of 2 because `start` may be left out; BytesFindFace then finds
// null in a[2]. A face needs one array slot for each name in its spec, so adding a name means
// lengthening that array too.
ZORV_ARG_SPEC(kBytesFindArgs, "BytesFindByte", 2, "b", "c", "start");
ZORV_ARG_SPEC(kAdjustPosArgArgs, "AdjustPosArg", 2, "pos", "length");

PyObject *OrdAtFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *a[2];
  Py_ssize_t i;
  // The order matters: ToSsize reads a[1], which holds nothing until the parse has succeeded, and
  // || stops at the first failure.
  if (!zorv::ParseVectorcall(kOrdAtArgs, args, nargsf, kwnames, a) || !ToSsize(a[1], &i))
    return gFaceModule->FailWith(nullptr, "OrdAt");
  Py_ssize_t r = OrdAt(a[0], i);
  // An ordinal is not negative, so -1 is free to mean that OrdAt failed.
  if (r == -1) return gFaceModule->FailWith(nullptr, "OrdAt");
  return PyLong_FromSsize_t(r);
}

// Shared body of the three concatenation faces, which differ in spec and name. The parse fills as
// many slots as the spec has parameters and the rest keep their None, so Utf8Concat2("a", "b")
// ends up as Utf8Concat5("a", "b", None, None, None, 0).
PyObject *Concat(const ArgSpec &spec, const char *name, PyObject *const *args, size_t nargsf,
                 PyObject *kwnames) noexcept {
  PyObject *a[5] = {Py_None, Py_None, Py_None, Py_None, Py_None};
  if (!zorv::ParseVectorcall(spec, args, nargsf, kwnames, a))
    return gFaceModule->FailWith(nullptr, name);
  // This goes through the module's lexaro table, so BindLexaro must have filled gLexaro before a
  // concatenation face is called.
  PyObject *r = gLexaro.Utf8Concat5(a[0], a[1], a[2], a[3], a[4], 0);
  return r ? r : gFaceModule->FailWith(nullptr, name);
}

PyObject *Concat2Face(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return Concat(kConcat2Args, "Utf8Concat2", args, nargsf, kw);
}
PyObject *Concat3Face(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return Concat(kConcat3Args, "Utf8Concat3", args, nargsf, kw);
}
PyObject *Concat4Face(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return Concat(kConcat4Args, "Utf8Concat4", args, nargsf, kw);
}

PyObject *GetUtf8PtrFace(PyObject *, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept {
  PyObject *u;
  if (!zorv::ParseVectorcall(kGetUtf8PtrArgs, args, nargsf, kwnames, &u))
    return gFaceModule->FailWith(nullptr, "GetUtf8Ptr");
  const char *p = GetUtf8Ptr(u);
  if (!p) return gFaceModule->FailWith(nullptr, "GetUtf8Ptr");
  // The bytes object gets its own copy of the characters, so the result does not depend on how
  // long `u` lives. p is not freed here.
  PyObject *r = PyBytes_FromString(p);  // up to the first NUL, as a C string
  return r ? r : gFaceModule->FailWith(nullptr, "GetUtf8Ptr");
}

// utf8_ptr, then the positions; the buffer is taken only after every conversion ran, since
// __index__ may run Python code that resizes a bytearray.
struct PosArgs {
  const char *data;
  Py_ssize_t len;
  // Holds the converted integers in the order of the arguments after utf8_ptr. What a slot means
  // depends on the face: for AdjustUtf8Pos they are pos, diff and end_pos, for the two-position
  // faces v[0] is pos, v[1] is end_pos and v[2] stays unset.
  Py_ssize_t v[3];
};

// Converts a[1] to a[count] into out->v and then takes the buffer a[0]. endIndex says which slot
// of v holds the end position to be checked against the buffer's length. A null endName skips that
// check and leaves it to the caller, which must then do it before it reads through out->data.
bool ConvertPosArgs(PyObject *const *a, int count, const char *endName, int endIndex,
                    PosArgs *out) noexcept {
  const char *data;
  Py_ssize_t len;
  // This first look only makes a bad utf8_ptr fail before the positions are converted. Its pointer
  // and length are dropped, since the conversions below could make them stale.
  if (!BufferArg(a[0], "utf8_ptr", &data, &len)) return false;
  for (int k = 0; k < count; ++k)
    if (!ToSsize(a[k + 1], &out->v[k])) return false;
  if (!BufferArg(a[0], "utf8_ptr", &out->data, &out->len)) return false;
  return endName == nullptr || CheckEndPos(endName, out->v[endIndex], out->len);
}

PyObject *AdjustUtf8PosFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  PyObject *a[4];
  PosArgs p;
  // With count 3 and endIndex 2, the arguments (b, 4, -1, 10) give v = {4, -1, 10}, and it is the
  // 10 that is checked against the length of b.
  if (!zorv::ParseVectorcall(kAdjustUtf8PosArgs, args, nargsf, kwnames, a) ||
      !ConvertPosArgs(a, 3, "end_pos", 2, &p))
    return gFaceModule->FailWith(nullptr, "AdjustUtf8Pos");
  return PyLong_FromSsize_t(AdjustUtf8Pos(p.data, p.v[0], p.v[1], p.v[2]));
}

PyObject *Ucs4Face(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *a[3];
  PosArgs p;
  if (!zorv::ParseVectorcall(kUcs4Args, args, nargsf, kwnames, a) ||
      !ConvertPosArgs(a, 2, "end_pos", 1, &p))
    return gFaceModule->FailWith(nullptr, "Ucs4CharAtUtf8Pos");
  Py_UCS4 c = Ucs4CharAtUtf8Pos(p.data, p.v[0], p.v[1]);
  // The error value alone does not prove a failure, so the pending exception decides. Without that
  // second test, a character equal to kUcs4Error would return null with no exception set.
  if (c == kUcs4Error && PyErr_Occurred())
    return gFaceModule->FailWith(nullptr, "Ucs4CharAtUtf8Pos");
  PyObject *r = PyUnicode_FromOrdinal(static_cast<int>(c));
  return r ? r : gFaceModule->FailWith(nullptr, "Ucs4CharAtUtf8Pos");
}

// Shared body of the space, digit and alnum faces. The test is a template argument, so each face
// calls its own inline function directly. A negative result means an exception is set; zero
// becomes False and a positive value True.
template <int (*Test)(const char *, Py_ssize_t, Py_ssize_t)>
PyObject *ClassFace(const ArgSpec &spec, const char *name, PyObject *const *args, size_t nargsf,
                    PyObject *kwnames) noexcept {
  PyObject *a[3];
  PosArgs p;
  if (!zorv::ParseVectorcall(spec, args, nargsf, kwnames, a) ||
      !ConvertPosArgs(a, 2, "end_pos", 1, &p))
    return gFaceModule->FailWith(nullptr, name);
  int r = Test(p.data, p.v[0], p.v[1]);
  if (r < 0) return gFaceModule->FailWith(nullptr, name);
  return PyBool_FromLong(r);
}

PyObject *SpaceFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return ClassFace<IsSpaceAtUtf8Pos>(kSpaceArgs, "IsSpaceAtUtf8Pos", args, nargsf, kw);
}
PyObject *DigitFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return ClassFace<IsDigitAtUtf8Pos>(kDigitArgs, "IsDigitAtUtf8Pos", args, nargsf, kw);
}
PyObject *AlnumFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return ClassFace<IsAlnumAtUtf8Pos>(kAlnumArgs, "IsAlnumAtUtf8Pos", args, nargsf, kw);
}

// Accepts a one-character str or an integer-like object, and sets the exception itself when it
// returns false. "a" and 97 both give 97; "" and "ab" raise ValueError, while 0x110000 and -1
// raise OverflowError. *out is written on success alone.
bool ToUcs4(PyObject *o, Py_UCS4 *out) noexcept {
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    if (n != 1) {
      PyErr_Format(PyExc_ValueError,
                   "only single character unicode strings can be converted to Py_UCS4, got "
                   "length %zd",
                   n);
      return false;
    }
    *out = PyUnicode_READ_CHAR(o, 0);
    return true;
  }
  // Takes ints and objects with __index__; a float is refused with TypeError instead of being
  // truncated.
  PyObject *index = PyNumber_Index(o);
  if (!index) return false;
  int overflow = 0;
  // For a number outside long long this returns -1 with `overflow` set and no exception. That is
  // why the next test also asks for a pending exception: a plain -1 must reach the range tests
  // below.
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) return false;
  // Must come before the negative test. For 2**70 v is -1 and overflow is 1, so testing v < 0
  // first would call a huge positive number negative.
  if (overflow > 0 || v > 0x10FFFF) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to Py_UCS4");
    return false;
  }
  if (overflow < 0 || v < 0) {
    PyErr_SetString(PyExc_OverflowError, "cannot convert negative value to Py_UCS4");
    return false;
  }
  *out = static_cast<Py_UCS4>(v);
  return true;
}

PyObject *IdentFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *a[2];
  Py_UCS4 u;
  if (!zorv::ParseVectorcall(kIdentArgs, args, nargsf, kwnames, a) || !ToUcs4(a[0], &u))
    return gFaceModule->FailWith(nullptr, "IsIdentifierChar");
  int initial = PyObject_IsTrue(a[1]);
  if (initial < 0) return gFaceModule->FailWith(nullptr, "IsIdentifierChar");
  int r = IsIdentifierChar(u, initial);
  // Failure is -2 here. Other results go back as plain ints, not as bools, so a caller in Python
  // sees the exact value that IsIdentifierChar returned.
  if (r == -2) return gFaceModule->FailWith(nullptr, "IsIdentifierChar");
  return PyLong_FromLong(r);
}

PyObject *IdentAtFace(PyObject *, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  PyObject *a[4];
  PosArgs p;
  // The null endName puts off the end check, because the truth test of `initial` still has to run
  // and may change the buffer's length.
  if (!zorv::ParseVectorcall(kIdentAtArgs, args, nargsf, kwnames, a) ||
      !ConvertPosArgs(a, 2, nullptr, 0, &p))
    return gFaceModule->FailWith(nullptr, "IsIdentifierCharAtUtf8Pos");
  int initial = PyObject_IsTrue(a[3]);
  if (initial < 0) return gFaceModule->FailWith(nullptr, "IsIdentifierCharAtUtf8Pos");
  // The truth test may have run Python code: take the buffer again.
  if (!BufferArg(a[0], "utf8_ptr", &p.data, &p.len) || !CheckEndPos("end_pos", p.v[1], p.len))
    return gFaceModule->FailWith(nullptr, "IsIdentifierCharAtUtf8Pos");
  int r = IsIdentifierCharAtUtf8Pos(p.data, p.v[0], p.v[1], initial);
  if (r == -2) return gFaceModule->FailWith(nullptr, "IsIdentifierCharAtUtf8Pos");
  return PyBool_FromLong(r);
}

PyObject *PtrFindFace(PyObject *, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  PyObject *a[4];
  const char *data;
  Py_ssize_t len, length, start;
  char c;
  // The order inside this condition is the protection: the buffer is looked up once to report a
  // bad `ptr` early, then the conversions run, which may execute Python code, and only then is the
  // buffer taken for use and `length` held against its current size.
  if (!zorv::ParseVectorcall(kPtrFindArgs, args, nargsf, kwnames, a) ||
      !BufferArg(a[0], "ptr", &data, &len) || !ToSsize(a[1], &length) || !ToSChar(a[2], &c) ||
      !ToSsize(a[3], &start) || !BufferArg(a[0], "ptr", &data, &len) ||
      !CheckEndPos("length", length, len))
    return gFaceModule->FailWith(nullptr, "PtrFindByte");
  Py_ssize_t r = PtrFindByte(data, length, c, start);
  // -2 is the failure value; -1 is passed on to the caller as an ordinary result.
  if (r == -2) return gFaceModule->FailWith(nullptr, "PtrFindByte");
  return PyLong_FromSsize_t(r);
}

PyObject *BytesFindFace(PyObject *, PyObject *const *args, size_t nargsf,
                        PyObject *kwnames) noexcept {
  PyObject *a[3];
  Py_ssize_t start = 0;
  char c;
  if (!zorv::ParseVectorcall(kBytesFindArgs, args, nargsf, kwnames, a))
    return gFaceModule->FailWith(nullptr, "BytesFindByte");
  // None is caught before CheckArgExact so that it gets this wording of the TypeError.
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return gFaceModule->FailWith(nullptr, "BytesFindByte");
  }
  if (!CheckArgExact(a[0], &PyBytes_Type, "bytes", "b", false) || !ToSChar(a[1], &c))
    return gFaceModule->FailWith(nullptr, "BytesFindByte");
  // A null slot means `start` was not given, and the 0 set above stands. An explicit None is not
  // null, so it goes to ToSsize like any other object.
  if (a[2] && !ToSsize(a[2], &start)) return gFaceModule->FailWith(nullptr, "BytesFindByte");
  Py_ssize_t r = BytesFindByte(a[0], c, start);
  if (r == -2) return gFaceModule->FailWith(nullptr, "BytesFindByte");
  return PyLong_FromSsize_t(r);
}

PyObject *AdjustPosArgFace(PyObject *, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) noexcept {
  PyObject *a[2];
  Py_ssize_t pos, length;
  if (!zorv::ParseVectorcall(kAdjustPosArgArgs, args, nargsf, kwnames, a) || !ToSsize(a[0], &pos) ||
      !ToSsize(a[1], &length))
    return gFaceModule->FailWith(nullptr, "AdjustPosArg");
  return PyLong_FromSsize_t(AdjustPosArg(pos, length));
}

// DefineTextFaces binds these in the order of the array. The spec in each entry must be the one
// its face parses with, since the two are paired by hand.
FunctionDef gFaces[] = {
    {"OrdAt", "OrdAt", nullptr, OrdAtFace, &kOrdAtArgs},
    {"Utf8Concat2", "Utf8Concat2", nullptr, Concat2Face, &kConcat2Args},
    {"Utf8Concat3", "Utf8Concat3", nullptr, Concat3Face, &kConcat3Args},
    {"Utf8Concat4", "Utf8Concat4", nullptr, Concat4Face, &kConcat4Args},
    {"GetUtf8Ptr", "GetUtf8Ptr", nullptr, GetUtf8PtrFace, &kGetUtf8PtrArgs},
    {"AdjustUtf8Pos", "AdjustUtf8Pos", nullptr, AdjustUtf8PosFace, &kAdjustUtf8PosArgs},
    {"Ucs4CharAtUtf8Pos", "Ucs4CharAtUtf8Pos", nullptr, Ucs4Face, &kUcs4Args},
    {"IsSpaceAtUtf8Pos", "IsSpaceAtUtf8Pos", nullptr, SpaceFace, &kSpaceArgs},
    {"IsDigitAtUtf8Pos", "IsDigitAtUtf8Pos", nullptr, DigitFace, &kDigitArgs},
    {"IsAlnumAtUtf8Pos", "IsAlnumAtUtf8Pos", nullptr, AlnumFace, &kAlnumArgs},
    {"IsIdentifierChar", "IsIdentifierChar", nullptr, IdentFace, &kIdentArgs},
    {"IsIdentifierCharAtUtf8Pos", "IsIdentifierCharAtUtf8Pos", nullptr, IdentAtFace, &kIdentAtArgs},
    {"PtrFindByte", "PtrFindByte", nullptr, PtrFindFace, &kPtrFindArgs},
    {"BytesFindByte", "BytesFindByte", nullptr, BytesFindFace, &kBytesFindArgs},
    {"AdjustPosArg", "AdjustPosArg", nullptr, AdjustPosArgFace, &kAdjustPosArgArgs},
};

}  // namespace

// Call this once the module can report failures, and before its faces can be reached. It stops at
// the first failure and leaves the functions defined so far in place, so the caller has to give up
// on the module when it returns false.
bool DefineTextFaces(zorv::PackageModule &mod) noexcept {
  gFaceModule = &mod;
  // BytesFindByte's __defaults__: its face, as every face, fixes the value natively.
  zorv::Ref findByteDefaults = zorv::Ref::steal(Py_BuildValue("(i)", 0));
  if (!findByteDefaults) return mod.Fail();
  for (FunctionDef &def : gFaces) {
    // The face address picks out the one function with an optional parameter. The tuple (0,) must
    // agree with the `start = 0` in BytesFindFace, which is the value a call really uses.
    PyObject *defaults = def.call == BytesFindFace ? findByteDefaults.get() : nullptr;
    if (!mod.DefineFunction(def, defaults)) return false;
  }
  return true;
}

bool BindLexaro(zorv::PackageModule &mod) noexcept {
  constexpr const char kLexaro[] = "tamsel.lexaro";
  LexaroBindings bound = {};
  // The four lookups fill a local table, and a failed one returns before gLexaro is touched. The
  // inline functions therefore see either the previous table or a complete new one, not a mixture.
  if (!mod.BindFunction(kLexaro, "AsStr", sig::kAsStr, bound.AsStr) ||
      !mod.BindFunction(kLexaro, "Utf8Concat5", sig::kUtf8Concat5, bound.Utf8Concat5) ||
      !mod.BindFunction(kLexaro, "IsUtf8LeadByte", sig::kIsUtf8LeadByte, bound.IsUtf8LeadByte) ||
      !mod.BindFunction(kLexaro, "_NonInlineUcs4CharAtUtf8Pos", sig::kNonInlineUcs4CharAtUtf8Pos,
                        bound.NonInlineUcs4CharAtUtf8Pos))
    return false;
  gLexaro = bound;
  return true;
}

}  // namespace tamsel
