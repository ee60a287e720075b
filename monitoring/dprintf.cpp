// The part of the debug log that needs no interpreter: record upkeep and native writes.
#include "dprintf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "xpy_c_api.h"
#include "xpy_refcount.h"

namespace {

void RecomputeDomainOutputs(DPData *data) noexcept {
    const bool live = valid_dp_py_file(data) || valid_dp_native_file(data);
    auto pick = [&](int domain) { return live && (data->mask & domain) ? &data->output : nullptr; };
    data->core_output = pick(kLogCore);
    data->filenames_output = pick(kLogFilenames);
    data->internal_failures_output = pick(kLogInternalFailures);
    data->threading_output = pick(kLogThreading);
    data->initial_monitoring_callbacks_output = pick(kLogInitialMonitoringCallbacks);
    data->second_monitoring_callbacks_output = pick(kLogSecondMonitoringCallbacks);
}

char *NewReprBuffer() noexcept {
    char *buf = static_cast<char *>(malloc(DP_REPR_STR_SIZE));
    if (buf)
        buf[0] = '\0';
    return buf;
}

}  // namespace

DP_EXPORT void init_dp_data(DPData *data, int force) {
    if (!force && data->initialized)
        return;
    data->output.file_obj = nullptr;
    data->output.native_fileno = -1;
    data->output.win32_handle = 0;
    data->output.in_dprint_count = 0;
    data->mask = DP_INITIAL_MASK;
    data->initialized = 1;
    data->output.enabled = 1;
    RecomputeDomainOutputs(data);
    data->_repr_str1 = NewReprBuffer();
    data->_repr_str2 = NewReprBuffer();
}

DP_EXPORT void set_dp_data_file_obj(DPData *data, PyObject *file_obj, int fileno, intptr_t win32_handle) {
    PyObject *old = data->output.file_obj;
    if (file_obj)
        xpy::IncRef(file_obj);
    data->output.file_obj = file_obj;
    data->output.native_fileno = fileno;
    data->output.win32_handle = win32_handle;
    RecomputeDomainOutputs(data);
    // Last: dropping the old file may run its finaliser.
    if (old)
        xpy::DecRef(old);
}

DP_EXPORT int valid_single_dp_py_file(const DPOutput *output) {
    return output->enabled && output->file_obj &&
           output->file_obj != global_XPy_C_API_Data._Py_NoneStruct;
}

DP_EXPORT int valid_single_dp_native_file(const DPOutput *output) {
    return output->enabled && output->native_fileno != -1;
}

DP_EXPORT int valid_dp_py_file(const DPData *data) {
    return data->initialized && valid_single_dp_py_file(&data->output);
}

DP_EXPORT int valid_dp_native_file(const DPData *data) {
    return data->initialized && valid_single_dp_native_file(&data->output);
}

DP_EXPORT ssize_t write_str_to_native_file(DPOutput *output, const char *text) {
    if (!output || !valid_single_dp_native_file(output))
        return 0;
    return write(output->native_fileno, text, strlen(text));
}

DP_EXPORT void do_dp_no_py_v(DPOutput *output, const char *format, va_list args) {
    if (!output || !valid_single_dp_native_file(output))
        return;
    char *text = nullptr;
    if (vasprintf(&text, format, args) < 0) {
        write_str_to_native_file(output, "sprintf_to_malloced_str() failed\n");
        return;
    }
    write_str_to_native_file(output, text);
    free(text);
}

DP_EXPORT void do_dp_no_py(DPOutput *output, const char *format, ...) {
    va_list args;
    va_start(args, format);
    do_dp_no_py_v(output, format, args);
    va_end(args);
}
