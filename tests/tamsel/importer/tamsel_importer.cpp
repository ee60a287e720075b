// Test-only module that binds tamsel.lexaro and tamsel.tolbray natively, the way their native
// importers do (classes with sizes and method tables, capsule functions with exact signature
// strings), and lets the tests call every table slot and capsule function with raw arguments.
//
// Optional-argument records: pass None for a NULL record or a tuple of the first n values.
// Integer results: the error value with an exception set raises; any other combination of a
// result and a set exception is a SystemError, so a test sees both halves of the contract.
#include <Python.h>

#include <cstdint>

#include "frame.h"
#include "importer_support.h"
#include "tamsel_decls.h"

namespace tamsel {

// Has external linkage, unlike the rest of the state here, and stays null until Body fills it with
// four of the imported functions.
LexaroBindings gLexaro = {};

namespace {

using zorv::FunctionDef;
using namespace tamsel::test;
using zorv::Ref;

// Declared early because the module description needs its address, while its definition uses
// nearly everything below.
bool Body(zorv::PackageModule &mod);
const zorv::ModuleDescription kDescription = {
    "_tamsel_importer", "_tamsel_importer", nullptr, nullptr, Body,
};
zorv::PackageModule gModule(kDescription);

// Filled by Bind during module start-up. The faces call these pointers without a null test, which
// holds because Body defines the faces only after all the bindings have succeeded.
struct {
  AsUtf8Fn AsUtf8;
  AsUnicodeFn AsUnicode;
  AsStrFn AsStr;
  AsStrFromPtrFn AsStrFromPtr;
  AsUtf8FromPtrFn AsUtf8FromPtr;
  BytesForIntegerFn BytesForInteger;
  IntegerForBytesFn IntegerForBytes;
  GetOneByteFn GetOneByte;
  Utf8Concat5Fn Utf8Concat5;
  Utf8LenFn Utf8Len;
  CharLenFn CharLen;
  IsUtf8LeadByteFn IsUtf8LeadByte;
  CountCharsFn CountChars;
  CharOffsetForUtf8OffsetFn CharOffsetForUtf8Offset;
  NonInlineUcs4Fn NonInlineUcs4;
  TextPosInfoFn TextPosInfo;
  InternFn Intern;
  IsSequenceOfStringsFn IsSequenceOfStrings;
  ObtainWritableTolbrayFn Obtain;
  ReleaseWritableTolbrayFn Release;
} api;

// Method tables as ImportType returned them. Calls go straight to a slot with native arguments,
// with no attribute lookup in between.
const TextPosInfoVtable *gPosVtab;
const WritableTolbrayVtable *gBufVtab;
const EncodedReaderVtable *gReaderVtab;
// References held for the life of the module. Typed gets them to test the self argument before it
// is used as a native struct.
PyTypeObject *gPosType, *gBufType, *gReaderType;

// ---- argument helpers -----------------------------------------------------------------------

struct Args {
  // Borrowed from the caller's vectorcall array, so valid only during the call.
  PyObject *const *v;
  Py_ssize_t n;
};

bool Ssize(PyObject *o, Py_ssize_t *out) noexcept {
  *out = PyLong_AsSsize_t(o);
  // -1 is both a legal number and the error mark, so the exception state decides. A Python -1
  // therefore passes, while a string or a number too large fails with its exception set.
  return !(*out == -1 && PyErr_Occurred());
}

// The record from None (NULL) or a tuple of up to `max` integers.
template <class Rec>
bool Record(PyObject *o, Rec *rec, Rec **out, int max) noexcept {
  // None and an empty tuple are different cases: None gives a NULL record, and () gives a real
  // record whose count is 0.
  if (o == Py_None) {
    *out = nullptr;
    return true;
  }
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) > max) {
    PyErr_SetString(PyExc_TypeError, "record must be None or a short tuple");
    return false;
  }
  // The record is taken to be an int count followed, from byte 8, by `max` fields of type
  // Py_ssize_t. The caller's `max` must therefore equal the number of fields in Rec, or the loop
  // below would write past it.
  Py_ssize_t *fields = reinterpret_cast<Py_ssize_t *>(reinterpret_cast<char *>(rec) + 8);
  // The count says how many leading fields are given: (5,) with a maximum of 2 yields a count of 1
  // and the fields 5 and -7777.
  rec->n = static_cast<int>(PyTuple_GET_SIZE(o));
  for (int k = 0; k < max; ++k) fields[k] = -7777;  // poison: unused fields must not be read
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(o); ++k)
    if (!Ssize(PyTuple_GET_ITEM(o, k), &fields[k])) return false;
  *out = rec;
  return true;
}

