// CInitialCallback: the object whose bound `Callback` the debugger registers with
// sys.monitoring for one event kind. It answers what needs no debugger attention at once and
// passes the rest to the debugger's second callback, parking threads the debugger suspends.
#ifndef ZORV_INITIAL_CALLBACK_H
#define ZORV_INITIAL_CALLBACK_H

#include <stdint.h>

#include "quenvar_state.h"

namespace xpy {

// Instance fields after the object head, in the class's field order.
struct InitialCallbackFields {
    PyObject *_mod;
    MonitoringState *fModuleState;
    int32_t fEventId;
    PyObject *_fSecondCallback;
    int32_t _fCanReturnDisable;
    int32_t fAnySuspendThread;
    int32_t fSteppingEventsNeededEveryThread;
};

TypeSpec *InitialCallbackTypeSpec() noexcept;
MemberDef *InitialCallbackMembers() noexcept;
// Exec step: the class and its module attribute; false with the exception set.
bool CreateInitialCallbackClass(PyObject *module, MonitoringState *state) noexcept;

// The current process id without a system call: refreshed in the child after every fork.
int32_t CurrentProcessId() noexcept;

}  // namespace xpy

#endif
