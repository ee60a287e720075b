// The frame of the monitoring module quenvar: init function, multi-phase definition, exec
// step, module function table, clear function and reset. Everything it asks
// of the interpreter goes through the binding record, so one file serves 3.12 and 3.13.
#include <string.h>
#include <unistd.h>

#include "dprintf_module.h"
#include "fileops.h"
#include "initial_callback.h"
#include "internal_frames.h"
#include "pathkinds.h"
#include "percode.h"
#include "perfile.h"
#include "perthread.h"
#include "quenvar_state.h"
#include "xpy_accessors.h"
#include "xpy_module.h"

namespace xpy {
namespace {

// Runs the module from import to teardown. The init function widens the class specifications once
// and hands the interpreter a static definition; the exec step then fills one MonitoringState per
// module object with log data, pathname data, classes, constants and the storage key. Module
// functions find that state through their module argument, parse their arguments and mostly pass
// the work to native halves kept elsewhere. reset returns a live state to starting values, while
// the clear function empties it for good. Pathname data is built on the log data, so exec creates
// the log first and the clear function destroys it second.
XPy_C_API_Data &api = global_XPy_C_API_Data;

// ---- class specifications ----------------------------------------------------------------

// In the order in which they are widened; classes that are not built yet are absent.
struct ClassSpec {
    // Points at a static table that is changed in place, so class creation later sees the widened
    // sizes.
    TypeSpec *spec;
    // Ends with an entry whose name is NULL; the widening loop relies on that end mark.
    MemberDef *members;
};

// Set once the first init call has succeeded. Process-wide, like the class specifications it
// guards, not per module object.
int gDefinitionPrepared = 0;
// Counts init calls that got past XPy_Initialize. Just the first may widen, because widening adds
// to the tables and a second pass would shift every offset again.
int gInitPasses = 0;

// Turns offsets counted from the end of the object head into offsets from the start of the object.
// With a head of 16 bytes, a member at offset 16 moves to 32 and a basicsize of 136 becomes 152.
// Must run before the exec step creates the classes from these specifications.
void WidenClassSpecs() noexcept {
    const ClassSpec specs[] = {
        {InitialCallbackTypeSpec(), InitialCallbackMembers()},
        {PerFileTypeSpec(), PerFileMembers()},
        {PerCodeObjectTypeSpec(), PerCodeObjectMembers()},
        {PerThreadTypeSpec(), PerThreadMembers()},
    };
    // The head size is asked for at run time, so the tables need no assumption about the
    // interpreter's object layout.
    const int head = static_cast<int>(ObjectHeadSize());
    for (const ClassSpec &cls : specs) {
        cls.spec->basicsize += head;
        for (MemberDef *member = cls.members; member->name; ++member)
            member->offset += head;
    }
}

// ---- module functions --------------------------------------------------------------------

// The state's pathname data and log data; NULL with RuntimeError once the clear function ran.
FileOpsData *PathnameData(PyObject *module) noexcept {
    // Read from the state on each call and not kept by callers, since reset replaces the record
    // and the clear function sets it to NULL.
    FileOpsData *data = StateOfModule(module)->fFileOpsData;
    if (!data)
        SetStateClearedError();
    return data;
}

DPData *LogData(PyObject *module) noexcept {
    DPData *log = StateOfModule(module)->fLogData;
    if (!log)
        SetStateClearedError();
    return log;
}

// Writable arrays, because the keyword lists are arrays of char * and a C++ string literal does
// not convert to that.
char kPathname[] = "pathname";
char kChecksum[] = "checksum";
char kCallback[] = "callback";
char kDomain[] = "domain";
char kS[] = "s";

// (pathname, checksum=None) by position or keyword. Positional calls, the frequent ones, skip
// the general parser.
bool PathnameArgs(PyObject *args, PyObject *kwargs, const char *format, PyObject **pathname,
                  PyObject **checksum) noexcept {
    *checksum = None();
    // The items are borrowed from the argument tuple, which the caller keeps alive during the
    // call. A count of 0 or 3 falls through to the general parser, which raises the TypeError with
    // the function's name from the format string.
    if (!kwargs) {
        const ssize_t count = api.PyTuple_Size(args);
        if (count == 1 || count == 2) {
            *pathname = api.PyTuple_GetItem(args, 0);
            if (count == 2)
                *checksum = api.PyTuple_GetItem(args, 1);
            return true;
        }
    }
    // Order must match the format: the first name goes with the required O, the second with the
    // optional one. When checksum is not given, the parser leaves *checksum alone, so the None set
    // above stands.
    char *kwlist[] = {kPathname, kChecksum, nullptr};
    return api.PyArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, pathname, checksum) != 0;
}

using PathnameFunction = PyObject *(*)(FileOpsData *, PyObject *, PyObject *) noexcept;

// A module function of (pathname, checksum=None): its arguments, then its native half.
PyObject *PathnameCall(PyObject *module, PyObject *args, PyObject *kwargs, const char *format,
                       PathnameFunction native) noexcept {
    PyObject *pathname = nullptr, *checksum = nullptr;
    if (!PathnameArgs(args, kwargs, format, &pathname, &checksum))
        return nullptr;
    // Fetched after parsing, so that bad arguments are reported as such even on a cleared state,
    // and no record pointer is held while the arguments are parsed.
    FileOpsData *data = PathnameData(module);
    return data ? native(data, pathname, checksum) : nullptr;
}

PyObject *lookup_canonical_pathname_fn(PyObject *module, PyObject *args,
                                       PyObject *kwargs) noexcept {
    // The text after the colon in the format is the function name that the parser puts in its
    // error messages.
    return PathnameCall(module, args, kwargs, "O|O:lookup_canonical_pathname",
                        ModuleLookupCanonicalPathname);
}

PyObject *register_canonical_pathname_fn(PyObject *module, PyObject *args,
                                         PyObject *kwargs) noexcept {
    return PathnameCall(module, args, kwargs, "O|O:register_canonical_pathname",
                        ModuleRegisterCanonicalPathname);
}

PyObject *get_canonical_pathname_fn(PyObject *module, PyObject *args, PyObject *kwargs) noexcept {
    return PathnameCall(module, args, kwargs, "O|O:get_canonical_pathname",
                        ModuleGetCanonicalPathname);
}

PyObject *set_checksum_callback_fn(PyObject *module, PyObject *args, PyObject *kwargs) noexcept {
    // One required argument, accepted by position or as callback=; the reference is borrowed from
    // the call's arguments.
    char *kwlist[] = {kCallback, nullptr};
    PyObject *callback = nullptr;
    if (!api.PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_checksum_callback", kwlist,
                                         &callback))
        return nullptr;
    FileOpsData *data = PathnameData(module);
    return data ? ModuleSetChecksumCallback(data, callback) : nullptr;
}

