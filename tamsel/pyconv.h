// Argument conversions and messages shared by the Python faces of the tamsel modules.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tamsel {

// TypeError of a typed argument: "Argument 's' has incorrect type (expected str, got int)".
inline void RaiseArgType(const char *arg, const char *expected, PyObject *got) noexcept {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg, expected,
               Py_TYPE(got)->tp_name);
}

// Exactly `type`, or None when `noneOk`; otherwise the typed-argument TypeError.
inline bool CheckArgExact(PyObject *o, PyTypeObject *type, const char *typeName, const char *arg,
                          bool noneOk) noexcept {
  if (Py_IS_TYPE(o, type) || (noneOk && o == Py_None)) [[likely]]
    return true;
  RaiseArgType(arg, typeName, o);
  return false;
}

// A signed 64-bit integer argument, through the integer protocol.
inline bool ToSsize(PyObject *o, Py_ssize_t *out) noexcept {
  if (PyLong_CheckExact(o)) [[likely]] {
    *out = PyLong_AsSsize_t(o);
    return !(*out == -1 && PyErr_Occurred());
  }
  PyObject *index = PyNumber_Index(o);
  if (!index) return false;
  *out = PyLong_AsSsize_t(index);
  Py_DECREF(index);
  return !(*out == -1 && PyErr_Occurred());
}

// An integer argument within [lo, hi], with the messages of the compiled modules' own
// conversions to char and unsigned char.
inline bool ToSmallInt(PyObject *o, long lo, long hi, const char *ctype, long *out) noexcept {
  PyObject *index;
  if (PyLong_Check(o)) {
    index = Py_NewRef(o);
  } else {
    index = PyNumber_Index(o);
    if (!index) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "an integer is required");
      }
      return false;
    }
  }
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow > 0 || v > hi || ((overflow < 0 || v < lo) && lo < 0)) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", ctype);
    return false;
  }
  if (overflow < 0 || v < lo) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", ctype);
    return false;
  }
  *out = v;
  return true;
}

inline bool ToUChar(PyObject *o, unsigned char *out) noexcept {
  long v;
  if (!ToSmallInt(o, 0, 255, "unsigned char", &v)) return false;
  *out = static_cast<unsigned char>(v);
  return true;
}

inline bool ToSChar(PyObject *o, char *out) noexcept {
  long v;
  if (!ToSmallInt(o, -128, 127, "char", &v)) return false;
  *out = static_cast<char>(v);
  return true;
}

// The data of a bytes or bytearray argument (subclasses included).
inline bool BufferArg(PyObject *o, const char *arg, const char **data, Py_ssize_t *len) noexcept {
  if (PyBytes_Check(o)) [[likely]] {
    *data = PyBytes_AS_STRING(o);
    *len = PyBytes_GET_SIZE(o);
    return true;
  }
  if (PyByteArray_Check(o)) {
    *data = PyByteArray_AS_STRING(o);  // an empty bytearray gives a valid empty buffer
    *len = PyByteArray_GET_SIZE(o);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' must be bytes or bytearray, not %.200s", arg,
               Py_TYPE(o)->tp_name);
  return false;
}

// The Python faces keep every read and write inside the object they were given.
inline bool CheckEndPos(const char *arg, Py_ssize_t value, Py_ssize_t len) noexcept {
  if (value >= 0 && value <= len) [[likely]]
    return true;
  PyErr_Format(PyExc_ValueError, "%s %zd is outside the buffer of length %zd", arg, value, len);
  return false;
}

// A range [start, end) that is read when start < end.
inline bool CheckReadRange(Py_ssize_t start, Py_ssize_t end, Py_ssize_t len) noexcept {
  if (start >= end || (start >= 0 && end <= len)) [[likely]]
    return true;
  PyErr_Format(PyExc_ValueError, "range %zd:%zd is outside the buffer of length %zd", start, end,
               len);
  return false;
}

}  // namespace tamsel
