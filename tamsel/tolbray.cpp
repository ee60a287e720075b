// tamsel.tolbray: the growable byte buffer with its process-wide pool, and the reader of the
// encoded analysis-cache strings.
#include <Python.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "frame.h"
#include "pyconv.h"
#include "tamsel_decls.h"
#include "textfaces.h"

namespace tamsel {

// Filled from lexaro's capsule table by the exec step.
LexaroBindings gLexaro = {};

namespace {

using zorv::ArgSpec;
using zorv::FunctionDef;
using zorv::RaiseExpected;
using zorv::Ref;

PyObject *gMemoryError, *gValueError, *gTypeError, *gOverflowError, *gIndexError, *gRange,
    *gEnumerate;
// The entry of two nulls ends the table, so new names go above it.
const zorv::CachedBuiltin kBuiltins[] = {
    {&gMemoryError, "MemoryError"}, {&gValueError, "ValueError"},
    {&gTypeError, "TypeError"},     {&gOverflowError, "OverflowError"},
    {&gIndexError, "IndexError"},   {&gRange, "range"},
    {&gEnumerate, "enumerate"},     {nullptr, nullptr}};

PyObject *gResetStr;
const zorv::InternedString kStrings[] = {{&gResetStr, "Reset"}, {nullptr, nullptr}};

// Declared ahead because kDescription needs its address and gModule needs kDescription, while
// everything below reports its failures through gModule.
bool Body(zorv::PackageModule &mod);

const zorv::ModuleDescription kDescription = {
    "tamsel.tolbray", "tolbray", kStrings, kBuiltins, Body,
};
zorv::PackageModule gModule(kDescription);

PyTypeObject *gWritableType = nullptr;
PyTypeObject *gReaderType = nullptr;
PyTypeObject *gTextPosInfoType = nullptr;  // bound for the layout contract only
void *gTextPosInfoVtab = nullptr;
PyTypeObject *gTypeType = nullptr;
// Holds None first and a list once Body has come far enough. The obtain and release functions test
// for a list each time, since they are exported before the list exists.
PyObject *_gWritableBufferPool = nullptr;  // None until the module body runs

// Falls back to the interpreter's own ValueError while the cached builtin is still null.
PyObject *ValueErrorType() noexcept { return gValueError ? gValueError : PyExc_ValueError; }

// ---- CWritableTolbray -----------------------------------------------------------------------

using Buffer = WritableTolbrayObject;

// Makes room for `size` bytes plus one inline-size step. It returns None on success and null with
// MemoryError set on failure, in which case the buffer's fields and contents are as before. A size
// equal to the capacity still grows, so at least one byte stays spare.
PyObject *Grow(Buffer *self, std::size_t size) noexcept {
  if (size < self->fAllocatedSize) Py_RETURN_NONE;
  unsigned char *block = nullptr;
  // Keeps the addition below from wrapping round to a small capacity; a larger request falls
  // through to the MemoryError.
  if (size <= SIZE_MAX - kInlineTolbraySize) {
    std::size_t capacity = size + kInlineTolbraySize;
    // The inline storage is part of the object and cannot be given to realloc, so leaving it takes
    // a fresh block and a copy of the bytes used so far.
    if (self->fBuffer == self->fStaticBuffer) {
      block = static_cast<unsigned char *>(std::malloc(capacity));
      if (block) std::memcpy(block, self->fStaticBuffer, self->fLength);
    } else {
      // Also serves an object created through __new__ without __init__: fBuffer is then null, and
      // realloc of null allocates. When realloc fails the old block remains valid, which is why
      // fBuffer is replaced only after the test below.
      block = static_cast<unsigned char *>(std::realloc(self->fBuffer, capacity));
    }
    if (block) {
      self->fBuffer = block;
      self->fAllocatedSize = capacity;
      Py_RETURN_NONE;
    }
  }
  PyErr_SetString(gMemoryError ? gMemoryError : PyExc_MemoryError, "malloc failed");
  return gModule.FailWith(nullptr, "CWritableTolbray.__Grow");
}

// The other multi-byte writers end here. `ptr` must not point into this buffer's own storage,
// because Grow may move that storage before the copy is made.
PyObject *WriteCharPtrAndLen(Buffer *self, const char *ptr, Py_ssize_t length, int) noexcept {
  if (length < 0) [[unlikely]] {
    PyErr_SetString(ValueErrorType(), "negative length");
    return gModule.FailWith(nullptr, "CWritableTolbray.WriteCharPtrAndLen");
  }
  std::size_t n = static_cast<std::size_t>(length);
  // Grows when the new length would reach the capacity, not just exceed it. Taking the 4K of the
  // type's doc string as 4096, a write that brings the length to 4095 stays inline, and one that
  // brings it to 4096 moves to a block of 8192.
  if (self->fLength + n >= self->fAllocatedSize) {
    PyObject *grown = Grow(self, self->fLength + n);
    if (!grown) return gModule.FailWith(nullptr, "CWritableTolbray.WriteCharPtrAndLen");
    Py_DECREF(grown);
  }
  // An empty write may come with a null pointer, which memcpy does not allow even for zero bytes.
  if (n) std::memcpy(self->fBuffer + self->fLength, ptr, n);
  self->fLength += n;
  Py_RETURN_NONE;
}

PyObject *WriteSingleByte(Buffer *self, unsigned char val, int) noexcept {
  // Uses the same limit as WriteCharPtrAndLen, so both writers keep the length below the capacity.
  if (self->fLength + 1 >= self->fAllocatedSize) {
    PyObject *grown = Grow(self, self->fLength + 1);
    if (!grown) return gModule.FailWith(nullptr, "CWritableTolbray.WriteSingleByte");
    Py_DECREF(grown);
  }
  self->fBuffer[self->fLength++] = val;
  Py_RETURN_NONE;
}

PyObject *WriteBytes(Buffer *self, PyObject *s, int) noexcept {
  if (!s || !PyBytes_Check(s)) [[unlikely]] {
    RaiseExpected("bytes", s ? s : Py_None);
    return gModule.FailWith(nullptr, "CWritableTolbray.WriteBytes");
  }
  return WriteCharPtrAndLen(self, PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s), 1);
}

// Appends the UTF-8 form of `s`, including embedded NULs, since the size is passed along. The
// pointer belongs to the str object, which must live until the copy is done. None and a null `s`
// fail because they are not str, and a lone surrogate fails because it has no UTF-8 form.
PyObject *WriteStr(Buffer *self, PyObject *s, int) noexcept {
  Py_ssize_t size;
  const char *p = PyUnicode_AsUTF8AndSize(s ? s : Py_None, &size);
  if (!p) return gModule.FailWith(nullptr, "CWritableTolbray.WriteStr");
  return WriteCharPtrAndLen(self, p, size, 1);
}

// Writes bytes as they are, str as UTF-8 and anything else as the text of str(o), so 12 appends
// the two characters "12" and None appends "None". Subclasses of bytes and str are refused instead
// of being converted.
PyObject *WriteObject(Buffer *self, PyObject *o, int) noexcept {
  if (!o) o = Py_None;
  if (PyBytes_Check(o)) {
    if (!PyBytes_CheckExact(o)) {
      RaiseExpected("bytes", o);
      return gModule.FailWith(nullptr, "CWritableTolbray.WriteObject");
    }
    return WriteBytes(self, o, 1);
  }
  if (PyUnicode_Check(o)) {
    if (!PyUnicode_CheckExact(o)) {
      RaiseExpected("str", o);
      return gModule.FailWith(nullptr, "CWritableTolbray.WriteObject");
    }
    return WriteStr(self, o, 1);
  }
  Ref text = Ref::steal(PyObject_Str(o));  // may run Python code
  if (!text) return gModule.FailWith(nullptr, "CWritableTolbray.WriteObject");
  // The Ref keeps the new string alive while its UTF-8 bytes are copied. WriteStr reads the
  // buffer's fields after str() has run, so a __str__ that wrote to this same buffer does no harm
  // to the position.
  return WriteStr(self, text.get(), 1);
}

PyObject *Reset(Buffer *self, int) noexcept {
  // The capacity and a grown block are kept, so the next use of the buffer need not allocate
  // again.
  self->fLength = 0;
  Py_RETURN_NONE;
}

// Copies the contents and leaves the buffer unchanged. The case of length 0 does not touch
// fBuffer, which is null in an object whose __init__ has not run.
PyObject *ToBytes(Buffer *self, int) noexcept {
  PyObject *r = self->fLength
                    ? PyBytes_FromStringAndSize(reinterpret_cast<const char *>(self->fBuffer),
                                                static_cast<Py_ssize_t>(self->fLength))
                    : PyBytes_FromStringAndSize(nullptr, 0);
  return r ? r : gModule.FailWith(nullptr, "CWritableTolbray.ToBytes");
}

// The order must match the fields of WritableTolbrayVtable. WriteBytes, WriteStr and WriteObject
// have the same signature, as do Reset and ToBytes, so the compiler would accept a swap and
// callers would silently reach the wrong method.
const WritableTolbrayVtable kWritableVtable = {
    WriteSingleByte, WriteBytes, WriteStr, WriteObject, WriteCharPtrAndLen, Grow, Reset, ToBytes,
};

PyObject *WritableNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  PyObject *o = type->tp_alloc(type, 0);  // storage fields start zero
  if (!o) return nullptr;
  // Set here and not in __init__, so that native callers find the table in every object of the
  // type, even one that was never initialised.
  reinterpret_cast<Buffer *>(o)->vtab = &kWritableVtable;
  return o;
}

