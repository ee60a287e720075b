// Native declarations shared by the tamsel modules that bind to tamsel.lexaro and tamsel.tolbray:
// instance records, native method tables, optional-argument records, capsule signatures, and the
// inline text functions. A module that includes this header defines `tamsel::gLexaro` and fills
// it from lexaro's capsule table at start-up; the inline functions call through it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "errors.h"

namespace tamsel {

// ---- instance records -----------------------------------------------------------------------

struct TextPosInfoObject;
struct WritableTolbrayObject;
struct EncodedReaderObject;

struct TextPosInfoVtable {
  Py_ssize_t (*Advance)(TextPosInfoObject *self, PyObject *text, int skip_dispatch);
  TextPosInfoObject *(*Copy)(TextPosInfoObject *self, int skip_dispatch);
};

struct TextPosInfoObject {
  PyObject_HEAD
  const TextPosInfoVtable *vtab;
  Py_ssize_t lineno;
  Py_ssize_t char_col;
  Py_ssize_t utf8_col;
};

static_assert(sizeof(PyObject) == 16);
static_assert(offsetof(TextPosInfoObject, vtab) == 16);
static_assert(offsetof(TextPosInfoObject, lineno) == 24);
static_assert(offsetof(TextPosInfoObject, char_col) == 32);
static_assert(offsetof(TextPosInfoObject, utf8_col) == 40);
static_assert(sizeof(TextPosInfoObject) == 48);
static_assert(sizeof(TextPosInfoVtable) == 2 * sizeof(void *));

constexpr std::size_t kInlineTolbraySize = 4096;

struct WritableTolbrayVtable {
  PyObject *(*WriteSingleByte)(WritableTolbrayObject *self, unsigned char val, int skip_dispatch);
  PyObject *(*WriteBytes)(WritableTolbrayObject *self, PyObject *s, int skip_dispatch);
  PyObject *(*WriteStr)(WritableTolbrayObject *self, PyObject *s, int skip_dispatch);
  PyObject *(*WriteObject)(WritableTolbrayObject *self, PyObject *o, int skip_dispatch);
  PyObject *(*WriteCharPtrAndLen)(WritableTolbrayObject *self, const char *ptr, Py_ssize_t length,
                                  int skip_dispatch);
  PyObject *(*Grow)(WritableTolbrayObject *self, std::size_t size);
  PyObject *(*Reset)(WritableTolbrayObject *self, int skip_dispatch);
  PyObject *(*ToBytes)(WritableTolbrayObject *self, int skip_dispatch);
};

struct WritableTolbrayObject {
  PyObject_HEAD
  const WritableTolbrayVtable *vtab;
  unsigned char *fBuffer;
  unsigned char fStaticBuffer[kInlineTolbraySize];
  std::size_t fAllocatedSize;
  std::size_t fLength;
};

static_assert(offsetof(WritableTolbrayObject, vtab) == 16);
static_assert(offsetof(WritableTolbrayObject, fBuffer) == 24);
static_assert(offsetof(WritableTolbrayObject, fStaticBuffer) == 32);
static_assert(offsetof(WritableTolbrayObject, fAllocatedSize) == 4128);
static_assert(offsetof(WritableTolbrayObject, fLength) == 4136);
static_assert(sizeof(WritableTolbrayObject) == 4144);
static_assert(sizeof(WritableTolbrayVtable) == 8 * sizeof(void *));

struct EncodedReaderVtable {
  PyObject *(*InitWithBytes)(EncodedReaderObject *self, PyObject *s, int skip_dispatch);
  std::uint64_t (*ReadInt)(EncodedReaderObject *self, int skip_dispatch);
  PyObject *(*ReadTokens)(EncodedReaderObject *self, int skip_dispatch);
  PyObject *(*ReadTokenizedBytes)(EncodedReaderObject *self, int skip_dispatch);
  PyObject *(*ReadBytes)(EncodedReaderObject *self, std::uint64_t length, int skip_dispatch);
  PyObject *(*ReadStrDictInto)(EncodedReaderObject *self, PyObject *d, int str_keys,
                               int skip_dispatch);
};

// The failure value of ReadInt; never a valid stored integer.
constexpr std::uint64_t kReadIntError = ~std::uint64_t{0};

struct EncodedReaderObject {
  PyObject_HEAD
  const EncodedReaderVtable *vtab;
  PyObject *_fBytes;
  const unsigned char *_fStartPtr;
  const unsigned char *_fEndPtr;
  const unsigned char *_fCurrPtr;
  PyObject *_fTempTolbray;
  PyObject *_fTokenList;
};

static_assert(offsetof(EncodedReaderObject, vtab) == 16);
static_assert(offsetof(EncodedReaderObject, _fBytes) == 24);
static_assert(offsetof(EncodedReaderObject, _fStartPtr) == 32);
static_assert(offsetof(EncodedReaderObject, _fEndPtr) == 40);
static_assert(offsetof(EncodedReaderObject, _fCurrPtr) == 48);
static_assert(offsetof(EncodedReaderObject, _fTempTolbray) == 56);
static_assert(offsetof(EncodedReaderObject, _fTokenList) == 64);
static_assert(sizeof(EncodedReaderObject) == 72);
static_assert(sizeof(EncodedReaderVtable) == 6 * sizeof(void *));

constexpr Py_ssize_t kTextPosInfoSize = 48;
constexpr Py_ssize_t kWritableTolbraySize = 4144;
constexpr Py_ssize_t kEncodedReaderSize = 72;
constexpr Py_ssize_t kHeapTypeSize = 920;

// ---- optional-argument records --------------------------------------------------------------

struct OptArgsStartEnd {
  int n;
  Py_ssize_t start;
  Py_ssize_t end;
};
static_assert(offsetof(OptArgsStartEnd, start) == 8 && offsetof(OptArgsStartEnd, end) == 16);
static_assert(sizeof(OptArgsStartEnd) == 24);

struct OptArgsTextPosInfo {
  int n;
  Py_ssize_t lineno;
  Py_ssize_t char_col;
  Py_ssize_t utf8_col;
};
static_assert(offsetof(OptArgsTextPosInfo, lineno) == 8);
static_assert(offsetof(OptArgsTextPosInfo, char_col) == 16);
static_assert(offsetof(OptArgsTextPosInfo, utf8_col) == 24);
static_assert(sizeof(OptArgsTextPosInfo) == 32);

constexpr Py_ssize_t kMaxEnd = PY_SSIZE_T_MAX;

// ---- lexaro's capsule table -----------------------------------------------------------------

using AsUtf8Fn = PyObject *(*)(PyObject *, int, OptArgsStartEnd *);
using AsUnicodeFn = AsUtf8Fn;
using AsStrFn = AsUtf8Fn;
using AsStrFromPtrFn = PyObject *(*)(const char *, Py_ssize_t, Py_ssize_t, int);
using AsUtf8FromPtrFn = AsStrFromPtrFn;
using BytesForIntegerFn = PyObject *(*)(Py_ssize_t, int);
using IntegerForBytesFn = Py_ssize_t (*)(PyObject *, int, OptArgsStartEnd *);
using GetOneByteFn = unsigned char (*)(PyObject *, Py_ssize_t);
using Utf8Concat5Fn = PyObject *(*)(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *,
                                    int);
using Utf8LenFn = Py_ssize_t (*)(PyObject *, int, OptArgsStartEnd *);
using CharLenFn = Utf8LenFn;
using IsUtf8LeadByteFn = int (*)(unsigned char, int);
using CountCharsFn = Py_ssize_t (*)(const unsigned char *, Py_ssize_t);
using CharOffsetForUtf8OffsetFn = Py_ssize_t (*)(PyObject *, Py_ssize_t, int);
using NonInlineUcs4Fn = Py_UCS4 (*)(const char *, Py_ssize_t, Py_ssize_t, int);
using TextPosInfoFn = TextPosInfoObject *(*)(int, OptArgsTextPosInfo *);
using InternFn = PyObject *(*)(PyObject *, int);
using IsSequenceOfStringsFn = int (*)(PyObject *, int);

constexpr Py_UCS4 kUcs4Error = 0xFFFFFFFFu;

namespace sig {
inline constexpr const char kAsUtf8[] =
    "PyObject *(PyObject *, int __pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_6lexaro_AsUtf8 "
    "*__pyx_optional_args)";
inline constexpr const char kAsUnicode[] =
    "PyObject *(PyObject *, int __pyx_skip_dispatch, struct "
    "__pyx_opt_args_6tamsel_6lexaro_AsUnicode *__pyx_optional_args)";
inline constexpr const char kAsStr[] =
    "PyObject *(PyObject *, int __pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_6lexaro_AsStr "
    "*__pyx_optional_args)";
inline constexpr const char kAsStrFromPtr[] =
    "PyObject *(char const *, Py_ssize_t, Py_ssize_t, int __pyx_skip_dispatch)";
inline constexpr const char kAsUtf8FromPtr[] =
    "PyObject *(char const *, Py_ssize_t, Py_ssize_t, int __pyx_skip_dispatch)";
inline constexpr const char kBytesForInteger[] = "PyObject *(Py_ssize_t, int __pyx_skip_dispatch)";
inline constexpr const char kIntegerForBytes[] =
    "Py_ssize_t (PyObject *, int __pyx_skip_dispatch, struct "
    "__pyx_opt_args_6tamsel_6lexaro_IntegerForBytes *__pyx_optional_args)";
inline constexpr const char kGetOneByte[] = "unsigned char (PyObject *, Py_ssize_t)";
inline constexpr const char kUtf8Concat5[] =
    "PyObject *(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *, int "
    "__pyx_skip_dispatch)";
inline constexpr const char kUtf8Len[] =
    "Py_ssize_t (PyObject *, int __pyx_skip_dispatch, struct "
    "__pyx_opt_args_6tamsel_6lexaro_Utf8Len "
    "*__pyx_optional_args)";
inline constexpr const char kCharLen[] =
    "Py_ssize_t (PyObject *, int __pyx_skip_dispatch, struct "
    "__pyx_opt_args_6tamsel_6lexaro_CharLen "
    "*__pyx_optional_args)";
inline constexpr const char kIsUtf8LeadByte[] = "int (unsigned char, int __pyx_skip_dispatch)";
inline constexpr const char kCountCharsInUtf8Ptr[] =
    "Py_ssize_t (unsigned char const *, Py_ssize_t)";
inline constexpr const char kCharOffsetForUtf8Offset[] =
    "Py_ssize_t (PyObject *, Py_ssize_t, int __pyx_skip_dispatch)";
inline constexpr const char kNonInlineUcs4CharAtUtf8Pos[] =
    "Py_UCS4 (char const *, Py_ssize_t, Py_ssize_t, int __pyx_skip_dispatch)";
inline constexpr const char kTextPosInfo[] =
    "struct __pyx_obj_6tamsel_6lexaro__CTextPosInfo *(int __pyx_skip_dispatch, struct "
    "__pyx_opt_args_6tamsel_6lexaro_TextPosInfo *__pyx_optional_args)";
inline constexpr const char kIntern[] = "PyObject *(PyObject *, int __pyx_skip_dispatch)";
inline constexpr const char kIsSequenceOfStrings[] = "int (PyObject *, int __pyx_skip_dispatch)";

inline constexpr const char kObtainWritableTolbray[] =
    "struct __pyx_obj_6tamsel_7tolbray_CWritableTolbray *(int __pyx_skip_dispatch)";
inline constexpr const char kReleaseWritableTolbray[] =
    "PyObject *(struct __pyx_obj_6tamsel_7tolbray_CWritableTolbray *, int __pyx_skip_dispatch)";
}  // namespace sig

// ---- tolbray's capsule table ----------------------------------------------------------------

using ObtainWritableTolbrayFn = WritableTolbrayObject *(*)(int);
using ReleaseWritableTolbrayFn = PyObject *(*)(WritableTolbrayObject *, int);

// ---- bindings used by the inline functions --------------------------------------------------

struct LexaroBindings {
  AsStrFn AsStr;
  Utf8Concat5Fn Utf8Concat5;
  IsUtf8LeadByteFn IsUtf8LeadByte;
  NonInlineUcs4Fn NonInlineUcs4CharAtUtf8Pos;
};

// Defined once in every module that compiles this header (hidden visibility keeps each
// module's copy its own).
extern LexaroBindings gLexaro;

// ---- inline text functions ------------------------------------------------------------------

inline bool IsAsciiSpace(unsigned c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsAsciiDigit(unsigned c) noexcept { return c - '0' < 10u; }
inline bool IsAsciiAlpha(unsigned c) noexcept { return (c | 0x20u) - 'a' < 26u; }
inline bool IsAsciiAlnum(unsigned c) noexcept { return IsAsciiDigit(c) || IsAsciiAlpha(c); }

inline Py_ssize_t AdjustPosArg(Py_ssize_t pos, Py_ssize_t length) noexcept {
  if (pos < 0) {
    // A negative length would overflow pos + length; the sum is below 0 then anyway.
    if (length <= 0) return 0;
    pos += length;
    return pos < 0 ? 0 : pos;
  }
  return pos < length ? pos : length;
}

// Saturating position arithmetic: positions near the ends of the signed range stay there.
inline Py_ssize_t SatAdd(Py_ssize_t a, Py_ssize_t b) noexcept {
  Py_ssize_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? PY_SSIZE_T_MAX : PY_SSIZE_T_MIN;
  return r;
}

// Lead-byte test of one byte: ASCII is answered here, the rest through the binding.
inline bool LeadByteAt(const char *p, Py_ssize_t pos) noexcept {
  unsigned char b = static_cast<unsigned char>(p[pos]);
  return b < 0x80 || gLexaro.IsUtf8LeadByte(b, 0);
}

// Reads only bytes in [0, end_pos). A position outside the range holds no byte and counts as one
// character; such runs are stepped over at once, so far-away positions answer without a loop.
inline Py_ssize_t AdjustUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t diff,
                                Py_ssize_t end_pos) noexcept {
  while (pos >= 0 && pos < end_pos && !LeadByteAt(utf8_ptr, pos)) --pos;
  if (diff == 0) return pos;
  if (diff > 0) {
    if (pos < 0 && end_pos > pos) {
      // Landing on pos + 1 .. last counts one character each and neither reaches the end
      // nor reads a byte.
      Py_ssize_t last = end_pos - 1 < -1 ? end_pos - 1 : -1;
      if (diff <= last - pos) return pos + diff;
      diff -= last - pos;
      pos = last;
    }
    for (; diff > 0; --diff) {
      pos = SatAdd(pos, 1);
      while (pos >= 0 && pos < end_pos && !LeadByteAt(utf8_ptr, pos)) ++pos;
      if (pos >= end_pos) return pos;
    }
    return pos;
  }
  Py_ssize_t floor = end_pos > 0 ? end_pos : 0;
  if (pos > floor) {
    // Landing on pos - 1 .. floor counts one character each without a read.
    if (diff >= -(pos - floor)) return pos + diff;
    diff += pos - floor;
    pos = floor;
  }
  for (; diff < 0; ++diff) {
    pos = SatAdd(pos, -1);
    while (pos >= 0 && pos < end_pos && !LeadByteAt(utf8_ptr, pos)) --pos;
    if (pos < 0) return -1;
  }
  return pos;
}

inline Py_UCS4 Ucs4CharAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos,
                                 Py_ssize_t end_pos) noexcept {
  if (pos >= end_pos || pos < 0) return 0;
  unsigned char b = static_cast<unsigned char>(utf8_ptr[pos]);
  if (b < 0x80) [[likely]]
    return b;
  return gLexaro.NonInlineUcs4CharAtUtf8Pos(utf8_ptr, pos, end_pos, 0);
}

