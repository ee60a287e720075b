// Start-up of the run-time binding of the interpreter's C interface: quenvar links no
// interpreter library and finds every function, object and structure layout by name when it is
// first loaded. Here: build detection, the early group, the version numbers and the start-up
// entry points. The record and the symbol lookup, the function table and its fallbacks have
// files of their own.
#include "xpy_startup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dprintf.h"
#include "xpy_c_api.h"
#include "xpy_fallbacks.h"
#include "xpy_function_table.h"
#include "xpy_objects.h"
#include "xpy_record.h"
#include "xpy_tables.h"
#include "xpy_version.h"

namespace {

// Short name for the record whose storage is in xpy_record.cpp. It is zero at load, so a null
// function word below means not bound yet.
XPy_C_API_Data &api = global_XPy_C_API_Data;

// Makes XPy_Initialize fail without binding anything. XPy_InitializeWithDllPtr does not look at
// it.
int gFailOnImport = 0;
DPData gBindingDPData;  // the binding's own log record; native descriptor only

// Usable before any interpreter function is bound: XPy_Initialize logs its first line this way.
#define XPY_PROGRESS(...) do_dp_no_py(gBindingDPData.core_output, __VA_ARGS__)

}  // namespace

namespace xpy {

DPData *BindingLogData() noexcept { return &gBindingDPData; }

// ---- start-up steps ----------------------------------------------------------------------

namespace {

// -1 on any failure, with `*failed` set.
ssize_t GetSequenceItemAsInt(PyObject *seq, ssize_t i, bool *failed) noexcept {
    *failed = true;
    // `*failed` is already true here, so each early return reports failure without setting it
    // again.
    if (!api.PyLong_FromSsize_t || !api.PyObject_GetItem)
        return -1;
    PyObject *index = api.PyLong_FromSsize_t(i);
    if (!index)
        return -1;
    PyObject *item = api.PyObject_GetItem(seq, index);
    // inline_refcount_ok is still 0 during start-up, so this goes through the Py_DecRef that
    // BindEarlyGroup has just bound.
    DecRef(index);
    if (!item)
        return -1;
    ssize_t value = -1;
    // False only when no conversion function is bound. A conversion that raises still counts as
    // converted, which is why ReadVersionNumbers also tests ErrorPending().
    const bool converted = SsizeOfInt(item, &value);
    DecRef(item);
    *failed = !converted;
    return value;
}

// Fills the version words that VersionIn and the layout tables depend on: 3.11.4 stores 3, 11 and
// 4. Objects from PySys_GetObject are borrowed, so nothing is dropped here.
void ReadVersionNumbers() noexcept {
    bool ok = false;
    PyObject *version_info = api.PySys_GetObject ? api.PySys_GetObject("version_info") : nullptr;
    if (version_info) {
        uint32_t *fields[] = {&api.major_version, reinterpret_cast<uint32_t *>(&api.minor_version),
                              &api.micro_version};
        ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            bool failed;
            *fields[i] = static_cast<uint32_t>(GetSequenceItemAsInt(version_info, i, &failed));
            ok = !failed && !ErrorPending();
        }
    }
    if (ok) {
        // Called without a null test because version_info could only have come through the same
        // pointer.
        PyObject *api_version = api.PySys_GetObject("api_version");
        ok = false;
        ssize_t value;
        if (api_version && SsizeOfInt(api_version, &value)) {
            api.api_version = static_cast<uint32_t>(value);
            ok = !ErrorPending();
        }
    }
    // A failure is reported on standard error and the exception printed; the caller gets no result
    // and goes on to FillTable.
    if (!ok) {
        fputs("Unable to get version numbers\n", stderr);
        if (ErrorPending() && api.PyErr_Print)
            api.PyErr_Print();
    }
}

// Binds the few functions needed to read the version, before FillTable runs. GetPtr reports a
// missing name; the silent lookup is used where a fallback follows or the name only serves one.
void BindEarlyGroup(const char *dll, int generation) noexcept {
    api.Py_DecRef = reinterpret_cast<void (*)(PyObject *)>(GetPtr(dll, "Py_DecRef"));
    api.PyErr_Occurred = reinterpret_cast<PyObject *(*)()>(GetPtr(dll, "PyErr_Occurred"));
    // SsizeOfInt prefers this word, and in generation 2 the version numbers are int objects, not
    // long.
    if (generation == 2)
        SetWord(105, GetPtr(dll, "PyInt_AsSsize_t"));
    if (void *found = GetPtrMissingOk(dll, "PyLong_AsSsize_t")) {
        SetWord(116, found);
    } else {
        SetWord(115, GetPtrMissingOk(dll, "PyLong_AsLongLong"));
        // Without the interpreter's own function the word gets the binding's fallback, so
        // SsizeOfInt still finds a converter.
        api.PyLong_AsSsize_t = Backup_PyLong_AsSsize_t;
    }
    if (void *found = GetPtrMissingOk(dll, "PyLong_FromSsize_t")) {
        SetWord(119, found);
    } else {
        if (generation == 2)
            SetWord(107, GetPtrMissingOk(dll, "PyInt_FromLong"));
        api.PyLong_FromSsize_t = Backup_PyLong_FromSsize_t;
    }
    SetWord(136, GetPtr(dll, "PyObject_GetItem"));
    SetWord(159, GetPtr(dll, "PySys_GetObject"));
    SetWord(73, GetPtr(dll, "PyErr_Print"));
}

// Detects the build, binds the early group, reads the version and fills the table, in that order,
// since each step uses the one before. Returns 0 or -1; running out of memory for the name leaves
// init_failed clear, so a later call may try again.
int FindInitFunction(const char *dll_name) noexcept {
    // The record outlives the caller's string: keep a copy of our own.
    if (dll_name && !(dll_name = strdup(dll_name)))
        return -1;
    // Set before detection and kept on failure, because RaiseInitImportError looks up its symbols
    // through it.
    api.dll_name = dll_name;

    // One module-creation symbol and what its presence says about the library: its generation and
    // whether it was built with reference tracing.
    struct Detector {
        const char *name;
        int generation;
        uint32_t trace_refs;
    };
    static const Detector kDetectors[] = {
        {"Py_InitModule4_64", 2, 0},
        {"Py_InitModule4TraceRefs_64", 2, 1},
        {"PyModule_Create2", 3, 0},
        {"PyModule_Create2TraceRefs", 3, 1},
    };
    const Detector *found = nullptr;
    void *create = nullptr;
    // The first name found wins; its address is kept, as it is also a function the record needs.
    for (const Detector &d : kDetectors) {
        if ((create = GetPtrMissingOk(dll_name, d.name))) {
            found = &d;
            break;
        }
    }
    if (!found) {
        api.init_failed = 1;
        fputs("Failed to find module init function\n", stderr);
        XPY_PROGRESS("XPy_InitializeGlobalData() failed\n");
        return -1;
    }
    const int generation = found->generation;
    SetWord(generation == 2 ? 36 : 123, create);

    bool free_threading = false;
    if (generation == 3) {
        void *c_func_ptr = GetPtrMissingOk(dll_name, "_Py_GetThreadLocal_Addr");
        free_threading = c_func_ptr != nullptr;
        XPY_PROGRESS("IsFreeThreadingBuild(): c_func_ptr = %p\n", c_func_ptr);
    }
    XPY_PROGRESS(
        "FindInitFunction() succeeded major_version = %i, free_t_build = %i, "
        "pydebug_build = %i\n",
        generation, static_cast<int>(free_threading), static_cast<int>(found->trace_refs));
    api.pydebug_build = found->trace_refs;
    // Stays off until the version and head offsets are known; XPy_InitializeWithDllPtr decides it
    // at the end.
    api.inline_refcount_ok = 0;

    ComputeHeadOffsets(free_threading, found->trace_refs != 0);
    XPY_PROGRESS("refcnt offset = %i, type offset = %i\n", static_cast<int>(api.ob_refcnt_offset),
                 static_cast<int>(api.ob_type_offset));

    BindEarlyGroup(dll_name, generation);
    ReadVersionNumbers();
    if (!FillTable(dll_name, generation)) {
        api.init_failed = 1;
        XPY_PROGRESS("XPy_InitializeGlobalData() failed\n");
        return -1;
    }
    api.init_failed = 0;
    XPY_PROGRESS("XPy_InitializeGlobalData() succeeded\n");
    return 0;
}

// May run before the table is filled, so it binds what it needs itself.
void RaiseInitImportError() noexcept {
    if (!api.PyErr_Format)
        SetWord(67, GetPtrMissingOk(api.dll_name, "PyErr_Format"));
    if (!api.PyExc_ImportError) {
        // The symbol is a variable that holds the exception object, so it is read through once.
        if (void *var = GetPtrMissingOk(api.dll_name, "PyExc_ImportError"))
            api.PyExc_ImportError = *static_cast<PyObject **>(var);
    }
    if (!api.PyErr_Format || !api.PyExc_ImportError)
        return;
    if (!api.PyErr_Occurred)
        SetWord(72, GetPtrMissingOk(api.dll_name, "PyErr_Occurred"));
    // An exception that is already pending says more than the general one, so it is kept.
    if (ErrorPending())
        return;
    api.PyErr_Format(api.PyExc_ImportError, "Unable to init XPy");
}

}  // namespace
}  // namespace xpy