// Frees a grown block but not the inline storage, which lives inside the object. fBuffer is null
// afterwards, so the caller must either point it somewhere again or be destroying the object.
void FreeHeapBlock(Buffer *self) noexcept {
  if (self->fBuffer && self->fBuffer != self->fStaticBuffer) std::free(self->fBuffer);
  self->fBuffer = nullptr;
}

// Puts the buffer into its empty inline state and may run more than once on one object. The
// arguments are checked first, so a refused call leaves existing contents alone. The inline bytes
// are not cleared, so a place that InPool looks for survives a second __init__.
int WritableInit(PyObject *o, PyObject *args, PyObject *kwds) noexcept {
  if (PyTuple_GET_SIZE(args) != 0) {
    zorv::RaiseArgCount("__init__", true, 0, 0, PyTuple_GET_SIZE(args));
    return -1;
  }
  if (kwds && PyDict_GET_SIZE(kwds) != 0) {
    PyErr_SetString(PyExc_TypeError, "__init__() takes no keyword arguments");
    return -1;
  }
  Buffer *self = reinterpret_cast<Buffer *>(o);
  FreeHeapBlock(self);  // a second __init__ must not leak a grown block
  self->fBuffer = self->fStaticBuffer;
  self->fAllocatedSize = kInlineTolbraySize;
  self->fLength = 0;
  return 0;
}

void WritableDealloc(PyObject *o) noexcept {
  PyTypeObject *type = Py_TYPE(o);
  // An exception that is pending when the object dies is set aside and put back, so the clean-up
  // does not disturb it.
  PyObject *exc = PyErr_GetRaisedException();
  FreeHeapBlock(reinterpret_cast<Buffer *>(o));
  PyErr_SetRaisedException(exc);
  type->tp_free(o);
  // An instance of a heap type owns a reference to its type. It is dropped last, through the saved
  // pointer, because `o` is gone after tp_free.
  Py_DECREF(type);
}

PyType_Slot kWritableSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(WritableNew)},
    {Py_tp_init, reinterpret_cast<void *>(WritableInit)},
    {Py_tp_dealloc, reinterpret_cast<void *>(WritableDealloc)},
    {Py_tp_doc,
     const_cast<char *>("A simple class to write into a potentially heap-allocated byte array.\n"
                        "    Starts on a 4K inline buffer and over-allocates by 4K when it has to "
                        "expand.")},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass this, so instances have exactly this
// layout. The type takes no part in garbage collection because a buffer holds no references to
// other objects.
PyType_Spec kWritableSpec = {"tamsel.tolbray.CWritableTolbray", sizeof(Buffer), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kWritableSlots};

// ---- the pool -------------------------------------------------------------------------------

