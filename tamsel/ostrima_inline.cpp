// tamsel.ostrima: this module's compiled copies of the inline helpers of the source-analysis
// declarations (kinds, nesting levels, the clock, the bracket-aware search), which reach the
// declaring modules through this module's bindings.
#include <Python.h>

#include <cstring>

#include "ostrima_module.h"

namespace tamsel::ostrima {

using zorv::RaiseExpected;
using zorv::RaiseNoLen;
using zorv::Ref;

bool IsDefKind(char kind) noexcept {
  return kind == *gFunctionKind || kind == *gMethodKind || kind == *gUnboundMethodKind;
}
bool IsDefOrClassKind(char kind) noexcept { return IsDefKind(kind) || kind == *gClassKind; }

char GetInfoBytesKind(const char *ibytes, Py_ssize_t len) noexcept {
  if (len >= 2 && ibytes[0] == ':' && ibytes[1] != '\0') return ibytes[1];
  return *gPlainEquivKind;
}

// -1000 with the exception set; a level at either end of the signed range cannot step past it.
Py_ssize_t UpdateNestingLevel(Py_ssize_t level, PyObject *t, bool forward) noexcept {
  if (t == Py_None) {
    RaiseNoLen();
    return -1000;
  }
  if (PyUnicode_GET_LENGTH(t) != 1) return level;
  Py_ssize_t step;
  switch (PyUnicode_READ_CHAR(t, 0)) {
    case '(':
    case '[':
    case '{':
      step = forward ? 1 : -1;
      break;
    case ')':
    case ']':
    case '}':
      step = forward ? -1 : 1;
      break;
    default:
      return level;
  }
  Py_ssize_t r;
  if (__builtin_add_overflow(level, step, &r)) [[unlikely]] {
    PyErr_SetString(PyExc_OverflowError, "nesting level out of range");
    return -1000;
  }
  return r;
}

// -1.0 with the exception set. __TimeFunc is read at every call: Python code may replace it.
double GetNowTime() noexcept {
  Ref f = Ref::take(*gTimeFunc ? *gTimeFunc : Py_None);
  Ref now = Ref::steal(PyObject_CallNoArgs(f.get()));
  if (!now) return -1.0;
  if (PyFloat_CheckExact(now.get())) return PyFloat_AS_DOUBLE(now.get());
  return PyFloat_AsDouble(now.get());
}

// -1 with the exception set.
Py_ssize_t NextNonNestedUtf8PtrIndex(const char *p, Py_ssize_t pos, Py_ssize_t end_pos) noexcept {
  if (pos >= end_pos) return -1;
  switch (p[pos]) {
    case '(':
    case '[':
    case '{':
    case '"':
    case '\'':
      return gNonInlineNextNonNestedUtf8PtrIndex(p, pos, end_pos, 0);
    default:
      return pos + 1;
  }
}

namespace {

inline void AdjustLevel(tNonNestedStruct &s, char c) noexcept {
  if (c == ')' || c == ']' || c == '}')
    --s.level;
  else if (c == '(' || c == '[' || c == '{')
    ++s.level;
}

}  // namespace

// 0, or -1 with the exception set.
int InitNonNestedStruct(NonNestedSearchObject *self, PyObject *to_search, PyObject *to_find,
                        Py_ssize_t start, Py_ssize_t end) noexcept {
  PyObject *bytes = Py_None, *str = Py_None;
  const char *text = nullptr;
  if (PyBytes_Check(to_search)) {
    if (!PyBytes_CheckExact(to_search)) {
      RaiseExpected("bytes", to_search);
      return -1;
    }
    bytes = to_search;
    text = PyBytes_AS_STRING(to_search);
  } else if (PyUnicode_Check(to_search)) {
    if (!PyUnicode_CheckExact(to_search)) {
      RaiseExpected("str", to_search);
      return -1;
    }
    str = to_search;
    text = PyUnicode_AsUTF8(to_search);  // cached in the str, which the record keeps alive
    if (!text) return -1;
  }
  if (to_find == Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return -1;
  }
  if (text) {
    Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(text));
    if (gAssertions) {
      if (start < 0 || start > len || end < 0 || end > len) {
        PyErr_SetNone(PyExc_AssertionError);
        return -1;
      }
    } else {
      // Without assertions the range is kept inside the text rather than read past its end.
      start = start < 0 ? 0 : (start > len ? len : start);
      end = end < 0 ? 0 : (end > len ? len : end);
    }
  }
  // Every test passed: only now is the old text let go.
  // The record points into both texts: it holds them until it is initialised again.
  Py_INCREF(bytes);
  Py_INCREF(str);
  Py_INCREF(to_find);
  Py_SETREF(self->fBytes, bytes);
  Py_SETREF(self->fStr, str);
  Py_SETREF(self->fFindBytes, to_find);
  tNonNestedStruct &s = self->fSearch;
  s.text = text;
  s.find = PyBytes_AS_STRING(to_find);
  s.find_len = PyBytes_GET_SIZE(to_find);
  s.pos = start;
  s.level = 0;
  if (s.find_len == 0) {
    s.end = 0;
  } else {
    s.first = s.find[0];
    s.end = end;
  }
  return 0;
}

// The byte index of the next match, -1 at the end; -2 with the exception set.
Py_ssize_t FindNextNonNestedStruct(NonNestedSearchObject *self) noexcept {
  if (FieldOrNone(self->fBytes) == Py_None && FieldOrNone(self->fStr) == Py_None) return -1;
  tNonNestedStruct &s = self->fSearch;
  while (s.text && s.pos < s.end) {
    Py_ssize_t pos = s.pos;
    char c = s.text[pos];
    s.pos = pos + 1;
    if (s.level == 0 && c == s.first) {
      if (s.find_len == 1) {
        AdjustLevel(s, c);
        return pos;
      }
      if (pos + s.find_len <= s.end && std::memcmp(s.text + pos, s.find, s.find_len) == 0) {
        for (Py_ssize_t k = 0; k < s.find_len; ++k) AdjustLevel(s, s.find[k]);
        s.pos = pos + s.find_len;
        return pos;
      }
    } else if (c == '"' || c == '\'') {
      Py_ssize_t after = gFindStringEndNonNested(&s, pos);
      if (after == -2 && PyErr_Occurred()) return -2;
      s.pos = after > pos + 1 ? after : pos + 1;
    } else {
      AdjustLevel(s, c);
    }
  }
  if (InitNonNestedStruct(self, Py_None, gEmptyBytes, 0, 0) < 0) return -2;
  return -1;
}

}  // namespace tamsel::ostrima
