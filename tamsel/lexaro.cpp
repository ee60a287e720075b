// tamsel.lexaro: UTF-8 positions and character classes, conversions between text and UTF-8
// bytes, concatenation, interning, decimal integer text and the text position record, with
// the capsule table that other native modules bind to.
#include <Python.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errors.h"
#include "frame.h"
#include "pyconv.h"
#include "tamsel_decls.h"
#include "textfaces.h"

namespace tamsel {

namespace {

using zorv::ArgSpec;
using zorv::FunctionDef;
using zorv::RaiseExpected;
using zorv::RaiseNoLen;
using zorv::Ref;

PyObject *gRange, *gValueError, *gEnumerate;
const zorv::CachedBuiltin kBuiltins[] = {{&gRange, "range"},
                                         {&gValueError, "ValueError"},
                                         {&gEnumerate, "enumerate"},
                                         {nullptr, nullptr}};

PyObject *gWriteBytesStr, *gToBytesStr, *gInternStr, *gMaxsizeStr;
const zorv::InternedString kStrings[] = {
    {&gWriteBytesStr, "WriteBytes"}, {&gToBytesStr, "ToBytes"}, {&gInternStr, "intern"},
    {&gMaxsizeStr, "maxsize"},       {nullptr, nullptr},
};

// Declared ahead of its definition because kDescription stores its address, while the body itself
// refers to nearly everything defined further down.
bool Body(zorv::PackageModule &mod);

const zorv::ModuleDescription kDescription = {
    "tamsel.lexaro", "lexaro", kStrings, kBuiltins, Body,
};
// Every failing function reports through this object: FailWith adds the named function to the
// traceback and hands back its first argument, so an error path can be a single return statement.
zorv::PackageModule gModule(kDescription);

// Bindings to tamsel.tolbray, for the life of the process.
PyTypeObject *gWritableType = nullptr;
void *gWritableVtab = nullptr;
PyTypeObject *gReaderType = nullptr;
void *gReaderVtab = nullptr;
PyTypeObject *gTypeType = nullptr;

// Null until Body has made the type. NewTextPosInfo allocates through it, and the method faces
// pass it to ParseMethod as the type that self must have.
PyTypeObject *gTextPosInfoType = nullptr;
PyObject *gInternFunc = nullptr;  // sys.intern, set by the module body
// Read on each call by IntegerForBytes and by the two integer faces. Body overwrites it with
// sys.maxsize before it builds the default tuple shown to Python.
Py_ssize_t gIntegerEndDefault = PY_SSIZE_T_MAX;

// The cached ValueError is null until the module's builtins have been looked up, so the
// interpreter's own exception object stands in until then.
void RaiseValue(const char *message) noexcept {
  PyErr_SetString(gValueError ? gValueError : PyExc_ValueError, message);
}

// opt->n says how many leading fields the caller has filled in, and fields beyond that count are
// not read. With n = 1 and start = 3 the result is start 3 and end endDefault; a null opt gives 0
// and endDefault.
void StartEnd(const OptArgsStartEnd *opt, Py_ssize_t *start, Py_ssize_t *end,
              Py_ssize_t endDefault = kMaxEnd) noexcept {
  *start = 0;
  *end = endDefault;
  if (opt) {
    if (opt->n >= 1) *start = opt->start;
    if (opt->n >= 2) *end = opt->end;
  }
}

// ---- UTF-8 positions and characters ---------------------------------------------------------

int IsUtf8LeadByte(unsigned char b, int) noexcept { return b < 0x80 || (b & 0x40) ? 1 : 0; }

// Lead bytes are the bytes that are not 10xxxxxx: the continuation bytes are counted and
// subtracted, sixteen bytes a step where SSE2 is there (every x86-64), else eight.
Py_ssize_t CountCharsInUtf8Ptr(const unsigned char *p, Py_ssize_t length) noexcept {
  // Callers may pass a reversed range as a negative length; it counts as empty.
  if (length <= 0) return 0;
  Py_ssize_t continuation = 0, i = 0;
#if defined(__SSE2__)
  // As signed bytes, 0x80-0xBF are exactly the values below -64. Each compare adds 1 to a
  // byte lane; the lanes are folded into the total before any of them can wrap (255 steps).
  const __m128i limit = _mm_set1_epi8(-64);
  // The outer loop takes blocks of at most 255 steps, that is 4080 bytes, and starts each block
  // with fresh byte lanes.
  while (length - i >= 16) {
    Py_ssize_t steps = (length - i) / 16;
    if (steps > 255) steps = 255;
    __m128i lanes = _mm_setzero_si128();
    for (Py_ssize_t k = 0; k < steps; ++k, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
      // A true compare is 0xFF in its lane, which is -1, so subtracting the compare result raises
      // the count by one.
      lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(v, limit));
    }
    // The sum of absolute differences against zero adds up the lower and the upper eight lanes
    // separately. Each half is at most 8 * 255 = 2040, so the low 32 bits and the 16-bit word 4
    // hold the two sums in full.
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    continuation += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  }
#endif
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A continuation byte has bit 7 set and bit 6 clear. Shifting left by one puts each byte's bit
    // 6 under its bit 7, and the mask drops what crossed from the neighbouring byte. For 0xA9 the
    // bit survives; for 0xC3 bit 6 is set and clears it. Byte order does not matter, since the
    // bits are only counted.
    continuation += __builtin_popcountll(w & ~(w << 1) & kHigh);
  }
  for (; i < length; ++i) continuation += (p[i] & 0xC0) == 0x80;
  // For the two bytes C3 A9 there is one continuation byte, so 2 - 1 = 1 character. Continuation
  // bytes at the start of a range, left over from a character cut in front, add nothing to the
  // result.
  return length - continuation;
}

// The first code point of the bytes from `pos`, decoded as the interpreter's UTF-8 decoder
// with replacement would: an ill-formed or truncated sequence, or a continuation byte at
// `pos`, reads as U+FFFD. At most four bytes are looked at.
Py_UCS4 NonInlineUcs4CharAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos,
                                   int) noexcept {
  // A position outside the range gives 0, which a caller cannot tell apart from a real NUL
  // character at that position.
  if (pos >= end_pos || pos < 0) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8_ptr) + pos;
  Py_ssize_t avail = end_pos - pos;
  unsigned b0 = p[0];
  if (b0 < 0x80) return b0;
  constexpr Py_UCS4 kReplacement = 0xFFFD;
  int need;
  // The second byte has a narrower range after some lead bytes: E0 needs at least A0 and F0 at
  // least 90, or the sequence would be longer than its code point needs; F4 allows at most 8F,
  // which keeps the result within U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  Py_UCS4 c;
  // C0 and C1 are left out because they could only begin overlong two-byte forms. They end in the
  // last branch, together with 80 to BF and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  // Checked before the loop, so that p[1] to p[need] all lie in front of end_pos.
  if (avail < need + 1) return kReplacement;
  for (int k = 1; k <= need; ++k) {
    unsigned b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return kReplacement;
    // Each continuation byte adds six bits. For E2 82 AC, c starts as 2, becomes (2 << 6) | 2 =
    // 0x82 and then (0x82 << 6) | 0x2C = 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  return c;
}

// Returns 255 with an exception set on failure. As 255 is also a possible byte value, a caller has
// to ask PyErr_Occurred before it treats that result as an error. Subclasses of bytes are accepted
// here, unlike in the conversion functions.
unsigned char GetOneByte(PyObject *b, Py_ssize_t i) noexcept {
  if (b == Py_None) {
    zorv::RaiseNotSubscriptable();
    return 255;
  }
  if (!PyBytes_Check(b)) {
    RaiseExpected("bytes", b);
    return 255;
  }
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  // A negative index counts from the end. With n = 5, -1 becomes 4, while -6 becomes -1 and is
  // rejected by the range check that follows.
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return 255;
  }
  return static_cast<unsigned char>(PyBytes_AS_STRING(b)[i]);
}

// ---- conversions ----------------------------------------------------------------------------

// Strict UTF-8; on an ordinary failure the same bytes again with replacement.
PyObject *DecodeWithFallback(const char *p, Py_ssize_t n) noexcept {
  PyObject *r = PyUnicode_DecodeUTF8(p, n, nullptr);
  if (r) return r;
  // Only exceptions derived from Exception lead to the second attempt; a KeyboardInterrupt, for
  // instance, is passed on untouched. The first error has to be cleared before the decoder is
  // called again.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyErr_Clear();
  return PyUnicode_DecodeUTF8(p, n, "replace");
}

// The conversions take exact str and bytes objects only. The message names the built-in type that
// the subclass is based on.
void RaiseSubclass(PyObject *s) noexcept { RaiseExpected(PyUnicode_Check(s) ? "str" : "bytes", s); }

// Expects an exact bytes object, since the size macro does not check. Positions count bytes. The
// result is a new reference, either to s itself or to a fresh copy of the part.
PyObject *SliceBytes(PyObject *s, Py_ssize_t start, Py_ssize_t end) noexcept {
  Py_ssize_t n = PyBytes_GET_SIZE(s);
  // The full range needs no copy: bytes are immutable, so the same object can be shared.
  if (start == 0 && end >= n) return Py_NewRef(s);
  Py_ssize_t a = AdjustPosArg(start, n), b = AdjustPosArg(end, n);
  // Adjusted positions that meet or cross give an empty object, not an error; without this test b
  // - a could be negative.
  if (a >= b) return PyBytes_FromStringAndSize(nullptr, 0);
  return PyBytes_FromStringAndSize(PyBytes_AS_STRING(s) + a, b - a);
}

// The counterpart of SliceBytes for exact str objects; here the positions count characters.
PyObject *SliceStr(PyObject *s, Py_ssize_t start, Py_ssize_t end) noexcept {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (start == 0 && end >= n) return Py_NewRef(s);
  Py_ssize_t a = AdjustPosArg(start, n), b = AdjustPosArg(end, n);
  if (a >= b) return PyUnicode_New(0, 0);
  return PyUnicode_Substring(s, a, b);
}