// A pooled buffer keeps its place in the pool in the last bytes of its inline storage, which a
// buffer of length 0 leaves unused, so that a release tells in constant time whether the buffer
// is pooled already. The bytes are only a hint (a buffer handed out may have written over
// them): the pool must hold this very buffer at that place.
constexpr std::size_t kPoolPlaceAt = kInlineTolbraySize - sizeof(Py_ssize_t);

// The caller must already know that the pool is a list. A fresh buffer has zeros in these bytes
// and so reads as place 0, but the identity test then finds another object there, or the size test
// finds an empty pool.
bool InPool(Buffer *buffer) noexcept {
  Py_ssize_t place;
  // Copied with memcpy because the bytes sit in a char array, which need not be aligned for a
  // Py_ssize_t.
  std::memcpy(&place, buffer->fStaticBuffer + kPoolPlaceAt, sizeof place);
  return place >= 0 && place < PyList_GET_SIZE(_gWritableBufferPool) &&
         PyList_GET_ITEM(_gWritableBufferPool, place) == reinterpret_cast<PyObject *>(buffer);
}

// Returns a buffer that the caller owns, taken from the end of the pool or newly made when the
// pool is empty or not yet a list. A pooled buffer comes back with length 0, as the release set
// it, and with whatever capacity it had grown to.
WritableTolbrayObject *ObtainWritableTolbray(int) noexcept {
  PyObject *r;
  if (PyList_Check(_gWritableBufferPool) && PyList_GET_SIZE(_gWritableBufferPool) > 0) {
    // The list's reference becomes the caller's. The list keeps its storage: a pool of one
    // would otherwise free and allocate it again at every obtain and release.
    Py_ssize_t last = PyList_GET_SIZE(_gWritableBufferPool) - 1;
    r = PyList_GET_ITEM(_gWritableBufferPool, last);
    // No reference count changes here, because ownership moves out with the pointer. Lowering the
    // size also ends the buffer's membership: one taken from place 3 leaves a size of 3, so
    // InPool's test 3 < 3 fails and it can be released again.
    Py_SET_SIZE(_gWritableBufferPool, last);
  } else {
    r = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(gWritableType));
    if (!r) return gModule.FailWith(nullptr, "ObtainWritableTolbray");
  }
  // Python code can reach a list through the collector, so an entry is checked before it is
  // treated as a buffer. On failure the reference taken above is given back.
  if (!PyObject_TypeCheck(r, gWritableType)) {
    zorv::RaiseCannotConvert(r, gWritableType);
    Py_DECREF(r);
    return gModule.FailWith(nullptr, "ObtainWritableTolbray");
  }
  return reinterpret_cast<Buffer *>(r);
}

// Offers the buffer to the pool, which takes a reference of its own; the caller still holds and
// must drop the one it had. After this call the caller must not write to the buffer, since the
// next obtain may hand it to someone else.
PyObject *ReleaseWritableTolbray(WritableTolbrayObject *buffer, int) noexcept {
  PyObject *o = reinterpret_cast<PyObject *>(buffer);
  // Null and None give the error that calling Reset on None would give.
  if (!o || o == Py_None) {
    zorv::RaiseNoneAttribute("Reset");
    return gModule.FailWith(nullptr, "ReleaseWritableTolbray");
  }
  if (!PyObject_TypeCheck(o, gWritableType)) {
    RaiseArgType("buffer", gWritableType->tp_name, o);
    return gModule.FailWith(nullptr, "ReleaseWritableTolbray");
  }
  // Comes before the place is stored: with length 0 no contents remain in the inline storage, so
  // its last bytes are free for the place.
  buffer->fLength = 0;
  if (!PyList_Check(_gWritableBufferPool)) {
    PyErr_SetString(PyExc_TypeError, "the buffer pool is not set up");
    return gModule.FailWith(nullptr, "ReleaseWritableTolbray");
  }
  // Two owners of one pooled buffer would write into each other's output.
  if (InPool(buffer)) Py_RETURN_NONE;
  // Read before the append, when the size of the list is the index the buffer is about to get.
  Py_ssize_t place = PyList_GET_SIZE(_gWritableBufferPool);
  if (PyList_Append(_gWritableBufferPool, o) < 0)
    return gModule.FailWith(nullptr, "ReleaseWritableTolbray");
  // Written after the append has succeeded, so a failed append does not record a place the buffer
  // does not have.
  std::memcpy(buffer->fStaticBuffer + kPoolPlaceAt, &place, sizeof place);
  Py_RETURN_NONE;
}

// ---- CEncodedTolbrayReader ------------------------------------------------------------------

using Reader = EncodedReaderObject;

constexpr const char kShortInt[] = "Invalid encoded byte string: buffer too short in ReadInt";
constexpr const char kShortBytes[] = "Invalid encoded byte string: buffer too short in ReadBytes";
// Eleven groups of six bits make 66, enough for any 64-bit value. Ten would give 60 and could not
// hold the largest ones.
constexpr int kMaxIntBytes = 11;

// The cleared fields of a reader (after the collector ran tp_clear, or before construction).
bool CheckTokenList(Reader *self) noexcept {
  if (PyList_CheckExact(self->_fTokenList)) [[likely]]
    return true;
  RaiseExpected("list", self->_fTokenList ? self->_fTokenList : Py_None);
  return false;
}

bool CheckScratch(Reader *self) noexcept {
  // The callers cast this field to Buffer and use its storage at once, so a None left by
  // ReaderClear has to be stopped here.
  if (self->_fTempTolbray && PyObject_TypeCheck(self->_fTempTolbray, gWritableType)) [[likely]]
    return true;
  RaiseExpected(gWritableType->tp_name, self->_fTempTolbray ? self->_fTempTolbray : Py_None);
  return false;
}