// Gives a pointer into the bytes object, valid while the argument lives. The length is not passed
// on: offsets and counts are separate arguments chosen by the test.
bool Data(PyObject *o, const char **p) noexcept {
  if (PyBytes_Check(o)) {
    *p = PyBytes_AS_STRING(o);
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "bytes expected");
  return false;
}

// The parameters argv and nargsf are named because ARGS uses them. The self and keyword-name
// arguments have no names and are not looked at.
#define FACE(name) \
  PyObject *name(PyObject *, PyObject *const *argv, size_t nargsf, PyObject *) noexcept
// Declares `a` and leaves the enclosing function when the argument count is wrong, so it belongs
// at the top of a face, before a.v is indexed. PyVectorcall_NARGS removes the flag bit that may be
// set in nargsf. The caller's semicolon ends the last statement.
#define ARGS(fn, count)                        \
  Args a = {argv, PyVectorcall_NARGS(nargsf)}; \
  if (!Need(fn, a.n, count)) return nullptr

// ---- lexaro's capsule functions -------------------------------------------------------------

PyObject *CallSlice(AsUtf8Fn fn, Args a) noexcept {
  // The record lives on this stack frame, so the pointer handed to the function is good for this
  // one call.
  OptArgsStartEnd rec, *r;
  if (!Record(a.v[1], &rec, &r, 2)) return nullptr;
  return ObjResult(fn(a.v[0], 0, r));
}

FACE(L_AsUtf8) {
  ARGS("AsUtf8", 2);
  return CallSlice(api.AsUtf8, a);
}
FACE(L_AsUnicode) {
  ARGS("AsUnicode", 2);
  return CallSlice(api.AsUnicode, a);
}
FACE(L_AsStr) {
  ARGS("AsStr", 2);
  return CallSlice(api.AsStr, a);
}

PyObject *CallMeasure(Utf8LenFn fn, Args a) noexcept {
  OptArgsStartEnd rec, *r;
  if (!Record(a.v[1], &rec, &r, 2)) return nullptr;
  // The error value -1 goes to IntResult, which needs the exception state too in order to
  // recognise a failure.
  return IntResult(fn(a.v[0], 0, r), -1);
}

FACE(L_Utf8Len) {
  ARGS("Utf8Len", 2);
  return CallMeasure(api.Utf8Len, a);
}
FACE(L_CharLen) {
  ARGS("CharLen", 2);
  return CallMeasure(api.CharLen, a);
}
FACE(L_IntegerForBytes) {
  ARGS("IntegerForBytes", 2);
  return CallMeasure(api.IntegerForBytes, a);
}

PyObject *CallPtr(AsStrFromPtrFn fn, Args a) noexcept {
  const char *p;
  Py_ssize_t s, e;
  // The conversions run from left to right and stop at the first failure, so the exception of that
  // argument is the one that the test sees.
  if (!Data(a.v[0], &p) || !Ssize(a.v[1], &s) || !Ssize(a.v[2], &e)) return nullptr;
  return ObjResult(fn(p, s, e, 0));
}

