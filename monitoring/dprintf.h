/* Log-data records of quenvar's debug log, and the writers that need no interpreter. The
 * layouts are exported: other native modules read and pass these records. */
#ifndef ZORV_DPRINTF_H
#define ZORV_DPRINTF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _object PyObject;
typedef struct _frame PyFrameObject;

enum {
    kLogOther = 1,
    kLogFilenames = 2,
    kLogCore = 4,
    kLogBreakpoints = 8,
    kLogExceptions = 16,
    kLogIO = 32,
    kLogInternalFailures = 64,
    kLogThreading = 128,
    kLogInitialMonitoringCallbacks = 256,
    kLogSecondMonitoringCallbacks = 512,
};

#define DP_INITIAL_MASK (kLogCore | kLogExceptions | kLogInternalFailures)
#define DP_REPR_STR_SIZE 4001

typedef struct DPOutput {
    uint32_t enabled;
    PyObject *file_obj;    /* strong reference or NULL */
    int native_fileno;     /* -1 when none */
    intptr_t win32_handle; /* stored only; 0 when none */
    uint32_t in_dprint_count;
} DPOutput;

typedef struct DPData {
    uint32_t initialized;
    int mask;
    DPOutput output;
    /* Each points at `output` exactly when its domain is in `mask` and the output is live. */
    DPOutput *core_output;
    DPOutput *filenames_output;
    DPOutput *internal_failures_output;
    DPOutput *threading_output;
    DPOutput *initial_monitoring_callbacks_output;
    DPOutput *second_monitoring_callbacks_output;
    char *_repr_str1;
    char *_repr_str2;
} DPData;

#ifdef __cplusplus
#define DP_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define DP_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
DP_STATIC_ASSERT(offsetof(DPOutput, enabled) == 0, "DPOutput.enabled");
DP_STATIC_ASSERT(offsetof(DPOutput, file_obj) == 8, "DPOutput.file_obj");
DP_STATIC_ASSERT(offsetof(DPOutput, native_fileno) == 16, "DPOutput.native_fileno");
DP_STATIC_ASSERT(offsetof(DPOutput, win32_handle) == 24, "DPOutput.win32_handle");
DP_STATIC_ASSERT(offsetof(DPOutput, in_dprint_count) == 32, "DPOutput.in_dprint_count");
DP_STATIC_ASSERT(sizeof(DPOutput) == 40, "DPOutput size");
DP_STATIC_ASSERT(offsetof(DPData, initialized) == 0, "DPData.initialized");
DP_STATIC_ASSERT(offsetof(DPData, mask) == 4, "DPData.mask");
DP_STATIC_ASSERT(offsetof(DPData, output) == 8, "DPData.output");
DP_STATIC_ASSERT(offsetof(DPData, core_output) == 48, "DPData.core_output");
DP_STATIC_ASSERT(offsetof(DPData, filenames_output) == 56, "DPData.filenames_output");
DP_STATIC_ASSERT(offsetof(DPData, internal_failures_output) == 64,
                 "DPData.internal_failures_output");
DP_STATIC_ASSERT(offsetof(DPData, threading_output) == 72, "DPData.threading_output");
DP_STATIC_ASSERT(offsetof(DPData, initial_monitoring_callbacks_output) == 80,
                 "DPData.initial_output");
DP_STATIC_ASSERT(offsetof(DPData, second_monitoring_callbacks_output) == 88,
                 "DPData.second_output");
DP_STATIC_ASSERT(offsetof(DPData, _repr_str1) == 96, "DPData._repr_str1");
DP_STATIC_ASSERT(offsetof(DPData, _repr_str2) == 104, "DPData._repr_str2");
DP_STATIC_ASSERT(sizeof(DPData) == 112, "DPData size");

#ifdef __cplusplus
#define DP_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define DP_EXPORT extern __attribute__((visibility("default")))
#endif

/* Process-wide log: every Python-side text goes to gDPrintfFile (a strong reference, or
 * NULL); gDPrintfMask selects the domains of the process-wide route. */
DP_EXPORT PyObject *gDPrintfFile;
DP_EXPORT int gDPrintfNativeFileno;
DP_EXPORT int gDPrintfMask;
DP_EXPORT DPData gUnsafeGlobalDPData;

/* Record upkeep. */
DP_EXPORT DPData *create_dp_data(void);
DP_EXPORT void init_dp_data(DPData *data, int force);
DP_EXPORT void clear_dp_data(DPData *data);
DP_EXPORT void free_dp_data(DPData *data);
DP_EXPORT void set_dp_data_mask(DPData *data, int mask);
DP_EXPORT int get_dp_data_mask(const DPData *data);
DP_EXPORT void set_dp_data_file_obj(DPData *data, PyObject *file_obj, int fileno,
                                    intptr_t win32_handle);
DP_EXPORT int valid_single_dp_py_file(const DPOutput *output);
DP_EXPORT int valid_single_dp_native_file(const DPOutput *output);
DP_EXPORT int valid_dp_py_file(const DPData *data);
DP_EXPORT int valid_dp_native_file(const DPData *data);

/* Writers through the interpreter. Formats are the interpreter's text-formatting ones (%s, %d,
 * %i, %zd, %x, %p; on 3.x also %R, %S, ...), not printf's, so they carry no printf format
 * check. None of them raises or clears the caller's exception; a NULL output writes nothing. */
DP_EXPORT void do_dp(DPOutput *output, const char *format, ...);
DP_EXPORT void do_dp_v(DPOutput *output, const char *format, va_list args);
/* Reports the pending exception (header and traceback) through the output; it stays pending. */
DP_EXPORT void do_dp_logexception(DPOutput *output);

/* Process-wide route: gDPrintfFile, gDPrintfMask and gUnsafeGlobalDPData. */
DP_EXPORT void do_dprintf(int domain, const char *format, ...);
DP_EXPORT void do_triskexception(void);
DP_EXPORT void do_dprintf_repr(int domain, const char *prefix, PyObject *obj, const char *suffix);

/* Repr and frame texts in preallocated buffers, valid until the next fill of the same buffer;
 * a record made by create_dp_data keeps its buffers' memory, unchanged, until it is freed, so a
 * text held across a clear of its record can still be read. A cleared record makes no buffers
 * again: from then on (a repr that clears the record included) its repr texts are the fixed
 * texts of a missing buffer. A NULL record for get_dprintf_repr_str1 means the process-wide
 * one. */
DP_EXPORT const char *get_dprintf_repr_str1(DPData *data, PyObject *obj);
DP_EXPORT const char *get_dprintf_repr_str2(DPData *data, PyObject *obj);
DP_EXPORT const char *get_dprintf_frame_str1(PyFrameObject *frame);

/* Texts that are safe to log: the text itself, or a fixed placeholder. */
DP_EXPORT const char *dprint_check_str(const char *text);
DP_EXPORT const char *dprint_check_pystr(PyObject *obj);

/* Native path: no interpreter call at all. */
DP_EXPORT void dprint_no_tstate(int domain, const char *text);
DP_EXPORT ssize_t write_str_to_native_file(DPOutput *output, const char *text);
DP_EXPORT void do_dp_no_py(DPOutput *output, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
DP_EXPORT void do_dp_no_py_v(DPOutput *output, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

/* Process-wide settings. */
DP_EXPORT void set_dprintf_file(PyObject *file_obj, int fileno, intptr_t win32_handle);
DP_EXPORT void set_dprintf_mask(int mask);
DP_EXPORT int get_dprintf_mask(void);

#ifdef __cplusplus
}
#endif

#endif
