// Log lines of quenvar's own code: failure lines, and lines whose arguments include repr texts.
// Each repr text is owned by its line: a repr runs Python code, which may reset the module
// (clearing the record and its buffers), turn the log on again or write lines of its own, and
// none of that may free or change a text that a line already holds.
#ifndef ZORV_DPRINTF_LINES_H
#define ZORV_DPRINTF_LINES_H

#include <tuple>
#include <type_traits>

#include "dprintf.h"

namespace xpy {

// ---- failure lines -------------------------------------------------------------------------

// The line and the report of the pending exception, which stays pending, on a log record's
// internal-failures output.
inline void LogFailure(const DPData *log, const char *line) noexcept {
    DPOutput *output = log ? log->internal_failures_output : nullptr;
    if (!output)
        return;
    do_dp(output, "%s", line);
    do_dp_logexception(output);
}

// The same on the process-wide log, when it has a file.
inline void LogProcessFailure(int domain, const char *line) noexcept {
    if (!gDPrintfFile)
        return;
    do_dprintf(domain, line);
    do_triskexception();
}

// ---- lines with repr texts -----------------------------------------------------------------

// An argument of LogLine that stands for the repr text of `obj` (a %s of the format).
struct Repr {
    PyObject *obj;
};

// The repr text of `obj` for `log`'s first (`which` 0) or second buffer, made into `text`
// (DP_REPR_STR_SIZE bytes), or the fixed text of a missing buffer.
const char *ReprTextOfLine(DPData *log, int which, PyObject *obj, char *text) noexcept;

// The storage of one line's repr texts: the first goes through the record's _repr_str1, the
// second through _repr_str2, each straight into the line's own storage.
class LineTexts {
public:
    explicit LineTexts(DPData *log) noexcept : log_(log) {}
    LineTexts(const LineTexts &) = delete;
    LineTexts &operator=(const LineTexts &) = delete;

    template <typename T>
    T Arg(T value) noexcept {
        return value;
    }
    const char *Arg(Repr repr) noexcept {
        const int which = used_++;
        return ReprTextOfLine(log_, which, repr.obj, texts_[which]);
    }

private:
    DPData *log_;
    int used_ = 0;
    char texts_[2][DP_REPR_STR_SIZE];
};

// Writes one line through `output` (live: the caller tested it), with the repr texts of its
// Repr arguments, made left to right, in place of them. Out of line, so that the texts'
// storage never weighs on the caller's frame.
template <typename... Args>
[[gnu::noinline, gnu::cold]] void LogLine(DPOutput *output, DPData *log, const char *format,
                                          Args... args) noexcept {
    static_assert((0 + ... + std::is_same_v<Args, Repr>) <= 2, "a record has two repr buffers");
    LineTexts texts(log);
    // A braced list is evaluated in order: the first repr runs before the second.
    std::tuple<decltype(texts.Arg(args))...> made{texts.Arg(args)...};
    std::apply([&](auto... made_args) { do_dp(output, format, made_args...); }, made);
}

}  // namespace xpy

#endif