// The character-class tests return 1 or 0, or -1 with the exception of the read set.
template <bool (*Ascii)(unsigned), bool (*Wide)(Py_UCS4)>
inline int CharClassAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos) noexcept {
  if (pos >= end_pos || pos < 0) return 0;
  unsigned char b = static_cast<unsigned char>(utf8_ptr[pos]);
  if (b < 0x80) [[likely]]
    return Ascii(b);
  Py_UCS4 c = gLexaro.NonInlineUcs4CharAtUtf8Pos(utf8_ptr, pos, end_pos, 0);
  if (c == kUcs4Error && PyErr_Occurred()) return -1;
  return Wide(c);
}

inline bool WideSpace(Py_UCS4 c) noexcept { return Py_UNICODE_ISSPACE(c); }
inline bool WideDigit(Py_UCS4 c) noexcept { return Py_UNICODE_ISDIGIT(c); }
inline bool WideAlnum(Py_UCS4 c) noexcept {
  return Py_UNICODE_ISALPHA(c) || Py_UNICODE_ISDECIMAL(c) || Py_UNICODE_ISDIGIT(c) ||
         Py_UNICODE_ISNUMERIC(c);
}

inline int IsSpaceAtUtf8Pos(const char *p, Py_ssize_t pos, Py_ssize_t end_pos) noexcept {
  return CharClassAtUtf8Pos<IsAsciiSpace, WideSpace>(p, pos, end_pos);
}
inline int IsDigitAtUtf8Pos(const char *p, Py_ssize_t pos, Py_ssize_t end_pos) noexcept {
  return CharClassAtUtf8Pos<IsAsciiDigit, WideDigit>(p, pos, end_pos);
}
inline int IsAlnumAtUtf8Pos(const char *p, Py_ssize_t pos, Py_ssize_t end_pos) noexcept {
  return CharClassAtUtf8Pos<IsAsciiAlnum, WideAlnum>(p, pos, end_pos);
}

