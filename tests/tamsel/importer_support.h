// What the test-only native importers of the tamsel modules share: the argument count and type
// tests of their faces, and the result checks that turn a broken half of a native contract (a
// result beside an exception, a failure without one) into SystemError.
#pragma once

#include <Python.h>

namespace tamsel::test {

inline bool Need(const char *fn, Py_ssize_t given, Py_ssize_t n) noexcept {
  if (given == n) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", fn, n, given);
  return false;
}

template <class T>
bool Typed(PyObject *o, PyTypeObject *type, T **out) noexcept {
  if (!PyObject_TypeCheck(o, type)) {
    PyErr_Format(PyExc_TypeError, "%s expected", type->tp_name);
    return false;
  }
  *out = reinterpret_cast<T *>(o);
  return true;
}

// An integer result whose error value is `err`.
inline PyObject *IntResult(long long v, long long err) noexcept {
  if (PyErr_Occurred()) {
    if (v == err) return nullptr;
    PyErr_Format(PyExc_SystemError, "result %lld returned with an exception set", v);
    return nullptr;
  }
  return PyLong_FromLongLong(v);
}

inline PyObject *ObjResult(PyObject *r) noexcept {
  if (r && PyErr_Occurred()) {
    Py_DECREF(r);
    PyErr_SetString(PyExc_SystemError, "object returned with an exception set");
    return nullptr;
  }
  if (!r && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "NULL without an exception");
  return r;
}

}  // namespace tamsel::test
