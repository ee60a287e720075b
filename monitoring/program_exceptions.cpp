// Exceptions of the monitored program. A signal handler runs in whatever Python code is
// running when its signal arrives, the debugger's included; its exception is told by the
// traceback.
#include "program_exceptions.h"

#include "xpy_accessors.h"
#include "xpy_objects.h"

namespace xpy {
namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

// Whether the exception came out of a signal handler of the program: a signal arrived while
// Python code of the debugger ran, the interpreter ran the handler there, and it raised. Told
// by the traceback, which then passes through a frame of a Python function installed as a
// signal handler. A failure of the test itself counts as no.
bool RaisedBySignalHandler(PyObject *exc) noexcept {
    Ref tb = Ref::Steal(api.PyObject_GetAttrString(exc, "__traceback__"));
    Ref signal =
        tb && tb.get() != None() ? Ref::Steal(api.PyImport_ImportModule("_signal")) : Ref();
    Ref nsig = signal ? Ref::Steal(api.PyObject_GetAttrString(signal.get(), "NSIG")) : Ref();
    const long long count = nsig ? api.PyLong_AsLongLong(nsig.get()) : -1;
    bool found = false;
    for (long long number = 1; !found && number < count && number < 1024; ++number) {
        Ref handler = Ref::Steal(
            api.PyObject_CallMethod(signal.get(), "getsignal", "i", static_cast<int>(number)));
        Ref code =
            handler ? Ref::Steal(api.PyObject_GetAttrString(handler.get(), "__code__")) : Ref();
        if (!code) {
            api.PyErr_Clear();
            continue;
        }
        for (PyObject *entry = tb.get(); entry && !found; entry = borrow_traceback_next(entry)) {
            PyObject *frame = borrow_traceback_frame(entry);
            Ref frame_code = Ref::Steal(frame ? get_frame_code(frame) : nullptr);
            found = frame_code && frame_code.get() == code.get();
        }
    }
    api.PyErr_Clear();
    return found;
}

}  // namespace

bool IsProgramsException(PyObject *exc) noexcept {
    return IsKeyboardInterrupt(exc) || RaisedBySignalHandler(exc);
}

bool ProgramsExceptionPending() noexcept {
    PyObject *exc = api.PyErr_GetRaisedException();
    if (!exc)
        return false;
    const bool programs = IsProgramsException(exc);
    api.PyErr_SetRaisedException(exc);
    return programs;
}

}  // namespace xpy