// 1 or 0; -2 with the exception set.
inline int IsIdentifierChar(Py_UCS4 u, int initial) noexcept {
  if (u < 0x80) [[likely]] {
    if (IsAsciiAlpha(u) || u == '_') return 1;
    return !initial && IsAsciiDigit(u) ? 1 : 0;
  }
  PyObject *text = PyUnicode_FromOrdinal(static_cast<int>(u));
  if (!text) return -2;
  int ident = PyUnicode_IsIdentifier(text);
  Py_DECREF(text);
  if (ident < 0) return -2;
  if (ident) return 1;
  return !initial && Py_UNICODE_ISDIGIT(u) ? 1 : 0;
}

inline int IsIdentifierCharAtUtf8Pos(const char *p, Py_ssize_t pos, Py_ssize_t end_pos,
                                     int initial) noexcept {
  if (pos >= end_pos || pos < 0) return 0;
  unsigned char b = static_cast<unsigned char>(p[pos]);
  if (b < 0x80) [[likely]]
    return IsIdentifierChar(b, initial);
  Py_UCS4 c = gLexaro.NonInlineUcs4CharAtUtf8Pos(p, pos, end_pos, 0);
  if (c == kUcs4Error && PyErr_Occurred()) return -2;
  return IsIdentifierChar(c, initial);
}