// ---- entry points ------------------------------------------------------------------------

XPY_EXPORT int XPy_InitializeWithDllPtr(const char *dll_name) {
    // A failed detection or table fill is final. The call that fails returns -1 without raising;
    // XPy_Initialize raises for it, and later calls raise here.
    if (api.init_failed) {
        xpy::RaiseInitImportError();
        return -1;
    }
    if (api.initialized)
        return 0;
    if (xpy::FindInitFunction(dll_name) == -1)
        return -1;
    // Needs the version numbers, which choose the tables, and ob_type_offset, which sizes the
    // object heads.
    xpy::ComputeStructOffsets();
    api.initialized = 1;
    // Counts may be changed in place only with a known count field, no reference tracing and a
    // version up to 3.11. Python 3.12 brought immortal objects, whose counts a plain increment
    // must not touch.
    api.inline_refcount_ok = !api.pydebug_build && api.ob_refcnt_offset != -1 &&
                             (xpy::MajorIs(2) || xpy::VersionIn(3, 0, 11));
    return 0;
}

// The null name searches the symbols already loaded in the process.
XPY_EXPORT int XPy_Initialize(void) {
    XPY_PROGRESS("XPy_Initialize() called\n");
    if (!gFailOnImport && XPy_InitializeWithDllPtr(nullptr) == 0)
        return 0;
    xpy::RaiseInitImportError();
    return -1;
}

// Returns the previous setting so that a caller can restore it.
XPY_EXPORT int XPy_DbgSetFailOnImport(int fail) {
    int previous = gFailOnImport;
    gFailOnImport = fail;
    return previous;
}

// Call it before XPy_Initialize to have the start-up progress lines go to this descriptor.
XPY_EXPORT int XPy_SetDPrintfNativeFile(int fileno, int64_t win32_handle) {
    init_dp_data(&gBindingDPData, 0);
    set_dp_data_file_obj(&gBindingDPData, nullptr, fileno, static_cast<intptr_t>(win32_handle));
    return 1;
}