FACE(L_AsStrFromPtr) {
  ARGS("AsStrFromPtr", 3);
  return CallPtr(api.AsStrFromPtr, a);
}
FACE(L_AsUtf8FromPtr) {
  ARGS("AsUtf8FromPtr", 3);
  return CallPtr(api.AsUtf8FromPtr, a);
}

FACE(L_BytesForInteger) {
  ARGS("BytesForInteger", 1);
  Py_ssize_t i;
  if (!Ssize(a.v[0], &i)) return nullptr;
  return ObjResult(api.BytesForInteger(i, 0));
}

FACE(L_GetOneByte) {
  ARGS("GetOneByte", 2);
  Py_ssize_t i;
  if (!Ssize(a.v[1], &i)) return nullptr;
  // The error value 255 is also the highest value a byte can have, so the number alone does not
  // show a failure.
  return IntResult(api.GetOneByte(a.v[0], i), 255);
}

FACE(L_Utf8Concat5) {
  ARGS("Utf8Concat5", 5);
  return ObjResult(api.Utf8Concat5(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], 0));
}

FACE(L_IsUtf8LeadByte) {
  ARGS("IsUtf8LeadByte", 1);
  Py_ssize_t b;
  if (!Ssize(a.v[0], &b)) return nullptr;
  // The cast keeps the low eight bits: 451 becomes 195, and -1 becomes 255. With -1000 as error
  // value, an exception set beside any other result shows up as a SystemError.
  return IntResult(api.IsUtf8LeadByte(static_cast<unsigned char>(b), 0), -1000);
}

FACE(L_CountChars) {
  ARGS("_CountCharsInUtf8Ptr", 2);
  const char *p;
  Py_ssize_t n;
  if (!Data(a.v[0], &p) || !Ssize(a.v[1], &n)) return nullptr;
  return IntResult(api.CountChars(reinterpret_cast<const unsigned char *>(p), n), -1000);
}

FACE(L_CharOffset) {
  ARGS("CharOffsetForUtf8Offset", 2);
  Py_ssize_t off;
  if (!Ssize(a.v[1], &off)) return nullptr;
  return IntResult(api.CharOffsetForUtf8Offset(a.v[0], off, 0), -1);
}

FACE(L_NonInlineUcs4) {
  ARGS("_NonInlineUcs4CharAtUtf8Pos", 3);
  const char *p;
  Py_ssize_t pos, end;
  if (!Data(a.v[0], &p) || !Ssize(a.v[1], &pos) || !Ssize(a.v[2], &end)) return nullptr;
  // Takes the same arguments and error value as inline_Ucs4CharAtUtf8Pos, so a test can compare
  // the two directly.
  return IntResult(api.NonInlineUcs4(p, pos, end, 0), kUcs4Error);
}

FACE(L_TextPosInfo) {
  ARGS("TextPosInfo", 1);
  OptArgsTextPosInfo rec, *r;
  // Up to three fields here, against two for the start and end records.
  if (!Record(a.v[0], &rec, &r, 3)) return nullptr;
  return ObjResult(reinterpret_cast<PyObject *>(api.TextPosInfo(0, r)));
}

FACE(L_Intern) {
  ARGS("Intern", 1);
  return ObjResult(api.Intern(a.v[0], 0));
}

FACE(L_IsSequenceOfStrings) {
  ARGS("IsSequenceOfStrings", 1);
  return IntResult(api.IsSequenceOfStrings(a.v[0], 0), -1);
}

// ---- tolbray's capsule functions ------------------------------------------------------------

FACE(T_Obtain) {
  ARGS("ObtainWritableTolbray", 0);
  return ObjResult(reinterpret_cast<PyObject *>(api.Obtain(0)));
}

FACE(T_Release) {
  ARGS("ReleaseWritableTolbray", 1);
  // The argument is cast as it stands, without the Typed test of the buf_ faces.
  return ObjResult(api.Release(reinterpret_cast<WritableTolbrayObject *>(a.v[0]), 0));
}

