// CPerThread records and their links. A thread's record is registered by thread id in the
// class's `_fPerThreadDict`; from its own thread it is also reached through a capsule in the
// thread state's dictionary (whose destructor discards the record when the thread state goes)
// and through a block in thread-specific storage, which the monitoring callback reads first.
//
// Invariant kept throughout: a record is named by at most one storage block, and then its
// `fPyTssData` names that block; whoever empties one side empties the other, so no block ever
// keeps a pointer to a freed record.
#include "perthread.h"

#include <stdlib.h>
#include <string.h>

#include "xpy_accessors.h"
#include "xpy_module.h"

namespace xpy {

uint32_t gWatchedClassDictChanges = 1;

namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

#define FIELD_OFFSET(name) static_cast<ssize_t>(offsetof(PerThreadFields, name))

MemberDef gMembers[] = {
    {"mod", kMemberObjectEx, FIELD_OFFSET(mod), kMemberReadOnly, nullptr},
    {"fThreadId", kMemberObjectEx, FIELD_OFFSET(fThreadId), kMemberReadOnly, nullptr},
    {"fSteppingEventsNeeded", kMemberBool, FIELD_OFFSET(fSteppingEventsNeeded), 0, nullptr},
    {"fOuterMostFrame", kMemberObjectEx, FIELD_OFFSET(fOuterMostFrame), 0, nullptr},
    {"fStopFrame", kMemberObjectEx, FIELD_OFFSET(fStopFrame), 0, nullptr},
    {"fDontStopLinenoRange", kMemberObjectEx, FIELD_OFFSET(fDontStopLinenoRange), 0, nullptr},
    {"fReturnFrame", kMemberObjectEx, FIELD_OFFSET(fReturnFrame), 0, nullptr},
    {"fStopAtNextLine", kMemberObjectEx, FIELD_OFFSET(fStopAtNextLine), 0, nullptr},
    {"fDebugPolicy", kMemberInt, FIELD_OFFSET(fDebugPolicy), 0, nullptr},
    {"fSuspendLock", kMemberObjectEx, FIELD_OFFSET(fSuspendLock), 0, nullptr},
    {"fCheckSuspendLock", kMemberInt, FIELD_OFFSET(fCheckSuspendLock), 0, nullptr},
    {"fThreadName", kMemberObjectEx, FIELD_OFFSET(fThreadName), kMemberReadOnly, nullptr},
    {"fExitingWithException", kMemberInt, FIELD_OFFSET(fExitingWithException), 0, nullptr},
    {"fSteppingCodeObjects", kMemberObjectEx, FIELD_OFFSET(fSteppingCodeObjects), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#undef FIELD_OFFSET

// The object members that clearing a record releases, in member-table order.
PyObject *PerThreadFields::*const kObjectMembers[] = {
    &PerThreadFields::mod,
    &PerThreadFields::fThreadId,
    &PerThreadFields::fOuterMostFrame,
    &PerThreadFields::fStopFrame,
    &PerThreadFields::fDontStopLinenoRange,
    &PerThreadFields::fReturnFrame,
    &PerThreadFields::fStopAtNextLine,
    &PerThreadFields::fSuspendLock,
    &PerThreadFields::fThreadName,
    &PerThreadFields::fSteppingCodeObjects,
};

int PerThreadInit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept;
void PerThreadFinalize(PyObject *self) noexcept;

long long CurrentThreadIdent() noexcept {
    return static_cast<long long>(api.PyThread_get_thread_ident());
}

PyObject *PerThreadClass(const MonitoringState *state) noexcept { return state->fPerThreadClass; }

// The thread id as a 64-bit integer; false with the conversion's exception.
bool ThreadIdValue(PyObject *thread_id, long long *value) noexcept {
    *value = api.PyLong_AsLongLong(thread_id);
    return !(*value == -1 && ErrorPending());
}

// Class attributes of the module's CPerThread, always by their kept names: these lookups run
// once or more per thread, and a name made from text at each call would stay behind in the
// interpreter's type-attribute cache. NULL (false) with the exception set.
PyObject *GetClassAttribute(MonitoringState *state, AttrNameId name) noexcept {
    PyObject *cls = PerThreadClass(state);
    if (!cls) {
        SetStateClearedError();
        return nullptr;
    }
    return GetAttr(cls, name);
}

bool SetClassAttribute(MonitoringState *state, AttrNameId name, PyObject *value) noexcept {
    PyObject *cls = PerThreadClass(state);
    if (!cls) {
        SetStateClearedError();
        return false;
    }
    return SetAttr(cls, name, value) == 0;
}

// Breaks both sides of a record's storage link.
void UnlinkBlock(PyTssData *block) noexcept {
    if (block->record)
        PerThreadOf(block->record)->fPyTssData = nullptr;
    block->record = nullptr;
    block->tstate = nullptr;
}

// ---- the thread-name callback known to be None --------------------------------------------

// The dictionary watcher: runs inside every change of a watched dictionary (and its
// deallocation), so it only counts.
int CountClassDictChange(int, PyObject *, PyObject *, PyObject *) noexcept {
    if (gWatchedClassDictChanges != 0)
        ++gWatchedClassDictChanges;
    return 0;
}

// Watches the dictionary for the count; false when the interpreter cannot (no watchers, or
// all of them taken).
bool WatchClassDict(PyObject *dict) noexcept {
    static int watcher = -2;
    const InterpreterExtras &extras = Extras();
    if (watcher == -2) {
        watcher = -1;
        if (extras.PyDict_AddWatcher && extras.PyDict_Watch &&
            (watcher = extras.PyDict_AddWatcher(CountClassDictChange)) < 0)
            api.PyErr_Clear();
    }
    if (watcher < 0)
        return false;
    if (extras.PyDict_Watch(watcher, dict) < 0) {
        api.PyErr_Clear();
        return false;
    }
    return true;
}

// The thread-name step found None: remember it when the class's own dictionary holds it. The
// count is read first and the dictionary watched before it is read, so that a change made
// meanwhile leaves a count that is already out of date.
void RememberNoThreadNameCallback(MonitoringState *state) noexcept {
    const uint32_t changes = gWatchedClassDictChanges;
    PyObject *cls = PerThreadClass(state);
    PyObject *(*get_dict)(PyTypeObject *) = Extras().PyType_GetDict;
    if (changes == 0 || !cls || !get_dict)
        return;
    // The kept name was made by the look-up that found None.
    PyObject *name = AttrName(kAttr_fGetThreadNameCallback).Get();
    Ref dict = Ref::Steal(name ? get_dict(reinterpret_cast<PyTypeObject *>(cls)) : nullptr);
    if (!dict) {
        api.PyErr_Clear();
        return;
    }
    if (WatchClassDict(dict.get()) && api.PyDict_GetItem(dict.get(), name) == None())
        state->fThreadNameCallbackNoneAt = changes;
}

PyObject *CreateThreadingLock(MonitoringState *state) noexcept {
    // Looked up at each call (Python code may replace threading.Lock), by the kept name.
    Ref factory =
        Ref::Steal(state->fThreadingModule ? GetAttr(state->fThreadingModule, kAttrLock) : nullptr);
    PyObject *lock = factory ? CallWith(factory.get(), nullptr, 0) : nullptr;
    if (!lock) {
        if (!ErrorPending())
            SetStateClearedError();
        LogFailure(state, "Exception in CreateThreadingLock()\n");
    }
    return lock;
}

// Looks the record's thread id up and removes the entry only when it is this very record: a
// newer record registered under the same id stays. Does nothing once the module is cleared.
int CPerThread_DiscardPerThread_direct(MonitoringState *state, PyObject *record) noexcept {
    if (!state || !PerThreadClass(state))
        return 0;
    PerThreadFields *fields = PerThreadOf(record);
    if (!fields->fThreadId)
        return 0;
    Ref thread_id = Ref::New(fields->fThreadId);
    Ref dict = Ref::Steal(CPerThread_get_fPerThreadDict(state, PerThreadClass(state)));
    if (!dict) {
        LogFailure(state, "Exception in CPerThread_DiscardPerThread_direct()\n");
        return -1;
    }
    Ref found;
    if (LookupItem(dict.get(), thread_id.get(), &found) < 0) {
        LogFailure(state, "Exception in CPerThread_DiscardPerThread_direct()\n");
        return -1;
    }
    if (found.get() != record)
        return 0;
    if (api.PyObject_DelItem(dict.get(), thread_id.get()) < 0) {
        if (!ErrorMatches(api.PyExc_KeyError)) {
            LogFailure(state, "Exception in CPerThread_DiscardPerThread_direct()\n");
            return -1;
        }
        api.PyErr_Clear();
    }
    if (CPerThread_Clear_direct(state, record) < 0) {
        LogFailure(state, "Exception in CPerThread_DiscardPerThread_direct()\n");
        return -1;
    }
    return 0;
}

// Removes the calling thread's old block, then links the record to a new one.
int CPerThread_StorePerThreadForCurrentThreadInPyTss_direct(MonitoringState *state,
                                                            PyObject *record) noexcept {
    if (CPerThread_DetachCurrentPyTssData_direct(state) < 0) {
        LogFailure(state, "CPerThread_StorePerThreadForCurrentThreadInPyTss_direct()\n");
        return -1;
    }
    PyTssData *block = static_cast<PyTssData *>(calloc(1, sizeof(PyTssData)));
    if (!block) {
        api.PyErr_NoMemory();
        LogFailure(state, "CPerThread_StorePerThreadForCurrentThreadInPyTss_direct()\n");
        return -1;
    }
    PerThreadFields *fields = PerThreadOf(record);
    // A block of another thread that still names this record becomes invalid; its owner
    // frees it at its next read.
    if (fields->fPyTssData)
        UnlinkBlock(fields->fPyTssData);
    block->record = record;
    block->tstate = api.PyThreadState_Get();
    if (api.PyThread_tss_set(state->fTssKey, block) != 0) {
        free(block);
        api.PyErr_SetString(api.PyExc_RuntimeError, "PyThread_tss_set() failed");
        LogFailure(state, "CPerThread_StorePerThreadForCurrentThreadInPyTss_direct()\n");
        return -1;
    }
    fields->fPyTssData = block;
    return 0;
}

// Calls the new-per-thread callback with the thread's tracing suspended.
int CallNewPerThreadCreatedCallback(MonitoringState *state, PyObject *record) noexcept {
    Ref callback = Ref::Steal(GetClassAttribute(state, kAttr_fNewPerThreadCreatedCallback));
    if (!callback)
        return -1;
    if (callback.get() == None())
        return 0;
    Ref result = Ref::Steal(CallWithTracingSuspended(callback.get(), record));
    return result ? 0 : -1;
}

int CPerThread_RegisterPerThread_direct(MonitoringState *state, PyObject *record) noexcept {
    if (CPerThread_TryRegisterThreadStateDictCapsule_direct(state, record) < 0) {
        LogFailure(state, "Exception in CPerThread_RegisterPerThread_direct()\n");
        return -1;
    }
    Ref dict = Ref::Steal(CPerThread_get_fPerThreadDict(state, PerThreadClass(state)));
    PyObject *thread_id = PerThreadOf(record)->fThreadId;
    if (!dict || !thread_id || api.PyObject_SetItem(dict.get(), thread_id, record) < 0 ||
        CallNewPerThreadCreatedCallback(state, record) < 0) {
        if (!ErrorPending())
            api.PyErr_SetString(api.PyExc_AttributeError, "fThreadId");
        LogFailure(state, "Exception in CPerThread_RegisterPerThread_direct()\n");
        return -1;
    }
    return 0;
}

// Takes a new reference to `value` into an object field, dropping the old one last.
void SetObjectField(PyObject **field, PyObject *value) noexcept {
    IncRef(value);
    ReplaceField(field, value);
}

int PerThreadInit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    (void)kwargs;
    MonitoringState *state = StateOfInstance(self, reinterpret_cast<void *>(PerThreadInit));
    if (!state)
        return -1;
    PyObject *thread_id = nullptr;
    if (!api.PyArg_ParseTuple(args, "O:CPerThread.__init__", &thread_id))
        return -1;
    if (!PerThreadClass(state)) {
        SetStateClearedError();
        return -1;
    }
    // PyType_GetModule lends its reference.
    Ref module =
        Ref::New(api.PyType_GetModule(reinterpret_cast<PyTypeObject *>(PerThreadClass(state))));
    if (!module)
        return -1;
    Ref keep_self = Ref::New(self);
    PerThreadFields *fields = PerThreadOf(self);
    // The links (capsule, storage block) of a record that is initialised again stay as they
    // are: both still point at this record.
    ReplaceField(&fields->mod, module.release());
    fields->fModuleState = state;
    SetObjectField(&fields->fThreadId, thread_id);
    fields->fSteppingEventsNeeded = 0;
    SetObjectField(&fields->fOuterMostFrame, None());
    SetObjectField(&fields->fStopFrame, None());
    SetObjectField(&fields->fDontStopLinenoRange, None());
    SetObjectField(&fields->fReturnFrame, None());
    SetObjectField(&fields->fStopAtNextLine, False());
    fields->fDebugPolicy = -1;
    PyObject *lock = CreateThreadingLock(state);
    if (!lock) {
        LogFailure(state, "Exception in CPerThread.__init__\n");
        return -1;
    }
    ReplaceField(&fields->fSuspendLock, lock);
    fields->fCheckSuspendLock = 0;
    SetObjectField(&fields->fThreadName, None());
    fields->fExitingWithException = 0;
    PyObject *codes = api.PySet_New(nullptr);
    if (!codes) {
        LogFailure(state, "Exception in CPerThread.__init__\n");
        return -1;
    }
    ReplaceField(&fields->fSteppingCodeObjects, codes);

    if (CPerThread_RegisterPerThread_direct(state, self) < 0) {
        LogFailure(state, "Exception in CPerThread.__init__\n");
        return -1;
    }
    return 0;
}

void PerThreadFinalize(PyObject *self) noexcept {
    SavedException saved;
    PerThreadFields *fields = PerThreadOf(self);
    MonitoringState *state = fields->fModuleState;
    if (!state)
        state = StateOfInstance(self, reinterpret_cast<void *>(PerThreadInit));
    if (!state) {
        api.PyErr_Clear();
        // Without a state only the object members can go.
        for (PyObject *PerThreadFields::*member : kObjectMembers)
            ClearField(&(fields->*member));
    } else if (CPerThread_Clear_direct(state, self) < 0) {
        LogFailure(state, "Exception in CPerThread_finalize()\n");
        api.PyErr_Clear();
    }
}

// ---- Python methods --------------------------------------------------------------------

PyObject *GetPerThread(PyObject *, PyTypeObject *defining_class, PyObject *const *args,
                       size_t nargsf, PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    if (!state)
        return nullptr;
    PyObject *thread_id = nullptr, *create = nullptr;
    const FastcallArgDesc rows[] = {{"thread_id", 0, None(), &thread_id},
                                    {"create", 1, True(), &create},
                                    {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0)
        return FailNull(state, "Exception in CPerThread_GetPerThread()\n");
    return CPerThread_GetPerThread_direct(state, thread_id, create);
}

PyObject *GetAllPerThreads(PyObject *, PyTypeObject *defining_class, PyObject *const *args,
                           size_t nargsf, PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    if (!state)
        return nullptr;
    const FastcallArgDesc rows[] = {{nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0)
        return FailNull(state, "Exception in CPerThread_GetAllPerThreads()\n");
    Ref dict = Ref::Steal(CPerThread_get_fPerThreadDict(state, PerThreadClass(state)));
    PyObject *values = dict ? api.PyMapping_Values(dict.get()) : nullptr;
    if (!values)
        return FailNull(state, "Exception in CPerThread_GetAllPerThreads_direct()\n");
    return values;
}

// Parses the one `callback`=None argument of the three setters.
bool ParseCallback(PyObject *const *args, size_t nargsf, PyObject *kwnames,
                   PyObject **callback) noexcept {
    const FastcallArgDesc rows[] = {{"callback", 0, None(), callback},
                                    {nullptr, 0, nullptr, nullptr}};
    return ParseFastcallArgs(rows, args, nargsf, kwnames) == 0;
}

PyObject *SetDebugPolicyCallback(PyObject *, PyTypeObject *defining_class, PyObject *const *args,
                                 size_t nargsf, PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    if (!state)
        return nullptr;
    PyObject *callback = nullptr;
    if (!ParseCallback(args, nargsf, kwnames, &callback))
        return FailNull(state, "Exception in CPerThread_SetDebugPolicyCallback()\n");
    Ref keep = Ref::New(callback);
    if (!SetClassAttribute(state, kAttr_fDebugPolicyCallback, callback)) {
        LogFailure(state, "Exception in CPerThread_SetDebugPolicyCallback_direct()\n");
        return FailNull(state, "Exception in CPerThread_SetDebugPolicyCallback()\n");
    }
    // A snapshot of the records: the walk sets plain int fields only, but the dictionary may be
    // any mapping that Python code installed.
    Ref dict = Ref::Steal(CPerThread_get_fPerThreadDict(state, PerThreadClass(state)));
    Ref values = Ref::Steal(dict ? api.PyMapping_Values(dict.get()) : nullptr);
    if (!values) {
        LogFailure(state, "Exception in CPerThread_SetDebugPolicyCallback_direct()\n");
        return FailNull(state, "Exception in CPerThread_SetDebugPolicyCallback()\n");
    }
    const ssize_t count = api.PyList_Size(values.get());
    for (ssize_t i = 0; i < count; ++i) {
        PyObject *record = api.PyList_GetItem(values.get(), i);
        if (record && reinterpret_cast<PyObject *>(TypeOf(record)) == PerThreadClass(state))
            PerThreadOf(record)->fDebugPolicy = -1;
    }
    return NewNone();
}

PyObject *SetCallbackAttribute(PyTypeObject *defining_class, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames, AttrNameId attribute, const char *direct_line,
                               const char *method_line) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    if (!state)
        return nullptr;
    PyObject *callback = nullptr;
    if (!ParseCallback(args, nargsf, kwnames, &callback))
        return FailNull(state, method_line);
    if (!SetClassAttribute(state, attribute, callback)) {
        LogFailure(state, direct_line);
        return FailNull(state, method_line);
    }
    return NewNone();
}

PyObject *SetNewPerThreadCreatedCallback(PyObject *, PyTypeObject *defining_class,
                                         PyObject *const *args, size_t nargsf,
                                         PyObject *kwnames) noexcept {
    return SetCallbackAttribute(defining_class, args, nargsf, kwnames,
                                kAttr_fNewPerThreadCreatedCallback,
                                "Exception in CPerThread_SetNewPerThreadCreatedCallback_direct()\n",
                                "Exception in CPerThread_SetNewPerThreadCreatedCallback()\n");
}

PyObject *SetGetThreadNameCallback(PyObject *, PyTypeObject *defining_class, PyObject *const *args,
                                   size_t nargsf, PyObject *kwnames) noexcept {
    return SetCallbackAttribute(defining_class, args, nargsf, kwnames, kAttr_fGetThreadNameCallback,
                                "Exception in CPerThread_SetGetThreadNameCallback_direct()\n",
                                "Exception in CPerThread_SetGetThreadNameCallback()\n");
}

PyObject *GetDebugPolicy(PyObject *self, PyTypeObject *defining_class, PyObject *const *args,
                         size_t nargsf, PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    if (!state)
        return nullptr;
    const FastcallArgDesc rows[] = {{nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0)
        return FailNull(state, "Exception in CPerThread_GetDebugPolicy()\n");
    const int policy = CPerThread_GetDebugPolicy_direct(state, self);
    if (policy == -1 && ErrorPending())
        return FailNull(state, "Exception in CPerThread_GetDebugPolicy()\n");
    return api.PyLong_FromLongLong(policy);
}

PyObject *FindThreadName(PyObject *self, PyTypeObject *defining_class, PyObject *const *args,
                         size_t nargsf, PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    if (!state)
        return nullptr;
    const FastcallArgDesc rows[] = {{nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0 ||
        CPerThread_FindThreadName_direct(state, self) < 0)
        return FailNull(state, "Exception in CPerThread_FindThreadName()\n");
    return api.PyLong_FromLongLong(0);
}

#define METHOD(fn) reinterpret_cast<PyCFunctionAny>(static_cast<MethodFunction>(fn))
constexpr int kMethodFlags = kMethFastcall | kMethKeywords | kMethMethod;

MethodDef gMethods[] = {
    {"GetPerThread", METHOD(GetPerThread), kMethodFlags | kMethClass, nullptr},
    {"GetAllPerThreads", METHOD(GetAllPerThreads), kMethodFlags | kMethClass, nullptr},
    {"SetDebugPolicyCallback", METHOD(SetDebugPolicyCallback), kMethodFlags | kMethClass, nullptr},
    {"SetNewPerThreadCreatedCallback", METHOD(SetNewPerThreadCreatedCallback),
     kMethodFlags | kMethClass, nullptr},
    {"SetGetThreadNameCallback", METHOD(SetGetThreadNameCallback), kMethodFlags | kMethClass,
     nullptr},
    {"GetDebugPolicy", METHOD(GetDebugPolicy), kMethodFlags, nullptr},
    {"FindThreadName", METHOD(FindThreadName), kMethodFlags, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef METHOD

TypeSlot gSlots[] = {
    {kSlotTpInit, reinterpret_cast<void *>(PerThreadInit)},
    {kSlotTpMembers, gMembers},
    {kSlotTpMethods, gMethods},
    {kSlotTpFinalize, reinterpret_cast<void *>(PerThreadFinalize)},
    {0, nullptr},
};

TypeSpec gSpec = {"quenvar.CPerThread", static_cast<int>(sizeof(PerThreadFields)), 0,
                  kTpFlagsBaseType, gSlots};

// Class attributes and the thread-state key (a plain `object()` of the running builtins).
bool InitClassAttributes(MonitoringState *state, PyObject *cls) noexcept {
    const ClassAttribute attributes[] = {{kAttr_fPerThreadDict, true},
                                         {kAttr_fDebugPolicyCallback, false},
                                         {kAttr_fNewPerThreadCreatedCallback, false},
                                         {kAttr_fGetThreadNameCallback, false}};
    if (!SetClassAttributes(cls, attributes))
        return false;
    PyObject *builtins = api.PyEval_GetBuiltins();
    PyObject *object_type = builtins ? api.PyDict_GetItemString(builtins, "object") : nullptr;
    if (!object_type) {
        if (!ErrorPending())
            api.PyErr_SetString(api.PyExc_RuntimeError, "builtin object not found");
        return false;
    }
    state->fThreadStateKey = CallWith(object_type, nullptr, 0);
    return state->fThreadStateKey != nullptr;
}

}  // namespace

TypeSpec *PerThreadTypeSpec() noexcept { return &gSpec; }
MemberDef *PerThreadMembers() noexcept { return gMembers; }

bool CreatePerThreadClass(PyObject *module, MonitoringState *state) noexcept {
    if (!CreateModuleClass(module, &gSpec, "CPerThread", &state->fPerThreadClass))
        return false;
    if (!InitClassAttributes(state, state->fPerThreadClass)) {
        LogFailure(state, "Exception in CPerThread_ClsInit\n");
        return false;
    }
    return true;
}

int ResetPerThreads(MonitoringState *state) noexcept {
    if (CPerThread_DetachCurrentPyTssData_direct(state) < 0)
        return -1;
    if (state->fThreadStateKey) {
        Ref key = Ref::New(state->fThreadStateKey);
        if (PyObject *dict = api.PyThreadState_GetDict()) {
            // Dropping the capsule discards the calling thread's record (Python code may run).
            if (api.PyDict_DelItem(dict, key.get()) < 0)
                api.PyErr_Clear();
        }
    }
    if (!PerThreadClass(state))
        return 0;
    Ref cls = Ref::New(PerThreadClass(state));
    Ref dict = Ref::Steal(CPerThread_get_fPerThreadDict(state, cls.get()));
    if (!dict)
        return -1;
    if (!CallClear(dict.get()))
        return -1;
    const AttrNameId callbacks[] = {kAttr_fDebugPolicyCallback, kAttr_fNewPerThreadCreatedCallback,
                                    kAttr_fGetThreadNameCallback};
    for (AttrNameId name : callbacks)
        if (SetAttr(cls.get(), name, None()) < 0)
            return -1;
    return 0;
}

PyObject *CPerThread_get_fPerThreadDict(MonitoringState *state, PyObject *cls) noexcept {
    if (!cls) {
        SetStateClearedError();
        LogFailure(state, "Exception in CPerThread_get_fPerThreadDict()\n");
        return nullptr;
    }
    PyObject *dict = GetAttr(cls, kAttr_fPerThreadDict);
    if (dict)
        return dict;
    if (!ErrorMatches(api.PyExc_AttributeError)) {
        LogFailure(state, "Exception in CPerThread_get_fPerThreadDict()\n");
        return nullptr;
    }
    api.PyErr_Clear();
    dict = api.PyDict_New();
    if (!dict || SetAttr(cls, kAttr_fPerThreadDict, dict) < 0) {
        if (dict)
            DecRef(dict);
        LogFailure(state, "Exception in CPerThread_get_fPerThreadDict()\n");
        return nullptr;
    }
    return dict;
}

PyObject *CPerThread_GetPerThreadFromPyTss_direct(MonitoringState *state) noexcept {
    PyTssData *block = CurrentBlock(state);
    if (!block)
        return NewNone();
    PyObject *record = ValidRecordOf(block);
    if (!record) {
        if (CPerThread_DetachCurrentPyTssData_direct(state) < 0)
            api.PyErr_Clear();
        return NewNone();
    }
    IncRef(record);
    return record;
}

int CPerThread_DetachCurrentPyTssData_direct(MonitoringState *state) noexcept {
    PyTssData *block = CurrentBlock(state);
    if (!block)
        return 0;
    if (api.PyThread_tss_set(state->fTssKey, nullptr) != 0) {
        // The storage still names the block, so it stays allocated.
        api.PyErr_SetString(api.PyExc_RuntimeError, "PyThread_tss_set() failed");
        return -1;
    }
    UnlinkBlock(block);
    free(block);
    return 0;
}

int CPerThread_TryRegisterThreadStateDictCapsule_direct(MonitoringState *state,
                                                        PyObject *record) noexcept {
    PerThreadFields *fields = PerThreadOf(record);
    if (fields->fThreadStateCapsule)
        return 0;
    long long thread_id = 0;
    if (!fields->fThreadId) {
        api.PyErr_SetString(api.PyExc_AttributeError, "fThreadId");
        LogFailure(state, "Failure in CPerThread_TryRegisterThreadStateDictCapsule_direct()\n");
        return -1;
    }
    if (!ThreadIdValue(fields->fThreadId, &thread_id)) {
        LogFailure(state, "Failure in CPerThread_TryRegisterThreadStateDictCapsule_direct()\n");
        return -1;
    }
    if (thread_id != CurrentThreadIdent())
        return 0;
    PyObject *dict = api.PyThreadState_GetDict();
    if (!dict || !state->fThreadStateKey) {
        api.PyErr_SetString(api.PyExc_RuntimeError, "No PyThreadState dict");
    } else {
        Ref keep_dict = Ref::New(dict);
        IncRef(record);  // the capsule's reference
        Ref capsule = Ref::Steal(api.PyCapsule_New(record, nullptr, CPerThread_CapsuleDestructor));
        if (!capsule) {
            DecRef(record);
        } else {
            fields->fThreadStateCapsule = capsule.get();
            // Replacing an older capsule runs its destructor, which discards only its own record.
            if (api.PyDict_SetItem(dict, state->fThreadStateKey, capsule.get()) == 0)
                return 0;
            // Not stored: dropping `capsule` below runs the destructor, which empties the field.
        }
    }
    LogFailure(state, "Exception in CPerThread_RegisterThreadStateDictCapsule_direct()\n");
    LogFailure(state, "Failure in CPerThread_TryRegisterThreadStateDictCapsule_direct()\n");
    return -1;
}

PyObject *CPerThread_GetPerThread_direct(MonitoringState *state, PyObject *thread_id,
                                         PyObject *create) noexcept {
    bool current = true;
    Ref record;
    if (thread_id != None()) {
        long long value = 0;
        if (!ThreadIdValue(thread_id, &value))
            return FailNull(state, "Exception in CPerThread_GetPerThread_direct()\n");
        current = value == CurrentThreadIdent();
    }
    if (current) {
        record = Ref::Steal(CPerThread_GetPerThreadFromPyTss_direct(state));
        if (record.get() != None())
            return record.release();
        record = Ref();
        PyObject *dict = api.PyThreadState_GetDict();
        if (!dict) {
            api.PyErr_SetString(api.PyExc_RuntimeError, "No PyThreadState dict");
            return FailNull(state, "Exception in CPerThread_GetPerThread_direct()\n");
        }
        if (PyObject *capsule = state->fThreadStateKey
                                    ? api.PyDict_GetItem(dict, state->fThreadStateKey)
                                    : nullptr) {
            if (void *pointer = api.PyCapsule_GetPointer(capsule, nullptr))
                record = Ref::New(static_cast<PyObject *>(pointer));
            else
                api.PyErr_Clear();
        }
    }
    if (!record) {
        // The slow road: the class's dictionary by thread id, made when asked to.
        Ref key = current && thread_id == None()
                      ? Ref::Steal(api.PyLong_FromLongLong(CurrentThreadIdent()))
                      : Ref::New(thread_id);
        Ref dict =
            key ? Ref::Steal(CPerThread_get_fPerThreadDict(state, PerThreadClass(state))) : Ref();
        if (dict && LookupItem(dict.get(), key.get(), &record) == 0 && !record) {
            const int make = CreateFlag(create);
            if (make > 0) {
                PyObject *args[] = {key.get()};
                record = Ref::Steal(CallWith(PerThreadClass(state), args, 1));
            } else if (make == 0) {
                record = Ref::New(None());
            }
        }
        if (!record) {
            LogFailure(state, "Exception in CPerThread_SlowGetPerThread_direct ()\n");
            return FailNull(state, "Exception in CPerThread_GetPerThread_direct()\n");
        }
        if (!current)
            return record.release();
    }
    // Only the module's records carry links; None and other objects that Python code stored
    // in the dictionary are handed back as they are.
    if (!IsPerThread(state, record.get()))
        return record.release();
    if (CPerThread_TryRegisterThreadStateDictCapsule_direct(state, record.get()) < 0)
        return FailNull(state, "Exception in CPerThread_GetPerThread_direct()\n");
    // Registering may have run Python code (an older capsule's destructor): the record may
    // have been cleared meanwhile, and then it is not linked again.
    if (PerThreadOf(record.get())->fModuleState &&
        CPerThread_StorePerThreadForCurrentThreadInPyTss_direct(state, record.get()) < 0)
        return FailNull(state, "Exception in CPerThread_GetPerThread_direct()\n");
    return record.release();
}

void CPerThread_CapsuleDestructor(PyObject *capsule) noexcept {
    // May run while the interpreter tears a thread state down, with an exception pending.
    SavedException saved;
    void *pointer = nullptr;
    if (api.PyCapsule_SetDestructor(capsule, nullptr) < 0 ||
        !(pointer = api.PyCapsule_GetPointer(capsule, nullptr))) {
        api.PyErr_Clear();
        return;
    }
    PyObject *record = static_cast<PyObject *>(pointer);
    PerThreadFields *fields = PerThreadOf(record);
    Ref module = Ref::New(fields->mod);
    if (fields->fThreadStateCapsule == capsule)
        fields->fThreadStateCapsule = nullptr;
    MonitoringState *state = fields->fModuleState;
    if (CPerThread_DiscardPerThread_direct(state, record) < 0) {
        LogFailure(state, "Exception in CPerThread_CapsuleDestructor()\n");
        api.PyErr_Clear();
    }
    DecRef(record);  // the capsule's reference
    module = Ref();
}

int CPerThread_Clear_direct(MonitoringState *state, PyObject *record) noexcept {
    PerThreadFields *fields = PerThreadOf(record);
    Ref keep = Ref::New(record);
    if (PyObject *capsule = fields->fThreadStateCapsule) {
        fields->fThreadStateCapsule = nullptr;
        if (api.PyCapsule_SetDestructor(capsule, nullptr) < 0) {
            LogFailure(state, "Exception in CPerThread_Clear_direct()\n");
            return -1;
        }
        // The capsule no longer owns the record; when it is the calling thread's entry it goes
        // too, so that no lookup finds a capsule naming a record that may be freed.
        if (state && state->fThreadStateKey) {
            if (PyObject *dict = api.PyThreadState_GetDict()) {
                if (api.PyDict_GetItem(dict, state->fThreadStateKey) == capsule &&
                    api.PyDict_DelItem(dict, state->fThreadStateKey) < 0)
                    api.PyErr_Clear();
            }
        }
        DecRef(record);
    }
    if (PyTssData *block = fields->fPyTssData) {
        UnlinkBlock(block);
        if (state && state->fTssKey && api.PyThread_tss_get(state->fTssKey) == block) {
            if (api.PyThread_tss_set(state->fTssKey, nullptr) != 0) {
                api.PyErr_SetString(api.PyExc_RuntimeError, "PyThread_tss_set() failed");
                LogFailure(state, "Failure in CPerThread_DetachPyTssData_direct()\n");
            } else {
                free(block);
            }
        }
        // A block of another thread stays, zeroed: its owner frees it at its next read.
    }
    fields->fModuleState = nullptr;
    for (PyObject *PerThreadFields::*member : kObjectMembers)
        ClearField(&(fields->*member));
    return 0;
}

int CPerThread_GetDebugPolicy_direct(MonitoringState *state, PyObject *record) noexcept {
    if (!IsPerThread(state, record)) {
        if (!PerThreadClass(state))
            SetStateClearedError();
        else
            api._PyErr_BadInternalCall(__FILE__, __LINE__);
        return -1;
    }
    PerThreadFields *fields = PerThreadOf(record);
    if (fields->fDebugPolicy != -1)
        return fields->fDebugPolicy;
    Ref callback = Ref::Steal(GetClassAttribute(state, kAttr_fDebugPolicyCallback));
    if (!callback) {
        if (ErrorMatches(api.PyExc_AttributeError)) {
            api.PyErr_Clear();
            if (SetClassAttribute(state, kAttr_fDebugPolicyCallback, None()))
                callback = Ref::New(None());
        }
        if (!callback) {
            LogFailure(state, "Exception in CPerThread_get_fDebugPolicyCallback()\n");
            return -1;
        }
    }
    if (callback.get() == None()) {
        fields->fDebugPolicy = 1;
        return 1;
    }
    Ref keep = Ref::New(record);
    // A record cleared meanwhile has no thread id left: the callback then gets None.
    Ref thread_id = Ref::New(fields->fThreadId ? fields->fThreadId : None());
    if (DPOutput *output = InitialCallbacksOutput(state))
        LogLine(output, state->fLogData,
                "CPerThread_GetDebugPolicy_direct(): calling %s (per_thread.fThreadId=%s)\n",
                Repr{callback.get()}, Repr{thread_id.get()});
    PyObject *args[] = {thread_id.get()};
    Ref result = Ref::Steal(CallWith(callback.get(), args, 1));
    long long value = -1;
    if (!result || ((value = api.PyLong_AsLongLong(result.get())) == -1 && ErrorPending())) {
        fields->fDebugPolicy = -1;
        LogFailure(state, "Exception in CPerThread_GetDebugPolicy_direct()\n");
        return -1;
    }
    fields->fDebugPolicy = static_cast<int32_t>(value);
    if (DPOutput *output = InitialCallbacksOutput(state))
        LogLine(output, state->fLogData,
                "CPerThread_GetDebugPolicy_direct(): policy returned is %i "
                "(per_thread.fThreadId=%s)\n",
                static_cast<int>(fields->fDebugPolicy), Repr{thread_id.get()});
    return fields->fDebugPolicy;
}

int CPerThread_FindThreadName_direct(MonitoringState *state, PyObject *record) noexcept {
    PerThreadFields *fields = PerThreadOf(record);
    // A cleared record (no name member at all) is left alone.
    if (!fields->fThreadName || fields->fThreadName != None() || NoThreadNameCallback(state))
        return 0;
    Ref callback = Ref::Steal(GetClassAttribute(state, kAttr_fGetThreadNameCallback));
    if (!callback) {
        LogFailure(state, "Exception in CPerThread_FindThreadName_direct()\n");
        return -1;
    }
    if (callback.get() == None()) {
        RememberNoThreadNameCallback(state);
        return 0;
    }
    Ref keep = Ref::New(record);
    PyObject *args[] = {record};
    PyObject *name = CallWith(callback.get(), args, 1);
    if (!name) {
        LogFailure(state, "Exception in CPerThread_FindThreadName_direct()\n");
        return -1;
    }
    ReplaceField(&fields->fThreadName, name);
    return 0;
}

}  // namespace xpy
