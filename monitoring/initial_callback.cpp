// CInitialCallback.Callback, the debugger's fast path for sys.monitoring events. The frequent
// answers (forked child, the debugger's own code, a LINE event without a breakpoint while
// nothing steps or waits) come before any per-thread work and, once the code object has its
// record, without running Python code.
//
// Python code may run at several points (a membership test's __eq__, the debug-policy and
// thread-name callbacks, the suspend lock, the second callback); it may call reset(), which
// empties the records' fields. Records, sets and locks are therefore held by strong
// references across those points and their fields are read again afterwards.
//
// A failure of the debugger's own is logged, reported through LogException and removed: the
// program never sees it. The program's own exceptions that arrive while the callback runs (a
// KeyboardInterrupt, what its signal handlers raise) leave the callback instead and reach the
// program at the event, as they would without a debugger.
#include "initial_callback.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include "percode.h"
#include "perthread.h"
#include "program_exceptions.h"
#include "xpy_accessors.h"

namespace xpy {
namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

// ---- process id ----------------------------------------------------------------------------

int32_t gProcessId = 0;

void RefreshProcessIdInChild() { gProcessId = static_cast<int32_t>(getpid()); }

void WatchProcessId() noexcept {
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    gProcessId = static_cast<int32_t>(getpid());
    pthread_atfork(nullptr, nullptr, RefreshProcessIdInChild);
}

// ---- helpers -------------------------------------------------------------------------------

#define FIELD_OFFSET(name) static_cast<ssize_t>(offsetof(InitialCallbackFields, name))

MemberDef gMembers[] = {
    {"_mod", kMemberObjectEx, FIELD_OFFSET(_mod), kMemberReadOnly, nullptr},
    {"_fSecondCallback", kMemberObjectEx, FIELD_OFFSET(_fSecondCallback), kMemberReadOnly, nullptr},
    {"_fCanReturnDisable", kMemberInt, FIELD_OFFSET(_fCanReturnDisable), kMemberReadOnly, nullptr},
    {"fAnySuspendThread", kMemberInt, FIELD_OFFSET(fAnySuspendThread), 0, nullptr},
    {"fSteppingEventsNeededEveryThread", kMemberInt, FIELD_OFFSET(fSteppingEventsNeededEveryThread),
     0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#undef FIELD_OFFSET

inline InitialCallbackFields *CallbackFieldsOf(PyObject *obj) noexcept {
    return FieldsOf<InitialCallbackFields>(obj);
}

// The interpreter accepts DISABLE only from its local events (ids 1 << 0 to 1 << 9); any
// other answer of DISABLE raises ValueError in the monitored program.
inline bool EventCanBeDisabled(int32_t event_id) noexcept {
    return event_id > 0 && (event_id & (event_id - 1)) == 0 && event_id < (1 << 10);
}

// None as a new reference on the fast path. The module loads only into interpreters with
// sys.monitoring (3.12 and later), where None is immortal: its count is never moved, as the
// interpreter's own Py_RETURN_NONE does.
inline PyObject *ImmortalNone() noexcept { return None(); }

// errno as the monitored program left it, written back on every way out (a saved 0 is never
// written back, so whatever the debugger's Python side left then stays).
class ErrnoKeeper {
public:
    // The thread's errno cell is found once: the restore needs no second lookup.
    explicit ErrnoKeeper(bool keep) noexcept
        : cell_(keep ? &errno : nullptr), saved_(cell_ ? *cell_ : 0) {}
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
    ~ErrnoKeeper() {
        if (saved_ != 0)
            *cell_ = saved_;
    }

private:
    int *cell_;
    int saved_;
};

// Reports the pending exception through LogException(None, True) and removes it. The
// monitored program's own handled exception is put back afterwards. An exception of the
// program that interrupts LogException itself is left pending.
void CallLogExceptionWithCurrentRaisedException(MonitoringState *state) noexcept {
    LogFailure(state, "CInitialCallback_Callback() failed and exception suppressed\n");
    PyObject *exc = api.PyErr_GetRaisedException();
    if (!state->fLogException) {
        if (exc)
            DecRef(exc);
        api.PyErr_Clear();
        return;
    }
    if (!exc) {
        LogFailure(state,
                   "CallLogExceptionWithCurrentRaisedException(): PyErr_GetRaisedException() "
                   "returned NULL\n");
        api.PyErr_Clear();
        return;
    }
    Ref raised = Ref::Steal(exc);
    Ref handled = Ref::Steal(api.PyErr_GetHandledException());
    api.PyErr_SetHandledException(raised.get());
    Ref log_exception = Ref::New(state->fLogException);
    PyObject *args[] = {None(), True()};
    Ref result = Ref::Steal(CallWith(log_exception.get(), args, 2));
    if (!result && !ProgramsExceptionPending()) {
        LogFailure(state, "LogException() failed and exception suppressed\n");
        api.PyErr_Clear();
    }
    api.PyErr_SetHandledException(handled.get());
}

// The failure path: NULL when the pending exception is the program's own, which goes on to
// it; otherwise the failure line of the step (when given), the report, and None with nothing
// pending (unless the program's exception interrupted the report).
PyObject *FailurePath(MonitoringState *state, const char *line = nullptr) noexcept {
    if (ProgramsExceptionPending())
        return nullptr;
    if (line)
        LogFailure(state, line);
    CallLogExceptionWithCurrentRaisedException(state);
    if (api.PyErr_Occurred()) [[unlikely]]
        return nullptr;
    return NewNone();
}

// The fields of the record in the code object's extra slot when it can answer the fast LINE
// skip by itself: made with a frame and not the debugger's own code. The slot at this module's
// index only ever holds its records (of CPerCodeObject or a subclass, all with these fields).
// NULL sends the event down the full road (which also reports errors).
inline PerCodeObjectFields *SlotRecordFields(const MonitoringState *state,
                                             PyObject *code) noexcept {
    if (state->fCodeExtraIndex == -1 || TypeOf(code) != api.PyCode_Type)
        return nullptr;
    void *extra = nullptr;
    if (api._PyCode_GetExtra(code, state->fCodeExtraIndex, &extra) < 0) [[unlikely]] {
        api.PyErr_Clear();
        return nullptr;
    }
    if (!extra)
        return nullptr;
    PerCodeObjectFields *fields = FieldsOf<PerCodeObjectFields>(static_cast<PyObject *>(extra));
    if (fields->fNeedsFrameUpdate || fields->fIsInternal != False())
        return nullptr;
    return fields;
}

// The fast LINE skip, in two halves: whether the callback lets LINE events be skipped (a LINE
// event while no thread waits to be suspended and not every thread steps), then whether the
// code's record needs the event: 1 for a breakpoint on the line, a stepping code or no
// breakpoint set; 0 when it needs nothing more; -1 when the membership test failed. Both read
// the fields at each use: Python code run on the way may have changed them.
inline bool CallbackSkipsLines(const InitialCallbackFields *fields, PyObject *line) noexcept {
    return line && fields->fAnySuspendThread == 0 && fields->fSteppingEventsNeededEveryThread == 0;
}

inline int RecordNeedsLine(const PerCodeObjectFields *code, PyObject *line) noexcept {
    if (code->fSteppingEventsNeededCount != 0 || !code->fEnabledBpLinenos ||
        code->fEnabledBpLinenos == None())
        return 1;
    Ref linenos = Ref::New(code->fEnabledBpLinenos);
    return api.PySet_Contains(linenos.get(), line);
}

// Where the full steps would run no Python code and write no log line (the log is off), the events
// of function starts, resumptions, returns and yields are answered from fields alone: the code
// object's record from its extra slot, the thread's record from its valid storage block with its
// name known (or no thread-name callback to ask), its debug policy cached and no thread to suspend.
// What is left of the steps are then the field tests of the decision table. Nothing here takes
// a reference: the slot holds the record, the thread's capsule holds the record its block
// names, and nothing runs that could drop either.
enum class Road { kFull, kSkip, kCall };

inline Road FunctionEventRoad(const MonitoringState *state, const InitialCallbackFields *fields,
                              PyObject *code) noexcept {
    const int32_t event = fields->fEventId;
    const bool returns = event == state->fPyReturnEventId || event == state->fPyYieldEventId;
    if (!returns && event != state->fPyStartEventId && event != state->fPyResumeEventId)
        return Road::kFull;
    if (fields->fAnySuspendThread != 0)
        return Road::kFull;
    const PerCodeObjectFields *per_code = SlotRecordFields(state, code);
    if (!per_code)
        return Road::kFull;
    PyObject *record = ValidRecordOf(CurrentBlock(state));
    if (!record)
        return Road::kFull;
    // A block names only records of the module's class or its subclasses.
    const PerThreadFields *per_thread = PerThreadOf(record);
    if (per_thread->fThreadName == None() && !NoThreadNameCallback(state))
        return Road::kFull;
    if (per_thread->fDebugPolicy == -1)
        return Road::kFull;
    if (per_thread->fDebugPolicy == 0)
        return Road::kSkip;
    if (per_thread->fSteppingEventsNeeded || per_code->fSteppingEventsNeededCount != 0 ||
        !per_code->fEnabledBpLinenos || per_code->fEnabledBpLinenos == None() ||
        (returns && per_code->fReturnEventsNeededCount != 0))
        return Road::kCall;
    return Road::kSkip;
}

// The code object's record: the existing one (updated from the thread's frame when it was
// made without one), or a new one made with that frame.
PyObject *CInitialCallback_GetPerCodeObjectCalledFromCallback(MonitoringState *state,
                                                              PyObject *code) noexcept {
    Ref record = Ref::Steal(CPerCodeObject_GetExistingPerCodeObject_direct(state, code));
    if (!record)
        return nullptr;
    PerCodeObjectFields *fields = nullptr;
    if (record.get() != None()) {
        fields = PerCodeObjectFieldsOf(state, record.get());
        if (!fields)
            return nullptr;
        if (!fields->fNeedsFrameUpdate) [[likely]]
            return record.release();
    }
    PyFrameObject *raw_frame = api.PyThreadState_GetFrame(api.PyThreadState_Get());
    Ref frame = raw_frame ? Ref::Steal(reinterpret_cast<PyObject *>(raw_frame)) : Ref::New(None());
    if (!fields) {
        record = Ref::Steal(MakePerCodeObject(state, code, frame.get()));
        if (!record)
            return nullptr;
        // Whatever the class made must be one of its records before its fields are read.
        fields = PerCodeObjectFieldsOf(state, record.get());
        if (!fields)
            return nullptr;
        // Made here with the frame, or registered meanwhile by another thread without one.
        if (!fields->fNeedsFrameUpdate || frame.get() == None())
            return record.release();
    }
    if (CPerCodeObject_UpdatePathnameFromFrame_direct(state, record.get(), frame.get()) < 0)
        return nullptr;
    return record.release();
}

// The current thread's record: its storage block first, then the full lookup (which makes
// the record). The thread's name is filled in when it has none yet.
PyObject *CInitialCallback_GetPerThreadCalledFromCallback(MonitoringState *state) noexcept {
    Ref record;
    if (PyObject *valid = ValidRecordOf(CurrentBlock(state))) [[likely]]
        record = Ref::New(valid);
    else
        record = Ref::Steal(CPerThread_GetPerThread_direct(state, None(), True()));
    if (!record)
        return nullptr;
    if (IsPerThread(state, record.get()) && PerThreadOf(record.get())->fThreadName == None() &&
        CPerThread_FindThreadName_direct(state, record.get()) < 0)
        return nullptr;
    return record.release();
}

// 1: internal, 0: not, -1: the truth test failed.
int CInitialCallback_Callback_CheckInternal(PerCodeObjectFields *fields) noexcept {
    PyObject *internal = fields->fIsInternal;
    if (!internal || internal == False() || internal == None())
        return 0;
    if (internal == True())
        return 1;
    Ref keep = Ref::New(internal);  // its __bool__ may run Python code
    return api.PyObject_IsTrue(keep.get());
}

// 1: skip the second callback, 0: call it, -1: failure.
int SkipSecondCallback(MonitoringState *state, InitialCallbackFields *self, PyObject *per_thread,
                       PerCodeObjectFields *code, PyObject *line) noexcept {
    DPOutput *output = InitialCallbacksOutput(state);
    const int32_t event = self->fEventId;
    if (output)
        do_dp(output, "  CInitialCallback.SkipSecondCallback(): event id %i; ",
              static_cast<int>(event));
    if (event != state->fLineEventId && event != state->fPyStartEventId &&
        event != state->fPyReturnEventId && event != state->fPyYieldEventId &&
        event != state->fPyResumeEventId) {
        if (output)
            do_dp(output, "%s", "early return of False\n");
        return 0;
    }
    // A None record (stored so by the debugger's Python side) asks for no stepping.
    if (per_thread && IsPerThread(state, per_thread) &&
        PerThreadOf(per_thread)->fSteppingEventsNeeded) {
        if (output)
            do_dp(output, "%s",
                  "per_thread_body->fSteppingEventsNeeded is True, returning False\n");
        return 0;
    }
    if (code->fSteppingEventsNeededCount != 0) {
        if (output)
            do_dp(output, "%s",
                  "per_code_object.fSteppingEventsNeededCount != 0, returning False\n");
        return 0;
    }
    if (!code->fEnabledBpLinenos || code->fEnabledBpLinenos == None()) {
        if (output)
            do_dp(output, "%s", "per_code_object.fEnabledBpLinenos is None, returning False\n");
        return 0;
    }
    if (event == state->fLineEventId && line && line != None()) {
        Ref linenos = Ref::New(code->fEnabledBpLinenos);
        const int found = api.PySet_Contains(linenos.get(), line);
        if (found < 0) {
            LogFailure(state, "Exception in CInitialCallback.SkipSecondCallback():\n");
            if (DPOutput *again = InitialCallbacksOutput(state))
                do_dp(again, "%s", "returning -1 due to failure\n");
            return -1;
        }
        if (found)
            return 0;
    }
    if ((event == state->fPyReturnEventId || event == state->fPyYieldEventId) &&
        code->fReturnEventsNeededCount != 0) {
        if (DPOutput *again = InitialCallbacksOutput(state))
            do_dp(again, "%s", "per_code_object.fReturnEventsNeededCount != 0, returning False\n");
        return 0;
    }
    if (DPOutput *again = InitialCallbacksOutput(state))
        do_dp(again, "%s", "returning True\n");
    return 1;
}

// Parks the thread on its suspend lock while the debugger holds it. 0, or -1 on failure.
int CInitialCallback_SuspendIfNeeded_direct(MonitoringState *state, PyObject *per_thread) noexcept {
    if (!per_thread || !IsPerThread(state, per_thread))
        return 0;
    PerThreadFields *fields = PerThreadOf(per_thread);
    // A record that reset() cleared (from Python code run on the way here) parks nothing.
    if (!fields->fCheckSuspendLock || !fields->fModuleState)
        return 0;
    if (!fields->fSuspendLock) {
        api.PyErr_SetString(api.PyExc_AttributeError, "fSuspendLock");
        LogFailure(state, "CInitialCallback_SuspendIfNeeded_direct() failed\n");
        return -1;
    }
    Ref lock = Ref::New(fields->fSuspendLock);
    Ref thread_id = Ref::New(fields->fThreadId ? fields->fThreadId : None());
    if (DPOutput *output = ThreadingOutput(state)) {
        long long id = api.PyLong_AsLongLong(thread_id.get());
        if (id == -1 && api.PyErr_Occurred())
            api.PyErr_Clear();
        do_dp(output, "fCheckSuspendLock is true; acquiring fSuspendLock: thread_id=%i\n",
              static_cast<int>(id));
    }
    Ref acquired = Ref::Steal(api.PyObject_CallMethod(lock.get(), "acquire", nullptr));
    if (!acquired) {
        LogFailure(state, "CInitialCallback_SuspendIfNeeded_direct() failed\n");
        return -1;
    }
    if (DPOutput *output = ThreadingOutput(state))
        LogLine(output, state->fLogData, "acquired fSuspendLock: thread_id=%s\n",
                Repr{thread_id.get()});
    Ref released = Ref::Steal(api.PyObject_CallMethod(lock.get(), "release", nullptr));
    if (!released) {
        LogFailure(state, "CInitialCallback_SuspendIfNeeded_direct() failed\n");
        return -1;
    }
    if (DPOutput *output = ThreadingOutput(state))
        LogLine(output, state->fLogData, "released fSuspendLock: thread_id=%s\n",
                Repr{thread_id.get()});
    return 0;
}

// The second callback with exactly the arguments received.
PyObject *CallSecondCallback(PyObject *callback, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames) noexcept {
    if (!kwnames)
        return api.PyObject_VectorcallDict(callback, args, nargsf, nullptr);
    const ssize_t nargs = static_cast<ssize_t>(nargsf & ~kVectorcallArgumentsOffset);
    const ssize_t nkw = api.PyTuple_Size(kwnames);
    Ref kwargs = Ref::Steal(api.PyDict_New());
    if (!kwargs)
        return nullptr;
    for (ssize_t i = 0; i < nkw; ++i)
        if (api.PyDict_SetItem(kwargs.get(), api.PyTuple_GetItem(kwnames, i), args[nargs + i]) < 0)
            return nullptr;
    return api.PyObject_VectorcallDict(callback, args, static_cast<size_t>(nargs), kwargs.get());
}

// Step 11's call: the second callback with exactly the arguments received.
PyObject *InvokeSecondCallback(MonitoringState *state, const InitialCallbackFields *fields,
                               PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    if (DPOutput *output = InitialCallbacksOutput(state))
        do_dp(output, "%s", "Initial callback -- invoking second callback\n");
    if (!fields->_fSecondCallback) [[unlikely]] {
        api.PyErr_SetString(api.PyExc_AttributeError, "_fSecondCallback");
        return FailurePath(state);
    }
    // Signal handlers that are due run now, in the program's name: what they raise belongs to
    // the program, not in the debugger's code below.
    if (Extras().PyErr_CheckSignals && Extras().PyErr_CheckSignals() < 0) [[unlikely]]
        return nullptr;
    Ref second = Ref::New(fields->_fSecondCallback);
    PyObject *result = CallSecondCallback(second.get(), args, nargsf, kwnames);
    if (!result)
        return FailurePath(state);
    return result;
}

PyObject *CallbackSteps(MonitoringState *state, InitialCallbackFields *fields,
                        PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept;

PyObject *Callback(PyObject *self, PyTypeObject *defining_class, PyObject *const *args,
                   size_t nargsf, PyObject *kwnames) noexcept {
    InitialCallbackFields *fields = CallbackFieldsOf(self);
    MonitoringState *state = fields->fModuleState;
    if (!state) [[unlikely]] {
        // An object whose __init__ never ran: the defining class still knows the module.
        state = StateOfClass(defining_class);
        if (!state) {
            api.PyErr_Clear();
            return NewNone();
        }
    }

    // 1. A forked child stays silent until the debugger takes it on.
    if (CurrentProcessId() != state->fPid) [[unlikely]]
        return NewNone();

    // The function events that need only field tests while the log is off; errno is saved only
    // before Python code can run.
    if (fields->fEventId != state->fLineEventId && (nargsf & ~kVectorcallArgumentsOffset) != 0 &&
        !InitialCallbacksOutput(state)) {
        const Road road = FunctionEventRoad(state, fields, args[0]);
        if (road == Road::kSkip)
            return ImmortalNone();
        if (road == Road::kCall) {
            ErrnoKeeper errno_keeper(state->fPreserveErrno != 0);
            return InvokeSecondCallback(state, fields, args, nargsf, kwnames);
        }
    }
    ErrnoKeeper errno_keeper(state->fPreserveErrno != 0);
    return CallbackSteps(state, fields, args, nargsf, kwnames);
}

// Steps 2 to 11 in full.
PyObject *CallbackSteps(MonitoringState *state, InitialCallbackFields *fields,
                        PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    // 2. No code object at all.
    const ssize_t nargs = static_cast<ssize_t>(nargsf & ~kVectorcallArgumentsOffset);
    if (nargs < 1) [[unlikely]] {
        api._PyErr_BadInternalCall(__FILE__, __LINE__);
        return FailurePath(state);
    }
    PyObject *code = args[0];
    if (DPOutput *output = InitialCallbacksOutput(state))
        LogLine(output, state->fLogData, "Initial callback called for %s\n second callback is %s\n",
                Repr{code}, Repr{fields->_fSecondCallback ? fields->_fSecondCallback : None()});

    // 6, first: the frequent LINE event of code whose record is in its extra slot, answered
    // from the slot's (borrowed) record. Nothing here runs Python code before the membership
    // test, which holds the set; after a miss the record is not touched again.
    PyObject *line = fields->fEventId == state->fLineEventId && nargs > 1 ? args[1] : nullptr;
    if (CallbackSkipsLines(fields, line)) [[likely]] {
        if (PerCodeObjectFields *slot = SlotRecordFields(state, code)) {
            const int needed = RecordNeedsLine(slot, line);
            if (needed == 0) [[likely]]
                return ImmortalNone();
            if (needed < 0) [[unlikely]]
                return FailurePath(state);
        }
    }

    // 4. The code object's record.
    Ref record = Ref::Steal(CInitialCallback_GetPerCodeObjectCalledFromCallback(state, code));
    if (!record) [[unlikely]]
        return FailurePath(state, "CInitialCallback_GetPerCodeObjectCalledFromCallback() failed\n");
    PerCodeObjectFields *per_code = FieldsOf<PerCodeObjectFields>(record.get());

    // 5. The debugger's own code (records of subclasses are never taken for it).
    if (reinterpret_cast<PyObject *>(TypeOf(record.get())) == state->fPerCodeObjectClass) {
        const int internal = CInitialCallback_Callback_CheckInternal(per_code);
        if (internal < 0) [[unlikely]]
            return FailurePath(state, "CInitialCallback_Callback_CheckInternal() failed\n");
        if (internal) {
            PyObject *result;
            if (fields->_fCanReturnDisable && EventCanBeDisabled(fields->fEventId) &&
                state->fDisable) {
                if (DPOutput *output = InitialCallbacksOutput(state))
                    LogLine(output, state->fLogData, "Disabling monitoring callbacks for %s\n",
                            Repr{record.get()});
                result = state->fDisable;
            } else {
                if (DPOutput *output = InitialCallbacksOutput(state))
                    LogLine(output, state->fLogData, "Ignoring callback for %s\n",
                            Repr{record.get()});
                result = None();
            }
            if (DPOutput *output = InitialCallbacksOutput(state))
                LogLine(output, state->fLogData,
                        "Initial callback -- return after check internal: %s\n", Repr{result});
            IncRef(result);
            return result;
        }
    }

    // 6. A LINE event without a breakpoint on its line while nothing steps or waits (code
    // whose record is not in its extra slot, or was just made).
    if (CallbackSkipsLines(fields, line)) {
        const int needed = RecordNeedsLine(per_code, line);
        if (needed < 0) [[unlikely]]
            return FailurePath(state);
        if (needed == 0)
            return NewNone();
    }

    // 7. The thread's record.
    Ref per_thread = Ref::Steal(CInitialCallback_GetPerThreadCalledFromCallback(state));
    if (!per_thread) [[unlikely]]
        return FailurePath(state, "CInitialCallback_GetPerThreadCalledFromCallback() failed\n");

    // 8. The thread's debug policy.
    if (per_thread.get() == None()) {
        if (DPOutput *output = InitialCallbacksOutput(state))
            do_dp(output, "%s",
                  "CInitialCallback_Callback_CheckDebugPolicy(): per_thread is None\n");
    } else {
        const int policy = CPerThread_GetDebugPolicy_direct(state, per_thread.get());
        if (policy == -1 && api.PyErr_Occurred()) [[unlikely]]
            return FailurePath(state, "CInitialCallback_Callback_CheckDebugPolicy() failed\n");
        if (policy == 0) {
            if (DPOutput *output = InitialCallbacksOutput(state)) {
                do_dp(output, "%s",
                      "CInitialCallback_Callback_CheckDebugPolicy(): debug_policy is 0\n");
                LogLine(output, state->fLogData,
                        "Initial callback -- return after debug policy check: %s\n", Repr{None()});
            }
            return NewNone();
        }
    }

    // 9. Suspension.
    if (fields->fAnySuspendThread &&
        CInitialCallback_SuspendIfNeeded_direct(state, per_thread.get()) < 0)
        return FailurePath(state);

    // 10. Does the debugger need this event?
    const int skip = SkipSecondCallback(state, fields, per_thread.get(), per_code, line);
    if (skip < 0) [[unlikely]]
        return FailurePath(state);
    if (skip) {
        if (DPOutput *output = InitialCallbacksOutput(state))
            do_dp(output, "%s", "Initial callback -- skipping second callback\n");
        return NewNone();
    }

    // 11. Pass it on.
    return InvokeSecondCallback(state, fields, args, nargsf, kwnames);
}

int InitialCallbackInit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    (void)kwargs;
    MonitoringState *state = StateOfInstance(self, reinterpret_cast<void *>(InitialCallbackInit));
    if (!state)
        return -1;
    int event_id = 0, can_return_disable = 0;
    PyObject *second_callback = nullptr;
    if (!api.PyArg_ParseTuple(args, "iOi:CInitialCallback.__init__", &event_id, &second_callback,
                              &can_return_disable))
        return -1;
    Ref cls = Ref::Steal(StateClass(state->fInitialCallbackClass));
    if (!cls)
        return -1;
    PyObject *module = api.PyType_GetModule(reinterpret_cast<PyTypeObject *>(cls.get()));
    if (!module)
        return -1;
    InitialCallbackFields *fields = CallbackFieldsOf(self);
    IncRef(module);
    IncRef(second_callback);
    fields->fModuleState = state;
    fields->fEventId = event_id;
    fields->_fCanReturnDisable = can_return_disable;
    fields->fAnySuspendThread = 0;
    fields->fSteppingEventsNeededEveryThread = 0;
    // Old values of an object initialised again go last: their drop may run Python code.
    ReplaceField(&fields->_mod, module);
    ReplaceField(&fields->_fSecondCallback, second_callback);
    return 0;
}

void InitialCallbackFinalize(PyObject *self) noexcept {
    SavedException saved;
    InitialCallbackFields *fields = CallbackFieldsOf(self);
    ClearField(&fields->_mod);
    ClearField(&fields->_fSecondCallback);
}

MethodDef gMethods[] = {
    {"Callback", reinterpret_cast<PyCFunctionAny>(static_cast<MethodFunction>(Callback)),
     kMethFastcall | kMethKeywords | kMethMethod, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TypeSlot gSlots[] = {
    {kSlotTpInit, reinterpret_cast<void *>(InitialCallbackInit)},
    {kSlotTpMembers, gMembers},
    {kSlotTpMethods, gMethods},
    {kSlotTpFinalize, reinterpret_cast<void *>(InitialCallbackFinalize)},
    {0, nullptr},
};

TypeSpec gSpec = {"quenvar.CInitialCallback", static_cast<int>(sizeof(InitialCallbackFields)), 0,
                  kTpFlagsBaseType, gSlots};

}  // namespace

int32_t CurrentProcessId() noexcept {
    return gProcessId != 0 ? gProcessId : static_cast<int32_t>(getpid());
}

TypeSpec *InitialCallbackTypeSpec() noexcept { return &gSpec; }
MemberDef *InitialCallbackMembers() noexcept { return gMembers; }

bool CreateInitialCallbackClass(PyObject *module, MonitoringState *state) noexcept {
    WatchProcessId();
    return CreateModuleClass(module, &gSpec, "CInitialCallback", &state->fInitialCallbackClass);
}

}  // namespace xpy