// The multi-byte form, and every failure; `curr` is the first byte, known to be there.
[[gnu::noinline]] std::uint64_t ReadLongInt(Reader *self, const unsigned char *curr) noexcept {
  const unsigned char *end = self->_fEndPtr;
  // ReadInt also sends an exhausted input here, and a reader that has not been given any bytes,
  // whose two pointers are both null.
  if (curr == end) {
    PyErr_SetString(ValueErrorType(), kShortInt);
    return gModule.FailWith(kReadIntError, "CEncodedTolbrayReader.ReadInt");
  }
  unsigned b = *curr++;
  // Groups come lowest first, six bits to a byte, and the byte with the high bit set is the last.
  // The bytes 0x2C 0x84 give 44 + (4 << 6) = 300.
  std::uint64_t value = b & 0x3F;
  for (int k = 1;; ++k) {
    if (curr == end) [[unlikely]] {
      self->_fCurrPtr = curr;
      PyErr_SetString(ValueErrorType(), kShortInt);
      return gModule.FailWith(kReadIntError, "CEncodedTolbrayReader.ReadInt");
    }
    // Reached when eleven bytes have gone by without an end mark. This bound also keeps the shift
    // below at 60 or less, inside the width of the type.
    if (k == kMaxIntBytes) [[unlikely]] {
      self->_fCurrPtr = curr;
      PyErr_SetString(ValueErrorType(), "Invalid encoded byte string: integer too long in ReadInt");
      return gModule.FailWith(kReadIntError, "CEncodedTolbrayReader.ReadInt");
    }
    b = *curr++;
    value += static_cast<std::uint64_t>(b & 0x3F) << (6 * k);  // the top group loses its high bits
    if (b & 0x80) break;
  }
  self->_fCurrPtr = curr;
  // Callers tell failure by this value alone, without looking for an exception, so input that
  // encodes it has to be refused.
  if (value == kReadIntError) [[unlikely]] {
    PyErr_SetString(ValueErrorType(),
                    "Invalid encoded byte string: reserved integer value in ReadInt");
    return gModule.FailWith(kReadIntError, "CEncodedTolbrayReader.ReadInt");
  }
  return value;
}

// Counts and token references are mostly one byte: that form is read inline.
inline std::uint64_t ReadInt(Reader *self, int) noexcept {
  const unsigned char *curr = self->_fCurrPtr;
  // A first byte with the high bit set is the whole number and carries seven bits, not six: 0x85
  // is 5 and 0xFF is 127. The end test must come first, because at the end there is no byte to
  // read.
  if (curr != self->_fEndPtr && (*curr & 0x80)) [[likely]] {
    self->_fCurrPtr = curr + 1;
    return *curr - 0x80u;
  }
  return ReadLongInt(self, curr);
}

// Returns the next `length` bytes as a new object and moves past them. On failure the position
// stays where it was, because it is advanced last.
PyObject *ReadBytes(Reader *self, std::uint64_t length, int) noexcept {
  const unsigned char *curr = self->_fCurrPtr;
  // Compares against the bytes that are left instead of adding `length` to the pointer, which
  // could overflow for a huge value from the data. Once past this test the length also fits the
  // signed cast below.
  if (length > static_cast<std::uint64_t>(self->_fEndPtr - curr)) [[unlikely]] {
    PyErr_SetString(ValueErrorType(), kShortBytes);
    return gModule.FailWith(nullptr, "CEncodedTolbrayReader.ReadBytes");
  }
  if (length == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  PyObject *r = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(curr),
                                          static_cast<Py_ssize_t>(length));
  if (!r) return gModule.FailWith(nullptr, "CEncodedTolbrayReader.ReadBytes");
  self->_fCurrPtr = curr + length;
  return r;
}

// Reads a count and then that many byte strings, each with its length in front. The bytes 0x82
// 0x82 "ab" 0x81 "c" add b"ab" and b"c". The tokens are appended to what the list already holds;
// InitWithBytes is what empties it. After a failure the tokens read so far remain in the list.
PyObject *ReadTokens(Reader *self, int) noexcept {
  constexpr const char *kName = "CEncodedTolbrayReader.ReadTokens";
  if (!CheckTokenList(self)) return gModule.FailWith(nullptr, kName);
  // Held in a Ref so that the list outlives the loop even if the field is replaced meanwhile.
  Ref tokens = Ref::take(self->_fTokenList);
  std::uint64_t count = ReadInt(self, 1);
  if (count == kReadIntError) return gModule.FailWith(nullptr, kName);
  // The count comes from the data: it sizes nothing, and a short buffer ends the loop.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t length = ReadInt(self, 1);
    if (length == kReadIntError) return gModule.FailWith(nullptr, kName);
    Ref token = Ref::steal(ReadBytes(self, length, 1));
    if (!token || PyList_Append(tokens.get(), token.get()) < 0)
      return gModule.FailWith(nullptr, kName);
  }
  Py_RETURN_NONE;
}

// Joins tokens from the list into one string. Each number read is a reference: its lowest bit
// marks the last piece and the rest is the index. With the tokens b"ab" and b"cd", the bytes 0x80
// 0x83 decode to 0 and 3, meaning token 0 with more to come and then token 1 as the last, so the
// result is b"abcd".
PyObject *ReadTokenizedBytes(Reader *self, int) noexcept {
  constexpr const char *kName = "CEncodedTolbrayReader.ReadTokenizedBytes";
  if (!CheckTokenList(self) || !CheckScratch(self)) return gModule.FailWith(nullptr, kName);
  Ref tokens = Ref::take(self->_fTokenList);
  Ref scratchRef = Ref::take(self->_fTempTolbray);
  Buffer *scratch = reinterpret_cast<Buffer *>(scratchRef.get());
  for (bool first = true;; first = false) {
    std::uint64_t v = ReadInt(self, 1);
    if (v == kReadIntError) return gModule.FailWith(nullptr, kName);
    std::uint64_t index = v >> 1;
    bool last = v & 1;
    Py_ssize_t count = PyList_GET_SIZE(tokens.get());
    // The index comes from the data and the list access below checks nothing. Comparing as
    // unsigned before the cast means a huge index cannot turn into a negative one.
    if (index >= static_cast<std::uint64_t>(count)) {
      PyErr_Format(ValueErrorType(), "Bad token reference: = %llu, token list len = %zd",
                   static_cast<unsigned long long>(index), count);
      return gModule.FailWith(nullptr, kName);
    }
    PyObject *token = PyList_GET_ITEM(tokens.get(), static_cast<Py_ssize_t>(index));
    if (!PyBytes_CheckExact(token)) {
      RaiseExpected("bytes", token);
      return gModule.FailWith(nullptr, kName);
    }
    // A string of one token is returned as a new reference to the list's own object, with no copy
    // and without touching the scratch buffer.
    if (first && last) return Py_NewRef(token);
    // Every string starts on an empty buffer: a failed read never leaks into the next one.
    if (first) scratch->fLength = 0;
    PyObject *done =
        WriteCharPtrAndLen(scratch, PyBytes_AS_STRING(token), PyBytes_GET_SIZE(token), 1);
    if (!done) return gModule.FailWith(nullptr, kName);
    Py_DECREF(done);
    if (last) {
      // The result is copied out before the scratch buffer is emptied for the next string.
      PyObject *r = ToBytes(scratch, 1);
      scratch->fLength = 0;
      return r ? r : gModule.FailWith(nullptr, kName);
    }
  }
}