PyObject *get_checksum_callback_fn(PyObject *module, PyObject *args, PyObject *kwargs) noexcept {
    char *kwlist[] = {nullptr};
    if (!api.PyArg_ParseTupleAndKeywords(args, kwargs, ":get_checksum_callback", kwlist))
        return nullptr;
    FileOpsData *data = PathnameData(module);
    return data ? ModuleGetChecksumCallback(data) : nullptr;
}

PyObject *set_dprintf_file_fn(PyObject *module, PyObject *args) noexcept {
    PyObject *file_obj = nullptr;
    // The n format unit writes a Py_ssize_t, so both variables need the full ssize_t width; an int
    // here would be overrun.
    ssize_t fileno = -1, win32_handle = 0;
    if (!api.PyArg_ParseTuple(args, "Onn:set_dprintf_file", &file_obj, &fileno, &win32_handle))
        return nullptr;
    DPData *log = LogData(module);
    return log ? ModuleSetDPrintfFile(log, file_obj, fileno, win32_handle) : nullptr;
}

PyObject *set_dprintf_mask_fn(PyObject *module, PyObject *args) noexcept {
    int mask = 0;
    if (!api.PyArg_ParseTuple(args, "i:set_dprintf_mask", &mask))
        return nullptr;
    DPData *log = LogData(module);
    return log ? ModuleSetDPrintfMask(log, mask) : nullptr;
}

PyObject *get_dprintf_mask_fn(PyObject *module, PyObject *args) noexcept {
    if (!api.PyArg_ParseTuple(args, ":get_dprintf_mask"))
        return nullptr;
    DPData *log = LogData(module);
    return log ? ModuleGetDPrintfMask(log) : nullptr;
}

