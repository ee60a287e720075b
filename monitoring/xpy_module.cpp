// Module definitions built for the running interpreter, the frame-evaluation hook, and the
// binding's remaining exports.
#include "xpy_module.h"

#include <stdio.h>
#include <stdlib.h>

#include "dprintf.h"
#include "xpy_objects.h"
#include "xpy_record.h"
#include "xpy_refcount.h"
#include "xpy_startup.h"
#include "xpy_tables.h"
#include "xpy_version.h"

namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

constexpr size_t kModuleDefBlockSize = 2048;
constexpr int kMaxSlots = 5;  // create, exec, GIL, multiple interpreters, terminator

struct SlotEntry {
    int32_t slot;
    void *value;
};
static_assert(sizeof(SlotEntry) == 16, "slot entry layout");

enum SlotId : int32_t {
    kSlotCreate = 1,
    kSlotExec = 2,
    kSlotMultipleInterpreters = 3,
    kSlotGil = 4,
};

enum class BuildFailure { kNone, kNoMemory, kNoOffset };

// Stores `value` into the definition at the running build's offset of `field`.
template <typename T>
bool StoreField(char *block, const char *field, T value) noexcept {
    const int64_t offset = xpy::FindFieldOffsetMissingOk(field, xpy::kModuleDefTable);
    if (offset < 0 ||
        offset + static_cast<int64_t>(sizeof(T)) > static_cast<int64_t>(kModuleDefBlockSize)) {
        fprintf(stderr, "Unable to find field offset for: %s\n", field);
        return false;
    }
    *reinterpret_cast<T *>(block + offset) = value;
    return true;
}

// The interpreter's module definition for `def`, or NULL with the reason in `*failure`. A
// definition handed out stays allocated for the life of the process: the module keeps it.
PyModuleDef *BuildPyModuleDef(const XPyModuleDef *def, BuildFailure *failure) noexcept {
    char *block = static_cast<char *>(calloc(1, kModuleDefBlockSize));
    SlotEntry *slots = static_cast<SlotEntry *>(calloc(kMaxSlots, sizeof(SlotEntry)));
    auto fail = [&](BuildFailure why) -> PyModuleDef * {
        free(block);
        free(slots);
        *failure = why;
        return nullptr;
    };
    if (!block || !slots)
        return fail(BuildFailure::kNoMemory);
    if (!StoreField(block, "m_name", def->name) || !StoreField(block, "m_doc", def->doc) ||
        !StoreField(block, "m_size", def->size) || !StoreField(block, "m_methods", def->methods))
        return fail(BuildFailure::kNoOffset);

    auto done = [&]() {
        free(slots);
        return reinterpret_cast<PyModuleDef *>(block);
    };
    if (!xpy::VersionAtLeast(3, 5)) {
        if (def->create)
            fputs("Setting multi-phase module loading functions not supported before 3.5", stderr);
        return done();
    }
    if (!StoreField(block, "m_traverse", def->traverse) ||
        !StoreField(block, "m_clear", def->clear) || !StoreField(block, "m_free", def->free))
        return fail(BuildFailure::kNoOffset);

    int n = 0;
    if (def->create)
        slots[n++] = {kSlotCreate, xpy::Addr(def->create)};
    if (def->exec)
        slots[n++] = {kSlotExec, xpy::Addr(def->exec)};
    // Interpreters before 3.13 refuse a definition with a slot they do not know.
    if (def->gil != 0 && xpy::VersionAtLeast(3, 13))
        slots[n++] = {kSlotGil, reinterpret_cast<void *>(static_cast<intptr_t>(def->gil))};
    if (n == 0)
        return done();
    if (xpy::VersionAtLeast(3, 12))
        slots[n++] = {kSlotMultipleInterpreters,
                      reinterpret_cast<void *>(static_cast<intptr_t>(def->multiple_interpreters))};
    slots[n] = {0, nullptr};
    if (!StoreField(block, "m_slots", slots))
        return fail(BuildFailure::kNoOffset);
    return reinterpret_cast<PyModuleDef *>(block);
}

