// Pathname kinds and the internal-pathname test, which a per-code-object record asks once,
// when it is made (internal frames, which ask the records, are in internal_frames.cpp).
#include "pathkinds.h"

namespace xpy {
namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

}  // namespace

int GetPathnameKind_direct(MonitoringState *state, PyObject *pathname) noexcept {
    return PathnameKindOfObject(state->fLogData, pathname);
}

int IsInternalPathname(MonitoringState *state, PyObject *canonical) noexcept {
    if (canonical == None())
        return 0;
    if (!IsStr(canonical)) {
        DPOutput *output = InternalFailuresOutput(state);
        if (output && valid_single_dp_py_file(output))
            LogLine(output, state->fLogData,
                    "IsInternalPathname() called with non-str instance: %s\n", Repr{canonical});
        return 0;
    }
    PyObject *dict = state->fInternalPathnameDict;
    if (!dict || !IsInstance(dict, api.PyDict_Type))
        return 0;
    return api.PyDict_GetItem(dict, canonical) ? 1 : 0;
}

PyObject *SetInternalPathnameDict(PyObject *module, PyObject *const *args, ssize_t nargsf,
                                  PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfModule(module);
    PyObject *dict = nullptr;
    const FastcallArgDesc rows[] = {{"d", 0, nullptr, &dict}, {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, static_cast<size_t>(nargsf), kwnames) < 0)
        return FailNull(state, "Exception in SetInternalPathnameDict\n");
    // A cleared state is not cleared again: what it kept would never be dropped.
    if (StateCleared(state)) {
        SetStateClearedError();
        return nullptr;
    }
    ReplaceField(&state->fInternalPathnameDict, Ref::New(dict).release());
    return NewNone();
}

PyObject *GetPathnameKind(PyObject *module, PyObject *const *args, ssize_t nargsf,
                          PyObject *kwnames) noexcept {
    MonitoringState *state = StateOfModule(module);
    const char *line = "Exception in GetPathnameKind\n";
    PyObject *pathname = nullptr;
    const FastcallArgDesc rows[] = {{"pathname", 0, nullptr, &pathname},
                                    {nullptr, 0, nullptr, nullptr}};
    if (ParseFastcallArgs(rows, args, static_cast<size_t>(nargsf), kwnames) < 0)
        return FailNull(state, line);
    const int kind = GetPathnameKind_direct(state, pathname);
    if (kind < 0)
        return FailNull(state, line);
    return api.PyLong_FromLongLong(kind);
}

}  // namespace xpy