PyObject *dprintf_fn(PyObject *module, PyObject *args, PyObject *kwargs) noexcept {
    char *kwlist[] = {kDomain, kS, nullptr};
    // Matches the n in the format, which stores a full ssize_t; s stays a borrowed object of
    // whatever type, handed on unconverted.
    ssize_t domain = 0;
    PyObject *s = nullptr;
    if (!api.PyArg_ParseTupleAndKeywords(args, kwargs, "nO:dprintf", kwlist, &domain, &s))
        return nullptr;
    DPData *log = LogData(module);
    return log ? ModuleDPrintf(log, domain, s) : nullptr;
}

// Refreshes the stored process id, which is a snapshot taken in exec and reset. A forked child
// inherits its parent's number in the state until this or reset runs there.
PyObject *UpdateThisProcessPid(PyObject *module, PyObject *const *args, ssize_t nargsf,
                               PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfModule(module);
    // A table with just its end row: the function takes no arguments.
    const FastcallArgDesc rows[] = {{nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, static_cast<size_t>(nargsf), kwnames) < 0)
        return FailNull(state, "Exception in UpdateThisProcessPid\n");
    state->fPid = static_cast<int32_t>(getpid());
    return NewNone();
}

// Adds a signed count to the calling thread's tracing counter, so a caller can undo an earlier +1
// with -1.
PyObject *AddToThreadStateTracing(PyObject *module, PyObject *const *args, ssize_t nargsf,
                                  PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfModule(module);
    PyObject *count = nullptr;
    const FastcallArgDesc rows[] = {{"count", 0, nullptr, &count}, {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, static_cast<size_t>(nargsf), kwnames) < 0)
        return FailNull(state, "Exception in AddToThreadStateTracing\n");
    const long long value = api.PyLong_AsLongLong(count);
    // -1 is a legal count as well as the conversion's error value, so just a pending exception
    // tells the two apart.
    if (value == -1 && api.PyErr_Occurred())
        return FailNull(state, "Exception in AddToThreadStateTracing\n");
    // Keeps the low 32 bits and reads them as signed: -1 becomes 0xFFFFFFFF and then -1 again,
    // while 4294967297 (2^32 + 1) becomes 1.
    add_to_thread_state_tracing(api.PyThreadState_Get(),
                                static_cast<int32_t>(static_cast<uint32_t>(value)));
    return NewNone();
}

// Empties the container that the attribute holds and leaves the attribute bound to the same
// object, so other holders of that object see it empty too. The local reference keeps it alive
// while its entries are dropped. False means an exception is pending.
bool ClearClassAttribute(PyObject *cls, AttrNameId name) noexcept {
    Ref value = Ref::Steal(GetAttr(cls, name));
    return value && CallClear(value.get());
}

bool SetClassAttribute(PyObject *cls, AttrNameId name, PyObject *value) noexcept {
    return SetAttr(cls, name, value) == 0;
}