// Reads a count and then that many key and value pairs, storing each in `d` as it goes. A repeated
// key keeps the later value. A failure part way leaves the earlier pairs in `d`. Returns a new
// reference to `d` itself.
PyObject *ReadStrDictInto(Reader *self, PyObject *d, int str_keys, int) noexcept {
  constexpr const char *kName = "CEncodedTolbrayReader.ReadStrDictInto";
  if (!d) d = Py_None;
  std::uint64_t count = ReadInt(self, 1);
  if (count == kReadIntError) return gModule.FailWith(nullptr, kName);
  for (std::uint64_t i = 0; i < count; ++i) {
    Ref key = Ref::steal(ReadTokenizedBytes(self, 1));
    if (!key) return gModule.FailWith(nullptr, kName);
    Ref value = Ref::steal(ReadTokenizedBytes(self, 1));
    if (!value) return gModule.FailWith(nullptr, kName);
    if (str_keys) {
      // Keys are converted when str_keys is set; values stay bytes either way.
      key = Ref::steal(gLexaro.AsStr(key.get(), 0, nullptr));
      if (!key) return gModule.FailWith(nullptr, kName);
    }
    // Tested inside the loop, after a pair has been read: None with a count of 0 is returned as it
    // is, and with any pairs it raises.
    if (d == Py_None) {
      zorv::RaiseNotSubscriptable();
      return gModule.FailWith(nullptr, kName);
    }
    // May run Python code (__eq__ of a key already in `d`), which may even re-initialise this
    // reader: every read above goes through the fields again, never through saved pointers.
    if (PyObject_SetItem(d, key.get(), value.get()) < 0) return gModule.FailWith(nullptr, kName);
  }
  return Py_NewRef(d);
}

// Points the reader at new input and loads the token table found at its start, leaving the
// position just after the table. It may be called again on the same reader. If the table turns out
// to be bad, the reader already holds the new bytes and the tokens read before the error.
PyObject *InitWithBytes(Reader *self, PyObject *s, int) noexcept {
  constexpr const char *kName = "CEncodedTolbrayReader.InitWithBytes";
  if (!s || !PyBytes_Check(s)) {
    RaiseExpected("bytes", s ? s : Py_None);
    return gModule.FailWith(nullptr, kName);
  }
  // Both helper objects are checked before any field changes, so this failure leaves the previous
  // input in place.
  if (!CheckTokenList(self) || !CheckScratch(self)) return gModule.FailWith(nullptr, kName);
  // The three pointers set next lead into this object's storage, so the reader must own a
  // reference for as long as they are used. The new reference is taken before the old one is
  // dropped, which also covers being given the same object again.
  Py_SETREF(self->_fBytes, Py_NewRef(s));  // releasing old bytes runs no Python code
  self->_fStartPtr = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(s));
  self->_fCurrPtr = self->_fStartPtr;
  self->_fEndPtr = self->_fStartPtr + PyBytes_GET_SIZE(s);
  reinterpret_cast<Buffer *>(self->_fTempTolbray)->fLength = 0;
  // A null replacement deletes the slice, which empties the existing list in place. Without this,
  // references in the new input would count from the tokens of the old one.
  if (PyList_SetSlice(self->_fTokenList, 0, PyList_GET_SIZE(self->_fTokenList), nullptr) < 0)
    return gModule.FailWith(nullptr, kName);
  PyObject *r = ReadTokens(self, 1);
  return r ? r : gModule.FailWith(nullptr, kName);
}

// The order must match EncodedReaderVtable. ReadTokens and ReadTokenizedBytes have the same
// signature, so swapping them would still compile.
const EncodedReaderVtable kReaderVtable = {
    InitWithBytes, ReadInt, ReadTokens, ReadTokenizedBytes, ReadBytes, ReadStrDictInto,
};

// Does the whole set-up here, as the type has no __init__: arguments are refused, and a reader
// comes out with an empty token list and its own scratch buffer. The data pointers stay null, so a
// read before InitWithBytes reports a buffer that is too short.
PyObject *ReaderNew(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
  if (PyTuple_GET_SIZE(args) != 0) {
    zorv::RaiseArgCount("__cinit__", true, 0, 0, PyTuple_GET_SIZE(args));
    return nullptr;
  }
  if (kwds && PyDict_GET_SIZE(kwds) != 0) {
    PyErr_SetString(PyExc_TypeError, "__cinit__() takes no keyword arguments");
    return nullptr;
  }
  Ref o = Ref::steal(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  Reader *self = reinterpret_cast<Reader *>(o.get());
  self->vtab = &kReaderVtable;
  self->_fBytes = PyBytes_FromStringAndSize(nullptr, 0);
  self->_fTokenList = PyList_New(0);
  self->_fTempTolbray = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(gWritableType));
  // Returning drops the half-built object through the Ref. That is fine for fields that are still
  // null, since ReaderDealloc clears with Py_CLEAR.
  if (!self->_fBytes || !self->_fTokenList || !self->_fTempTolbray) return nullptr;
  return o.release();
}

int ReaderTraverse(PyObject *o, visitproc visit, void *arg) noexcept {
  Reader *self = reinterpret_cast<Reader *>(o);
  // Instances of a heap type have to visit their type, because they own a reference to it.
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(self->_fTempTolbray);
  Py_VISIT(self->_fTokenList);
  return 0;
}