// ---- method tables --------------------------------------------------------------------------

FACE(Pos_Advance) {
  ARGS("Advance", 2);
  TextPosInfoObject *self;
  if (!Typed(a.v[0], gPosType, &self)) return nullptr;
  // NULL stands for a missing text object
  PyObject *text = a.v[1] == Py_Ellipsis ? nullptr : a.v[1];
  // Using Ellipsis for NULL leaves None free to be passed as an ordinary object.
  return IntResult(gPosVtab->Advance(self, text, 0), -1);
}

FACE(Pos_Copy) {
  ARGS("Copy", 1);
  TextPosInfoObject *self;
  if (!Typed(a.v[0], gPosType, &self)) return nullptr;
  return ObjResult(reinterpret_cast<PyObject *>(gPosVtab->Copy(self, 0)));
}

// The count includes the buffer itself, so WriteSingleByte with one value needs 2. It declares
// both `a` and `self` for the rest of the face, and like ARGS it can return early.
#define BUF_SELF(fn, n)        \
  ARGS(fn, n);                 \
  WritableTolbrayObject *self; \
  if (!Typed(a.v[0], gBufType, &self)) return nullptr

FACE(Buf_WriteSingleByte) {
  BUF_SELF("WriteSingleByte", 2);
  Py_ssize_t v;
  if (!Ssize(a.v[1], &v)) return nullptr;
  // Values outside 0 to 255 are reduced to their low eight bits: 256 writes a zero byte.
  return ObjResult(gBufVtab->WriteSingleByte(self, static_cast<unsigned char>(v), 0));
}
FACE(Buf_WriteBytes) {
  BUF_SELF("WriteBytes", 2);
  // The object is not tested here, so what happens with a wrong type is decided by the method
  // under test.
  return ObjResult(gBufVtab->WriteBytes(self, a.v[1], 0));
}
FACE(Buf_WriteStr) {
  BUF_SELF("WriteStr", 2);
  return ObjResult(gBufVtab->WriteStr(self, a.v[1], 0));
}
FACE(Buf_WriteObject) {
  BUF_SELF("WriteObject", 2);
  return ObjResult(gBufVtab->WriteObject(self, a.v[1], 0));
}
FACE(Buf_WriteCharPtrAndLen) {
  BUF_SELF("WriteCharPtrAndLen", 3);
  const char *p;
  Py_ssize_t n;
  // Pointer and length are independent arguments, so a test can write just the first part of a
  // bytes object.
  if (!Data(a.v[1], &p) || !Ssize(a.v[2], &n)) return nullptr;
  return ObjResult(gBufVtab->WriteCharPtrAndLen(self, p, n, 0));
}
FACE(Buf_Grow) {
  BUF_SELF("__Grow", 2);
  unsigned long long n = PyLong_AsUnsignedLongLong(a.v[1]);
  // All ones is the error mark and also the largest legal size. 2**64 - 1 is therefore passed on
  // to Grow, whereas a Python -1 raises OverflowError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  return ObjResult(gBufVtab->Grow(self, n));
}
FACE(Buf_Reset) {
  BUF_SELF("Reset", 1);
  return ObjResult(gBufVtab->Reset(self, 0));
}
FACE(Buf_ToBytes) {
  BUF_SELF("ToBytes", 1);
  return ObjResult(gBufVtab->ToBytes(self, 0));
}

// Buffer fields, read natively.
FACE(Buf_State) {
  BUF_SELF("state", 1);
  // The third item is True while the data pointer still equals fStaticBuffer, which lets a test
  // see when the buffer has moved to other storage.
  return Py_BuildValue("(KKO)", static_cast<unsigned long long>(self->fAllocatedSize),
                       static_cast<unsigned long long>(self->fLength),
                       self->fBuffer == self->fStaticBuffer ? Py_True : Py_False);
}