// Brings a live state back to starting values without rebuilding the module or its classes. Steps
// run in order and the first failure ends the call; nothing is rolled back, so earlier steps keep
// their effect.
PyObject *reset(PyObject *module, PyObject *const *args, ssize_t nargsf,
                PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfModule(module);
    const FastcallArgDesc rows[] = {{nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, static_cast<size_t>(nargsf), kwnames) < 0)
        return FailNull(state, "Exception in quenvar_reset\n");
    // Tested before anything changes, since the steps below write to the log data and build the
    // new pathname data on it.
    if (StateCleared(state) || !state->fLogData) {
        SetStateClearedError();
        return nullptr;
    }

    // The log record is reset in place, not replaced as the pathname data is, so pointers to it
    // stay valid. A mask of 0 leaves no log domain selected.
    clear_dp_data(state->fLogData);
    set_dp_data_mask(state->fLogData, 0);
    state->fPid = static_cast<int32_t>(getpid());

    // The new pathname data is in place before the old one goes: dropping the old checksum
    // callback may run Python code, which must not find a freed record in the state.
    FileOpsData *fresh = create_file_ops_data(state->fLogData);
    // On this failure the old pathname data is still in the state and usable, though the log has
    // already been reset.
    if (!fresh) {
        api.PyErr_NoMemory();
        return FailNull(state, "Exception in quenvar_reset\n");
    }
    FileOpsData *old = state->fFileOpsData;
    state->fFileOpsData = fresh;
    if (old)
        destroy_file_ops_data(old);

    // Each clear() below may run Python code (dropped records and callbacks): the class and
    // dictionary references are read from the state again for every step.
    if (state->fInternalPathnameDict) {
        // The extra reference keeps the dictionary alive if code run by the clearing empties the
        // state's field. The same dictionary object stays in use afterwards.
        Ref dict = Ref::New(state->fInternalPathnameDict);
        if (!CallClear(dict.get()))
            return FailNull(state, "Exception in quenvar_reset\n");
    }
    if (state->fPerFileClass) {
        // Holds the class across all three steps, even if one of them makes the state let go of
        // it. The creation callback goes back to None last, after both dictionaries are empty.
        Ref cls = Ref::New(state->fPerFileClass);
        if (!ClearClassAttribute(cls.get(), kAttr_fPerFilesDict) ||
            !ClearClassAttribute(cls.get(), kAttr_fByChecksum) ||
            !SetClassAttribute(cls.get(), kAttr_fNewPerFileCreatedCallback, None()))
            return FailNull(state, "Exception in quenvar_reset\n");
    }
    if (state->fPerCodeObjectClass) {
        // Read from the state only now, because the per-file step may have run Python code; a
        // field emptied meanwhile skips this block.
        Ref cls = Ref::New(state->fPerCodeObjectClass);
        if (!ClearClassAttribute(cls.get(), kAttr_fPerCodeObjectDict) ||
            !SetClassAttribute(cls.get(), kAttr_fNewPerCodeObjectCreatedCallback, None()))
            return FailNull(state, "Exception in quenvar_reset\n");
    }
    // The calling thread's per-thread links (storage block, thread-state entry), then the
    // class attributes of CPerThread.
    if (ResetPerThreads(state) < 0)
        return FailNull(state, "Exception in quenvar_reset\n");
    return NewNone();
}

// The table has one function pointer type for several signatures. The flags in the row tell the
// interpreter which one to call, so they must agree with the function: kMethFastcall |
// kMethKeywords means an argument array, a count and keyword names, kMethVarargs a tuple.
#define VARARGS_FN(fn) reinterpret_cast<PyCFunctionAny>(fn)