int ReaderClear(PyObject *o) noexcept {
  Reader *self = reinterpret_cast<Reader *>(o);
  // The fields become None and not null: CheckTokenList looks at the type of _fTokenList directly,
  // so a method called on a cleared reader raises TypeError instead of following a null pointer.
  Py_XSETREF(self->_fTempTolbray, Py_NewRef(Py_None));
  Py_XSETREF(self->_fTokenList, Py_NewRef(Py_None));
  return 0;
}

void ReaderDealloc(PyObject *o) noexcept {
  Reader *self = reinterpret_cast<Reader *>(o);
  PyTypeObject *type = Py_TYPE(o);
  // Must come before the fields are cleared, so that the collector cannot walk an object that is
  // half taken apart.
  PyObject_GC_UnTrack(o);
  Py_CLEAR(self->_fBytes);
  Py_CLEAR(self->_fTempTolbray);
  Py_CLEAR(self->_fTokenList);
  type->tp_free(o);
  Py_DECREF(type);
}

PyType_Slot kReaderSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(ReaderNew)},
    {Py_tp_dealloc, reinterpret_cast<void *>(ReaderDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(ReaderTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(ReaderClear)},
    {0, nullptr},
};

PyType_Spec kReaderSpec = {"tamsel.tolbray.CEncodedTolbrayReader", sizeof(Reader), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
                           kReaderSlots};

// ---- Python faces ---------------------------------------------------------------------------

ZORV_ARG_SPEC(kWriteSingleByteArgs, "WriteSingleByte", 2, "self", "val");
ZORV_ARG_SPEC(kWriteBytesArgs, "WriteBytes", 2, "self", "s");
ZORV_ARG_SPEC(kWriteStrArgs, "WriteStr", 2, "self", "s");
ZORV_ARG_SPEC(kWriteObjectArgs, "WriteObject", 2, "self", "o");
ZORV_ARG_SPEC(kWriteCharPtrArgs, "WriteCharPtrAndLen", 3, "self", "ptr", "length");
ZORV_ARG_SPEC(kToBytesArgs, "ToBytes", 1, "self");
ZORV_ARG_SPEC(kResetArgs, "Reset", 1, "self");
ZORV_ARG_SPEC(kReleaseArgs, "ReleaseWritableTolbray", 1, "buffer");
ZORV_ARG_SPEC(kInitWithBytesArgs, "InitWithBytes", 2, "self", "s");
ZORV_ARG_SPEC(kReadIntArgs, "ReadInt", 1, "self");
ZORV_ARG_SPEC(kReadTokensArgs, "ReadTokens", 1, "self");
ZORV_ARG_SPEC(kReadStrDictArgs, "ReadStrDictInto", 3, "self", "d", "str_keys");
ZORV_ARG_SPEC(kReadTokenizedArgs, "ReadTokenizedBytes", 1, "self");
ZORV_ARG_SPEC(kReadBytesArgs, "ReadBytes", 2, "self", "length");

// Plain casts with no check; the argument must already have passed CheckSelf, ParseMethod or a
// type check. ReleaseFace also passes None, which ReleaseWritableTolbray turns away before it
// touches a field.
Buffer *AsBuffer(PyObject *o) noexcept { return reinterpret_cast<Buffer *>(o); }
Reader *AsReader(PyObject *o) noexcept { return reinterpret_cast<Reader *>(o); }

// The checked work of each method of the buffer, given the instance and the arguments by
// position: the faces parse into these, and the methods bound to a buffer call them directly.
PyObject *WriteSingleByteCall(PyObject *self, PyObject *val) noexcept {
  unsigned char v;
  // CheckSelf comes first in these functions, because `self` is an ordinary argument when the
  // method is called through its type.
  if (!zorv::CheckSelf(self, gWritableType, "WriteSingleByte") || !ToUChar(val, &v))
    return gModule.FailWith(nullptr, "CWritableTolbray.WriteSingleByte");
  return WriteSingleByte(AsBuffer(self), v, 1);
}

PyObject *WriteBytesCall(PyObject *self, PyObject *s) noexcept {
  if (!zorv::CheckSelf(self, gWritableType, "WriteBytes") ||
      !CheckArgExact(s, &PyBytes_Type, "bytes", "s", false))
    return gModule.FailWith(nullptr, "CWritableTolbray.WriteBytes");
  return WriteBytes(AsBuffer(self), s, 1);
}

PyObject *WriteStrCall(PyObject *self, PyObject *s) noexcept {
  if (!zorv::CheckSelf(self, gWritableType, "WriteStr") ||
      !CheckArgExact(s, &PyUnicode_Type, "str", "s", true))
    return gModule.FailWith(nullptr, "CWritableTolbray.WriteStr");
  return WriteStr(AsBuffer(self), s, 1);
}

PyObject *WriteObjectCall(PyObject *self, PyObject *o) noexcept {
  if (!zorv::CheckSelf(self, gWritableType, "WriteObject"))
    return gModule.FailWith(nullptr, "CWritableTolbray.WriteObject");
  return WriteObject(AsBuffer(self), o, 1);
}

PyObject *WriteCharPtrCall(PyObject *self, PyObject *ptr, PyObject *lengthArg) noexcept {
  const char *data;
  Py_ssize_t len, length;
  // The buffer is read again after the length's conversion, which may run Python code.
  if (!zorv::CheckSelf(self, gWritableType, "WriteCharPtrAndLen") ||
      !BufferArg(ptr, "ptr", &data, &len) || !ToSsize(lengthArg, &length) ||
      !BufferArg(ptr, "ptr", &data, &len) || !CheckEndPos("length", length, len))
    return gModule.FailWith(nullptr, "CWritableTolbray.WriteCharPtrAndLen");
  return WriteCharPtrAndLen(AsBuffer(self), data, length, 1);
}

PyObject *ToBytesCall(PyObject *self) noexcept {
  if (!zorv::CheckSelf(self, gWritableType, "ToBytes"))
    return gModule.FailWith(nullptr, "CWritableTolbray.ToBytes");
  // The trailing 1 is not read by the buffer methods; their signatures leave that parameter
  // unnamed.
  return ToBytes(AsBuffer(self), 1);
}

PyObject *ResetCall(PyObject *self) noexcept {
  if (!zorv::CheckSelf(self, gWritableType, "Reset"))
    return gModule.FailWith(nullptr, "CWritableTolbray.Reset");
  return Reset(AsBuffer(self), 1);
}

// The vector-call face of a buffer method: its arguments, `self` first, parsed by the method's
// spec into `Call`.
template <FunctionDef &Def, auto Call>
PyObject *BufferFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  // One slot more than the arity of Call, as the specs list `self` among the names.
  PyObject *parsed[zorv::kCallArity<Call> + 1];
  PyObject *const *a = zorv::VectorcallArgs(*Def.params, args, nargsf, kwnames, parsed);
  if (!a) return gModule.FailWith(nullptr, Def.qualname);
  // a[0] is the instance and a + 1 the first of the remaining arguments, which is the split that
  // the Call functions take.
  return zorv::CallWithArgs<Call>(a[0], a + 1);
}

