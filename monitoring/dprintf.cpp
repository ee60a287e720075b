// The sink of quenvar's debug log: log-data records and their outputs, the writers through the
// interpreter's file objects, the exception reports, the process-wide route, the safe texts and
// the native writers that need no interpreter at all. It stands below the accessors: the repr
// texts (dprintf_lines.cpp) and the frame text (dprintf_frame.cpp) are made elsewhere.
//
// A write never disturbs the caller: the pending exception is saved and restored around it,
// the thread's tracing is suspended so that the file's own Python code is neither traced nor
// monitored, and a guard per output drops any text that arrives while a write through that
// output is in progress (the file's write may run Python code and switch threads).
#include "dprintf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "xpy_c_api.h"
#include "xpy_objects.h"
#include "xpy_record.h"
#include "xpy_refcount.h"

extern "C" {
__attribute__((visibility("default"))) PyObject *gDPrintfFile = nullptr;
__attribute__((visibility("default"))) int gDPrintfNativeFileno = -1;
__attribute__((visibility("default"))) int gDPrintfMask = DP_INITIAL_MASK;
// Not initialised until first use; only the mask has its initial value before that.
__attribute__((visibility("default"))) DPData gUnsafeGlobalDPData = {
    0, DP_INITIAL_MASK, {}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

namespace {

using xpy::ClearError;
using xpy::EnterTracing;
using xpy::IsInstance;
using xpy::LeaveTracing;
using xpy::NewText;
using xpy::None;
using xpy::SavedException;

XPy_C_API_Data &api = global_XPy_C_API_Data;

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

// A record made by create_dp_data has its two repr buffers in its own memory, right after the
// record: clearing it leaves them, unchanged, until the record is freed, so a text handed out
// before a clear can still be read after it. Buffers anywhere else are freed by a clear.
struct RecordWithBuffers {
    DPData data;
    char texts[2][DP_REPR_STR_SIZE];
};

// Compares addresses only, so `data` need not be such a record: no buffer allocated on its own
// starts right at the end of a live record.
bool IsOwnBuffer(const DPData *data, const char *text) noexcept {
    const uintptr_t first = reinterpret_cast<uintptr_t>(data) + offsetof(RecordWithBuffers, texts);
    const uintptr_t at = reinterpret_cast<uintptr_t>(text);
    return at == first || at == first + DP_REPR_STR_SIZE;
}

char *NewReprBuffer() noexcept {
    char *buf = static_cast<char *>(malloc(DP_REPR_STR_SIZE));
    if (buf)
        buf[0] = '\0';
    return buf;
}

void InitRecord(DPData *data, char *repr_str1, char *repr_str2) noexcept {
    data->output.file_obj = nullptr;
    data->output.native_fileno = -1;
    data->output.win32_handle = 0;
    data->output.in_dprint_count = 0;
    data->mask = DP_INITIAL_MASK;
    data->initialized = 1;
    data->output.enabled = 1;
    RecomputeDomainOutputs(data);
    data->_repr_str1 = repr_str1;
    data->_repr_str2 = repr_str2;
}

// Empties the record's buffer field; the memory goes unless the record itself holds it.
void DropReprBuffer(const DPData *data, char **slot) noexcept {
    char *text = *slot;
    *slot = nullptr;
    if (text && !IsOwnBuffer(data, text))
        free(text);
}

DPData *GlobalData() noexcept {
    init_dp_data(&gUnsafeGlobalDPData, 0);
    return &gUnsafeGlobalDPData;
}

// The text of one log line; on a formatting failure one of the fixed texts, or NULL.
PyObject *FormatText(const char *format, va_list args) noexcept {
    PyObject *text;
    if (api.major_version >= 3) {
        if (!api.PyUnicode_FromFormatV)
            return api.PyUnicode_FromString
                       ? api.PyUnicode_FromString("DPRINTF error: PyUnicode_FromFormatV is NULL\n")
                       : nullptr;
        text = api.PyUnicode_FromFormatV(format, args);
    } else {
        text = api.PyString_FromFormatV ? api.PyString_FromFormatV(format, args) : nullptr;
    }
    if (text)
        return text;
    do_triskexception();
    ClearError();
    if ((text = NewText("DPRINTF error: exception while formatting string\n")))
        return text;
    ClearError();
    if ((text = NewText("DPRINTF error: unable to create output string\n")))
        return text;
    ClearError();
    return nullptr;
}

// Every Python-side text of the log goes to the process-wide file, whichever record it
// came through.
void WriteToProcessFile(PyObject *text) noexcept {
    PyObject *file = gDPrintfFile;
    if (!file)
        return;
    // The file's write and flush run Python code, which may replace gDPrintfFile under us.
    xpy::IncRef(file);
    if (api.PyFile_WriteObject(text, file, 1) < 0)
        ClearError();
    if (PyObject *result = api.PyObject_CallMethod(file, "flush", nullptr))
        xpy::DecRef(result);
    else
        ClearError();
    xpy::DecRef(file);
}

void WriteExceptionHeader() noexcept {
    if (gDPrintfFile)
        do_dprintf(kLogCore, "EXCEPTION IN DEBUG TRACER:\n");
}

// The exception report of do_dp_logexception and do_triskexception: the header line on the
// process-wide route, then the traceback printed into `file` in place of sys.stderr. The
// exception stays pending.
void ReportException(DPOutput *output, PyObject *file, bool header_before_guard) noexcept {
    // The thread state first: without one, even asking for a pending exception is unsafe.
    PyThreadState *tstate = xpy::UncheckedThreadState();
    if (!tstate || !api.PyErr_Occurred || !api.PyErr_Occurred())
        return;
    if (xpy::TracingLevel(tstate) >= 2 || output->in_dprint_count != 0)
        return;
    // The header's write may run Python code that replaces the output's file.
    if (file)
        xpy::IncRef(file);
    if (header_before_guard)
        WriteExceptionHeader();
    output->in_dprint_count = 1;
    EnterTracing(tstate);
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    api.PyErr_Fetch(&type, &value, &tb);
    if (!header_before_guard)
        WriteExceptionHeader();
    api.PyErr_NormalizeException(&type, &value, &tb);

    PyObject *err = api.PySys_GetObject("stderr");
    if (err && err != None()) {
        xpy::IncRef(err);
        // No file prints nothing: setting NULL would delete sys.stderr altogether.
        if (api.PySys_SetObject("stderr", file ? file : None()) == 0) {
            api.PyErr_Display(type, value, tb);
            api.PySys_SetObject("stderr", err);
        }
        if (api.PyErr_Occurred())
            ClearError();
        xpy::DecRef(err);
    }
    api.PyErr_Restore(type, value, tb);
    LeaveTracing(tstate);
    --output->in_dprint_count;
    if (file)
        xpy::DecRef(file);
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

DP_EXPORT DPData *create_dp_data(void) {
    RecordWithBuffers *record = static_cast<RecordWithBuffers *>(calloc(1, sizeof *record));
    if (!record)
        return nullptr;
    InitRecord(&record->data, record->texts[0], record->texts[1]);
    return &record->data;
}

DP_EXPORT void init_dp_data(DPData *data, int force) {
    if (!force && data->initialized)
        return;
    InitRecord(data, NewReprBuffer(), NewReprBuffer());
}

DP_EXPORT void clear_dp_data(DPData *data) {
    PyObject *old = data->output.file_obj;
    data->output.file_obj = nullptr;
    data->output.native_fileno = -1;
    data->output.win32_handle = 0;
    RecomputeDomainOutputs(data);
    DropReprBuffer(data, &data->_repr_str1);
    DropReprBuffer(data, &data->_repr_str2);
    // Last: dropping the file may run its finaliser.
    if (old)
        xpy::DecRef(old);
}

DP_EXPORT void free_dp_data(DPData *data) {
    if (!data)
        return;
    clear_dp_data(data);
    free(data);
}

DP_EXPORT void set_dp_data_mask(DPData *data, int mask) {
    data->mask = mask;
    RecomputeDomainOutputs(data);
}

DP_EXPORT int get_dp_data_mask(const DPData *data) { return data->mask; }

DP_EXPORT void set_dp_data_file_obj(DPData *data, PyObject *file_obj, int fileno,
                                    intptr_t win32_handle) {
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
    return output->enabled && output->file_obj && output->file_obj != None();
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

// ---- writers through the interpreter ------------------------------------------------------

DP_EXPORT void do_dp_v(DPOutput *output, const char *format, va_list args) {
    if (!output)
        return;
    PyThreadState *tstate = xpy::UncheckedThreadState();
    if (!tstate || output->in_dprint_count != 0)
        return;
    output->in_dprint_count = 1;
    EnterTracing(tstate);
    {
        SavedException saved;
        if (PyObject *text = FormatText(format, args)) {
            WriteToProcessFile(text);
            xpy::DecRef(text);
        }
    }
    LeaveTracing(tstate);
    --output->in_dprint_count;
}

DP_EXPORT void do_dp(DPOutput *output, const char *format, ...) {
    if (!output)
        return;
    va_list args;
    va_start(args, format);
    do_dp_v(output, format, args);
    va_end(args);
}

DP_EXPORT void do_dp_logexception(DPOutput *output) {
    if (output)
        ReportException(output, output->file_obj, false);
}

DP_EXPORT void do_dprintf(int domain, const char *format, ...) {
    if (!gDPrintfFile || !(domain & gDPrintfMask))
        return;
    DPData *data = GlobalData();
    va_list args;
    va_start(args, format);
    do_dp_v(&data->output, format, args);
    va_end(args);
}

DP_EXPORT void do_triskexception(void) {
    if (!gDPrintfFile)
        return;
    DPData *data = GlobalData();
    ReportException(&data->output, gDPrintfFile, true);
}

DP_EXPORT void do_dprintf_repr(int domain, const char *prefix, PyObject *obj, const char *suffix) {
    if (!gDPrintfFile || !(domain & gDPrintfMask) || !xpy::UncheckedThreadState())
        return;
    DPOutput *output = &GlobalData()->output;
    if (output->in_dprint_count != 0)
        return;
    SavedException saved;
    ++output->in_dprint_count;
    PyObject *repr = api.PyObject_Repr(obj);
    --output->in_dprint_count;
    if (repr) {
        do_dprintf(domain, "%s%s%s", prefix, dprint_check_pystr(repr), suffix);
        xpy::DecRef(repr);
    } else {
        do_dprintf(domain, "%s", "exception getting repr in DPRINTF_REPR\n");
        do_triskexception();
        ClearError();
    }
}

// ---- safe texts --------------------------------------------------------------------------------

DP_EXPORT const char *dprint_check_str(const char *text) {
    if (!text)
        return "(NULL)";
    if (!gDPrintfFile)
        return text;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p >= 0x80)
            return "(non-ascii string)";
    return text;
}

DP_EXPORT const char *dprint_check_pystr(PyObject *obj) {
    if (!obj)
        return "(NULL PyObject*)";
    if (api.major_version == 2 && IsInstance(obj, api.PyString_Type))
        return dprint_check_str(api.PyString_AsString(obj));
    if (xpy::IsStr(obj)) {
        const char *text;
        {
            // A failed conversion is not passed on, and the caller's exception stays.
            SavedException saved;
            text = api.PyUnicode_AsUTF8 ? api.PyUnicode_AsUTF8(obj) : nullptr;
            if (!text)
                ClearError();
        }
        return text ? dprint_check_str(text) : "(NULL)";
    }
    return "(non-PyString PyObject*)";
}

// ---- native path --------------------------------------------------------------------------

DP_EXPORT void dprint_no_tstate(int domain, const char *text) {
    if (!(domain & gDPrintfMask) || gDPrintfNativeFileno == -1)
        return;
    size_t n = strlen(text);
    if (n > 4294967295u)
        n = 4294967295u;
    ssize_t ignored = write(gDPrintfNativeFileno, text, n);
    (void)ignored;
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

// ---- process-wide settings ----------------------------------------------------------------

DP_EXPORT void set_dprintf_file(PyObject *file_obj, int fileno, intptr_t win32_handle) {
    PyObject *old = gDPrintfFile;
    gDPrintfFile = nullptr;
    gDPrintfNativeFileno = -1;
    if (file_obj && file_obj != None()) {
        xpy::IncRef(file_obj);
        gDPrintfFile = file_obj;
        gDPrintfNativeFileno = fileno;
    }
    set_dp_data_file_obj(GlobalData(), file_obj, fileno, win32_handle);
    // Last: dropping the old file may run its finaliser, which may log.
    if (old)
        xpy::DecRef(old);
}

DP_EXPORT void set_dprintf_mask(int mask) {
    gDPrintfMask = mask;
    set_dp_data_mask(GlobalData(), mask);
}

DP_EXPORT int get_dprintf_mask(void) { return gDPrintfMask; }
