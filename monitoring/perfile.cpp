// CPerFile records. The registry (`_fPerFilesDict`) and the checksum index (`_fByChecksum`)
// are class attributes of the module's own class, which the debugger's Python side reads and
// may change; the checksum and new-per-file callbacks are Python code that may let other
// threads run, so nothing borrowed is kept across them.
#include "perfile.h"

#include <stddef.h>

#include "xpy_accessors.h"

namespace xpy {
namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

int CPerFile_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept;

PerFileFields *Fields(PyObject *record) noexcept { return FieldsOf<PerFileFields>(record); }

// The checksum callback's result or None; NULL only with an exception of the monitored
// program, which goes on to it.
PyObject *NewChecksum(MonitoringState *state, PyObject *pathname) noexcept {
    FileOpsData *data = state->fFileOpsData;
    return data ? ChecksumForPathname(data, pathname) : NewNone();
}

int CPerFile_init(PyObject *self, PyObject *args, PyObject * /*kwargs: not examined*/) noexcept {
    MonitoringState *state = StateOfInstance(self, reinterpret_cast<void *>(CPerFile_init));
    if (!state)
        return -1;
    PyObject *pathname = nullptr;
    if (!api.PyArg_ParseTuple(args, "O:CPerFile.__init__", &pathname))
        return -1;
    PerFileFields *fields = Fields(self);
    // Called again on a record: it leaves the index under the checksum it had.
    if (fields->fChecksum && fields->fChecksum != None()) {
        if (CPerFile_UpdateByChecksum_direct(state, self, None(), 1) < 0)
            return Fail(state, "Exception in CPerFile.__init__\n");
        ReplaceField(&fields->fChecksum, NewNone());
    }
    ReplaceField(&fields->fCanonicalPathname, Ref::New(pathname).release());
    PyObject *bp_set = api.PyDict_New();
    if (!bp_set)
        return Fail(state, "Exception in CPerFile.__init__\n");
    ReplaceField(&fields->fBpSetByLineno, bp_set);
    PyObject *known = api.PySet_New(nullptr);
    if (!known)
        return Fail(state, "Exception in CPerFile.__init__\n");
    ReplaceField(&fields->fKnownPerCodeObjects, known);
    // The checksum callback is Python code.
    PyObject *checksum = NewChecksum(state, pathname);
    if (!checksum)
        return Fail(state, "Exception in CPerFile.__init__\n");
    ReplaceField(&fields->fChecksum, checksum);
    if (CPerFile_UpdateByChecksum_direct(state, self, None(), 0) < 0)
        return Fail(state, "Exception in CPerFile.__init__\n");
    return 0;
}

void CPerFile_finalize(PyObject *self) noexcept {
    SavedException saved;
    PerFileFields *fields = Fields(self);
    ClearField(&fields->fCanonicalPathname);
    ClearField(&fields->fBpSetByLineno);
    ClearField(&fields->fKnownPerCodeObjects);
    ClearField(&fields->fChecksum);
}

// ---- class methods -----------------------------------------------------------------------

PyObject *GetPerFile(PyObject * /*cls*/, PyTypeObject *defining_class, PyObject *const *args,
                     size_t nargsf, PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    PyObject *pathname = nullptr, *create = nullptr;
    const FastcallArgDesc rows[] = {{"pathname", 0, nullptr, &pathname},
                                    {"create", 1, True(), &create},
                                    {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0)
        return FailNull(state, "Exception in CPerFile_GetPerFile()\n");
    return CPerFile_GetPerFile_direct(state, pathname, create);
}

PyObject *GetPerFileSetForChecksum(PyObject *cls, PyTypeObject *defining_class,
                                   PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    const char *line = "Exception in CPerFile_GetPerFileForChecksum()\n";
    PyObject *checksum = nullptr;
    const FastcallArgDesc rows[] = {{"checksum", 0, nullptr, &checksum},
                                    {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0)
        return FailNull(state, line);
    // The class it is called on: a subclass sees the base class's index unless it has its own.
    Ref index = Ref::Steal(GetAttr(cls, kAttr_fByChecksum));
    if (!index)
        return FailNull(state, line);
    Ref found;
    if (LookupItem(index.get(), checksum, &found) < 0)
        return FailNull(state, line);
    return found ? found.release() : api.PySet_New(nullptr);
}

PyObject *GetAllPerFiles(PyObject * /*cls*/, PyTypeObject *defining_class, PyObject *const *args,
                         size_t nargsf, PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    const char *line = "Exception in CPerFile_GetAllPerFiles()\n";
    const FastcallArgDesc rows[] = {{nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0)
        return FailNull(state, line);
    Ref cls = Ref::Steal(StateClass(state->fPerFileClass));
    if (!cls)
        return FailNull(state, line);
    Ref registry = Ref::Steal(GetAttr(cls.get(), kAttr_fPerFilesDict));
    if (!registry)
        return FailNull(state, line);
    PyObject *values = api.PyDict_Values(registry.get());
    return values ? values : FailNull(state, line);
}

PyObject *SetNewPerFileCreatedCallback(PyObject *cls, PyTypeObject *defining_class,
                                       PyObject *const *args, size_t nargsf,
                                       PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    const char *line = "Exception in CPerFile_SetNewPerFileCreatedCallback()\n";
    PyObject *callback = nullptr;
    const FastcallArgDesc rows[] = {{"callback", 0, nullptr, &callback},
                                    {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0 ||
        SetAttr(cls, kAttr_fNewPerFileCreatedCallback, callback) < 0)
        return FailNull(state, line);
    return NewNone();
}

PyObject *UpdateChecksum(PyObject *self, PyTypeObject *defining_class, PyObject *const *args,
                         size_t nargsf, PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfClass(defining_class);
    const char *line = "Exception in CPerFile.UpdateChecksum\n";
    const FastcallArgDesc rows[] = {{nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, nargsf, kwnames) < 0)
        return FailNull(state, line);
    PerFileFields *fields = Fields(self);
    if (!fields->fCanonicalPathname) {
        api.PyErr_SetString(api.PyExc_AttributeError, "fCanonicalPathname");
        return FailNull(state, line);
    }
    Ref pathname = Ref::New(fields->fCanonicalPathname);
    // The checksum callback is Python code: fChecksum is read after it.
    Ref checksum = Ref::Steal(NewChecksum(state, pathname.get()));
    if (!checksum)
        return FailNull(state, line);
    Ref old = Ref::New(fields->fChecksum ? fields->fChecksum : None());
    const int differs = api.PyObject_RichCompareBool(checksum.get(), old.get(), kCompareNe);
    if (differs < 0)
        return FailNull(state, line);
    if (differs == 0)
        return NewNone();
    if (CPerFile_UpdateByChecksum_direct(state, self, old.get(), 1) < 0)
        return FailNull(state, line);
    ReplaceField(&fields->fChecksum, checksum.release());
    if (CPerFile_UpdateByChecksum_direct(state, self, None(), 0) < 0)
        return FailNull(state, line);
    return NewNone();
}

// ---- tables ------------------------------------------------------------------------------

#define MEMBER(name)                                                                   \
    {                                                                                  \
#name, kMemberObjectEx, static_cast < ssize_t>(offsetof(PerFileFields, name)), \
            kMemberReadOnly, nullptr                                                   \
    }

MemberDef gMembers[] = {
    MEMBER(fCanonicalPathname), MEMBER(fBpSetByLineno),      MEMBER(fKnownPerCodeObjects),
    MEMBER(fChecksum),          {nullptr, 0, 0, 0, nullptr},
};

#undef MEMBER

constexpr int kClassMethod = kMethClass | kMethMethod | kMethFastcall | kMethKeywords;
constexpr int kInstanceMethod = kMethMethod | kMethFastcall | kMethKeywords;

MethodDef gMethods[] = {
    {"GetPerFile", reinterpret_cast<PyCFunctionAny>(GetPerFile), kClassMethod, nullptr},
    {"GetPerFileSetForChecksum", reinterpret_cast<PyCFunctionAny>(GetPerFileSetForChecksum),
     kClassMethod, nullptr},
    {"GetAllPerFiles", reinterpret_cast<PyCFunctionAny>(GetAllPerFiles), kClassMethod, nullptr},
    {"SetNewPerFileCreatedCallback", reinterpret_cast<PyCFunctionAny>(SetNewPerFileCreatedCallback),
     kClassMethod, nullptr},
    {"UpdateChecksum", reinterpret_cast<PyCFunctionAny>(UpdateChecksum), kInstanceMethod, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TypeSlot gSlots[] = {
    {kSlotTpInit, reinterpret_cast<void *>(CPerFile_init)},
    {kSlotTpMembers, gMembers},
    {kSlotTpMethods, gMethods},
    {kSlotTpFinalize, reinterpret_cast<void *>(CPerFile_finalize)},
    {0, nullptr},
};

TypeSpec gSpec = {"quenvar.CPerFile", static_cast<int>(sizeof(PerFileFields)), 0, kTpFlagsBaseType,
                  gSlots};

// The checksum index's set for a checksum, or none. 0, or -1 with the exception set (an
// unhashable checksum's TypeError, for one), unless errors count as a missing entry.
int IndexedSet(PyObject *index, PyObject *checksum, bool errors_are_absence, Ref *out) noexcept {
    if (LookupItem(index, checksum, out) == 0)
        return 0;
    if (!errors_are_absence)
        return -1;
    api.PyErr_Clear();
    return 0;
}

}  // namespace

TypeSpec *PerFileTypeSpec() noexcept { return &gSpec; }
MemberDef *PerFileMembers() noexcept { return gMembers; }

bool CreatePerFileClass(PyObject *module, MonitoringState *state) noexcept {
    if (!CreateModuleClass(module, &gSpec, "CPerFile", &state->fPerFileClass))
        return false;
    const ClassAttribute attributes[] = {{kAttr_fPerFilesDict, true},
                                         {kAttr_fByChecksum, true},
                                         {kAttr_fNewPerFileCreatedCallback, false}};
    if (!SetClassAttributes(state->fPerFileClass, attributes)) {
        LogFailure(state, "Exception in CPerFile_ClsInit\n");
        return false;
    }
    return true;
}

PyObject *CPerFile_GetPerFile_direct(MonitoringState *state, PyObject *pathname,
                                     PyObject *create) noexcept {
    const char *line = "Exception in CPerFile_GetPerFile_direct()\n";
    Ref cls = Ref::Steal(StateClass(state->fPerFileClass));
    if (!cls)
        return FailNull(state, line);
    Ref registry = Ref::Steal(GetAttr(cls.get(), kAttr_fPerFilesDict));
    if (!registry)
        return FailNull(state, line);
    Ref found;
    if (LookupItem(registry.get(), pathname, &found) < 0)
        return FailNull(state, line);
    if (found)
        return found.release();
    const int make = CreateFlag(create);
    if (make < 0)
        return FailNull(state, line);
    if (make == 0)
        return NewNone();

    // Making the record runs the checksum callback, during which another thread may make and
    // store a record for the same pathname: the record already stored wins.
    Ref record = Ref::Steal(CallWith(cls.get(), &pathname, 1));
    if (!record)
        return FailNull(state, line);
    registry = Ref::Steal(GetAttr(cls.get(), kAttr_fPerFilesDict));
    if (!registry)
        return FailNull(state, line);
    Ref winner;
    if (LookupItem(registry.get(), pathname, &winner) < 0)
        return FailNull(state, line);
    if (winner) {
        if (CPerFile_UpdateByChecksum_direct(state, record.get(), None(), 1) < 0)
            return FailNull(state, line);
        return winner.release();
    }
    if (api.PyObject_SetItem(registry.get(), pathname, record.get()) < 0)
        return FailNull(state, line);

    Ref callback = Ref::Steal(GetAttr(cls.get(), kAttr_fNewPerFileCreatedCallback));
    if (!callback)
        return FailNull(state, line);
    if (callback.get() != None()) {
        PyObject *arg = record.get();
        Ref result = Ref::Steal(CallWith(callback.get(), &arg, 1));
        if (!result)
            return FailNull(state, line);
    }
    return record.release();
}

int CPerFile_UpdateByChecksum_direct(MonitoringState *state, PyObject *record, PyObject *checksum,
                                     int16_t remove) noexcept {
    if (checksum == None())
        checksum = Fields(record)->fChecksum;
    if (!checksum || checksum == None())
        return 0;
    // Held: discarding or adding may run Python code (a subclass's __eq__ or __hash__), which
    // may replace fChecksum or the index's set.
    Ref key = Ref::New(checksum);
    Ref cls = Ref::Steal(StateClass(state->fPerFileClass));
    if (!cls)
        return -1;
    Ref index = Ref::Steal(GetAttr(cls.get(), kAttr_fByChecksum));
    if (!index)
        return -1;
    // A checksum that cannot be looked up is in no set: removing it does nothing, adding it
    // fails with the lookup's error.
    Ref records;
    if (IndexedSet(index.get(), key.get(), remove != 0, &records) < 0)
        return -1;
    if (remove) {
        if (!records)
            return 0;
        if (api.PySet_Discard(records.get(), record) < 0)
            return -1;
        // An index set is never left empty; Python code run by the discard may have refilled
        // or replaced it.
        if (api.PySet_Size(records.get()) != 0)
            return 0;
        Ref now;
        if (IndexedSet(index.get(), key.get(), false, &now) < 0)
            return -1;
        if (now.get() == records.get() && api.PyDict_DelItem(index.get(), key.get()) < 0)
            return -1;
        return 0;
    }
    if (!records) {
        records = Ref::Steal(api.PySet_New(nullptr));
        if (!records || api.PyDict_SetItem(index.get(), key.get(), records.get()) < 0)
            return -1;
    }
    return api.PySet_Add(records.get(), record) < 0 ? -1 : 0;
}

}  // namespace xpy