const ArgSpec kObtainArgs = {"ObtainWritableTolbray", 0, 0, nullptr, nullptr};

PyObject *ObtainFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
  // The normal call, with no arguments, skips parsing. Anything else goes to ParseArgs, which
  // raises the error or accepts an empty set of keywords; with no parameters there is nothing to
  // store, hence the null output.
  if (PyVectorcall_NARGS(nargsf) != 0 || kwnames) [[unlikely]] {
    if (!zorv::ParseArgs(kObtainArgs, args, PyVectorcall_NARGS(nargsf), kwnames, nullptr))
      return gModule.FailWith(nullptr, "ObtainWritableTolbray");
  }
  return reinterpret_cast<PyObject *>(ObtainWritableTolbray(1));
}

PyObject *ReleaseFace(PyObject *, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  PyObject *buffer;
  if (!zorv::ParseVectorcall(kReleaseArgs, args, nargsf, kwnames, &buffer))
    return gModule.FailWith(nullptr, "ReleaseWritableTolbray");
  // None is let through on purpose, so that ReleaseWritableTolbray raises its attribute error for
  // it rather than this type error.
  if (buffer != Py_None && !PyObject_TypeCheck(buffer, gWritableType)) {
    RaiseArgType("buffer", "CWritableTolbray", buffer);
    return gModule.FailWith(nullptr, "ReleaseWritableTolbray");
  }
  return ReleaseWritableTolbray(AsBuffer(buffer), 1);
}

PyObject *InitWithBytesFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  PyObject *a[2];
  if (!zorv::ParseMethod(kInitWithBytesArgs, gReaderType, args, nargsf, kwnames, a) ||
      !CheckArgExact(a[1], &PyBytes_Type, "bytes", "s", false))
    return gModule.FailWith(nullptr, "CEncodedTolbrayReader.InitWithBytes");
  return InitWithBytes(AsReader(a[0]), a[1], 1);
}

PyObject *ReadIntFace(PyObject *, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  PyObject *self;
  if (!zorv::ParseMethod(kReadIntArgs, gReaderType, args, nargsf, kwnames, &self))
    return gModule.FailWith(nullptr, "CEncodedTolbrayReader.ReadInt");
  std::uint64_t v = ReadInt(AsReader(self), 1);
  // ReadInt has already recorded the failure under this method's name, so it is not recorded a
  // second time.
  if (v == kReadIntError) return nullptr;
  // The signed conversion has the interpreter's fast path for small and one-digit values.
  if (v <= static_cast<std::uint64_t>(LLONG_MAX))
    return PyLong_FromLongLong(static_cast<long long>(v));
  return PyLong_FromUnsignedLongLong(v);
}

PyObject *ReadTokensFace(PyObject *, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept {
  PyObject *self;
  if (!zorv::ParseMethod(kReadTokensArgs, gReaderType, args, nargsf, kwnames, &self))
    return gModule.FailWith(nullptr, "CEncodedTolbrayReader.ReadTokens");
  return ReadTokens(AsReader(self), 1);
}

PyObject *ReadStrDictFace(PyObject *, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) noexcept {
  PyObject *a[3];
  if (!zorv::ParseMethod(kReadStrDictArgs, gReaderType, args, nargsf, kwnames, a) ||
      !CheckArgExact(a[1], &PyDict_Type, "dict", "d", true))
    return gModule.FailWith(nullptr, "CEncodedTolbrayReader.ReadStrDictInto");
  // The truth test may run Python code, so it is done before ReadStrDictInto starts to read and a
  // failure here consumes no input.
  int strKeys = PyObject_IsTrue(a[2]);
  if (strKeys < 0) return gModule.FailWith(nullptr, "CEncodedTolbrayReader.ReadStrDictInto");
  return ReadStrDictInto(AsReader(a[0]), a[1], strKeys, 1);
}

PyObject *ReadTokenizedFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  PyObject *self;
  if (!zorv::ParseMethod(kReadTokenizedArgs, gReaderType, args, nargsf, kwnames, &self))
    return gModule.FailWith(nullptr, "CEncodedTolbrayReader.ReadTokenizedBytes");
  return ReadTokenizedBytes(AsReader(self), 1);
}

PyObject *ReadBytesFace(PyObject *, PyObject *const *args, size_t nargsf,
                        PyObject *kwnames) noexcept {
  PyObject *a[2];
  if (!zorv::ParseMethod(kReadBytesArgs, gReaderType, args, nargsf, kwnames, a))
    return gModule.FailWith(nullptr, "CEncodedTolbrayReader.ReadBytes");
  Ref index = Ref::steal(PyNumber_Index(a[1]));
  if (!index) return gModule.FailWith(nullptr, "CEncodedTolbrayReader.ReadBytes");
  // A negative number raises OverflowError here. The failure value is also the legitimate 2**64 -
  // 1, so the pending exception decides; that number then fails in ReadBytes as longer than the
  // input.
  unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return gModule.FailWith(nullptr, "CEncodedTolbrayReader.ReadBytes");
  return ReadBytes(AsReader(a[0]), n, 1);
}

// A method of the buffer over its checked work `call`. Bound to a buffer it is the
// interpreter's builtin method: a loop over `write = buf.WriteBytes` is how a buffer is filled
// from Python, and every call of a bound method of ours would take the interpreter's generic
// call path.
#define TOLBRAY_BUFFER_METHOD(def, name, call, spec)                                            \
  FunctionDef def = {name,    "CWritableTolbray." name,  nullptr, BufferFace<def, call>, &spec, \
                     nullptr, zorv::BoundFace<def, call>}

