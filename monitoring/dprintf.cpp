// quenvar's debug log: log-data records, the writers through the interpreter's file objects,
// the exception reports, and the native writers that need no interpreter at all.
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

#include "dprintf_lines.h"
#include "dprintf_module.h"
#include "xpy_accessors.h"
#include "xpy_c_api.h"
#include "xpy_module.h"
#include "xpy_objects.h"
#include "xpy_private.h"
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
using xpy::IsInstance;
using xpy::NewText;
using xpy::None;
using xpy::SavedException;

XPy_C_API_Data &api = global_XPy_C_API_Data;

constexpr size_t kReprTextMax = DP_REPR_STR_SIZE - 1;  // bytes of text in a repr buffer
constexpr const char *kNoReprStr1 = "get_dprintf_repr_str1() failure: _repr_str1 is NULL";
constexpr const char *kNoReprStr2 = "<error generating repr: no buffer available>";
constexpr size_t kFrameTextSize = 4000;  // the frame text's buffer, terminator included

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

// The interpreter's own text type: str of the running generation.
bool IsText(PyObject *obj) noexcept {
    return IsInstance(obj, api.major_version >= 3 ? api.PyUnicode_Type : api.PyString_Type);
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
    if (get_thread_state_tracing(tstate) >= 2 || output->in_dprint_count != 0)
        return;
    // The header's write may run Python code that replaces the output's file.
    if (file)
        xpy::IncRef(file);
    if (header_before_guard)
        WriteExceptionHeader();
    output->in_dprint_count = 1;
    increment_thread_state_tracing(tstate);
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
    decrement_thread_state_tracing(tstate);
    --output->in_dprint_count;
    if (file)
        xpy::DecRef(file);
}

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
    increment_thread_state_tracing(tstate);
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
    decrement_thread_state_tracing(tstate);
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

// Appends to the frame text, cut to the room left.
void AppendFrameText(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
void AppendFrameText(char *buffer, const char *format, ...) {
    const size_t used = strlen(buffer);
    if (used + 1 >= kFrameTextSize)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(buffer + used, kFrameTextSize - used, format, args);
    va_end(args);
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
    increment_thread_state_tracing(tstate);
    {
        SavedException saved;
        if (PyObject *text = FormatText(format, args)) {
            WriteToProcessFile(text);
            xpy::DecRef(text);
        }
    }
    decrement_thread_state_tracing(tstate);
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

// ---- texts --------------------------------------------------------------------------------

DP_EXPORT const char *get_dprintf_repr_str1(DPData *data, PyObject *obj) {
    if (!data)
        data = GlobalData();
    return fill_str_with_repr(data, &data->_repr_str1, obj, kNoReprStr1);
}

DP_EXPORT const char *get_dprintf_repr_str2(DPData *data, PyObject *obj) {
    return data ? fill_str_with_repr(data, &data->_repr_str2, obj, kNoReprStr2) : kNoReprStr2;
}

DP_EXPORT const char *get_dprintf_frame_str1(PyFrameObject *frame_obj) {
    static char buffer[kFrameTextSize];
    if (!frame_obj)
        return "<NULL>";
    PyObject *frame = reinterpret_cast<PyObject *>(frame_obj);
    buffer[0] = '\0';
    // Failures below are ours to report; the caller's pending exception is left as it was.
    SavedException saved;
    AppendFrameText(buffer, "line %d of ", get_frame_lineno(frame));
    PyObject *code = get_frame_code(frame);
    if (!code) {
        AppendFrameText(buffer, "<NULL>");
        ClearError();
        return buffer;
    }
    PyObject *name = get_code_name(code);
    PyObject *filename = name ? get_code_filename(code) : nullptr;
    if (name && filename) {
        const ssize_t firstlineno = static_cast<ssize_t>(get_code_firstlineno(code));
        AppendFrameText(buffer, "%s (%s: %zd)", dprint_check_pystr(name),
                        dprint_check_pystr(filename), firstlineno);
    } else {
        xpy::LogProcessFailure(kLogInternalFailures, "Failure in append_code_static_str()\n");
    }
    ClearError();
    if (filename)
        xpy::DecRef(filename);
    if (name)
        xpy::DecRef(name);
    xpy::DecRef(code);
    return buffer;
}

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

// ---- the module's log functions -----------------------------------------------------------

namespace xpy {

namespace {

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

const char *ReprTextOfLine(DPData *log, int which, PyObject *obj, char *text) noexcept {
    char *const *slot = which == 0 ? &log->_repr_str1 : &log->_repr_str2;
    return MakeReprText(log, slot, obj, text) ? text : which == 0 ? kNoReprStr1 : kNoReprStr2;
}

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