// The position of byte `c` in [start, length), -1 when absent; -2 with ValueError.
inline Py_ssize_t PtrFindByte(const char *ptr, Py_ssize_t length, char c,
                              Py_ssize_t start) noexcept {
  if (start < 0 || start >= length) [[unlikely]] {
    PyErr_SetString(PyExc_ValueError, "Invalid start");
    return -2;
  }
  const void *found = std::memchr(ptr + start, static_cast<unsigned char>(c),
                                  static_cast<std::size_t>(length - start));
  return found ? static_cast<const char *>(found) - ptr : -1;
}

inline Py_ssize_t BytesFindByte(PyObject *b, char c, Py_ssize_t start) noexcept {
  if (!PyBytes_Check(b)) [[unlikely]] {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(b)->tp_name);
    return -2;
  }
  return PtrFindByte(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), c, start);
}

// The byte value or code point at index `i`; -1 with the exception set.
inline Py_ssize_t OrdAt(PyObject *s, Py_ssize_t i) noexcept {
  if (PyBytes_CheckExact(s)) {
    Py_ssize_t n = PyBytes_GET_SIZE(s);
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
      PyErr_SetString(PyExc_IndexError, "index out of range");
      return -1;
    }
    return static_cast<unsigned char>(PyBytes_AS_STRING(s)[i]);
  }
  if (PyUnicode_CheckExact(s)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
      PyErr_SetString(PyExc_IndexError, "string index out of range");
      return -1;
    }
    return PyUnicode_READ_CHAR(s, i);
  }
  zorv::RaiseExpected(PyBytes_Check(s) ? "bytes" : "str", s);
  return -1;
}

