// The errors that the package modules raise where compiled code meets an object of the wrong
// kind (None where a typed object was expected, an instance of another class), with the
// interpreter's own messages, and the truth test that answers the constants without a call.
#pragma once

#include <Python.h>

namespace zorv {

// TypeError "Expected %s, got %.200s": the typed test of an exact builtin type.
[[gnu::cold]] inline void RaiseExpected(const char *expected, PyObject *got) noexcept {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(got)->tp_name);
}

// TypeError "Cannot convert %.200s to %.200s": the typed test of a class.
[[gnu::cold]] inline void RaiseCannotConvert(PyObject *got, PyTypeObject *to) noexcept {
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(got)->tp_name,
               to->tp_name);
}

// AttributeError of reading `attr` (at most 30 characters shown) of None.
[[gnu::cold]] inline void RaiseNoneAttribute(const char *attr) noexcept {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
}

// TypeError of len(None).
[[gnu::cold]] inline void RaiseNoLen() noexcept {
  PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
}

// TypeError of None[...] (reading, assigning or deleting an item).
[[gnu::cold]] inline void RaiseNotSubscriptable() noexcept {
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
}

// TypeError of iterating over None.
[[gnu::cold]] inline void RaiseNotIterable() noexcept {
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
}

// The truth of `o`: 1, 0, or -1 with the exception set. True, False and None answer at once;
// any other object may run Python code (__bool__, __len__).
inline int Truth(PyObject *o) noexcept {
  if (o == Py_True) return 1;
  if (o == Py_False || o == Py_None) return 0;
  return PyObject_IsTrue(o);
}

}  // namespace zorv