// The interpreter reads this table when it creates a module object and stops at the row with a
// NULL name.
MethodDef gModuleMethods[] = {
    {"lookup_canonical_pathname", VARARGS_FN(lookup_canonical_pathname_fn),
     kMethVarargs | kMethKeywords, nullptr},
    {"register_canonical_pathname", VARARGS_FN(register_canonical_pathname_fn),
     kMethVarargs | kMethKeywords, nullptr},
    {"set_dprintf_file", VARARGS_FN(set_dprintf_file_fn), kMethVarargs,
     "Set the dprintf file. Args are (file_obj, fileno, win32_handle), Invalid fileno is -1; "
     "invalid "
     "win32_handle is 0"},
    {"set_dprintf_mask", VARARGS_FN(set_dprintf_mask_fn), kMethVarargs,
     "Set the dprintf mask -- use bitwise or'd (|'d) kLog* constants"},
    {"get_dprintf_mask", VARARGS_FN(get_dprintf_mask_fn), kMethVarargs, "Get the dprintf mask"},
    {"dprintf", VARARGS_FN(dprintf_fn), kMethVarargs | kMethKeywords,
     "dprintf(domain: int, s: str | callable) -- writes s to dprintf log if enabled for given "
     "domain. The s arg "
     "mayy be a callback to be called if domain is enabled; callable will be called w/o args and "
     "needs to "
     "return a str"},
    {"get_canonical_pathname", VARARGS_FN(get_canonical_pathname_fn), kMethVarargs | kMethKeywords,
     nullptr},
    {"set_checksum_callback", VARARGS_FN(set_checksum_callback_fn), kMethVarargs | kMethKeywords,
     nullptr},
    {"get_checksum_callback", VARARGS_FN(get_checksum_callback_fn), kMethVarargs | kMethKeywords,
     nullptr},
    {"SetInternalPathnameDict", VARARGS_FN(SetInternalPathnameDict), kMethFastcall | kMethKeywords,
     nullptr},
    {"IsInternalFrame", VARARGS_FN(IsInternalFrame), kMethFastcall | kMethKeywords, nullptr},
    {"GetNonInternalFrame", VARARGS_FN(GetNonInternalFrame), kMethFastcall | kMethKeywords,
     nullptr},
    {"GetPathnameKind", VARARGS_FN(GetPathnameKind), kMethFastcall | kMethKeywords, nullptr},
    {"UpdateThisProcessPid", VARARGS_FN(UpdateThisProcessPid), kMethFastcall | kMethKeywords,
     nullptr},
    {"AddToThreadStateTracing", VARARGS_FN(AddToThreadStateTracing), kMethFastcall | kMethKeywords,
     nullptr},
    {"reset", VARARGS_FN(reset), kMethFastcall | kMethKeywords, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- exec ----------------------------------------------------------------------------------

bool SetModuleAttribute(PyObject *module, const char *name, PyObject *value) noexcept {
    return api.PyObject_SetAttrString(module, name, value) == 0;
}

bool SetIntConstant(PyObject *module, const char *name, long long value) noexcept {
    // Setting the attribute takes its own reference, so the one held here is dropped on return. A
    // failed allocation short-circuits to false with its exception pending.
    Ref obj = Ref::Steal(api.PyLong_FromLongLong(value));
    return obj && SetModuleAttribute(module, name, obj.get());
}

// Copies the event numbers of sys.monitoring into the state, for native code to compare without a
// look-up, and publishes the same values as module constants. Values are read from the running
// interpreter, so no number is fixed here.
bool StoreEventIds(PyObject *module, MonitoringState *state, PyObject *monitoring) noexcept {
    Ref events = Ref::Steal(api.PyObject_GetAttrString(monitoring, "events"));
    if (!events)
        return false;
    struct EventId {
        const char *name;
        const char *constant;
        // Points into the state, so one loop can fill five separate fields.
        int32_t *field;
    };
    const EventId ids[] = {
        {"LINE", "kPyLineEventId", &state->fLineEventId},
        {"PY_START", "kPyStartEventId", &state->fPyStartEventId},
        {"PY_RETURN", "kPyReturnEventId", &state->fPyReturnEventId},
        {"PY_YIELD", "kPyYieldEventId", &state->fPyYieldEventId},
        {"PY_RESUME", "kPyResumeEventId", &state->fPyResumeEventId},
    };
    for (const EventId &id : ids) {
        Ref value = Ref::Steal(api.PyObject_GetAttrString(events.get(), id.name));
        if (!value)
            return false;
        const long long number = api.PyLong_AsLongLong(value.get());
        // -1 alone could be a converted value; it counts as a failure only with an exception
        // pending.
        if (number == -1 && api.PyErr_Occurred())
            return false;
        *id.field = static_cast<int32_t>(number);
        if (!SetModuleAttribute(module, id.constant, value.get()))
            return false;
    }
    return true;
}

// Fills a zeroed state step by step. Each result is stored in the state as soon as it exists, so a
// false return at whatever point leaves the clear function able to release exactly what was made.
// False comes with an exception set.
bool ExecSteps(PyObject *module, MonitoringState *state) noexcept {
    PyObject *borrowed_monitoring = api.PySys_GetObject("monitoring");
    // PySys_GetObject sets no exception when the name is missing, so one is raised here; without
    // it the import would fail with no exception set.
    if (!borrowed_monitoring) {
        api.PyErr_SetString(api.PyExc_AttributeError, "No sys.monitoring attribute");
        return false;
    }
    {
        // The borrowed reference is turned into an owned one, since the attribute look-ups that
        // follow may run Python code that rebinds sys.monitoring.
        Ref monitoring = Ref::New(borrowed_monitoring);
        state->fDisable = api.PyObject_GetAttrString(monitoring.get(), "DISABLE");
        if (!state->fDisable || !StoreEventIds(module, state, monitoring.get()))
            return false;
    }

    // Comes before the pathname data, which takes this pointer.
    state->fLogData = create_dp_data();
    if (!state->fLogData) {
        api.PyErr_NoMemory();
        return false;
    }
    state->fFileOpsData = create_file_ops_data(state->fLogData);
    if (!state->fFileOpsData) {
        api.PyErr_NoMemory();
        return false;
    }
    // The state owns this reference until the clear function drops it.
    state->fThreadingModule = api.PyImport_ImportModule("threading");
    if (!state->fThreadingModule)
        return false;

    if (!CreateInitialCallbackClass(module, state))
        return false;
    if (!CreatePerCodeObjectClass(module, state) || !CreatePerFileClass(module, state))
        return false;
    if (!CreatePerThreadClass(module, state))
        return false;

    // Asks the interpreter for a slot in which code objects can carry extra data;
    // FreeCodeObjectExtra is called for a slot's value when its code object goes.
    const ssize_t index = api._PyEval_RequestCodeExtraIndex(FreeCodeObjectExtra);
    if (index < 0) {
        // The interpreter can run out of slots and return a negative index without raising, so an
        // exception is supplied then.
        if (!api.PyErr_Occurred())
            api.PyErr_SetString(api.PyExc_RuntimeError, "No code-extra index available");
        return false;
    }
    state->fCodeExtraIndex = static_cast<int32_t>(index);

    // Starts empty; reset clears it again and does not replace it.
    state->fInternalPathnameDict = api.PyDict_New();
    if (!state->fInternalPathnameDict)
        return false;
    state->fPreserveErrno = 1;
    state->fPid = static_cast<int32_t>(getpid());

    struct Constant {
        const char *name;
        long long value;
    };
    const Constant constants[] = {
        {"kLogOther", kLogOther},
        {"kLogFilenames", kLogFilenames},
        {"kLogCore", kLogCore},
        {"kLogBreakpoints", kLogBreakpoints},
        {"kLogExceptions", kLogExceptions},
        {"kLogIO", kLogIO},
        {"kLogInternalFailures", kLogInternalFailures},
        {"kLogThreading", kLogThreading},
        {"kLogInitialMonitoringCallbacks", kLogInitialMonitoringCallbacks},
        {"kLogSecondMonitoringCallbacks", kLogSecondMonitoringCallbacks},
        {"kRegularPathname", kRegularPathname},
        {"kFrozenImportLibPathname", kFrozenImportLibPathname},
        {"kPseudoPathname", kPseudoPathname},
        {"kZorvShellPathname", kZorvShellPathname},
    };
    // Published for Python callers, so that masks and pathname kinds can be written by name with
    // the same values as the native code uses.
    for (const Constant &constant : constants)
        if (!SetIntConstant(module, constant.name, constant.value))
            return false;

    {
        // The module reference is needed only for the two look-ups; the state keeps the functions
        // themselves.
        Ref trisk = Ref::Steal(api.PyImport_ImportModule("zorvbase.trisk"));
        if (!trisk)
            return false;
        state->fLog = api.PyObject_GetAttrString(trisk.get(), "Log");
        if (!state->fLog)
            return false;
        state->fLogException = api.PyObject_GetAttrString(trisk.get(), "LogException");
        if (!state->fLogException)
            return false;
    }

    void *key = api.PyThread_tss_alloc();
    if (!key) {
        api.PyErr_NoMemory();
        return false;
    }
    // Stored before the key is created, so that if creation fails the clear function still frees
    // the allocation.
    state->fTssKey = key;
    // Zero means success here, as in the other thread-specific storage calls.
    if (api.PyThread_tss_create(key) != 0) {
        api.PyErr_SetString(api.PyExc_RuntimeError,
                            "Unable to create the thread-specific-storage key");
        return false;
    }
    return true;
}

}  // namespace

}  // namespace xpy