PyModuleDef *BuildOrRaise(const XPyModuleDef *def) noexcept {
    BuildFailure failure = BuildFailure::kNone;
    PyModuleDef *built = BuildPyModuleDef(def, &failure);
    if (!built) {
        if (failure == BuildFailure::kNoMemory)
            api.PyErr_NoMemory();
        else
            api.PyErr_Format(api.PyExc_ImportError, "Unable to build the module definition of %s",
                             def->name);
    }
    return built;
}

bool EnsureInitialized() noexcept { return api.initialized || XPy_Initialize() == 0; }

PyInterpreterState *CurrentInterpreterState() noexcept {
    PyThreadState *tstate = xpy::UncheckedThreadState();
    if (!tstate || api.tstate_interp_offset < 0)
        return nullptr;
    return *xpy::FieldAt<PyInterpreterState *>(tstate, api.tstate_interp_offset);
}

void **EvalFrameField(PyInterpreterState *interp) noexcept {
    return xpy::FieldAt<void *>(interp, api.interp_eval_frame_offset);
}

// The hook through the interpreter's own functions, on the versions of one hook form.
void *GetHookByFunction(bool version_ok) noexcept {
    if (!version_ok || !api._PyInterpreterState_GetEvalFrameFunc)
        return nullptr;
    PyInterpreterState *interp = CurrentInterpreterState();
    return interp ? api._PyInterpreterState_GetEvalFrameFunc(interp) : nullptr;
}

int SetHookByFunction(bool version_ok, void *func) noexcept {
    if (!version_ok || !api._PyInterpreterState_SetEvalFrameFunc)
        return -1;
    PyInterpreterState *interp = CurrentInterpreterState();
    if (!interp)
        return -1;
    api._PyInterpreterState_SetEvalFrameFunc(interp, func);
    return 0;
}

}  // namespace

// ---- module definitions -------------------------------------------------------------------

XPY_EXPORT PyObject *XPyModuleDef_Init(XPyModuleDef *def) {
    if (!EnsureInitialized())
        return nullptr;
    if (!api.PyModuleDef_Init) {
        // No multi-phase start-up here: the old import machinery takes the module itself.
        if (api.major_version == 2)
            return api.Py_InitModule4_64
                       ? api.Py_InitModule4_64(def->name, def->methods, def->doc, nullptr,
                                               static_cast<int>(api.api_version))
                       : nullptr;
        PyModuleDef *built = BuildOrRaise(def);
        return built ? api.PyModule_Create2(built, static_cast<int>(api.api_version)) : nullptr;
    }
    PyModuleDef *built = BuildOrRaise(def);
    return built ? api.PyModuleDef_Init(built) : nullptr;
}

XPY_EXPORT PyObject *XPy_InitModule(const char *name, PyMethodDef *methods) {
    if (!EnsureInitialized())
        return nullptr;
    if (api.major_version > 2) {
        XPyModuleDef def = {};
        def.name = name;
        def.size = -1;
        def.methods = methods;
        PyModuleDef *built = BuildOrRaise(&def);
        return built ? api.PyModule_Create2(built, static_cast<int>(api.api_version)) : nullptr;
    }
    return api.Py_InitModule4_64 ? api.Py_InitModule4_64(name, methods, nullptr, nullptr,
                                                         static_cast<int>(api.api_version))
                                 : nullptr;
}

// ---- versions and small object helpers ----------------------------------------------------

XPY_EXPORT unsigned int XPy_GetMajorVersion(void) { return api.major_version; }

XPY_EXPORT int XPy_GetMinorVersion(void) { return api.minor_version; }

// The three object helpers below are often a consumer's first call into the binding: each starts
// it up on demand, as XPyModuleDef_Init does, and fails with its ImportError when it cannot.

XPY_EXPORT PyTypeObject *XPy_BorrowType(PyObject *obj) {
    if (!EnsureInitialized()) [[unlikely]]
        return nullptr;
    PyObject *type = api.PyObject_Type(obj);
    if (!type)
        return nullptr;
    // Types outlive their instances: the reference held by `obj` keeps it.
    api.Py_DecRef(type);
    return reinterpret_cast<PyTypeObject *>(type);
}

