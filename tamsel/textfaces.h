// The fifteen inline text functions as module functions of the module that compiles them, and
// the bindings to lexaro through which the inline functions reach it.
#pragma once

#include <Python.h>

#include "frame.h"

namespace tamsel {

// Creates and binds the functions in their published order. False with the exception set.
bool DefineTextFaces(zorv::PackageModule &mod) noexcept;

// Fills this module's gLexaro from lexaro's capsule table (in every module but lexaro itself,
// which fills it directly). False with the exception set.
bool BindLexaro(zorv::PackageModule &mod) noexcept;

}  // namespace tamsel
