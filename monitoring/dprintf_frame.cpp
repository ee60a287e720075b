// The frame text of the debug log: the one part of the log that reads frames and code objects,
// so it stands above the accessors, which write their own failures to the log.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "dprintf.h"
#include "dprintf_lines.h"
#include "xpy_accessors.h"
#include "xpy_objects.h"
#include "xpy_refcount.h"

namespace {

using xpy::ClearError;
using xpy::SavedException;

constexpr size_t kFrameTextSize = 4000;  // the frame text's buffer, terminator included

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