// Each definition passes itself to its face templates, which is how BufferFace finds its spec and
// qualified name. This needs a named object with static storage for each method, so these cannot
// be entries of an array like gReaderMethods.
TOLBRAY_BUFFER_METHOD(gWriteSingleByteDef, "WriteSingleByte", WriteSingleByteCall,
                      kWriteSingleByteArgs);
TOLBRAY_BUFFER_METHOD(gWriteBytesDef, "WriteBytes", WriteBytesCall, kWriteBytesArgs);
TOLBRAY_BUFFER_METHOD(gWriteStrDef, "WriteStr", WriteStrCall, kWriteStrArgs);
TOLBRAY_BUFFER_METHOD(gWriteObjectDef, "WriteObject", WriteObjectCall, kWriteObjectArgs);
TOLBRAY_BUFFER_METHOD(gWriteCharPtrDef, "WriteCharPtrAndLen", WriteCharPtrCall, kWriteCharPtrArgs);
TOLBRAY_BUFFER_METHOD(gToBytesDef, "ToBytes", ToBytesCall, kToBytesArgs);
TOLBRAY_BUFFER_METHOD(gResetDef, "Reset", ResetCall, kResetArgs);

#undef TOLBRAY_BUFFER_METHOD

// Body defines the methods on the type in this order. A new TOLBRAY_BUFFER_METHOD has no effect
// for Python until it is listed here.
FunctionDef *const gWritableMethods[] = {
    &gWriteSingleByteDef, &gWriteBytesDef, &gWriteStrDef, &gWriteObjectDef,
    &gWriteCharPtrDef,    &gToBytesDef,    &gResetDef,
};

// These faces name their spec in their own code as well, so the spec in an entry and the one its
// face parses with must be kept the same.
FunctionDef gReaderMethods[] = {
    {"InitWithBytes", "CEncodedTolbrayReader.InitWithBytes", nullptr, InitWithBytesFace,
     &kInitWithBytesArgs},
    {"ReadInt", "CEncodedTolbrayReader.ReadInt", nullptr, ReadIntFace, &kReadIntArgs},
    {"ReadTokens", "CEncodedTolbrayReader.ReadTokens", nullptr, ReadTokensFace, &kReadTokensArgs},
    {"ReadStrDictInto", "CEncodedTolbrayReader.ReadStrDictInto", nullptr, ReadStrDictFace,
     &kReadStrDictArgs},
    {"ReadTokenizedBytes", "CEncodedTolbrayReader.ReadTokenizedBytes", nullptr, ReadTokenizedFace,
     &kReadTokenizedArgs},
    {"ReadBytes", "CEncodedTolbrayReader.ReadBytes", nullptr, ReadBytesFace, &kReadBytesArgs},
};

FunctionDef gObtainDef = {"ObtainWritableTolbray", "ObtainWritableTolbray", nullptr, ObtainFace,
                          &kObtainArgs};
FunctionDef gReleaseDef = {"ReleaseWritableTolbray", "ReleaseWritableTolbray", nullptr, ReleaseFace,
                           &kReleaseArgs};

// ---- start-up -------------------------------------------------------------------------------

bool Body(zorv::PackageModule &mod) {
  if (!mod.SetGlobal("__doc__",
                     PyUnicode_FromString("Growable byte buffers, their pool, and the reader of "
                                          "encoded analysis-cache strings.")))
    return false;
  // Gives the pool a real object before the two functions that inspect it are exported.
  zorv::SetStatic(_gWritableBufferPool, Py_NewRef(Py_None));
  if (!mod.Export("ObtainWritableTolbray", reinterpret_cast<void *>(ObtainWritableTolbray),
                  sig::kObtainWritableTolbray) ||
      !mod.Export("ReleaseWritableTolbray", reinterpret_cast<void *>(ReleaseWritableTolbray),
                  sig::kReleaseWritableTolbray))
    return false;
  // The writable type has to exist before the first reader does, since ReaderNew calls it to make
  // the scratch buffer.
  if (!mod.MakeType(gWritableType, kWritableSpec)) return false;
  // The cast drops const because AddType takes a plain pointer. The table is the same one that
  // WritableNew stores in each object.
  if (!mod.AddType(gWritableType, const_cast<WritableTolbrayVtable *>(&kWritableVtable)))
    return false;
  if (!mod.MakeType(gReaderType, kReaderSpec)) return false;
  if (!mod.AddType(gReaderType, const_cast<EncodedReaderVtable *>(&kReaderVtable))) return false;

  PyTypeObject *t = mod.ImportType("builtins", "type", kHeapTypeSize, nullptr);
  if (!t) return false;
  // The static takes over the imported reference and releases an earlier one if there was one.
  Py_XSETREF(gTypeType, t);
  t = mod.ImportType("tamsel.lexaro", "_CTextPosInfo", kTextPosInfoSize, &gTextPosInfoVtab);
  if (!t) return false;
  Py_XSETREF(gTextPosInfoType, t);
  // Comes before the text faces are defined, because they and ReadStrDictInto call through
  // gLexaro, whose entries are null until now.
  if (!BindLexaro(mod)) return false;

  if (!DefineTextFaces(mod)) return false;
  for (FunctionDef *def : gWritableMethods)
    if (!mod.DefineMethod(gWritableType, *def)) return false;
  PyObject *pool = PyList_New(0);
  if (!pool) return mod.Fail();
  // From here on released buffers are kept. Until this point an obtain makes a new buffer and a
  // release raises TypeError.
  zorv::SetStatic(_gWritableBufferPool, pool);
  if (!mod.DefineFunction(gObtainDef) || !mod.DefineFunction(gReleaseDef)) return false;
  for (FunctionDef &def : gReaderMethods)
    if (!mod.DefineMethod(gReaderType, def)) return false;
  return mod.SetGlobal("__test__", PyDict_New());
}

}  // namespace

}  // namespace tamsel

PyMODINIT_FUNC PyInit_tolbray() { return tamsel::gModule.Init(); }
