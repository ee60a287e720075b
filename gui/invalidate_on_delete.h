// Marks Python wrappers deleted when the Qt objects they wrap die.
#pragma once

#include <Python.h>

class QObject;

void EnsureInvalidateOnDelete(QObject *o, bool descendants);
// A new list of the existing wrappers of o's descendants, or NULL with an exception set.
PyObject *GetWrappedDescendents(QObject *o);
