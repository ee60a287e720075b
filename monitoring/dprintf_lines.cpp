// Repr texts of the debug log: the exported ones, in the two buffers of a log-data record, and
// those of quenvar's own log lines, each in storage of its line (dprintf_lines.h).
#include "dprintf_lines.h"

#include <string.h>

#include "xpy_c_api.h"
#include "xpy_objects.h"
#include "xpy_record.h"
#include "xpy_refcount.h"

namespace {

using xpy::ClearError;
using xpy::EnterTracing;
using xpy::LeaveTracing;
using xpy::SavedException;

XPy_C_API_Data &api = global_XPy_C_API_Data;

constexpr size_t kReprTextMax = DP_REPR_STR_SIZE - 1;  // bytes of text in a repr buffer
constexpr const char *kNoReprStr1 = "get_dprintf_repr_str1() failure: _repr_str1 is NULL";
constexpr const char *kNoReprStr2 = "<error generating repr: no buffer available>";

void CopyText(char *buffer, const char *text) noexcept {
    size_t n = strlen(text);
    if (n > kReprTextMax)
        n = kReprTextMax;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
}

// The repr text of `obj` made into `text` (DP_REPR_STR_SIZE bytes) for the record's buffer
// `*slot`; false when the record has no such buffer, before the repr or after it: the repr runs
// Python code, which may clear the record (reset() in a __repr__). The text is taken while the
// repr is alive, before anything else can run Python code.
bool MakeReprText(DPData *data, char *const *slot, PyObject *obj, char *text) noexcept {
    if (!*slot)
        return false;
    PyThreadState *tstate = xpy::UncheckedThreadState();
    if (!tstate) {
        CopyText(text, "fill_str_with_repr() failed: tstate is NULL");
        return true;
    }
    if (data->output.in_dprint_count != 0) {
        CopyText(text, "fill_str_with_repr() failed: in_dprint_count is not 0");
        return true;
    }
    EnterTracing(tstate);
    {
        SavedException saved;
        PyObject *repr = api.PyObject_Repr(obj);  // may run Python code
        if (!repr) {
            ClearError();
            CopyText(text, "exception getting repr in fill_str_with_repr()");
        } else {
            CopyText(text, dprint_check_pystr(repr));
            xpy::DecRef(repr);  // may run Python code (a str subclass's __del__)
        }
    }
    // On 3.10 this may set the trace function again, which runs audit hooks.
    LeaveTracing(tstate);
    return *slot != nullptr;
}

// The repr text of `obj` in the record's buffer `*slot`, or `no_buffer`.
const char *fill_str_with_repr(DPData *data, char **slot, PyObject *obj,
                               const char *no_buffer) noexcept {
    char text[DP_REPR_STR_SIZE];
    if (!MakeReprText(data, slot, obj, text))
        return no_buffer;
    memcpy(*slot, text, strlen(text) + 1);  // the buffer the record has now
    return *slot;
}

}  // namespace

DP_EXPORT const char *get_dprintf_repr_str1(DPData *data, PyObject *obj) {
    if (!data) {
        init_dp_data(&gUnsafeGlobalDPData, 0);
        data = &gUnsafeGlobalDPData;
    }
    return fill_str_with_repr(data, &data->_repr_str1, obj, kNoReprStr1);
}

DP_EXPORT const char *get_dprintf_repr_str2(DPData *data, PyObject *obj) {
    return data ? fill_str_with_repr(data, &data->_repr_str2, obj, kNoReprStr2) : kNoReprStr2;
}

namespace xpy {

const char *ReprTextOfLine(DPData *log, int which, PyObject *obj, char *text) noexcept {
    char *const *slot = which == 0 ? &log->_repr_str1 : &log->_repr_str2;
    return MakeReprText(log, slot, obj, text) ? text : which == 0 ? kNoReprStr1 : kNoReprStr2;
}

}  // namespace xpy
