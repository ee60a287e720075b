// The fifteen inline text functions as module functions of the module that compiles them.
#pragma once

#include <Python.h>

#include "frame.h"

namespace tamsel {

// Creates and binds the functions in their published order; `findByteDefaults` is the tuple
// (0,) of BytesFindByte's `start`. False with the exception set.
bool DefineTextFaces(zorv::PackageModule &mod, PyObject *findByteDefaults) noexcept;

}  // namespace tamsel