// Positions count characters of the text, not bytes of the result. There are three routes: the
// whole text through its UTF-8 form, an ASCII text copied straight from its storage, and any other
// part as a substring that is then encoded.
PyObject *StrToUtf8(PyObject *s, Py_ssize_t start, Py_ssize_t end) noexcept {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (start == 0 && end >= n) {
    Py_ssize_t size;
    // This pointer belongs to the text object, which keeps its UTF-8 form cached, so the bytes are
    // copied out and the pointer is not freed. A lone surrogate makes the call fail with an
    // exception.
    const char *p = PyUnicode_AsUTF8AndSize(s, &size);
    return p ? PyBytes_FromStringAndSize(p, size) : nullptr;
  }
  Py_ssize_t a = AdjustPosArg(start, n), b = AdjustPosArg(end, n);
  if (a >= b) return PyBytes_FromStringAndSize(nullptr, 0);
  // In ASCII storage a character index is also a byte index, so the part can be copied without
  // encoding anything.
  if (PyUnicode_IS_ASCII(s))
    return PyBytes_FromStringAndSize(static_cast<const char *>(PyUnicode_DATA(s)) + a, b - a);
  // Only the selected characters are encoded. A lone surrogate outside [a, b) therefore does not
  // make this route fail, whereas the whole-text route above would refuse the same text.
  Ref slice = Ref::steal(PyUnicode_Substring(s, a, b));
  return slice ? PyUnicode_AsUTF8String(slice.get()) : nullptr;
}

// None passes through as None and is no error. start and end are byte positions when s is bytes
// and character positions when s is str, so one pair of numbers can select different parts of the
// same content in its two forms.
PyObject *AsUtf8(PyObject *s, int, OptArgsStartEnd *opt) noexcept {
  Py_ssize_t start, end;
  StartEnd(opt, &start, &end);
  PyObject *r;
  if (s == Py_None) return Py_NewRef(Py_None);
  if (PyBytes_CheckExact(s)) {
    r = SliceBytes(s, start, end);
  } else if (PyUnicode_CheckExact(s)) {
    r = StrToUtf8(s, start, end);
  } else if (PyUnicode_Check(s) || PyBytes_Check(s)) {
    RaiseSubclass(s);
    r = nullptr;
  } else {
    // If repr itself fails, its exception stays in place and is the one reported. Otherwise the
    // message carries the repr, so the caller sees which object was refused.
    Ref repr = Ref::steal(PyObject_Repr(s));
    if (repr) {
      Ref message = Ref::steal(PyUnicode_FromFormat("Not bytes or unicode: %U", repr.get()));
      if (message) PyErr_SetObject(gValueError, message.get());
    }
    r = nullptr;
  }
  return r ? r : gModule.FailWith(nullptr, "AsUtf8");
}

// AsUnicode and AsStr differ only in what they do with other objects.
PyObject *ToText(PyObject *s, OptArgsStartEnd *opt, bool othersToNone, const char *name) noexcept {
  Py_ssize_t start, end;
  StartEnd(opt, &start, &end);
  PyObject *r;
  if (s == Py_None) return Py_NewRef(Py_None);
  if (PyUnicode_CheckExact(s)) {
    r = SliceStr(s, start, end);
  } else if (PyBytes_CheckExact(s)) {
    // The range is cut in bytes before decoding, so it may split a character. For the bytes C3 A9
    // with end = 1, strict decoding of C3 alone fails and the second attempt gives one U+FFFD.
    Py_ssize_t n = PyBytes_GET_SIZE(s);
    Py_ssize_t a = AdjustPosArg(start, n), b = AdjustPosArg(end, n);
    r = a >= b ? PyUnicode_New(0, 0) : DecodeWithFallback(PyBytes_AS_STRING(s) + a, b - a);
  } else if (PyUnicode_Check(s) || PyBytes_Check(s)) {
    // Tested before othersToNone, so AsStr also raises for a str or bytes subclass, although it
    // returns None for unrelated objects.
    RaiseSubclass(s);
    r = nullptr;
  } else if (othersToNone) {
    return Py_NewRef(Py_None);
  } else {
    RaiseValue("Not a bytes or unicode instance");
    r = nullptr;
  }
  return r ? r : gModule.FailWith(nullptr, name);
}

// An object that is neither text nor bytes, such as the integer 7, raises ValueError here.
PyObject *AsUnicode(PyObject *s, int, OptArgsStartEnd *opt) noexcept {
  return ToText(s, opt, false, "AsUnicode");
}

// Here the integer 7 gives None with no exception set, so a caller that needs a text has to test
// the result for None as well as for null.
PyObject *AsStr(PyObject *s, int, OptArgsStartEnd *opt) noexcept {
  return ToText(s, opt, true, "AsStr");
}

// There is no length to check against: the caller must guarantee that the bytes in [start, end)
// can be read. AsStrFromPtrFace does this with PtrRangeArgs before it calls. An empty or reversed
// range gives an empty text and leaves the pointer unread.
PyObject *AsStrFromPtr(const char *c_ptr, Py_ssize_t start, Py_ssize_t end, int) noexcept {
  if (start >= end) return PyUnicode_New(0, 0);
  PyObject *r = DecodeWithFallback(c_ptr + start, end - start);
  return r ? r : gModule.FailWith(nullptr, "AsStrFromPtr");
}

// Copies the bytes as they are. Nothing checks that they form valid UTF-8, and the caller has the
// same duty about the range as with AsStrFromPtr.
PyObject *AsUtf8FromPtr(const char *c_ptr, Py_ssize_t start, Py_ssize_t end, int) noexcept {
  if (start >= end) return PyBytes_FromStringAndSize(nullptr, 0);
  PyObject *r = PyBytes_FromStringAndSize(c_ptr + start, end - start);
  return r ? r : gModule.FailWith(nullptr, "AsUtf8FromPtr");
}

// Bytes of a code point's UTF-8 form (surrogates count 3), without branches: mixed text
// would mispredict every one of them.
inline std::uint64_t Utf8SizeOf(Py_UCS4 c) noexcept {
  // Each comparison that holds adds one byte. For U+20AC the first two hold, so the size is 1 + 1
  // + 1 + 0 = 3.
  return 1u + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
}

#if defined(__SSE2__)
// Sixteen bytes of a text's storage: the lanes equal to `c`, one mask bit per byte.
template <class Char>
inline int LanesEqual(__m128i v, Char c) noexcept {
  // An equal lane has all its bits set, so one match gives sizeof(Char) neighbouring mask bits:
  // one, two or four. Users of the mask divide by sizeof(Char) to get back to characters.
  if constexpr (sizeof(Char) == 1) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))));
  } else if constexpr (sizeof(Char) == 2) {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(c))));
  } else {
    return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_set1_epi32(static_cast<int>(c))));
  }
}

// The address needs no alignment, but all sixteen bytes from p on must be readable, which is why
// the callers test a whole block against their limit first.
template <class Char>
inline __m128i Load16(const Char *p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
#endif

// Starts with one byte for each character, after which the loops add only the extra bytes. For
// 'a', U+00E9 and U+20AC that is 3 + 0 + 1 + 2 = 6. from must not exceed to, because the
// difference is converted to an unsigned number. A surrogate counts as three bytes and is not
// refused.
template <class Char>
std::uint64_t Utf8SizeOfRun(const Char *data, Py_ssize_t from, Py_ssize_t to) noexcept {
  std::uint64_t size = static_cast<std::uint64_t>(to - from);
  Py_ssize_t i = from;
#if defined(__SSE2__)
  // One-byte storage has its own branch because a character there has at most one extra byte, and
  // that is decided by its top bit alone, which movemask collects directly.
  if constexpr (sizeof(Char) == 1) {
    // Latin-1 storage: every byte from 0x80 on takes two.
    for (; i + 16 <= to; i += 16)
      size += static_cast<unsigned>(__builtin_popcount(_mm_movemask_epi8(Load16(data + i))));
  } else {
    // Per lane the extra bytes of each character (0 to 3) are summed in 32 bits, folded into
    // the total every 2^28 steps, before any lane can wrap.
    constexpr Py_ssize_t kLanes = 16 / sizeof(Char);
    // In four-byte storage a lane gains at most 3 a step; in two-byte storage it takes two
    // characters of at most 2 each, so 4. Even 4 * 2^28 = 2^30 stays well inside 32 bits.
    constexpr Py_ssize_t kFold = Py_ssize_t{1} << 28;
    while (i + kLanes <= to) {
      Py_ssize_t steps = (to - i) / kLanes;
      if (steps > kFold) steps = kFold;
      __m128i sums = _mm_setzero_si128();
      for (Py_ssize_t k = 0; k < steps; ++k, i += kLanes) {
        __m128i v = Load16(data + i);
        if constexpr (sizeof(Char) == 2) {
          // Unsigned 16-bit compares through the sign flip, widened by a multiply-add.
          const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
          // SSE2 compares 16-bit lanes only as signed numbers. Flipping the top bit keeps the
          // unsigned order: 0x20AC becomes 0xA0AC, or -24404, and the limit 0x7FF becomes 0x87FF,
          // or -30721, so the character still compares as greater.
          v = _mm_xor_si128(v, flip);
          __m128i extra =
              _mm_add_epi16(_mm_cmpgt_epi16(v, _mm_set1_epi16(static_cast<short>(0x7F ^ 0x8000))),
                            _mm_cmpgt_epi16(v, _mm_set1_epi16(static_cast<short>(0x7FF ^ 0x8000))));
          // extra holds 0, -1 or -2 for each character. Multiplying by 1 and adding neighbours
          // turns eight 16-bit values into four negative 32-bit sums, and subtracting those raises
          // the totals.
          sums = _mm_sub_epi32(sums, _mm_madd_epi16(extra, _mm_set1_epi16(1)));
        } else {
          // Code points are below 0x110000: signed compares are exact.
          sums = _mm_sub_epi32(sums, _mm_cmpgt_epi32(v, _mm_set1_epi32(0x7F)));
          sums = _mm_sub_epi32(sums, _mm_cmpgt_epi32(v, _mm_set1_epi32(0x7FF)));
          sums = _mm_sub_epi32(sums, _mm_cmpgt_epi32(v, _mm_set1_epi32(0xFFFF)));
        }
      }
      alignas(16) std::uint32_t lanes[4];
      _mm_store_si128(reinterpret_cast<__m128i *>(lanes), sums);
      // The first lane is widened to 64 bits so that the whole addition is done in 64 bits; four
      // 32-bit lanes added as they are could wrap.
      size += std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }
  }
#endif
  // Handles the characters that do not fill a block, or the entire run where SSE2 is absent. The 1
  // is taken off because size already holds one byte for each character.
  for (; i < to; ++i) size += Utf8SizeOf(data[i]) - 1;
  return size;
}

// The UTF-8 size of the characters [a, b) of a text.
Py_ssize_t Utf8SizeOfChars(PyObject *s, Py_ssize_t a, Py_ssize_t b) noexcept {
  // a and b are not checked here: the caller must ensure 0 <= a <= b <= length. Utf8Len rules out
  // reversed ranges first, and IntegerForStrFace measures from 0.
  const void *data = PyUnicode_DATA(s);
  std::uint64_t size;
  // A str stores all its characters in one width, so the choice is made once for each call and the
  // loops run over a fixed element type.
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      size = Utf8SizeOfRun(static_cast<const Py_UCS1 *>(data), a, b);
      break;
    case PyUnicode_2BYTE_KIND:
      size = Utf8SizeOfRun(static_cast<const Py_UCS2 *>(data), a, b);
      break;
    default:
      size = Utf8SizeOfRun(static_cast<const Py_UCS4 *>(data), a, b);
      break;
  }
  return static_cast<Py_ssize_t>(size);
}