// The reader's counterpart of BUF_SELF, with the same early returns and the same way of counting
// self.
#define RD_SELF(fn, n)       \
  ARGS(fn, n);               \
  EncodedReaderObject *self; \
  if (!Typed(a.v[0], gReaderType, &self)) return nullptr

FACE(Rd_InitWithBytes) {
  RD_SELF("InitWithBytes", 2);
  return ObjResult(gReaderVtab->InitWithBytes(self, a.v[1], 0));
}
FACE(Rd_ReadInt) {
  RD_SELF("ReadInt", 1);
  std::uint64_t v = gReaderVtab->ReadInt(self, 0);
  // The all-ones result counts as a failure in either case, so 2**64 - 1 never comes back as a
  // value.
  if (v == kReadIntError) {
    // SystemError is set only when nothing is pending, so the reader's own exception gets through
    // unchanged.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "all-ones without an exception");
    return nullptr;
  }
  if (PyErr_Occurred()) {
    // Replaces the pending exception on purpose: a result and an exception together break the
    // contract, whatever the exception was.
    PyErr_SetString(PyExc_SystemError, "value returned with an exception set");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(v);
}
FACE(Rd_ReadTokens) {
  RD_SELF("ReadTokens", 1);
  return ObjResult(gReaderVtab->ReadTokens(self, 0));
}
FACE(Rd_ReadTokenizedBytes) {
  RD_SELF("ReadTokenizedBytes", 1);
  return ObjResult(gReaderVtab->ReadTokenizedBytes(self, 0));
}
FACE(Rd_ReadBytes) {
  RD_SELF("ReadBytes", 2);
  unsigned long long n = PyLong_AsUnsignedLongLong(a.v[1]);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  return ObjResult(gReaderVtab->ReadBytes(self, n, 0));
}
FACE(Rd_ReadStrDictInto) {
  RD_SELF("ReadStrDictInto", 3);
  int strKeys = PyObject_IsTrue(a.v[2]);
  // The truth test can itself run Python code and fail, in which case its exception is passed on.
  if (strKeys < 0) return nullptr;
  return ObjResult(gReaderVtab->ReadStrDictInto(self, a.v[1], strKeys, 0));
}
// Remaining bytes and the token list, read natively.
FACE(Rd_State) {
  RD_SELF("state", 1);
  // With both pointers null the difference is 0, and a null token list is shown as None, so a
  // reader that holds no data can be asked as well.
  return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(self->_fEndPtr - self->_fCurrPtr),
                       self->_fTokenList ? self->_fTokenList : Py_None);
}

FACE(Clear) {
  ARGS("clear", 1);
  // Calls the slot directly, without the cycle collector. The caller still holds a reference, so
  // the object survives and its methods can be tried in the cleared state.
  inquiry clear = Py_TYPE(a.v[0])->tp_clear;
  // The slot is null for a type that has no clear function, and calling it would crash.
  if (!clear) {
    PyErr_SetString(PyExc_TypeError, "type has no tp_clear");
    return nullptr;
  }
  clear(a.v[0]);
  Py_RETURN_NONE;
}

// ---- the inline functions compiled into this module -----------------------------------------

FACE(I_AdjustUtf8Pos) {
  ARGS("AdjustUtf8Pos", 4);
  const char *p;
  Py_ssize_t pos, diff, end;
  if (!Data(a.v[0], &p) || !Ssize(a.v[1], &pos) || !Ssize(a.v[2], &diff) || !Ssize(a.v[3], &end))
    return nullptr;
  // There is no error value for this function, so its result is converted as it is, with no look
  // at the exception state.
  return PyLong_FromSsize_t(AdjustUtf8Pos(p, pos, diff, end));
}

FACE(I_Ucs4CharAtUtf8Pos) {
  ARGS("Ucs4CharAtUtf8Pos", 3);
  const char *p;
  Py_ssize_t pos, end;
  if (!Data(a.v[0], &p) || !Ssize(a.v[1], &pos) || !Ssize(a.v[2], &end)) return nullptr;
  return IntResult(Ucs4CharAtUtf8Pos(p, pos, end), kUcs4Error);
}