using xpy::MonitoringState;

extern "C" {

int quenvar_mod_clear(PyObject *module) noexcept;

// The state's references, for the collector: each class holds its module, so the module, its
// state and its classes make a cycle that the collector can find, and break through the clear
// function, only with them. A module object made apart from the import (a second instance)
// then goes with its last reference, as other objects do.
int quenvar_mod_traverse(PyObject *module, XPy_visitproc visit, void *arg) noexcept {
    MonitoringState *state = xpy::StateOfModule(module);
    if (!state)
        return 0;
    // Includes the two objects held indirectly, the checksum callback and the log's file object,
    // since a cycle may run through either. Must list just references that the state owns: a
    // borrowed one would make the collector's count wrong.
    PyObject *objects[] = {
        state->fInitialCallbackClass,
        state->fDisable,
        state->fThreadingModule,
        state->fPerFileClass,
        state->fPerCodeObjectClass,
        state->fPerThreadClass,
        state->fInternalPathnameDict,
        state->fLog,
        state->fLogException,
        state->fThreadStateKey,
        state->fFileOpsData ? state->fFileOpsData->checksum_callback : nullptr,
        state->fLogData ? state->fLogData->output.file_obj : nullptr,
    };
    // Fields are NULL while exec is under way and after clearing, hence the test. A nonzero result
    // from the visitor must end the walk and be returned unchanged.
    for (PyObject *obj : objects)
        if (obj)
            if (const int stop = visit(obj, arg))
                return stop;
    return 0;
}

__attribute__((visibility("default"))) int quenvar_exec(PyObject *module) noexcept {
    MonitoringState *state = xpy::StateOfModule(module);
    if (!state)
        return -1;
    // Zero is the meaningful empty value for the state: the clear function skips NULL fields, and
    // a zero fThreadNameCallbackNoneAt means that no None callback is remembered.
    memset(state, 0, sizeof *state);
    if (xpy::ExecSteps(module, state))
        return 0;
    // The interpreter does not clear a module whose exec step failed: release what was stored
    // here, keeping the exception.
    xpy::SavedException saved;
    quenvar_mod_clear(module);
    return -1;
}

// Releases what the state holds and leaves NULL behind, so it works on a partly filled state after
// a failed exec, and a repeated call finds nothing more to release.
int quenvar_mod_clear(PyObject *module) noexcept {
    XPy_C_API_Data &api = global_XPy_C_API_Data;
    MonitoringState *state = xpy::StateOfModule(module);
    if (!state) {
        // The collector expects no exception from a clear function, so one left by the state
        // look-up is dropped.
        api.PyErr_Clear();
        return 0;
    }
    // Written first, while the log data still exists.
    if (state->fLogData && state->fLogData->core_output)
        do_dp(state->fLogData->core_output, "%s", "In quenvar_mod_clear\n");
    // Each field is emptied before its object goes, since the drop may run Python code.
    if (FileOpsData *data = state->fFileOpsData) {
        // The pathname data goes before the log data it was built on. From here on PathnameData
        // raises RuntimeError for Python code that still calls the module.
        state->fFileOpsData = nullptr;
        destroy_file_ops_data(data);
    }
    if (DPData *log = state->fLogData) {
        state->fLogData = nullptr;
        free_dp_data(log);
    }
    // Addresses of the fields, not their values, so that the loop can empty the state itself.
    PyObject **fields[] = {
        &state->fInitialCallbackClass, &state->fDisable,      &state->fThreadingModule,
        &state->fPerCodeObjectClass,   &state->fPerFileClass, &state->fPerThreadClass,
        &state->fInternalPathnameDict, &state->fLog,          &state->fLogException,
    };
    for (PyObject **field : fields)
        xpy::ClearField(field);
    if (void *key = state->fTssKey) {
        // Emptied first, so CurrentBlock answers NULL and does not use a freed key.
        // PyThread_tss_free also deletes the key if it was created.
        state->fTssKey = nullptr;
        api.PyThread_tss_free(key);
    }
    xpy::ClearField(&state->fThreadStateKey);
    return 0;
}

__attribute__((visibility("default"))) PyObject *PyInit_quenvar(void) noexcept {
    // Static because the interpreter keeps the pointer after this function returns, and later
    // imports receive the same definition.
    static XPyModuleDef definition = {
        "quenvar",
        nullptr,
        static_cast<int64_t>(sizeof(MonitoringState)),
        reinterpret_cast<PyMethodDef *>(xpy::gModuleMethods),
        nullptr,
        quenvar_exec,
        0,
        0,
        quenvar_mod_traverse,
        quenvar_mod_clear,
        nullptr,
    };
    // A later import in the same process skips the set-up and goes on to a fresh module object,
    // whose state its own exec step fills.
    if (xpy::gDefinitionPrepared)
        return XPyModuleDef_Init(&definition);
    // A failure here leaves both process-wide variables at 0, so another import attempt starts
    // over with specifications that are not yet widened.
    if (XPy_Initialize() != 0)
        return nullptr;
    if (++xpy::gInitPasses == 1)
        xpy::WidenClassSpecs();
    xpy::gDefinitionPrepared = 1;
    return XPyModuleDef_Init(&definition);
}

}  // extern "C"
