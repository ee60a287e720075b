// CPerCodeObject records. Holders of a record: the code object's extra slot (one reference),
// `_fPerCodeObjectDict` (keyed by the record's weak reference to its code) and its file's
// `fKnownPerCodeObjects`; the record holds its code only weakly. The weak reference's
// callback and the slot's free function both unregister the record when the code dies;
// whichever runs second finds nothing left.
//
// One record per code object: equal code objects (a source compiled twice) compare and hash
// alike, so weak references to them make one dictionary key. The slot decides which record
// is a code object's; the dictionary keeps the entry of the first of equal code objects.
#include "percode.h"

#include <stddef.h>
#include <string.h>

#include <utility>

#include "pathkinds.h"
#include "perfile.h"
#include "xpy_accessors.h"

namespace xpy {
namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

int CPerCodeObject_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept;

PerCodeObjectFields *Fields(PyObject *record) noexcept {
    return FieldsOf<PerCodeObjectFields>(record);
}

bool CheckCode(PyObject *code) noexcept {
    if (IsInstance(code, api.PyCode_Type))
        return true;
    api.PyErr_SetString(api.PyExc_TypeError, "code_object must be a PyCodeObject");
    return false;
}

// The working name of a frozen import-machinery module: its frame globals' "__file__", when
// a real frame gives one that is not None.
bool FrozenWorkingName(PyObject *frame, Ref *working) noexcept {
    Ref globals = Ref::Steal(api.PyFrame_GetGlobals(reinterpret_cast<PyFrameObject *>(frame)));
    if (!globals)
        return false;
    PyObject *key = AttrName(kAttr__file__).Get();
    if (!key)
        return false;
    Ref value;
    if (LookupItem(globals.get(), key, &value) < 0)
        return false;
    if (value && value.get() != None())
        *working = std::move(value);
    return true;
}

PyObject *ReportPathname(MonitoringState *state, PyObject *working) noexcept {
    size_t size = 0;
    Ref encoded;
    const char *text = PathnameTextOf(working, &size, &encoded);
    if (!text)
        return nullptr;
    if (size == 0) {
        api.PyErr_SetString(api.PyExc_ValueError, "pathname cannot be empty");
        return nullptr;
    }
    if (RejectEmbeddedNul(text, size, "pathname"))
        return nullptr;
    FileOpsData *data = state->fFileOpsData;
    // get_absname's trace lines may reset the module; absname belongs to this data.
    FileOpsUse use(data);
    const char *absname = data ? get_absname(data, text) : nullptr;
    if (!absname) {
        if (!api.PyErr_Occurred())
            api.PyErr_SetString(api.PyExc_RuntimeError,
                                "get_absname() returned NULL without setting the exception");
        return nullptr;
    }
    if (strcmp(absname, text) != 0)
        return PathnameFromText(absname, strlen(absname));
    return Ref::New(working).release();
}

PyObject *CanonicalPathname(MonitoringState *state, PyObject *working) noexcept {
    FileOpsData *data = state->fFileOpsData;
    if (!data) {
        SetStateClearedError();
        return FailNull(state, "Failure in find_canonical_pathname()\n");
    }
    Ref found = Ref::Steal(lookup_canonical_pathname_pystr(data, working, nullptr));
    if (!found)
        return FailNull(state, "Failure in find_canonical_pathname()\n");
    if (IsStr(found.get()))
        return found.release();
    // The lookup's log lines and the checksum callback are Python code; either may have reset
    // the module's pathname data.
    data = state->fFileOpsData;
    Ref checksum = Ref::Steal(data ? ChecksumForPathname(data, working) : NewNone());
    if (!checksum)
        return FailNull(state, "Failure in find_canonical_pathname()\n");
    data = state->fFileOpsData;
    PyObject *registered =
        data ? register_canonical_pathname_pystr(data, working, checksum.get()) : nullptr;
    if (!registered) {
        if (!data)
            SetStateClearedError();
        return FailNull(state, "Failure in find_canonical_pathname()\n");
    }
    return registered;
}

// After a failure of the code's pathnames: when its filename is a name that no file can have
// (an embedded NUL, a lone surrogate that no file name decodes to, not a str), the failure,
// taken out of the thread state, and the filename. false, the failure pending as it was, for
// any other name.
bool TakeNamelessFailure(PyObject *code, Ref *failure, Ref *filename) noexcept {
    Ref raised = Ref::Steal(api.PyErr_GetRaisedException());
    Ref name = Ref::Steal(get_code_filename(code));
    if (name && !CanNameAFile(name.get())) {
        *failure = std::move(raised);
        *filename = std::move(name);
        return true;
    }
    ClearError();
    api.PyErr_SetRaisedException(raised.release());
    return false;
}

// The state of the module that defines the record's class; NULL (cleared) when there is none.
MonitoringState *StateOfRecord(PyObject *record) noexcept {
    return StateOfInstance(record, reinterpret_cast<void *>(CPerCodeObject_init));
}

// Whether `record` is a record of the module's class made for this very code object. Equal
// code objects (one source compiled twice, in one file or in two) are different code, each
// with a record of its own.
bool IsRecordOf(MonitoringState *state, PyObject *record, PyObject *code) noexcept {
    PyObject *cls = state->fPerCodeObjectClass;
    if (!cls || !IsInstance(record, reinterpret_cast<PyTypeObject *>(cls)))
        return false;
    PyObject *weakref = Fields(record)->fCodeObjectWeakRef;
    if (!weakref || weakref == None())
        return false;
    Ref referent = Ref::Steal(CallWith(weakref, nullptr, 0));
    if (!referent) {
        api.PyErr_Clear();
        return false;
    }
    return referent.get() == code;
}

// The record registered for this very code object, or none. With a code-extra index the slot
// is the only truth; without one, the dictionary's entry counts only when its record was made
// for this object (a weak reference to an equal code object finds the same entry).
// 0, or -1 with the exception set.
int RegisteredRecord(MonitoringState *state, PyObject *code, Ref *out) noexcept {
    if (state->fCodeExtraIndex != -1) {
        void *extra = nullptr;
        if (api._PyCode_GetExtra(code, state->fCodeExtraIndex, &extra) < 0)
            return -1;
        *out = Ref::New(static_cast<PyObject *>(extra));
        return 0;
    }
    Ref cls = Ref::Steal(StateClass(state->fPerCodeObjectClass));
    if (!cls)
        return -1;
    Ref dict = Ref::Steal(GetAttr(cls.get(), kAttr_fPerCodeObjectDict));
    if (!dict)
        return -1;
    Ref key = Ref::Steal(api.PyWeakref_NewRef(code, nullptr));
    if (!key)
        return -1;
    Ref found;
    if (LookupItem(dict.get(), key.get(), &found) < 0)
        return -1;
    if (found && IsRecordOf(state, found.get(), code))
        *out = std::move(found);
    return 0;
}

// Enters the record under its own weak reference. The dictionary cannot hold two equal keys:
// an equal code object's record keeps the entry (its code's death removes it); any other
// entry gives way, so that the stored key is the record's own weak reference, the one that
// finds the entry again when the code is gone. 0, or -1 with the exception set.
int StoreInDictionary(MonitoringState *state, PyObject *dict, PyObject *record,
                      PyObject *code) noexcept {
    Ref key = Ref::New(Fields(record)->fCodeObjectWeakRef);
    Ref occupant;
    if (LookupItem(dict, key.get(), &occupant) < 0)
        return -1;
    if (occupant) {
        PyObject *cls = state->fPerCodeObjectClass;
        if (occupant.get() != record &&
            IsInstance(occupant.get(), reinterpret_cast<PyTypeObject *>(cls)) &&
            !IsRecordOf(state, occupant.get(), code))
            return 0;
        if (api.PyObject_DelItem(dict, key.get()) < 0)
            return -1;
    }
    return api.PyObject_SetItem(dict, key.get(), record);
}

// Stores the record in the code's extra slot and in the dictionary, then tells the
// new-record callback. `before` is the record that was registered for the code when making
// this one began: making a record runs Python code (checksum and new-per-file callbacks),
// during which another thread may register a record of its own for the code. That stored
// record wins: this one is left unregistered and no callback runs for it (0). 1 when
// registered, -1 on failure.
int RegisterPerCodeObject(MonitoringState *state, PyObject *record, PyObject *code,
                          PyObject *before) noexcept {
    const char *line = "Exception in CPerCodeObject_RegisterPerCodeObject_direct()\n";
    Ref current;
    if (RegisteredRecord(state, code, &current) < 0)
        return Fail(state, line);
    if (current && current.get() != record && current.get() != before)
        return 0;
    // A record that `__init__` runs on again keeps its place.
    if (current.get() != record) {
        if (state->fCodeExtraIndex != -1) {
            // Setting the slot frees the record it held through FreeCodeObjectExtra, which
            // unregisters that record.
            IncRef(record);
            if (api._PyCode_SetExtra(code, state->fCodeExtraIndex, record) < 0) {
                DecRef(record);
                return Fail(state, line);
            }
        } else if (current &&
                   CPerCodeObject_cb_code_object_dealloc_direct(state, current.get()) < 0) {
            return Fail(state, line);
        }
    }
    Ref cls = Ref::Steal(StateClass(state->fPerCodeObjectClass));
    if (!cls)
        return Fail(state, line);
    Ref dict = Ref::Steal(GetAttr(cls.get(), kAttr_fPerCodeObjectDict));
    if (!dict || StoreInDictionary(state, dict.get(), record, code) < 0)
        return Fail(state, line);
    Ref callback = Ref::Steal(GetAttr(cls.get(), kAttr_fNewPerCodeObjectCreatedCallback));
    if (!callback)
        return Fail(state, line);
    if (callback.get() == None())
        return 1;
    Ref result = Ref::Steal(CallWithTracingSuspended(callback.get(), record));
    if (!result) {
        LogFailure(state, "Exception in CallNewObjectCallback_direct\n");
        return Fail(state, line);
    }
    return 1;
}

int CPerCodeObject_init(PyObject *self, PyObject *args,
                        PyObject * /*kwargs: not examined*/) noexcept {
    MonitoringState *state = StateOfRecord(self);
    if (!state)
        return -1;
    PyObject *code = nullptr, *frame = nullptr;
    if (!api.PyArg_ParseTuple(args, "OO:CPerCodeObject.__init__", &code, &frame))
        return -1;
    const char *line = "Exception in CPerCodeObject.__init__\n";
    if (!CheckCode(code))
        return Fail(state, line);
    // Taken before any Python code runs here (see RegisterPerCodeObject).
    Ref before;
    if (RegisteredRecord(state, code, &before) < 0)
        return Fail(state, line);
    Ref report = Ref::Steal(CPerCodeObject_GetPathnameToUse_direct(state, code, frame, 0));
    Ref canonical =
        report ? Ref::Steal(CPerCodeObject_GetPathnameToUse_direct(state, code, frame, 1)) : Ref();
    // A name that no file can have fails at every try: the record is made without a file all
    // the same, and this call fails once; the code's later events find the record.
    Ref nameless_failure;
    if (!canonical) {
        if (!TakeNamelessFailure(code, &nameless_failure, &report))
            return Fail(state, line);
        canonical = Ref::New(None());
    }
    Ref callback = Ref::Steal(GetAttr(self, kAttr_cb_code_object_dealloc));
    if (!callback)
        return Fail(state, line);
    PyObject *weakref = api.PyWeakref_NewRef(code, callback.get());
    if (!weakref)
        return Fail(state, line);
    // Hashed while the code lives: a dead weak reference hashes only from what it remembers,
    // and unregistering looks the dictionary up with it.
    if (Extras().PyObject_Hash && Extras().PyObject_Hash(weakref) == -1) {
        DecRef(weakref);
        return Fail(state, line);
    }
    PerCodeObjectFields *fields = Fields(self);
    ReplaceField(&fields->fCodeObjectWeakRef, weakref);
    const bool internal = IsInternalPathname(state, canonical.get()) == 1;
    ReplaceField(&fields->fCanonicalPathname, canonical.release());
    ReplaceField(&fields->fPathnameToReport, report.release());
    ReplaceField(&fields->fIsInternal, NewBool(internal));
    ReplaceField(&fields->fEnabledBpLinenos, NewNone());
    fields->fNeedsFrameUpdate = frame == None() && !nameless_failure ? 1 : 0;
    fields->fSteppingEventsNeededCount = 0;
    fields->fReturnEventsNeededCount = 0;
    if (CPerCodeObject_AddToPerFile_direct(state, self) < 0)
        return Fail(state, line);
    const int registered = RegisterPerCodeObject(state, self, code, before.get());
    if (registered < 0)
        return Fail(state, line);
    // Another record won: this one leaves the file it joined and holds nothing.
    if (registered == 0 && CPerCodeObject_RemoveFromPerFile_direct(state, self) < 0)
        return Fail(state, line);
    if (nameless_failure) {
        api.PyErr_SetRaisedException(nameless_failure.release());
        return Fail(state, line);
    }
    return 0;
}

void CPerCodeObject_finalize(PyObject *self) noexcept {
    SavedException saved;
    PerCodeObjectFields *fields = Fields(self);
    ClearField(&fields->fCodeObjectWeakRef);
    ClearField(&fields->fCanonicalPathname);
    ClearField(&fields->fPathnameToReport);
    ClearField(&fields->fIsInternal);
    ClearField(&fields->fEnabledBpLinenos);
}

// The file's record for the record's canonical pathname, with its known-code set; None (no
// set) when the record names no file, or, without `create`, when the file has no record.
int PerFileSetOf(MonitoringState *state, PyObject *record, bool create, Ref *known) noexcept {
    PyObject *canonical = Fields(record)->fCanonicalPathname;
    if (!canonical || canonical == None())
        return 0;
    Ref pathname = Ref::New(canonical);
    Ref per_file =
        Ref::Steal(CPerFile_GetPerFile_direct(state, pathname.get(), create ? True() : False()));
    if (!per_file)
        return -1;
    if (per_file.get() == None())
        return 0;
    if (reinterpret_cast<PyObject *>(TypeOf(per_file.get())) != state->fPerFileClass) {
        api._PyErr_BadInternalCall(__FILE__, __LINE__);
        return -1;
    }
    PyObject *set = FieldsOf<PerFileFields>(per_file.get())->fKnownPerCodeObjects;
    if (!set) {
        api.PyErr_SetString(api.PyExc_AttributeError, "fKnownPerCodeObjects");
        return -1;
    }
    *known = Ref::New(set);
    return 0;
}

// ---- methods -----------------------------------------------------------------------------

PyObject *GetPerCodeObject(PyObject * /*cls*/, PyTypeObject *defining_class, PyObject *const *args,
                           size_t nargsf, PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    PyObject *code = nullptr, *create = nullptr, *frame = nullptr;
    const FastcallArgDesc rows[] = {{"code_object", 0, nullptr, &code},
                                    {"create", 1, True(), &create},
                                    {"frame", 2, None(), &frame},
                                    {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0)
        return FailNull(state, "Exception in CPerCodeObject_GetPerCodeObject()\n");
    return CPerCodeObject_GetPerCodeObject_direct(state, code, create, frame);
}

PyObject *SetNewPerCodeObjectCreatedCallback(PyObject *cls, PyTypeObject *defining_class,
                                             PyObject *const *args, size_t nargsf,
                                             PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    const char *line = "Exception in CPerCodeObject_SetNewPerCodeObjectCreatedCallback()\n";
    PyObject *callback = nullptr;
    const FastcallArgDesc rows[] = {{"callback", 0, None(), &callback},
                                    {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0)
        return FailNull(state, line);
    if (SetAttr(cls, kAttr_fNewPerCodeObjectCreatedCallback, callback) < 0) {
        LogFailure(state,
                   "Exception in CPerCodeObject_SetNewPerCodeObjectCreatedCallback_direct()\n");
        return FailNull(state, line);
    }
    return NewNone();
}

PyObject *cb_code_object_dealloc(PyObject *self, PyTypeObject *defining_class,
                                 PyObject *const * /*args*/, size_t /*nargsf*/,
                                 PyObject * /*kwnames*/) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    if (!state) {
        api.PyErr_Clear();
        return NewNone();
    }
    // The module may have been cleared before the code died.
    if (StateCleared(state))
        return NewNone();
    if (CPerCodeObject_cb_code_object_dealloc_direct(state, self) < 0)
        return FailNull(state, "Exception in CPerCodeObject_cb_code_object_dealloc()\n");
    return NewNone();
}

// ---- tables ------------------------------------------------------------------------------

#define MEMBER(name, type, flags) \
    { #name, type, static_cast < ssize_t>(offsetof(PerCodeObjectFields, name)), flags, nullptr }

MemberDef gMembers[] = {
    MEMBER(fCodeObjectWeakRef, kMemberObjectEx, kMemberReadOnly),
    MEMBER(fCanonicalPathname, kMemberObjectEx, kMemberReadOnly),
    MEMBER(fPathnameToReport, kMemberObjectEx, kMemberReadOnly),
    MEMBER(fIsInternal, kMemberObjectEx, kMemberReadOnly),
    MEMBER(fEnabledBpLinenos, kMemberObjectEx, 0),
    MEMBER(fSteppingEventsNeededCount, kMemberSsize, 0),
    MEMBER(fReturnEventsNeededCount, kMemberSsize, 0),
    {nullptr, 0, 0, 0, nullptr},
};

#undef MEMBER

constexpr int kClassMethod = kMethClass | kMethMethod | kMethFastcall | kMethKeywords;
constexpr int kInstanceMethod = kMethMethod | kMethFastcall | kMethKeywords;

MethodDef gMethods[] = {
    {"GetPerCodeObject", reinterpret_cast<PyCFunctionAny>(GetPerCodeObject), kClassMethod, nullptr},
    {"SetNewPerCodeObjectCreatedCallback",
     reinterpret_cast<PyCFunctionAny>(SetNewPerCodeObjectCreatedCallback), kClassMethod, nullptr},
    {"_cb_code_object_dealloc", reinterpret_cast<PyCFunctionAny>(cb_code_object_dealloc),
     kInstanceMethod, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TypeSlot gSlots[] = {
    {kSlotTpInit, reinterpret_cast<void *>(CPerCodeObject_init)},
    {kSlotTpMembers, gMembers},
    {kSlotTpMethods, gMethods},
    {kSlotTpFinalize, reinterpret_cast<void *>(CPerCodeObject_finalize)},
    {0, nullptr},
};

TypeSpec gSpec = {"quenvar.CPerCodeObject", static_cast<int>(sizeof(PerCodeObjectFields)), 0,
                  kTpFlagsBaseType, gSlots};

}  // namespace

TypeSpec *PerCodeObjectTypeSpec() noexcept { return &gSpec; }
MemberDef *PerCodeObjectMembers() noexcept { return gMembers; }

bool CreatePerCodeObjectClass(PyObject *module, MonitoringState *state) noexcept {
    if (!CreateModuleClass(module, &gSpec, "CPerCodeObject", &state->fPerCodeObjectClass))
        return false;
    const ClassAttribute attributes[] = {{kAttr_fPerCodeObjectDict, true},
                                         {kAttr_fNewPerCodeObjectCreatedCallback, false}};
    if (!SetClassAttributes(state->fPerCodeObjectClass, attributes)) {
        LogFailure(state, "Exception in CPerCodeObject_ClsInit\n");
        return false;
    }
    return true;
}

PerCodeObjectFields *PerCodeObjectFieldsOf(MonitoringState *state, PyObject *record) noexcept {
    PyObject *cls = state->fPerCodeObjectClass;
    if (!cls || !IsInstance(record, reinterpret_cast<PyTypeObject *>(cls))) {
        api._PyErr_BadInternalCall(__FILE__, __LINE__);
        return nullptr;
    }
    return Fields(record);
}

PyObject *CPerCodeObject_GetPathnameToUse_direct(MonitoringState *state, PyObject *code,
                                                 PyObject *frame, int16_t flag) noexcept {
    const char *line = "Exception in CPerCodeObject_GetPathnameToUse_direct()\n";
    if (!CheckCode(code))
        return FailNull(state, line);
    Ref filename = Ref::Steal(get_code_filename(code));
    if (!filename)
        return FailNull(state, line);
    const int kind = GetPathnameKind_direct(state, filename.get());
    if (kind < 0)
        return FailNull(state, line);
    Ref working = Ref::New(filename.get());
    if (kind == kFrozenImportLibPathname && IsRealFrame(frame) &&
        !FrozenWorkingName(frame, &working))
        return FailNull(state, line);
    PyObject *result = nullptr;
    if (flag == 0) {
        result = kind == kRegularPathname ? ReportPathname(state, working.get())
                                          : Ref::New(working.get()).release();
    } else if (kind == kPseudoPathname) {
        result = NewNone();
    } else if (kind != kRegularPathname) {
        result = Ref::New(working.get()).release();
    } else {
        result = CanonicalPathname(state, working.get());
    }
    return result ? result : FailNull(state, line);
}

PyObject *CPerCodeObject_GetExistingPerCodeObject_direct(MonitoringState *state,
                                                         PyObject *code) noexcept {
    const char *line = "Exception in CPerCodeObject_GetExistingPerCodeObject_direct()\n";
    if (!CheckCode(code))
        return FailNull(state, line);
    // The slot read of RegisteredRecord, inline: the callback asks this at most events.
    if (state->fCodeExtraIndex != -1) [[likely]] {
        void *extra = nullptr;
        if (api._PyCode_GetExtra(code, state->fCodeExtraIndex, &extra) < 0)
            return FailNull(state, line);
        return extra ? Ref::New(static_cast<PyObject *>(extra)).release() : NewNone();
    }
    Ref record;
    if (RegisteredRecord(state, code, &record) < 0)
        return FailNull(state, line);
    return record ? record.release() : NewNone();
}

PyObject *MakePerCodeObject(MonitoringState *state, PyObject *code, PyObject *frame) noexcept {
    Ref cls = Ref::Steal(StateClass(state->fPerCodeObjectClass));
    if (!cls)
        return nullptr;
    PyObject *call_args[] = {code, frame};
    Ref made = Ref::Steal(CallWith(cls.get(), call_args, 2));
    if (!made)
        return nullptr;
    Ref stored;
    if (RegisteredRecord(state, code, &stored) < 0)
        return nullptr;
    return stored ? stored.release() : made.release();
}

PyObject *CPerCodeObject_GetPerCodeObject_direct(MonitoringState *state, PyObject *code,
                                                 PyObject *create, PyObject *frame) noexcept {
    const char *line = "Exception in CPerCodeObject_GetPerCodeObject_direct()\n";
    if (!CheckCode(code))
        return FailNull(state, line);
    Ref record = Ref::Steal(CPerCodeObject_GetExistingPerCodeObject_direct(state, code));
    if (!record)
        return FailNull(state, line);
    if (record.get() == None()) {
        const int make = CreateFlag(create);
        if (make < 0)
            return FailNull(state, line);
        if (make == 0)
            return record.release();
        // A record made here with this frame needs no update; one that another thread
        // registered meanwhile may.
        record = Ref::Steal(MakePerCodeObject(state, code, frame));
        if (!record)
            return FailNull(state, line);
    }
    if (frame == None())
        return record.release();
    PerCodeObjectFields *fields = PerCodeObjectFieldsOf(state, record.get());
    if (!fields)
        return FailNull(state, line);
    if (!fields->fNeedsFrameUpdate)
        return record.release();
    if (CPerCodeObject_UpdatePathnameFromFrame_direct(state, record.get(), frame) < 0)
        return FailNull(state, line);
    return record.release();
}

int CPerCodeObject_UpdatePathnameFromFrame_direct(MonitoringState *state, PyObject *record,
                                                  PyObject *frame) noexcept {
    const char *line = "Exception in CPerCodeObject_UpdatePathnameFromFrame_direct()\n";
    PerCodeObjectFields *fields = Fields(record);
    if (!fields->fCodeObjectWeakRef || fields->fCodeObjectWeakRef == None())
        return 0;
    Ref weakref = Ref::New(fields->fCodeObjectWeakRef);
    Ref code = Ref::Steal(CallWith(weakref.get(), nullptr, 0));
    if (!code) {
        api.PyErr_Clear();
        return 0;
    }
    if (code.get() == None() || !IsInstance(code.get(), api.PyCode_Type))
        return 0;
    Ref report = Ref::Steal(CPerCodeObject_GetPathnameToUse_direct(state, code.get(), frame, 0));
    if (!report)
        return Fail(state, line);
    Ref canonical = Ref::Steal(CPerCodeObject_GetPathnameToUse_direct(state, code.get(), frame, 1));
    if (!canonical)
        return Fail(state, line);
    ReplaceField(&fields->fPathnameToReport, report.release());
    Ref old = Ref::New(fields->fCanonicalPathname ? fields->fCanonicalPathname : None());
    const int differs = api.PyObject_RichCompareBool(canonical.get(), old.get(), kCompareNe);
    if (differs < 0)
        return Fail(state, line);
    if (differs) {
        if (CPerCodeObject_RemoveFromPerFile_direct(state, record) < 0)
            return Fail(state, line);
        ReplaceField(&fields->fCanonicalPathname, canonical.release());
        if (CPerCodeObject_AddToPerFile_direct(state, record) < 0)
            return Fail(state, line);
    }
    return 0;
}

int CPerCodeObject_AddToPerFile_direct(MonitoringState *state, PyObject *record) noexcept {
    const char *line = "Exception in CPerCodeObject_AddToPerFile_direct\n";
    Ref known;
    if (PerFileSetOf(state, record, true, &known) < 0)
        return Fail(state, line);
    if (known && api.PySet_Add(known.get(), record) < 0)
        return Fail(state, line);
    return 0;
}

// Finds the file's record without making one: a record that is missing cannot hold this one,
// and no Python callback may run here when the code is being freed.
int CPerCodeObject_RemoveFromPerFile_direct(MonitoringState *state, PyObject *record) noexcept {
    const char *line = "Exception in CPerCodeObject_RemoveFromPerFile_direct\n";
    Ref known;
    if (PerFileSetOf(state, record, false, &known) < 0)
        return Fail(state, line);
    if (known && api.PySet_Discard(known.get(), record) < 0)
        return Fail(state, line);
    return 0;
}

int CPerCodeObject_cb_code_object_dealloc_direct(MonitoringState *state,
                                                 PyObject *record) noexcept {
    const char *line = "Exception in CPerCodeObject_cb_code_object_dealloc_direct()\n";
    if (CPerCodeObject_RemoveFromPerFile_direct(state, record) < 0)
        return Fail(state, line);
    Ref cls = Ref::Steal(StateClass(state->fPerCodeObjectClass));
    if (!cls)
        return Fail(state, line);
    Ref dict = Ref::Steal(GetAttr(cls.get(), kAttr_fPerCodeObjectDict));
    if (!dict) {
        if (!ErrorMatches(api.PyExc_AttributeError)) {
            LogFailure(state, "Exception in CPerCodeObject_get_fPerCodeObjectDict()\n");
            return Fail(state, line);
        }
        api.PyErr_Clear();
        dict = Ref::Steal(api.PyDict_New());
        if (!dict || SetAttr(cls.get(), kAttr_fPerCodeObjectDict, dict.get()) < 0) {
            LogFailure(state, "Exception in CPerCodeObject_get_fPerCodeObjectDict()\n");
            return Fail(state, line);
        }
    }
    PyObject *key = Fields(record)->fCodeObjectWeakRef;
    if (key && IsInstance(dict.get(), api.PyDict_Type)) {
        Ref held = Ref::New(key);
        // Only this record's own entry: the key may be an equal code object's.
        Ref entry = Ref::Steal(api.PyObject_GetItem(dict.get(), held.get()));
        if (!entry || (entry.get() == record && api.PyDict_DelItem(dict.get(), held.get()) < 0)) {
            if (!ErrorMatches(api.PyExc_KeyError))
                return Fail(state, line);
            api.PyErr_Clear();
        }
    }
    return 0;
}

}  // namespace xpy

extern "C" void FreeCodeObjectExtra(void *extra) noexcept {
    using namespace xpy;
    if (!extra)
        return;
    XPy_C_API_Data &api = global_XPy_C_API_Data;
    PyObject *record = static_cast<PyObject *>(extra);
    // Runs inside the code object's deallocation, possibly with an exception pending.
    SavedException saved;
    MonitoringState *state = StateOfRecord(record);
    if (!state) {
        api.PyErr_Clear();
    } else if (!StateCleared(state) &&
               CPerCodeObject_cb_code_object_dealloc_direct(state, record) < 0) {
        LogFailure(state, "Clearing exception in FreeCodeObjectExtra()\n");
        api.PyErr_Clear();
    }
    DecRef(record);
}