XPY_EXPORT int XPy_PyObjectsEqual(PyObject *a, PyObject *b) {
    if (!EnsureInitialized()) [[unlikely]]
        return -1;
    if (api.PyObject_RichCompareBool)
        return api.PyObject_RichCompareBool(a, b, 2);
    if (!api.PyObject_Compare)
        return 0;
    const int result = api.PyObject_Compare(a, b);
    if (result == 0)
        return 1;
    if (result == -1 && api.PyErr_Occurred())
        return -1;
    return 0;
}

XPY_EXPORT PyFrameObject *XPyFrame_GetBack(PyFrameObject *frame) {
    if (!EnsureInitialized()) [[unlikely]]
        return nullptr;
    // Anything but a frame has no back frame, on either road: the interpreter's function and
    // the raw field read both take a real frame.
    PyObject *obj = reinterpret_cast<PyObject *>(frame);
    if (!obj || !xpy::IsRealFrame(obj))
        return nullptr;
    if (api.PyFrame_GetBack)
        return api.PyFrame_GetBack(frame);
    if (api.frame_f_back_offset < 0)
        return nullptr;
    PyObject *back = *xpy::FieldAt<PyObject *>(obj, api.frame_f_back_offset);
    if (!back)
        return nullptr;
    xpy::IncRef(back);
    return reinterpret_cast<PyFrameObject *>(back);
}

XPY_EXPORT void *XPy_LookupPythonFunction(const char *name) {
    return xpy::GetPtrMissingOk(api.dll_name, name);
}

// ---- frame-evaluation hook ----------------------------------------------------------------

XPY_EXPORT void *XPy_GetEvalFrameFunctionNoThreadState(void) {
    if (api.interp_eval_frame_offset < 0)
        return nullptr;
    PyInterpreterState *interp = CurrentInterpreterState();
    return interp ? *EvalFrameField(interp) : nullptr;
}

XPY_EXPORT int XPy_SetEvalFrameFunctionNoThreadState(void *func) {
    if (api.interp_eval_frame_offset < 0)
        return -1;
    PyInterpreterState *interp = CurrentInterpreterState();
    if (!interp)
        return -1;
    *EvalFrameField(interp) = func;
    return 0;
}

XPY_EXPORT void *XPy_GetEvalFrameFunctionWithThreadState(void) {
    return GetHookByFunction(xpy::VersionIn(3, 9, 10));
}

XPY_EXPORT int XPy_SetEvalFrameFunctionWithThreadState(void *func) {
    return SetHookByFunction(xpy::VersionIn(3, 9, 10), func);
}

XPY_EXPORT void *XPy_GetEvalFrameFunctionPyInterpreterFrame(void) {
    return GetHookByFunction(xpy::VersionIn(3, 11, 11));
}

XPY_EXPORT int XPy_SetEvalFrameFunctionPyInterpreterFrame(void *func) {
    return SetHookByFunction(xpy::VersionIn(3, 11, 11), func);
}

// ---- the binding log record ---------------------------------------------------------------

XPY_EXPORT int XPy_SetDPrintfFile(PyObject *file_obj, int fileno, int64_t win32_handle) {
    DPData *log = xpy::BindingLogData();
    if (!api.initialized) {
        do_dp_no_py(
            log->core_output,
            "XPy_SetDPrintfFile() called when global_XPy_C_API_Data.initialized is false\n");
        return 0;
    }
    init_dp_data(log, 0);
    set_dp_data_file_obj(log, file_obj, fileno, static_cast<intptr_t>(win32_handle));
    return 1;
}

XPY_EXPORT int XPy_SetDPrintfMask(int mask) {
    DPData *log = xpy::BindingLogData();
    init_dp_data(log, 0);
    const int previous = log->mask;
    set_dp_data_mask(log, mask);
    return previous;
}