FACE(I_IsIdentifierCharAtUtf8Pos) {
  ARGS("IsIdentifierCharAtUtf8Pos", 4);
  const char *p;
  Py_ssize_t pos, end, initial;
  if (!Data(a.v[0], &p) || !Ssize(a.v[1], &pos) || !Ssize(a.v[2], &end) || !Ssize(a.v[3], &initial))
    return nullptr;
  // The flag is narrowed to int for the call. The error value here is -2, not the -1 used by most
  // neighbours.
  return IntResult(IsIdentifierCharAtUtf8Pos(p, pos, end, static_cast<int>(initial)), -2);
}

FACE(I_Utf8Concat2) {
  ARGS("Utf8Concat2", 2);
  // Runs the copy compiled into this module, unlike Utf8Concat5 above, which is called through the
  // imported pointer.
  return ObjResult(Utf8Concat2(a.v[0], a.v[1]));
}
FACE(I_Utf8Concat3) {
  ARGS("Utf8Concat3", 3);
  return ObjResult(Utf8Concat3(a.v[0], a.v[1], a.v[2]));
}
FACE(I_Utf8Concat4) {
  ARGS("Utf8Concat4", 4);
  return ObjResult(Utf8Concat4(a.v[0], a.v[1], a.v[2], a.v[3]));
}