// The UTF-8 data of a str (cached in the object) or the data of a bytes object; NULL with
// the exception set.
inline const char *GetUtf8PtrAndSize(PyObject *o, Py_ssize_t *size) noexcept {
  if (PyUnicode_Check(o)) return PyUnicode_AsUTF8AndSize(o, size);
  char *data;
  if (PyBytes_AsStringAndSize(o, &data, size) < 0) return nullptr;
  return data;
}

inline const char *GetUtf8Ptr(PyObject *u) noexcept {
  Py_ssize_t size;
  return GetUtf8PtrAndSize(u, &size);
}

inline PyObject *Utf8Concat4(PyObject *s0, PyObject *s1, PyObject *s2, PyObject *s3) noexcept {
  return gLexaro.Utf8Concat5(s0, s1, s2, s3, Py_None, 0);
}
inline PyObject *Utf8Concat3(PyObject *s0, PyObject *s1, PyObject *s2) noexcept {
  return gLexaro.Utf8Concat5(s0, s1, s2, Py_None, Py_None, 0);
}
inline PyObject *Utf8Concat2(PyObject *s0, PyObject *s1) noexcept {
  return gLexaro.Utf8Concat5(s0, s1, Py_None, Py_None, Py_None, 0);
}

}  // namespace tamsel
