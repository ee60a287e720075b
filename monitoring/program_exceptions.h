// Exceptions of the monitored program, told from the debugger's own failures: both can arrive
// while the debugger's code runs inside the program's thread, and only the debugger's are
// logged and suppressed.
#ifndef ZORV_PROGRAM_EXCEPTIONS_H
#define ZORV_PROGRAM_EXCEPTIONS_H

#include "xpy_c_api.h"

namespace xpy {

// A KeyboardInterrupt (Ctrl-C, interrupt_main), in whatever code it arrived, or what a signal
// handler of the program raised. They go on to the program where it runs, as they do without
// a debugger.
bool IsProgramsException(PyObject *exc) noexcept;

// Whether the pending exception is the program's (it stays pending). Runs Python code when
// the exception has a traceback.
bool ProgramsExceptionPending() noexcept;

}  // namespace xpy

#endif