// A face can be reached from Python only if it is listed here. The prefixes pos_, buf_ and rd_
// mark method-table slots, inline_ marks functions compiled into this module, and the imported
// functions keep their plain names. The table is static and not const, as DefineFunction takes its
// entries by non-const reference.
FunctionDef gFaces[] = {
    {"AsUtf8", "AsUtf8", nullptr, L_AsUtf8},
    {"AsUnicode", "AsUnicode", nullptr, L_AsUnicode},
    {"AsStr", "AsStr", nullptr, L_AsStr},
    {"AsStrFromPtr", "AsStrFromPtr", nullptr, L_AsStrFromPtr},
    {"AsUtf8FromPtr", "AsUtf8FromPtr", nullptr, L_AsUtf8FromPtr},
    {"BytesForInteger", "BytesForInteger", nullptr, L_BytesForInteger},
    {"IntegerForBytes", "IntegerForBytes", nullptr, L_IntegerForBytes},
    {"GetOneByte", "GetOneByte", nullptr, L_GetOneByte},
    {"Utf8Concat5", "Utf8Concat5", nullptr, L_Utf8Concat5},
    {"Utf8Len", "Utf8Len", nullptr, L_Utf8Len},
    {"CharLen", "CharLen", nullptr, L_CharLen},
    {"IsUtf8LeadByte", "IsUtf8LeadByte", nullptr, L_IsUtf8LeadByte},
    {"_CountCharsInUtf8Ptr", "_CountCharsInUtf8Ptr", nullptr, L_CountChars},
    {"CharOffsetForUtf8Offset", "CharOffsetForUtf8Offset", nullptr, L_CharOffset},
    {"_NonInlineUcs4CharAtUtf8Pos", "_NonInlineUcs4CharAtUtf8Pos", nullptr, L_NonInlineUcs4},
    {"TextPosInfo", "TextPosInfo", nullptr, L_TextPosInfo},
    {"Intern", "Intern", nullptr, L_Intern},
    {"IsSequenceOfStrings", "IsSequenceOfStrings", nullptr, L_IsSequenceOfStrings},
    {"ObtainWritableTolbray", "ObtainWritableTolbray", nullptr, T_Obtain},
    {"ReleaseWritableTolbray", "ReleaseWritableTolbray", nullptr, T_Release},
    {"pos_Advance", "pos_Advance", nullptr, Pos_Advance},
    {"pos_Copy", "pos_Copy", nullptr, Pos_Copy},
    {"buf_WriteSingleByte", "buf_WriteSingleByte", nullptr, Buf_WriteSingleByte},
    {"buf_WriteBytes", "buf_WriteBytes", nullptr, Buf_WriteBytes},
    {"buf_WriteStr", "buf_WriteStr", nullptr, Buf_WriteStr},
    {"buf_WriteObject", "buf_WriteObject", nullptr, Buf_WriteObject},
    {"buf_WriteCharPtrAndLen", "buf_WriteCharPtrAndLen", nullptr, Buf_WriteCharPtrAndLen},
    {"buf_Grow", "buf_Grow", nullptr, Buf_Grow},
    {"buf_Reset", "buf_Reset", nullptr, Buf_Reset},
    {"buf_ToBytes", "buf_ToBytes", nullptr, Buf_ToBytes},
    {"buf_state", "buf_state", nullptr, Buf_State},
    {"rd_InitWithBytes", "rd_InitWithBytes", nullptr, Rd_InitWithBytes},
    {"rd_ReadInt", "rd_ReadInt", nullptr, Rd_ReadInt},
    {"rd_ReadTokens", "rd_ReadTokens", nullptr, Rd_ReadTokens},
    {"rd_ReadTokenizedBytes", "rd_ReadTokenizedBytes", nullptr, Rd_ReadTokenizedBytes},
    {"rd_ReadBytes", "rd_ReadBytes", nullptr, Rd_ReadBytes},
    {"rd_ReadStrDictInto", "rd_ReadStrDictInto", nullptr, Rd_ReadStrDictInto},
    {"rd_state", "rd_state", nullptr, Rd_State},
    {"gc_clear", "gc_clear", nullptr, Clear},
    {"inline_AdjustUtf8Pos", "inline_AdjustUtf8Pos", nullptr, I_AdjustUtf8Pos},
    {"inline_Ucs4CharAtUtf8Pos", "inline_Ucs4CharAtUtf8Pos", nullptr, I_Ucs4CharAtUtf8Pos},
    {"inline_IsIdentifierCharAtUtf8Pos", "inline_IsIdentifierCharAtUtf8Pos", nullptr,
     I_IsIdentifierCharAtUtf8Pos},
    {"inline_Utf8Concat2", "inline_Utf8Concat2", nullptr, I_Utf8Concat2},
    {"inline_Utf8Concat3", "inline_Utf8Concat3", nullptr, I_Utf8Concat3},
    {"inline_Utf8Concat4", "inline_Utf8Concat4", nullptr, I_Utf8Concat4},
};

template <class Fn>
bool Bind(zorv::PackageModule &mod, const char *module, const char *item, const char *signature,
          Fn &slot) noexcept {
  void *address = nullptr;
  if (!mod.ImportFunction(module, item, signature, &address)) return false;
  // The compiler cannot check this cast. The signature string is what ties the address to the
  // type, so the string and the type of the slot must be changed together. On failure the slot
  // keeps its old value.
  slot = reinterpret_cast<Fn>(address);
  return true;
}

bool BindType(zorv::PackageModule &mod, const char *module, const char *cls, Py_ssize_t size,
              PyTypeObject *&type, const void *&vtab) noexcept {
  void *table = nullptr;
  // The size passed in is the one this module was compiled with, since the faces read the struct's
  // fields directly.
  PyTypeObject *t = mod.ImportType(module, cls, size, &table);
  if (!t) return false;
  // Hands the new reference over to the global and drops the one it held before, so binding a
  // second time does not leak a type.
  Py_XSETREF(type, t);
  vtab = table;
  return true;
}

