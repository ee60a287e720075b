// The native halves of quenvar's log functions (set_dprintf_file, set_dprintf_mask,
// get_dprintf_mask, dprintf), on the module's log data.
#include "dprintf_module.h"

#include <stdint.h>

#include "dprintf_lines.h"
#include "xpy_accessors.h"
#include "xpy_c_api.h"
#include "xpy_objects.h"
#include "xpy_refcount.h"

namespace xpy {

namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

// The interpreter's own text type: str of the running generation.
bool IsText(PyObject *obj) noexcept {
    return IsInstance(obj, api.major_version >= 3 ? api.PyUnicode_Type : api.PyString_Type);
}

// Writes the UTF-8 text of a str through the record's output; a text that cannot be had has
// been logged by the conversion and is not written.
void WriteText(DPData *log, PyObject *str) noexcept {
    if (const char *text = _pystring_to_c_string(str))
        do_dp(&log->output, "%s", text);
}

PyObject *FailDPrintf(DPData *log) noexcept {
    do_dp(log->internal_failures_output, "Failure in dprintf_wrap()\n");
    do_dp_logexception(log->internal_failures_output);
    return nullptr;
}

}  // namespace

PyObject *ModuleSetDPrintfFile(DPData *log, PyObject *file_obj, ssize_t fileno,
                               ssize_t win32_handle) noexcept {
    if (fileno < INT32_MIN || fileno > INT32_MAX) {
        PyObject **overflow_var = Extras().PyExc_OverflowError;
        PyObject *overflow = overflow_var ? *overflow_var : nullptr;
        api.PyErr_SetString(overflow ? overflow : api.PyExc_ValueError,
                            "fileno does not fit in an int");
        return nullptr;
    }
    set_dprintf_file(file_obj, static_cast<int>(fileno), win32_handle);
    set_dp_data_file_obj(log, file_obj, static_cast<int>(fileno), win32_handle);
    return NewNone();
}

PyObject *ModuleSetDPrintfMask(DPData *log, int mask) noexcept {
    set_dp_data_mask(log, mask);
    return NewNone();
}

PyObject *ModuleGetDPrintfMask(DPData *log) noexcept {
    if (api.major_version == 2 && api.PyInt_FromLong)
        return api.PyInt_FromLong(log->mask);
    return api.PyLong_FromSsize_t(log->mask);
}

PyObject *ModuleDPrintf(DPData *log, ssize_t domain, PyObject *s) noexcept {
    if (!valid_dp_py_file(log) || !(domain & log->mask))
        return NewNone();
    if (IsText(s)) {
        WriteText(log, s);
        return NewNone();
    }
    PyObject *result = api.PyObject_CallObject(s, nullptr);
    if (!result)
        return FailDPrintf(log);
    if (!IsText(result)) {
        api.PyErr_SetString(api.PyExc_TypeError,
                            "s must be a string or a callable that returns a string");
        FailDPrintf(log);
        xpy::DecRef(result);
        return nullptr;
    }
    WriteText(log, result);
    xpy::DecRef(result);
    return NewNone();
}

}  // namespace xpy