// None, subclasses and other objects given to the measuring functions.
void RaiseNotMeasurable(PyObject *s) noexcept {
  if (s == Py_None) {
    RaiseNoLen();
  } else {
    // Objects that have nothing to do with either type are reported as if str had been expected.
    RaiseExpected(PyBytes_Check(s) ? "bytes" : "str", s);
  }
}

// -1 stands for an error with an exception set; a real length is not negative. For bytes the
// answer is plain arithmetic on the positions. For str the positions count characters while the
// result counts bytes.
Py_ssize_t Utf8Len(PyObject *s, int, OptArgsStartEnd *opt) noexcept {
  Py_ssize_t start, end;
  StartEnd(opt, &start, &end);
  if (PyBytes_CheckExact(s)) {
    Py_ssize_t n = PyBytes_GET_SIZE(s);
    Py_ssize_t d = AdjustPosArg(end, n) - AdjustPosArg(start, n);
    return d > 0 ? d : 0;
  }
  if (PyUnicode_CheckExact(s)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s), u;
    Py_ssize_t a = AdjustPosArg(start, n), b = AdjustPosArg(end, n);
    // The whole text is encoded even when only a part is measured. A lone surrogate anywhere in it
    // makes the call fail, even if the range is empty or does not touch that character.
    if (!PyUnicode_AsUTF8AndSize(s, &u)) return gModule.FailWith(-1, "Utf8Len");
    if (a == 0 && b == n) return u;
    if (a >= b) return 0;
    // Equal byte and character counts mean that each character takes one byte, so the part
    // measures the same in both units.
    if (u == n) return b - a;
    // For the characters 'a', U+00E9, U+20AC, n is 3 and u is 6; the range 1 to 3 reaches this
    // line and gives 2 + 3 = 5.
    return Utf8SizeOfChars(s, a, b);
  }
  RaiseNotMeasurable(s);
  return gModule.FailWith(-1, "Utf8Len");
}

// A str knows its characters, so its positions are just subtracted; for bytes the positions are
// byte offsets and the lead bytes between them are counted. As in Utf8Len, -1 signals an error.
Py_ssize_t CharLen(PyObject *s, int, OptArgsStartEnd *opt) noexcept {
  Py_ssize_t start, end;
  StartEnd(opt, &start, &end);
  if (PyUnicode_CheckExact(s)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s), u;
    // A text without a UTF-8 form (lone surrogates) is refused like by the other measures.
    if (!PyUnicode_IS_ASCII(s) && !PyUnicode_AsUTF8AndSize(s, &u))
      return gModule.FailWith(-1, "CharLen");
    Py_ssize_t d = AdjustPosArg(end, n) - AdjustPosArg(start, n);
    return d > 0 ? d : 0;
  }
  if (PyBytes_CheckExact(s)) {
    Py_ssize_t n = PyBytes_GET_SIZE(s);
    Py_ssize_t a = AdjustPosArg(start, n), b = AdjustPosArg(end, n);
    if (a >= b) return 0;
    // A character counts where its lead byte is. For the bytes C3 A9 the range 0 to 1 gives 1,
    // although the character is cut, and the range 1 to 2 gives 0.
    return CountCharsInUtf8Ptr(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(s)) + a,
                               b - a);
  }
  RaiseNotMeasurable(s);
  return gModule.FailWith(-1, "CharLen");
}

// offset is a byte position in the UTF-8 form, even when s is a str, and the result is the number
// of characters that start before it. None is not let through here: it raises ValueError like any
// other unrelated object.
Py_ssize_t CharOffsetForUtf8Offset(PyObject *s, Py_ssize_t offset, int) noexcept {
  const char *p;
  Py_ssize_t u;
  if (PyBytes_CheckExact(s)) {
    p = PyBytes_AS_STRING(s);
    u = PyBytes_GET_SIZE(s);
  } else if (PyUnicode_CheckExact(s)) {
    p = PyUnicode_AsUTF8AndSize(s, &u);
    if (!p) return gModule.FailWith(-1, "CharOffsetForUtf8Offset");
    // The text is pure ASCII, so the byte offset and the character offset are the same number and
    // no counting is needed.
    if (u == PyUnicode_GET_LENGTH(s)) return AdjustPosArg(offset, u);
  } else {
    if (PyUnicode_Check(s) || PyBytes_Check(s)) {
      RaiseSubclass(s);
    } else {
      RaiseValue("s must be a bytes or unicode instance");
    }
    return gModule.FailWith(-1, "CharOffsetForUtf8Offset");
  }
  // For the bytes C3 A9 21, offset 2 gives 1 and offset 3 gives 2. Offset 1 lies inside the first
  // character and also gives 1, since its lead byte has been passed.
  return CountCharsInUtf8Ptr(reinterpret_cast<const unsigned char *>(p), AdjustPosArg(offset, u));
}

// Returns 1 or 0, and -1 with an exception set when o cannot be iterated or its iterator fails.
// Subclasses of str and bytes count as strings, and an empty sequence gives 1. A str is itself
// iterable and yields strings, so it gives 1 too.
int IsSequenceOfStrings(PyObject *o, int) noexcept {
  auto isText = [](PyObject *item) { return PyUnicode_Check(item) || PyBytes_Check(item); };
  // Only exact lists and tuples are read directly; a subclass may define its own iteration, so it
  // takes the general route below.
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    bool list = PyList_CheckExact(o);
    // The length is read again before each item: nothing here runs Python code, but the
    // list may be a shared one.
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++i) {
      PyObject *item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      if (!isText(item)) return 0;
    }
    return 1;
  }
  // A generator or other one-time iterator is used up by this check, as far as the first item that
  // is not a string, so the caller cannot expect to read those items afterwards.
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return gModule.FailWith(-1, "IsSequenceOfStrings");
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!isText(item.get())) return 0;
  }
  // PyIter_Next returns null both at the end and on an error; only the error indicator tells the
  // two apart.
  if (PyErr_Occurred()) return gModule.FailWith(-1, "IsSequenceOfStrings");
  return 1;
}

// ---- concatenation, interning, integers -----------------------------------------------------

constexpr Py_ssize_t kJoinBufferSize = 100;

// A piece as an exact bytes object for the buffer's WriteBytes (new reference).
PyObject *PieceAsBytes(PyObject *piece) noexcept {
  // An exact bytes piece is passed on without copying. A str, or whatever else GetUtf8PtrAndSize
  // accepts, is copied into a new bytes object.
  if (PyBytes_CheckExact(piece)) return Py_NewRef(piece);
  Py_ssize_t size;
  const char *p = GetUtf8PtrAndSize(piece, &size);
  if (!p) return gModule.FailWith(nullptr, "GetUtf8PtrAndSize");
  return PyBytes_FromStringAndSize(p, size);
}