bool Body(zorv::PackageModule &mod) {
  const char *L = "tamsel.lexaro", *T = "tamsel.tolbray";
  // Left without a value, because they are read only after all three BindType calls have
  // succeeded.
  const void *pos, *buf, *rd;
  if (!BindType(mod, L, "_CTextPosInfo", kTextPosInfoSize, gPosType, pos) ||
      !BindType(mod, T, "CWritableTolbray", kWritableTolbraySize, gBufType, buf) ||
      !BindType(mod, T, "CEncodedTolbrayReader", kEncodedReaderSize, gReaderType, rd))
    return false;
  gPosVtab = static_cast<const TextPosInfoVtable *>(pos);
  gBufVtab = static_cast<const WritableTolbrayVtable *>(buf);
  gReaderVtab = static_cast<const EncodedReaderVtable *>(rd);
  // The chain stops at the first import that fails, and the module then gets no faces at all.
  if (!Bind(mod, L, "AsUtf8", sig::kAsUtf8, api.AsUtf8) ||
      !Bind(mod, L, "AsUnicode", sig::kAsUnicode, api.AsUnicode) ||
      !Bind(mod, L, "AsStr", sig::kAsStr, api.AsStr) ||
      !Bind(mod, L, "AsStrFromPtr", sig::kAsStrFromPtr, api.AsStrFromPtr) ||
      !Bind(mod, L, "AsUtf8FromPtr", sig::kAsUtf8FromPtr, api.AsUtf8FromPtr) ||
      !Bind(mod, L, "BytesForInteger", sig::kBytesForInteger, api.BytesForInteger) ||
      !Bind(mod, L, "IntegerForBytes", sig::kIntegerForBytes, api.IntegerForBytes) ||
      !Bind(mod, L, "GetOneByte", sig::kGetOneByte, api.GetOneByte) ||
      !Bind(mod, L, "Utf8Concat5", sig::kUtf8Concat5, api.Utf8Concat5) ||
      !Bind(mod, L, "Utf8Len", sig::kUtf8Len, api.Utf8Len) ||
      !Bind(mod, L, "CharLen", sig::kCharLen, api.CharLen) ||
      !Bind(mod, L, "IsUtf8LeadByte", sig::kIsUtf8LeadByte, api.IsUtf8LeadByte) ||
      !Bind(mod, L, "_CountCharsInUtf8Ptr", sig::kCountCharsInUtf8Ptr, api.CountChars) ||
      !Bind(mod, L, "CharOffsetForUtf8Offset", sig::kCharOffsetForUtf8Offset,
            api.CharOffsetForUtf8Offset) ||
      !Bind(mod, L, "_NonInlineUcs4CharAtUtf8Pos", sig::kNonInlineUcs4CharAtUtf8Pos,
            api.NonInlineUcs4) ||
      !Bind(mod, L, "TextPosInfo", sig::kTextPosInfo, api.TextPosInfo) ||
      !Bind(mod, L, "Intern", sig::kIntern, api.Intern) ||
      !Bind(mod, L, "IsSequenceOfStrings", sig::kIsSequenceOfStrings, api.IsSequenceOfStrings) ||
      !Bind(mod, T, "ObtainWritableTolbray", sig::kObtainWritableTolbray, api.Obtain) ||
      !Bind(mod, T, "ReleaseWritableTolbray", sig::kReleaseWritableTolbray, api.Release))
    return false;
  // The initialiser goes by position, so the order must follow the fields of LexaroBindings. It
  // comes before the faces are defined, so no call from Python can arrive while these pointers are
  // null.
  gLexaro = {api.AsStr, api.Utf8Concat5, api.IsUtf8LeadByte, api.NonInlineUcs4};
  for (FunctionDef &def : gFaces)
    if (!mod.DefineFunction(def)) return false;
  return true;
}

}  // namespace

}  // namespace tamsel

// Stands outside the namespaces under the name that the interpreter looks up: PyInit_ followed by
// the module name, whose own leading underscore makes two in a row.
PyMODINIT_FUNC PyInit__tamsel_importer() { return tamsel::gModule.Init(); }
