// Reporting of exceptions raised by Python code that Qt's callbacks run.
#pragma once

#include <Python.h>

namespace harlune {

// Prints the pending exception with its traceback to sys.stderr (recording it as the last
// exception) and clears it. Callers hold the interpreter lock.
inline void PrintAndClearError() noexcept {
  if (PyErr_Occurred()) PyErr_Print();
}

// Takes the interpreter lock for a scope; re-entrant, so Qt code may call in with or
// without it held.
class GilScope {
 public:
  GilScope() noexcept : state_(PyGILState_Ensure()) {}
  ~GilScope() { PyGILState_Release(state_); }
  GilScope(const GilScope &) = delete;
  GilScope &operator=(const GilScope &) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace harlune