// The slower way for Utf8Concat5, used when the pieces outgrow its array. It makes a writable
// tolbray buffer, writes each piece that is not None with WriteBytes and returns what ToBytes
// gives. pieces must point to five entries.
PyObject *ConcatThroughBuffer(PyObject *const *pieces) noexcept {
  // The type is bound late in Body, after an import that can fail, so a call before that point
  // gets a clear error and not a call through null.
  if (!gWritableType) {
    PyErr_SetString(PyExc_RuntimeError, "tamsel.tolbray is not bound");
    return nullptr;
  }
  Ref buffer = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(gWritableType)));
  if (!buffer) return nullptr;
  for (int k = 0; k < 5; ++k) {
    if (pieces[k] == Py_None) continue;
    Ref bytes = Ref::steal(PieceAsBytes(pieces[k]));
    if (!bytes) return gModule.FailWith(nullptr, "_AppendToBuffer");
    // The count of 2 includes the buffer, which a method vectorcall takes as its first argument.
    // The offset flag lets the callee change that first slot for the duration of the call, which
    // the local array allows.
    PyObject *call[2] = {buffer.get(), bytes.get()};
    Ref done = Ref::steal(PyObject_VectorcallMethod(gWriteBytesStr, call,
                                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!done) return gModule.FailWith(nullptr, "_AppendToBuffer");
  }
  PyObject *call[1] = {buffer.get()};
  Ref result = Ref::steal(
      PyObject_VectorcallMethod(gToBytesStr, call, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) return nullptr;
  // The result comes from a call through Python, so its type is not certain. Users of the C
  // function rely on an exact bytes object or None, and anything else is turned into an error
  // here.
  if (result.get() != Py_None && !PyBytes_CheckExact(result.get())) {
    RaiseExpected("bytes", result.get());
    return nullptr;
  }
  return result.release();
}

// Joins up to five pieces, skipping None; if all are None the result is empty bytes. Totals of up
// to 100 bytes are collected in an array on the stack, so the result is the only bytes object made
// here.
PyObject *Utf8Concat5(PyObject *s0, PyObject *s1, PyObject *s2, PyObject *s3, PyObject *s4,
                      int) noexcept {
  PyObject *const pieces[5] = {s0, s1, s2, s3, s4};
  char join[kJoinBufferSize];
  Py_ssize_t pos = 0;
  for (int k = 0; k < 5; ++k) {
    if (pieces[k] == Py_None) continue;
    Py_ssize_t size;
    const char *p = GetUtf8PtrAndSize(pieces[k], &size);
    if (!p) {
      gModule.AddTraceback("GetUtf8PtrAndSize");
      gModule.AddTraceback("_AppendToBuffer");
      return gModule.FailWith(nullptr, "Utf8Concat5");
    }
    // Comparing with the room left avoids adding two sizes, which could overflow. With pos = 60, a
    // piece of 40 bytes still fits exactly and one of 41 does not. In that case the join starts
    // over from the first piece in the buffer, and what was copied so far is dropped.
    if (size > kJoinBufferSize - pos) {
      PyObject *r = ConcatThroughBuffer(pieces);
      return r ? r : gModule.FailWith(nullptr, "Utf8Concat5");
    }
    std::memcpy(join + pos, p, static_cast<std::size_t>(size));
    pos += size;
  }
  PyObject *r = PyBytes_FromStringAndSize(join, pos);
  return r ? r : gModule.FailWith(nullptr, "Utf8Concat5");
}

// Goes through sys.intern, so the text shares the interpreter's own table of interned strings.
// While the module is still loading, gInternFunc is None and the call raises TypeError.
PyObject *Intern(PyObject *s, int) noexcept {
  PyObject *r = PyObject_CallOneArg(gInternFunc ? gInternFunc : Py_None, s);
  // Checks the type for C callers, which receive a str or None. Py_CLEAR both releases the wrong
  // object and makes r null, so that the return below takes the error path.
  if (r && r != Py_None && !PyUnicode_CheckExact(r)) {
    RaiseExpected("str", r);
    Py_CLEAR(r);
  }
  return r ? r : gModule.FailWith(nullptr, "Intern");
}

PyObject *BytesForInteger(Py_ssize_t i, int) noexcept {
  // The longest result, -9223372036854775808, has 20 characters, so 24 are enough. Digits come out
  // lowest first, so they are written from the end of the array towards its start and need no
  // reversing.
  char text[24];
  char *end = text + sizeof text, *p = end;
  // The magnitude in unsigned arithmetic: the most negative value has no positive twin.
  std::uint64_t m = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  // The test comes after the body so that zero still produces one digit. For -42, m is 42: '2' is
  // written, then '4' in front of it, then the sign.
  do {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  if (i < 0) *--p = '-';
  PyObject *r = PyBytes_FromStringAndSize(p, end - p);
  return r ? r : gModule.FailWith(nullptr, "BytesForInteger");
}

// Accumulates in unsigned arithmetic, so out-of-range texts wrap instead of overflowing.
Py_ssize_t IntegerForUtf8Ptr(const char *ptr, Py_ssize_t start, Py_ssize_t end) noexcept {
  // Reads an optional sign and decimal digits; spaces, underscores and other characters raise
  // ValueError. An empty range, or a sign alone, gives 0 without an error. The caller must ensure
  // that [start, end) can be read.
  std::uint64_t value = 0;
  bool negative = false;
  for (Py_ssize_t i = start; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(ptr[i]);
    // A sign counts only as the first character of the range, so 1-2 is refused at its second
    // character.
    if (i == start && (c == '+' || c == '-')) {
      negative = c == '-';
    } else if (IsAsciiDigit(c)) {
      value = value * 10 + (c - '0');
    } else {
      RaiseValue("Invalid integer");
      return gModule.FailWith(-1, "IntegerForUtf8Ptr");
    }
  }
  // For -12, value reaches 12 and 0 - 12 gives -12 after the conversion. The digits
  // 9223372036854775808 come out as the most negative number. Since -1 is both a possible value
  // and the error result, callers also look at PyErr_Occurred.
  return static_cast<Py_ssize_t>(negative ? 0 - value : value);
}

// Positions are byte positions. This C entry accepts subclasses of bytes, while the Python face
// asks for the exact type; None is an error in both cases.
Py_ssize_t IntegerForBytes(PyObject *b, int, OptArgsStartEnd *opt) noexcept {
  Py_ssize_t start, end;
  StartEnd(opt, &start, &end, gIntegerEndDefault);
  if (b == Py_None) {
    RaiseNoLen();
    return gModule.FailWith(-1, "IntegerForBytes");
  }
  if (!PyBytes_Check(b)) {
    RaiseExpected("bytes", b);
    return gModule.FailWith(-1, "IntegerForBytes");
  }
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  Py_ssize_t r =
      IntegerForUtf8Ptr(PyBytes_AS_STRING(b), AdjustPosArg(start, n), AdjustPosArg(end, n));
  if (r == -1 && PyErr_Occurred()) return gModule.FailWith(-1, "IntegerForBytes");
  return r;
}

// ---- _CTextPosInfo --------------------------------------------------------------------------

TextPosInfoObject *NewTextPosInfo() noexcept;

// Index just after the last LF or CR of data[0, n), 0 when there is none.
template <class Char>
Py_ssize_t AfterLastLineEnd(const Char *data, Py_ssize_t n) noexcept {
  // Searches backwards from the end, so a text with a line end near its end is settled after a
  // block or two, however long it is.
  Py_ssize_t tail = n;
#if defined(__SSE2__)
  constexpr Py_ssize_t kLanes = 16 / sizeof(Char);
  for (; tail >= kLanes; tail -= kLanes) {
    __m128i v = Load16(data + tail - kLanes);
    int mask = LanesEqual<Char>(v, '\n') | LanesEqual<Char>(v, '\r');
    // The highest set bit belongs to the last match in the block, and dividing by sizeof(Char)
    // turns it into a lane. With one-byte characters, n = 20 and an LF at index 9, the block
    // covers 4 to 19 and the match is lane 5, so the result is 4 + 5 + 1 = 10.
    if (mask) return tail - kLanes + (31 - __builtin_clz(mask)) / Py_ssize_t{sizeof(Char)} + 1;
  }
#endif
  while (tail > 0 && data[tail - 1] != '\n' && data[tail - 1] != '\r') --tail;
  return tail;
}

// Line ends in data[0, end): every LF, and every CR that no LF follows (data[end] may be read
// when end < n).
template <class Char>
std::uint64_t CountLineEnds(const Char *data, Py_ssize_t end, Py_ssize_t n) noexcept {
  // A CR with an LF behind it adds nothing, because the LF is counted by itself and the pair must
  // count once. A CR at the very end of the text has no successor and counts. In a, CR, LF, b, CR
  // this makes 2 line ends.
  auto loneCr = [&](Py_ssize_t i) -> std::uint64_t {
    return data[i] == '\r' && (i + 1 >= n || data[i + 1] != '\n');
  };
  std::uint64_t lines = 0;
  Py_ssize_t i = 0;
#if defined(__SSE2__)
  constexpr Py_ssize_t kLanes = 16 / sizeof(Char);
  for (; i + kLanes <= end; i += kLanes) {
    __m128i v = Load16(data + i);
    // Each LF sets sizeof(Char) mask bits, so the number of bits is divided by that size.
    lines += static_cast<unsigned>(__builtin_popcount(LanesEqual<Char>(v, '\n'))) / sizeof(Char);
    // Only a block that holds a CR is walked character by character, since whether it counts
    // depends on the next character, which may lie in the following block. Texts with plain LF
    // ends stay on the fast path.
    if (LanesEqual<Char>(v, '\r')) [[unlikely]]
      for (Py_ssize_t k = i; k < i + kLanes; ++k) lines += loneCr(k);
  }
#endif
  for (; i < end; ++i) lines += (data[i] == '\n') + loneCr(i);
  return lines;
}

// The columns depend only on the text after the last line end, so the line ends are counted
// over the text before it and the UTF-8 size is taken of the last line alone.
template <class Char>
void AdvanceOver(const Char *data, Py_ssize_t n, std::uint64_t *lines, std::uint64_t *chars,
                 std::uint64_t *bytes) noexcept {
  // For 'a', 'b', LF, 'c', U+00E9, n is 5 and tail is 3. That gives one line end, two characters
  // and 1 + 2 = 3 bytes. Without a line end tail is 0 and the whole text is measured.
  Py_ssize_t tail = AfterLastLineEnd(data, n);
  *lines = CountLineEnds(data, tail, n);
  *chars = static_cast<std::uint64_t>(n - tail);
  *bytes = Utf8SizeOfRun(data, tail, n);
}

// A count above PY_SSIZE_T_MAX would turn negative in the cast, so it is cut to the maximum before
// the addition.
Py_ssize_t SatAddU(Py_ssize_t a, std::uint64_t b) noexcept {
  if (b > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return PY_SSIZE_T_MAX;
  return SatAdd(a, static_cast<Py_ssize_t>(b));
}

// Moves the record to the position just after text and returns the number of characters in text.
// Lone surrogates are measured as three bytes each, so unlike Utf8Len this does not refuse such a
// text. The record is changed only after all checks have passed.
Py_ssize_t Advance(TextPosInfoObject *self, PyObject *text, int) noexcept {
  // A null or None argument raises ValueError without a message, before anything of the record is
  // read.
  if (!self || !text || text == Py_None) {
    PyErr_SetNone(gValueError ? gValueError : PyExc_ValueError);
    return gModule.FailWith(-1, "_CTextPosInfo.Advance");
  }
  if (!PyUnicode_Check(text)) {
    RaiseExpected("str", text);
    return gModule.FailWith(-1, "_CTextPosInfo.Advance");
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  std::uint64_t lines, chars, bytes;
  const void *data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      AdvanceOver(static_cast<const Py_UCS1 *>(data), n, &lines, &chars, &bytes);
      break;
    case PyUnicode_2BYTE_KIND:
      AdvanceOver(static_cast<const Py_UCS2 *>(data), n, &lines, &chars, &bytes);
      break;
    default:
      AdvanceOver(static_cast<const Py_UCS4 *>(data), n, &lines, &chars, &bytes);
      break;
  }
  if (lines) {
    self->lineno = SatAddU(self->lineno, lines);
    self->char_col = SatAddU(0, chars);
    self->utf8_col = SatAddU(0, bytes);
  } else {
    self->char_col = SatAddU(self->char_col, chars);
    self->utf8_col = SatAddU(self->utf8_col, bytes);
  }
  // A length is not negative, so -1 is left for errors alone and AdvanceFace can test for it
  // without asking for an exception.
  return n;
}

// Returns a new, independent record; advancing one of the two later leaves the other where it was.
// self must not be null.
TextPosInfoObject *Copy(TextPosInfoObject *self, int) noexcept {
  TextPosInfoObject *copy = NewTextPosInfo();
  if (!copy) return gModule.FailWith(nullptr, "_CTextPosInfo.Copy");
  copy->lineno = self->lineno;
  copy->char_col = self->char_col;
  copy->utf8_col = self->utf8_col;
  return copy;
}

// Compiled callers reach the two methods through this table, so its order has to match the fields
// of TextPosInfoVtable. Both NewTextPosInfo and TextPosInfoNew must store its address in every
// record they make.
const TextPosInfoVtable kTextPosInfoVtable = {Advance, Copy};

// The way to a new record from C. It allocates directly, without a call to the class, and
// therefore sets the method table and the three zero fields itself. It needs gTextPosInfoType to
// have been made by Body.
TextPosInfoObject *NewTextPosInfo() noexcept {
  PyObject *o = gTextPosInfoType->tp_alloc(gTextPosInfoType, 0);
  if (!o) return nullptr;
  TextPosInfoObject *r = reinterpret_cast<TextPosInfoObject *>(o);
  r->vtab = &kTextPosInfoVtable;
  r->lineno = r->char_col = r->utf8_col = 0;
  return r;
}

// Fills only as many fields as opt->n announces, in the order lineno, char_col, utf8_col. With n =
// 1 both columns stay 0. The numbers are stored as given, with no check of their range.
TextPosInfoObject *TextPosInfo(int, OptArgsTextPosInfo *opt) noexcept {
  TextPosInfoObject *r = NewTextPosInfo();
  if (!r) return gModule.FailWith(nullptr, "TextPosInfo");
  if (opt) {
    if (opt->n >= 1) r->lineno = opt->lineno;
    if (opt->n >= 2) r->char_col = opt->char_col;
    if (opt->n >= 3) r->utf8_col = opt->utf8_col;
  }
  return r;
}

// Used when Python calls the class or a pickle is loaded. It does not look at the arguments; the
// numbers arrive through the TextPosInfo function or as a state tuple. It allocates for the type
// it is given, where NewTextPosInfo uses the global one.
PyObject *TextPosInfoNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  TextPosInfoObject *r = reinterpret_cast<TextPosInfoObject *>(o);
  r->vtab = &kTextPosInfoVtable;
  r->lineno = r->char_col = r->utf8_col = 0;
  return o;
}

PyObject *TextPosInfoRepr(PyObject *o) noexcept {
  TextPosInfoObject *r = reinterpret_cast<TextPosInfoObject *>(o);
  return PyUnicode_FromFormat("TextPosInfo(lineno=%zd, char_col=%zd, utf8_col=%zd)", r->lineno,
                              r->char_col, r->utf8_col);
}

// Read-only from Python: there the numbers change only through Advance or __setstate_cython__,
// which write the fields in C.
PyMemberDef kTextPosInfoMembers[] = {
    {"lineno", Py_T_PYSSIZET, offsetof(TextPosInfoObject, lineno), Py_READONLY, nullptr},
    {"char_col", Py_T_PYSSIZET, offsetof(TextPosInfoObject, char_col), Py_READONLY, nullptr},
    {"utf8_col", Py_T_PYSSIZET, offsetof(TextPosInfoObject, utf8_col), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kTextPosInfoSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(TextPosInfoNew)},
    {Py_tp_repr, reinterpret_cast<void *>(TextPosInfoRepr)},
    {Py_tp_members, kTextPosInfoMembers},
    {0, nullptr},
};

// The type is immutable, so setting an attribute on it from Python is refused. This is why Body
// puts the pickling methods directly into the type's dictionary.
PyType_Spec kTextPosInfoSpec = {"tamsel.lexaro._CTextPosInfo", sizeof(TextPosInfoObject), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kTextPosInfoSlots};

// ---- Python faces ---------------------------------------------------------------------------

ZORV_ARG_SPEC(kGetOneByteArgs, "_GetOneByteForPythonCode", 2, "s", "i");
// The number is how many leading arguments are required, and the names after it list all that are
// accepted. An omitted optional argument reaches the face as a null pointer.
ZORV_ARG_SPEC(kAsUtf8Args, "AsUtf8", 1, "s", "start", "end");
ZORV_ARG_SPEC(kAsUnicodeArgs, "AsUnicode", 1, "s", "start", "end");
ZORV_ARG_SPEC(kAsStrArgs, "AsStr", 1, "s", "start", "end");
ZORV_ARG_SPEC(kUtf8LenArgs, "Utf8Len", 1, "s", "start", "end");
ZORV_ARG_SPEC(kCharLenArgs, "CharLen", 1, "s", "start", "end");
ZORV_ARG_SPEC(kAsStrFromPtrArgs, "AsStrFromPtr", 3, "c_ptr", "start", "end");
ZORV_ARG_SPEC(kAsUtf8FromPtrArgs, "AsUtf8FromPtr", 3, "c_ptr", "start", "end");
ZORV_ARG_SPEC(kLeadByteArgs, "IsUtf8LeadByte", 1, "b");
ZORV_ARG_SPEC(kCharOffsetArgs, "CharOffsetForUtf8Offset", 2, "s", "offset");
ZORV_ARG_SPEC(kBytesForIntegerArgs, "BytesForInteger", 1, "i");
ZORV_ARG_SPEC(kIntegerForBytesArgs, "IntegerForBytes", 1, "b", "start", "end");
ZORV_ARG_SPEC(kIntegerForStrArgs, "IntegerForStr", 1, "s", "start", "end");
ZORV_ARG_SPEC(kIntegerForUtf8PtrArgs, "IntegerForUtf8Ptr", 3, "ptr", "start", "end");
ZORV_ARG_SPEC(kAdvanceArgs, "Advance", 2, "self", "text");
ZORV_ARG_SPEC(kCopyArgs, "Copy", 1, "self");
ZORV_ARG_SPEC(kTextPosInfoArgs, "TextPosInfo", 0, "lineno", "char_col", "utf8_col");
ZORV_ARG_SPEC(kInternArgs, "Intern", 1, "s");
ZORV_ARG_SPEC(kConcat5Args, "Utf8Concat5", 5, "s0", "s1", "s2", "s3", "s4");
ZORV_ARG_SPEC(kNonInlineArgs, "_NonInlineUcs4CharAtUtf8Pos", 3, "utf8_ptr", "pos", "end_pos");
ZORV_ARG_SPEC(kSeqArgs, "IsSequenceOfStrings", 1, "o");
ZORV_ARG_SPEC(kReduceArgs, "__reduce_cython__", 1, "self");
ZORV_ARG_SPEC(kSetStateArgs, "__setstate_cython__", 2, "self", "state");
ZORV_ARG_SPEC(kUnpickleArgs, "__pyx_unpickle__CTextPosInfo", 2, "type", "state");

// Returns the slice s[i:i+1], so Python gets a bytes object of length one and not a number, and an
// index past the end gives an empty object. This differs from the C function GetOneByte, which
// returns the byte value and raises IndexError.
PyObject *GetOneByteFace(PyObject *, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept {
  constexpr const char *kName = "_GetOneByteForPythonCode";
  PyObject *a[2];
  Py_ssize_t i;
  if (!zorv::ParseVectorcall(kGetOneByteArgs, args, nargsf, kwnames, a) || !ToSsize(a[1], &i))
    return gModule.FailWith(nullptr, kName);
  PyObject *s = a[0];
  // A negative index must be resolved first: for -1 the slice would run from -1 to 0 and be empty.
  // With b"abc" and -1, i becomes 2 and the slice 2 to 3 gives b"c".
  if (i < 0) {
    Py_ssize_t n = PyObject_Length(s);
    if (n < 0) return gModule.FailWith(nullptr, kName);
    i += n;
  }
  if (!Py_TYPE(s)->tp_as_mapping || !Py_TYPE(s)->tp_as_mapping->mp_subscript) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(s)->tp_name);
    return gModule.FailWith(nullptr, kName);
  }
  Ref lo = Ref::steal(PyLong_FromSsize_t(i));
  // The saturating addition keeps the upper bound from overflowing when i is already the largest
  // value.
  Ref hi = Ref::steal(PyLong_FromSsize_t(SatAdd(i, 1)));
  Ref slice = lo && hi ? Ref::steal(PySlice_New(lo.get(), hi.get(), nullptr)) : Ref();
  PyObject *r = slice ? PyObject_GetItem(s, slice.get()) : nullptr;
  return r ? r : gModule.FailWith(nullptr, kName);
}

// s, start, end for the slicing functions; the defaults when omitted.
bool SliceArgs(const ArgSpec &spec, PyObject *const *args, size_t nargsf, PyObject *kwnames,
               PyObject **s, OptArgsStartEnd *opt, Py_ssize_t endDefault = kMaxEnd) noexcept {
  PyObject *a[3];
  if (!zorv::ParseVectorcall(spec, args, nargsf, kwnames, a)) return false;
  *s = a[0];
  // Both fields are filled in here, so n is 2 even if the caller gave neither, and StartEnd then
  // uses these values in place of its own defaults. The integer faces pass their own endDefault
  // for that reason.
  opt->n = 2;
  opt->start = 0;
  opt->end = endDefault;
  return (!a[1] || ToSsize(a[1], &opt->start)) && (!a[2] || ToSsize(a[2], &opt->end));
}

// The function to call is a template argument, so one body serves the three conversion faces. A
// failure inside Fn has already added its traceback entry, so the result is returned unchanged.
template <PyObject *(*Fn)(PyObject *, int, OptArgsStartEnd *)>
PyObject *SliceFace(const ArgSpec &spec, PyObject *const *args, size_t nargsf,
                    PyObject *kwnames) noexcept {
  PyObject *s;
  OptArgsStartEnd opt;
  if (!SliceArgs(spec, args, nargsf, kwnames, &s, &opt))
    return gModule.FailWith(nullptr, spec.function);
  return Fn(s, 1, &opt);
}

PyObject *AsUtf8Face(PyObject *, PyObject *const *a, size_t n, PyObject *k) noexcept {
  return SliceFace<AsUtf8>(kAsUtf8Args, a, n, k);
}
PyObject *AsUnicodeFace(PyObject *, PyObject *const *a, size_t n, PyObject *k) noexcept {
  return SliceFace<AsUnicode>(kAsUnicodeArgs, a, n, k);
}
PyObject *AsStrFace(PyObject *, PyObject *const *a, size_t n, PyObject *k) noexcept {
  return SliceFace<AsStr>(kAsStrArgs, a, n, k);
}

// The same pattern for functions that return a size. Here -1 must be checked together with the
// error indicator before it is turned into a Python integer.
template <Py_ssize_t (*Fn)(PyObject *, int, OptArgsStartEnd *)>
PyObject *MeasureFace(const ArgSpec &spec, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  PyObject *s;
  OptArgsStartEnd opt;
  if (!SliceArgs(spec, args, nargsf, kwnames, &s, &opt))
    return gModule.FailWith(nullptr, spec.function);
  Py_ssize_t r = Fn(s, 1, &opt);
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyObject *Utf8LenFace(PyObject *, PyObject *const *a, size_t n, PyObject *k) noexcept {
  return MeasureFace<Utf8Len>(kUtf8LenArgs, a, n, k);
}
PyObject *CharLenFace(PyObject *, PyObject *const *a, size_t n, PyObject *k) noexcept {
  return MeasureFace<CharLen>(kCharLenArgs, a, n, k);
}

// c_ptr, start, end with the range kept inside the object.
bool PtrRangeArgs(const ArgSpec &spec, PyObject *const *args, size_t nargsf, PyObject *kwnames,
                  const char **data, Py_ssize_t *start, Py_ssize_t *end) noexcept {
  PyObject *a[3];
  Py_ssize_t len;
  // The order matters. Converting start and end can run Python code through __index__, and that
  // code may change the object, so the pointer and length are fetched again afterwards. The range
  // is compared with this second length, directly before the caller uses the pointer.
  return zorv::ParseVectorcall(spec, args, nargsf, kwnames, a) &&
         BufferArg(a[0], spec.names[0], data, &len) && ToSsize(a[1], start) && ToSsize(a[2], end) &&
         BufferArg(a[0], spec.names[0], data, &len) && CheckReadRange(*start, *end, len);
}

PyObject *AsStrFromPtrFace(PyObject *, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) noexcept {
  const char *data;
  Py_ssize_t start, end;
  if (!PtrRangeArgs(kAsStrFromPtrArgs, args, nargsf, kwnames, &data, &start, &end))
    return gModule.FailWith(nullptr, "AsStrFromPtr");
  return AsStrFromPtr(data, start, end, 1);
}

PyObject *AsUtf8FromPtrFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  const char *data;
  Py_ssize_t start, end;
  if (!PtrRangeArgs(kAsUtf8FromPtrArgs, args, nargsf, kwnames, &data, &start, &end))
    return gModule.FailWith(nullptr, "AsUtf8FromPtr");
  return AsUtf8FromPtr(data, start, end, 1);
}

PyObject *IntegerForUtf8PtrFace(PyObject *, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames) noexcept {
  const char *data;
  Py_ssize_t start, end;
  if (!PtrRangeArgs(kIntegerForUtf8PtrArgs, args, nargsf, kwnames, &data, &start, &end))
    return gModule.FailWith(nullptr, "IntegerForUtf8Ptr");
  // The range has been checked against the object's length, which this function relies on because
  // it checks nothing itself.
  Py_ssize_t r = IntegerForUtf8Ptr(data, start, end);
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyObject *LeadByteFace(PyObject *, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) noexcept {
  PyObject *b;
  unsigned char v;
  if (!zorv::ParseVectorcall(kLeadByteArgs, args, nargsf, kwnames, &b) || !ToUChar(b, &v))
    return gModule.FailWith(nullptr, "IsUtf8LeadByte");
  // The result is the integer 1 or 0, not a bool.
  return PyLong_FromLong(IsUtf8LeadByte(v, 1));
}

PyObject *CharOffsetFace(PyObject *, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept {
  PyObject *a[2];
  Py_ssize_t offset;
  if (!zorv::ParseVectorcall(kCharOffsetArgs, args, nargsf, kwnames, a) || !ToSsize(a[1], &offset))
    return gModule.FailWith(nullptr, "CharOffsetForUtf8Offset");
  Py_ssize_t r = CharOffsetForUtf8Offset(a[0], offset, 1);
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyObject *BytesForIntegerFace(PyObject *, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept {
  PyObject *a;
  Py_ssize_t i;
  if (!zorv::ParseVectorcall(kBytesForIntegerArgs, args, nargsf, kwnames, &a) || !ToSsize(a, &i))
    return gModule.FailWith(nullptr, "BytesForInteger");
  return BytesForInteger(i, 1);
}

PyObject *IntegerForBytesFace(PyObject *, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept {
  PyObject *b;
  OptArgsStartEnd opt;
  // None passes the type check and is then refused inside IntegerForBytes, which raises the error
  // about a missing length. A subclass of bytes is stopped here already.
  if (!SliceArgs(kIntegerForBytesArgs, args, nargsf, kwnames, &b, &opt, gIntegerEndDefault) ||
      !CheckArgExact(b, &PyBytes_Type, "bytes", "b", true))
    return gModule.FailWith(nullptr, "IntegerForBytes");
  Py_ssize_t r = IntegerForBytes(b, 1, &opt);
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyObject *IntegerForStrFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  constexpr const char *kName = "IntegerForStr";
  PyObject *s;
  OptArgsStartEnd opt;
  if (!SliceArgs(kIntegerForStrArgs, args, nargsf, kwnames, &s, &opt, gIntegerEndDefault) ||
      !CheckArgExact(s, &PyUnicode_Type, "str", "s", true))
    return gModule.FailWith(nullptr, kName);
  // Must come before the length macro below, which may only be used on a str, while the check
  // above lets None through.
  if (s == Py_None) {
    RaiseNoLen();
    return gModule.FailWith(nullptr, kName);
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(s), u;
  Py_ssize_t a = AdjustPosArg(opt.start, n), b = AdjustPosArg(opt.end, n);
  const char *p = PyUnicode_AsUTF8AndSize(s, &u);
  if (!p) return gModule.FailWith(nullptr, kName);
  // start and end count characters but the parser reads bytes, so both are converted when the text
  // is not pure ASCII. For U+00E9 followed by 12 with start 1 and end 3, a becomes 2 and b becomes
  // 4, which covers exactly the two digits, and the result is 12.
  if (u != n) {
    a = Utf8SizeOfChars(s, 0, a);
    b = Utf8SizeOfChars(s, 0, b);
  }
  Py_ssize_t r = IntegerForUtf8Ptr(p, a, b);
  if (r == -1 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  return PyLong_FromSsize_t(r);
}

PyObject *AdvanceFace(PyObject *, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  PyObject *a[2];
  // A None text is allowed through here and is turned into ValueError by Advance.
  if (!zorv::ParseMethod(kAdvanceArgs, gTextPosInfoType, args, nargsf, kwnames, a) ||
      !CheckArgExact(a[1], &PyUnicode_Type, "str", "text", true))
    return gModule.FailWith(nullptr, "_CTextPosInfo.Advance");
  Py_ssize_t r = Advance(reinterpret_cast<TextPosInfoObject *>(a[0]), a[1], 1);
  if (r == -1) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyObject *CopyFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *self;
  if (!zorv::ParseMethod(kCopyArgs, gTextPosInfoType, args, nargsf, kwnames, &self))
    return gModule.FailWith(nullptr, "_CTextPosInfo.Copy");
  return reinterpret_cast<PyObject *>(Copy(reinterpret_cast<TextPosInfoObject *>(self), 1));
}

PyObject *ReduceFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *self;
  if (!zorv::ParseMethod(kReduceArgs, gTextPosInfoType, args, nargsf, kwnames, &self))
    return gModule.FailWith(nullptr, "_CTextPosInfo.__reduce_cython__");
  TextPosInfoObject *r = reinterpret_cast<TextPosInfoObject *>(self);
  // The class itself rebuilds the record (it ignores arguments) and the state is set
  // afterwards: the class pickles by name, which the shared function type cannot.
  PyObject *r2 = Py_BuildValue("(O()(nnn))", Py_TYPE(self), r->lineno, r->char_col, r->utf8_col);
  return r2 ? r2 : gModule.FailWith(nullptr, "_CTextPosInfo.__reduce_cython__");
}

// All three numbers are converted before the first field is written, so a state with a bad element
// leaves the record as it was. The tuple order is lineno, char_col, utf8_col, the same order that
// ReduceFace writes.
bool SetState(TextPosInfoObject *r, PyObject *state) noexcept {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 3) {
    PyErr_SetString(PyExc_TypeError, "_CTextPosInfo state must be a tuple of three integers");
    return false;
  }
  Py_ssize_t v[3];
  for (int k = 0; k < 3; ++k)
    if (!ToSsize(PyTuple_GET_ITEM(state, k), &v[k])) return false;
  r->lineno = v[0];
  r->char_col = v[1];
  r->utf8_col = v[2];
  return true;
}

PyObject *SetStateFace(PyObject *, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) noexcept {
  PyObject *a[2];
  if (!zorv::ParseMethod(kSetStateArgs, gTextPosInfoType, args, nargsf, kwnames, a) ||
      !SetState(reinterpret_cast<TextPosInfoObject *>(a[0]), a[1]))
    return gModule.FailWith(nullptr, "_CTextPosInfo.__setstate_cython__");
  Py_RETURN_NONE;
}

PyObject *UnpickleFace(PyObject *, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) noexcept {
  constexpr const char *kName = "__pyx_unpickle__CTextPosInfo";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kUnpickleArgs, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, kName);
  // TextPosInfoNew treats the memory it gets as a TextPosInfoObject, so the type must be this one
  // or derived from it; with another type the fields could lie outside the allocation.
  if (!PyType_Check(a[0]) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), gTextPosInfoType)) {
    PyErr_SetString(PyExc_TypeError, "cannot unpickle: not a _CTextPosInfo type");
    return gModule.FailWith(nullptr, kName);
  }
  // Held in a Ref until the state has been accepted, so a refused state also frees the new record.
  Ref r = Ref::steal(TextPosInfoNew(reinterpret_cast<PyTypeObject *>(a[0]), nullptr, nullptr));
  if (!r || !SetState(reinterpret_cast<TextPosInfoObject *>(r.get()), a[1]))
    return gModule.FailWith(nullptr, kName);
  return r.release();
}

PyObject *TextPosInfoFace(PyObject *, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) noexcept {
  PyObject *a[3];
  // n is 3 from the start because each field already holds its default of 0; an argument that was
  // omitted simply leaves its field alone.
  OptArgsTextPosInfo opt = {3, 0, 0, 0};
  if (!zorv::ParseVectorcall(kTextPosInfoArgs, args, nargsf, kwnames, a) ||
      (a[0] && !ToSsize(a[0], &opt.lineno)) || (a[1] && !ToSsize(a[1], &opt.char_col)) ||
      (a[2] && !ToSsize(a[2], &opt.utf8_col)))
    return gModule.FailWith(nullptr, "TextPosInfo");
  return reinterpret_cast<PyObject *>(TextPosInfo(1, &opt));
}

PyObject *InternFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *s;
  if (!zorv::ParseVectorcall(kInternArgs, args, nargsf, kwnames, &s) ||
      !CheckArgExact(s, &PyUnicode_Type, "str", "s", true))
    return gModule.FailWith(nullptr, "Intern");
  return Intern(s, 1);
}

PyObject *Concat5Face(PyObject *, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  PyObject *a[5];
  if (!zorv::ParseVectorcall(kConcat5Args, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, "Utf8Concat5");
  return Utf8Concat5(a[0], a[1], a[2], a[3], a[4], 1);
}

PyObject *NonInlineFace(PyObject *, PyObject *const *args, size_t nargsf,
                        PyObject *kwnames) noexcept {
  constexpr const char *kName = "_NonInlineUcs4CharAtUtf8Pos";
  PyObject *a[3];
  const char *data;
  Py_ssize_t len, pos, end;
  // The buffer is fetched again after the two conversions for the same reason as in PtrRangeArgs.
  // Only end is compared with the length: a pos that is negative or not below end makes the
  // decoder return 0 before it reads a byte, and Python then sees a NUL character.
  if (!zorv::ParseVectorcall(kNonInlineArgs, args, nargsf, kwnames, a) ||
      !BufferArg(a[0], "utf8_ptr", &data, &len) || !ToSsize(a[1], &pos) || !ToSsize(a[2], &end) ||
      !BufferArg(a[0], "utf8_ptr", &data, &len) || !CheckEndPos("end_pos", end, len))
    return gModule.FailWith(nullptr, kName);
  Py_UCS4 c = NonInlineUcs4CharAtUtf8Pos(data, pos, end, 1);
  // The decoder yields neither surrogates nor values above U+10FFFF, so the ordinal is within the
  // range that this call accepts.
  PyObject *r = PyUnicode_FromOrdinal(static_cast<int>(c));
  return r ? r : gModule.FailWith(nullptr, kName);
}

PyObject *SeqFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  PyObject *o;
  if (!zorv::ParseVectorcall(kSeqArgs, args, nargsf, kwnames, &o))
    return gModule.FailWith(nullptr, "IsSequenceOfStrings");
  int r = IsSequenceOfStrings(o, 1);
  // An error is -1 and must be handled before the conversion to bool, which would turn it into
  // True.
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

// In these definitions the first name is the plain one and the second the qualified one, which
// differs only for methods. The face and its argument specification stand side by side and have to
// belong together, since the face sizes its argument array by hand.
FunctionDef gGetOneByteDef = {"_GetOneByteForPythonCode", "_GetOneByteForPythonCode", nullptr,
                              GetOneByteFace, &kGetOneByteArgs};
FunctionDef gAsUtf8Def = {"AsUtf8", "AsUtf8", nullptr, AsUtf8Face, &kAsUtf8Args};
FunctionDef gAsUnicodeDef = {"AsUnicode", "AsUnicode", nullptr, AsUnicodeFace, &kAsUnicodeArgs};
FunctionDef gAsStrFromPtrDef = {"AsStrFromPtr", "AsStrFromPtr", nullptr, AsStrFromPtrFace,
                                &kAsStrFromPtrArgs};
FunctionDef gAsUtf8FromPtrDef = {"AsUtf8FromPtr", "AsUtf8FromPtr", nullptr, AsUtf8FromPtrFace,
                                 &kAsUtf8FromPtrArgs};
FunctionDef gAsStrDef = {"AsStr", "AsStr", nullptr, AsStrFace, &kAsStrArgs};
FunctionDef gUtf8LenDef = {"Utf8Len", "Utf8Len", nullptr, Utf8LenFace, &kUtf8LenArgs};
FunctionDef gCharLenDef = {"CharLen", "CharLen", nullptr, CharLenFace, &kCharLenArgs};
FunctionDef gLeadByteDef = {"IsUtf8LeadByte", "IsUtf8LeadByte", nullptr, LeadByteFace,
                            &kLeadByteArgs};
FunctionDef gCharOffsetDef = {"CharOffsetForUtf8Offset", "CharOffsetForUtf8Offset", nullptr,
                              CharOffsetFace, &kCharOffsetArgs};
FunctionDef gBytesForIntegerDef = {"BytesForInteger", "BytesForInteger", nullptr,
                                   BytesForIntegerFace, &kBytesForIntegerArgs};
FunctionDef gIntegerForBytesDef = {"IntegerForBytes", "IntegerForBytes", nullptr,
                                   IntegerForBytesFace, &kIntegerForBytesArgs};
FunctionDef gIntegerForStrDef = {"IntegerForStr", "IntegerForStr", nullptr, IntegerForStrFace,
                                 &kIntegerForStrArgs};
FunctionDef gIntegerForUtf8PtrDef = {"IntegerForUtf8Ptr", "IntegerForUtf8Ptr", nullptr,
                                     IntegerForUtf8PtrFace, &kIntegerForUtf8PtrArgs};
FunctionDef gAdvanceDef = {"Advance", "_CTextPosInfo.Advance", nullptr, AdvanceFace, &kAdvanceArgs};
FunctionDef gCopyDef = {"Copy", "_CTextPosInfo.Copy", nullptr, CopyFace, &kCopyArgs};
FunctionDef gReduceDef = {"__reduce_cython__", "_CTextPosInfo.__reduce_cython__", nullptr,
                          ReduceFace, &kReduceArgs};
FunctionDef gSetStateDef = {"__setstate_cython__", "_CTextPosInfo.__setstate_cython__", nullptr,
                            SetStateFace, &kSetStateArgs};
FunctionDef gTextPosInfoDef = {"TextPosInfo", "TextPosInfo", nullptr, TextPosInfoFace,
                               &kTextPosInfoArgs};
FunctionDef gInternDef = {"Intern", "Intern", nullptr, InternFace, &kInternArgs};
FunctionDef gConcat5Def = {"Utf8Concat5", "Utf8Concat5", nullptr, Concat5Face, &kConcat5Args};
FunctionDef gNonInlineDef = {"_NonInlineUcs4CharAtUtf8Pos", "_NonInlineUcs4CharAtUtf8Pos", nullptr,
                             NonInlineFace, &kNonInlineArgs};
FunctionDef gSeqDef = {"IsSequenceOfStrings", "IsSequenceOfStrings", nullptr, SeqFace, &kSeqArgs};
FunctionDef gUnpickleDef = {"__pyx_unpickle__CTextPosInfo", "__pyx_unpickle__CTextPosInfo", nullptr,
                            UnpickleFace, &kUnpickleArgs};

// ---- start-up -------------------------------------------------------------------------------

bool Exports(zorv::PackageModule &mod) noexcept {
  // The cast to void* drops the function's type, so the compiler cannot notice when a function and
  // its signature text stop matching. A change to the parameters of an exported function must be
  // made in the signature constant too.
  struct Item {
    const char *name;
    void *address;
    const char *signature;
  };
  // These are the C functions themselves, not the faces, so compiled callers skip the argument
  // parsing and get the C error values. Advance and Copy are not listed, as they are reached
  // through the table in each record.
  const Item items[] = {
      {"AsUtf8", reinterpret_cast<void *>(AsUtf8), sig::kAsUtf8},
      {"AsUnicode", reinterpret_cast<void *>(AsUnicode), sig::kAsUnicode},
      {"AsStr", reinterpret_cast<void *>(AsStr), sig::kAsStr},
      {"AsStrFromPtr", reinterpret_cast<void *>(AsStrFromPtr), sig::kAsStrFromPtr},
      {"AsUtf8FromPtr", reinterpret_cast<void *>(AsUtf8FromPtr), sig::kAsUtf8FromPtr},
      {"BytesForInteger", reinterpret_cast<void *>(BytesForInteger), sig::kBytesForInteger},
      {"IntegerForBytes", reinterpret_cast<void *>(IntegerForBytes), sig::kIntegerForBytes},
      {"GetOneByte", reinterpret_cast<void *>(GetOneByte), sig::kGetOneByte},
      {"Utf8Concat5", reinterpret_cast<void *>(Utf8Concat5), sig::kUtf8Concat5},
      {"Utf8Len", reinterpret_cast<void *>(Utf8Len), sig::kUtf8Len},
      {"CharLen", reinterpret_cast<void *>(CharLen), sig::kCharLen},
      {"IsUtf8LeadByte", reinterpret_cast<void *>(IsUtf8LeadByte), sig::kIsUtf8LeadByte},
      {"_CountCharsInUtf8Ptr", reinterpret_cast<void *>(CountCharsInUtf8Ptr),
       sig::kCountCharsInUtf8Ptr},
      {"CharOffsetForUtf8Offset", reinterpret_cast<void *>(CharOffsetForUtf8Offset),
       sig::kCharOffsetForUtf8Offset},
      {"_NonInlineUcs4CharAtUtf8Pos", reinterpret_cast<void *>(NonInlineUcs4CharAtUtf8Pos),
       sig::kNonInlineUcs4CharAtUtf8Pos},
      {"TextPosInfo", reinterpret_cast<void *>(TextPosInfo), sig::kTextPosInfo},
      {"Intern", reinterpret_cast<void *>(Intern), sig::kIntern},
      {"IsSequenceOfStrings", reinterpret_cast<void *>(IsSequenceOfStrings),
       sig::kIsSequenceOfStrings},
  };
  for (const Item &item : items)
    if (!mod.Export(item.name, item.address, item.signature)) return false;
  return true;
}

// Builds the (0, end) tuple that DefineFunction receives as the defaults of start and end. The
// faces fill in omitted values themselves in SliceArgs, so the two places have to agree.
Ref DefaultsStartEnd(Py_ssize_t end) noexcept {
  return Ref::steal(Py_BuildValue("(nn)", Py_ssize_t{0}, end));
}

bool Body(zorv::PackageModule &mod) {
  if (!mod.SetGlobal("__doc__",
                     PyUnicode_FromString("UTF-8 positions, character classes and conversions "
                                          "between text and UTF-8 bytes.")))
    return false;
  // Until sys.intern is bound at the end of this function, Intern finds None here and fails with
  // an ordinary exception.
  zorv::SetStatic(gInternFunc, Py_NewRef(Py_None));
  // The table holds plain function addresses, so it can be published before the record type exists
  // and before tamsel.tolbray is imported.
  if (!Exports(mod)) return false;

  if (!mod.MakeType(gTextPosInfoType, kTextPosInfoSpec)) return false;
  // From here on the type is known to the module together with its method table; the cast only
  // removes const for the call.
  if (!mod.AddType(gTextPosInfoType, const_cast<TextPosInfoVtable *>(&kTextPosInfoVtable)))
    return false;

  PyTypeObject *t;
  if (!(t = mod.ImportType("tamsel.tolbray", "CWritableTolbray", kWritableTolbraySize,
                           &gWritableVtab)))
    return false;
  // ImportType hands over a reference, which the global keeps; the macro releases whatever it held
  // before. Going through t means that a failed import does not overwrite the global. Once this
  // has run, Utf8Concat5 can handle joins of more than 100 bytes.
  Py_XSETREF(gWritableType, t);
  if (!(t = mod.ImportType("tamsel.tolbray", "CEncodedTolbrayReader", kEncodedReaderSize,
                           &gReaderVtab)))
    return false;
  Py_XSETREF(gReaderType, t);
  if (!(t = mod.ImportType("builtins", "type", kHeapTypeSize, nullptr))) return false;
  Py_XSETREF(gTypeType, t);

  if (!DefineTextFaces(mod)) return false;
  // sys has to be in the module's globals before the two blocks below that take maxsize and intern
  // from it.
  if (!mod.SetGlobal("traceback", zorv::ImportModule("traceback")) ||
      !mod.SetGlobal("sys", zorv::ImportModule("sys")))
    return false;
  if (!mod.DefineFunction(gGetOneByteDef)) return false;
  {
    // A borrowed reference, so a new one is made for SetGlobal. Both Python names refer to one
    // function object, which returns a slice; the C export called GetOneByte is a different
    // function with a different result.
    PyObject *f = PyDict_GetItemString(mod.globals(), "_GetOneByteForPythonCode");
    if (!f || !mod.SetGlobal("GetOneByte", Py_NewRef(f))) return mod.Fail();
  }
  Ref sliceDefaults = DefaultsStartEnd(kMaxEnd);
  if (!sliceDefaults) return mod.Fail();
  if (!mod.DefineFunction(gAsUtf8Def, sliceDefaults.get()) ||
      !mod.DefineFunction(gAsUnicodeDef, sliceDefaults.get()) ||
      !mod.DefineFunction(gAsStrFromPtrDef) || !mod.DefineFunction(gAsUtf8FromPtrDef) ||
      !mod.DefineFunction(gAsStrDef, sliceDefaults.get()) ||
      !mod.DefineFunction(gUtf8LenDef, sliceDefaults.get()) ||
      !mod.DefineFunction(gCharLenDef, sliceDefaults.get()) || !mod.DefineFunction(gLeadByteDef) ||
      !mod.DefineFunction(gCharOffsetDef) || !mod.DefineFunction(gBytesForIntegerDef))
    return false;

  {
    // Has to run before integerDefaults is built and before the integer functions are defined, as
    // both use gIntegerEndDefault. On CPython sys.maxsize equals the value it already starts with.
    PyObject *sys = PyDict_GetItemString(mod.globals(), "sys");
    Ref maxsize = Ref::steal(sys ? PyObject_GetAttr(sys, gMaxsizeStr) : nullptr);
    if (!maxsize || !ToSsize(maxsize.get(), &gIntegerEndDefault)) return mod.Fail();
  }
  Ref integerDefaults = DefaultsStartEnd(gIntegerEndDefault);
  if (!integerDefaults) return mod.Fail();
  if (!mod.DefineFunction(gIntegerForBytesDef, integerDefaults.get()) ||
      !mod.DefineFunction(gIntegerForStrDef, integerDefaults.get()) ||
      !mod.DefineFunction(gIntegerForUtf8PtrDef))
    return false;

  if (!mod.DefineMethod(gTextPosInfoType, gAdvanceDef) ||
      !mod.DefineMethod(gTextPosInfoType, gCopyDef) ||
      !mod.DefineMethod(gTextPosInfoType, gReduceDef) ||
      !mod.DefineMethod(gTextPosInfoType, gSetStateDef))
    return false;
  {
    // Pickling goes through the two methods above.
    PyObject *dict = gTextPosInfoType->tp_dict;
    // The lookups return borrowed references and only succeed because DefineMethod has put both
    // methods into the type's dictionary just above.
    PyObject *reduce = PyDict_GetItemString(dict, "__reduce_cython__");
    PyObject *setstate = PyDict_GetItemString(dict, "__setstate_cython__");
    // The standard names replace what the type inherits from object, so pickle and copy call these
    // methods. The dictionary is written directly because setting attributes on an immutable type
    // is refused.
    if (!reduce || !setstate || PyDict_SetItemString(dict, "__reduce__", reduce) < 0 ||
        PyDict_SetItemString(dict, "__setstate__", setstate) < 0) {
      PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                   gTextPosInfoType->tp_name);
      return mod.Fail();
    }
    // Writing to the dictionary bypasses the type's attribute cache. Without this call a lookup
    // could still return the inherited __reduce__.
    PyType_Modified(gTextPosInfoType);
  }

  Ref posDefaults = Ref::steal(Py_BuildValue("(iii)", 0, 0, 0));
  if (!posDefaults || !mod.DefineFunction(gTextPosInfoDef, posDefaults.get())) return mod.Fail();
  {
    PyObject *sys = PyDict_GetItemString(mod.globals(), "sys");
    PyObject *intern = sys ? PyObject_GetAttr(sys, gInternStr) : nullptr;
    if (!intern) return mod.Fail();
    // Takes over the new reference from the attribute lookup and replaces the None placeholder,
    // after which Intern works.
    zorv::SetStatic(gInternFunc, intern);
  }
  if (!mod.DefineFunction(gInternDef) || !mod.DefineFunction(gConcat5Def) ||
      !mod.DefineFunction(gNonInlineDef) || !mod.DefineFunction(gSeqDef) ||
      !mod.DefineFunction(gUnpickleDef))
    return false;
  return mod.SetGlobal("__test__", PyDict_New());
}

}  // namespace

// Inside lexaro the inline functions call the module's own functions directly.
LexaroBindings gLexaro = {AsStr, Utf8Concat5, IsUtf8LeadByte, NonInlineUcs4CharAtUtf8Pos};

}  // namespace tamsel

// The import system looks for this symbol by name: PyInit_ followed by the last part of the
// module's name. It must keep C linkage and stay outside the namespace.
PyMODINIT_FUNC PyInit_lexaro() { return tamsel::gModule.Init(); }
