// Accessors of frames, tracebacks, thread states, code objects and generators, through the
// interface record only: an interface word where the interpreter has one, a field offset where
// it has none, an attribute where neither helps (frame-like objects, 3.11 and later frames).
#include "xpy_accessors.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "dprintf.h"
#include "dprintf_lines.h"
#include "xpy_module.h"
#include "xpy_objects.h"
#include "xpy_record.h"
#include "xpy_refcount.h"
#include "xpy_tables.h"
#include "xpy_version.h"

namespace {

using xpy::ClearError;
using xpy::ErrorPending;
using xpy::FieldAt;
using xpy::GetAttr;
using xpy::IsInstance;
using xpy::IsRealFrame;
using xpy::LogProcessFailure;
using xpy::NameCache;
using xpy::NewNone;
using xpy::NewText;
using xpy::None;
using xpy::Ref;
using xpy::SetAttr;

XPy_C_API_Data &api = global_XPy_C_API_Data;

// ---- small tools --------------------------------------------------------------------------

// Free-threading heads have no single count: a local and a shared part. Their positions come
// from the head table, moved with the type pointer (trace-refs builds put list links first).
struct SplitCountOffsets {
    int64_t local = -1;
    int64_t shared = -1;
};

SplitCountOffsets SplitCount() noexcept {
    static SplitCountOffsets cached;
    static bool computed = false;
    if (!computed) {
        for (const xpy::NamedTable *t = xpy::kAllTables; t->name; ++t) {
            if (strcmp(t->name, "head_ft") != 0)
                continue;
            const int64_t type = xpy::FindFieldOffsetMissingOk("ob_type", t->table);
            const int64_t local = xpy::FindFieldOffsetMissingOk("ob_ref_local", t->table);
            const int64_t shared = xpy::FindFieldOffsetMissingOk("ob_ref_shared", t->table);
            if (type != -1 && local != -1 && shared != -1) {
                cached.local = local + api.ob_type_offset - type;
                cached.shared = shared + api.ob_type_offset - type;
            }
        }
        computed = true;
    }
    return cached;
}

// -1 when the count cannot be read.
int64_t RefCount(PyObject *obj) noexcept {
    if (api.ob_refcnt_offset != -1)
        return *FieldAt<ssize_t>(obj, api.ob_refcnt_offset);
    const SplitCountOffsets split = SplitCount();
    if (split.local == -1)
        return -1;
    const uint32_t local = *FieldAt<uint32_t>(obj, split.local);
    if (local == UINT32_MAX)  // immortal
        return INT64_MAX;
    const int64_t shared = *FieldAt<int64_t>(obj, split.shared);
    return static_cast<int64_t>(local) + (shared >> 2);
}

// The attribute, borrowed. A value whose only reference is the one just fetched would not
// outlive the hand-over, so it is refused like a failed lookup; failures are logged and
// cleared.
PyObject *borrow_attrib(PyObject *obj, NameCache &name) noexcept {
    PyObject *value = GetAttr(obj, name);
    const int64_t count = value ? RefCount(value) : 0;
    if (!value || count == 1 || count == -1) {
        LogProcessFailure(kLogInternalFailures, "borrow_attrib failed\n");
        if (value)
            xpy::DecRef(value);
        ClearError();
        return nullptr;
    }
    xpy::DecRef(value);
    return value;
}

// 1 or 0 for the truth of the attribute, -1 when it cannot be had or its truth test raised.
int get_attrib_bool(PyObject *obj, NameCache &name) noexcept {
    Ref value = Ref::Steal(GetAttr(obj, name));
    if (!value)
        return -1;
    if (value.get() == xpy::True())
        return 1;
    if (value.get() == xpy::False())
        return 0;
    return api.PyObject_IsTrue ? api.PyObject_IsTrue(value.get()) : -1;
}

ssize_t AsSsize(PyObject *obj) noexcept {
    ssize_t (*convert)(PyObject *) =
        api.major_version == 2 ? api.PyInt_AsSsize_t : api.PyLong_AsSsize_t;
    return convert ? convert(obj) : -1;
}

PyFrameObject *AsFrame(PyObject *obj) noexcept { return reinterpret_cast<PyFrameObject *>(obj); }

// The thread state's `use_tracing`: its own field up to 3.9, the one in the record that its
// `cframe` points to on 3.10 (through the binding's own offsets); NULL where there is none.
int32_t *UseTracingField(PyThreadState *tstate) noexcept {
    if (api.tstate_use_tracing_offset != -1)
        return FieldAt<int32_t>(tstate, api.tstate_use_tracing_offset);
    if (xpy::tstate_cframe_310_offset == -1 || xpy::cframe_310_use_tracing_offset == -1)
        return nullptr;
    void *cframe = *FieldAt<void *>(tstate, xpy::tstate_cframe_310_offset);
    return cframe ? FieldAt<int32_t>(cframe, xpy::cframe_310_use_tracing_offset) : nullptr;
}

// Calls the callable with its arguments packed into a new tuple.
PyObject *CallWithArgs(PyObject *callable, PyObject *const *args, ssize_t n) noexcept {
    if (!api.PyTuple_New || !api.PyTuple_SetItem || !api.PyObject_CallObject)
        return nullptr;
    Ref tuple = Ref::Steal(api.PyTuple_New(n));
    if (!tuple)
        return nullptr;
    for (ssize_t i = 0; i < n; ++i) {
        xpy::IncRef(args[i]);
        api.PyTuple_SetItem(tuple.get(), i, args[i]);  // steals the new reference
    }
    return api.PyObject_CallObject(callable, tuple.get());
}

// Byte length of the text that _pystring_to_c_string gave for the same object; -1 on error.
ssize_t TextLength(PyObject *str) noexcept {
    if (api.major_version == 2)
        return api.PyString_Size ? api.PyString_Size(str) : -1;
    ssize_t size = -1;
    if (!api.PyUnicode_AsUTF8AndSize || !api.PyUnicode_AsUTF8AndSize(str, &size))
        return -1;
    return size;
}

bool IsString(PyObject *obj) noexcept {
    return IsInstance(obj, api.PyString_Type) || IsInstance(obj, api.PyUnicode_Type);
}

}  // namespace

// ---- frames -------------------------------------------------------------------------------

XPY_EXPORT PyObject *get_frame_back(PyObject *frame) {
    if (IsRealFrame(frame))
        return reinterpret_cast<PyObject *>(XPyFrame_GetBack(AsFrame(frame)));
    static NameCache name("f_back");
    PyObject *back = GetAttr(frame, name);
    if (back == None()) {
        xpy::DecRef(back);
        return nullptr;
    }
    return back;
}

XPY_EXPORT int is_outermost_frame(PyObject *frame) {
    PyObject *back = get_frame_back(frame);
    if (!back)
        return 1;
    xpy::DecRef(back);
    return 0;
}

// The interface functions read raw frame fields, so only real frames reach them.
XPY_EXPORT int get_frame_lineno(PyObject *frame) {
    if (!IsRealFrame(frame) || !api.PyFrame_GetLineNumber)
        return -1;
    return api.PyFrame_GetLineNumber(AsFrame(frame));
}

XPY_EXPORT int get_frame_iblock(PyObject *frame) {
    if (api.frame_f_iblock_offset == -1 || !IsRealFrame(frame))
        return -1;
    return *FieldAt<int32_t>(frame, api.frame_f_iblock_offset);
}

XPY_EXPORT PyObject *get_frame_code(PyObject *frame) {
    if (!IsRealFrame(frame) || !api.PyFrame_GetCode)
        return nullptr;
    return api.PyFrame_GetCode(AsFrame(frame));
}

XPY_EXPORT PyObject *get_frame_generator(PyObject *frame) {
    if (!IsRealFrame(frame) || !api.PyFrame_GetGenerator)
        return nullptr;
    return api.PyFrame_GetGenerator(AsFrame(frame));
}

XPY_EXPORT PyObject *get_frame_builtins(PyObject *frame) {
    if (!IsRealFrame(frame) || !api.PyFrame_GetBuiltins)
        return nullptr;
    return api.PyFrame_GetBuiltins(AsFrame(frame));
}

XPY_EXPORT PyObject *get_frame_globals(PyObject *frame) {
    if (IsRealFrame(frame))
        return api.PyFrame_GetGlobals ? api.PyFrame_GetGlobals(AsFrame(frame)) : nullptr;
    static NameCache name("f_globals");
    return GetAttr(frame, name);
}

XPY_EXPORT PyObject *get_frame_locals(PyObject *frame) {
    if (IsRealFrame(frame))
        return api.PyFrame_GetLocals ? api.PyFrame_GetLocals(AsFrame(frame)) : nullptr;
    static NameCache name("f_locals");
    return GetAttr(frame, name);
}

XPY_EXPORT PyObject *borrow_frame_trace(PyObject *frame) {
    if (api.frame_f_trace_offset != -1 && IsRealFrame(frame))
        return *FieldAt<PyObject *>(frame, api.frame_f_trace_offset);
    static NameCache name("f_trace");
    PyObject *trace = borrow_attrib(frame, name);
    return trace == None() ? nullptr : trace;
}

XPY_EXPORT PyObject *get_frame_filename(PyObject *frame) {
    Ref code = Ref::Steal(get_frame_code(frame));
    if (!code)
        return nullptr;
    static NameCache name("co_filename");
    return GetAttr(code.get(), name);
}

XPY_EXPORT PyObject *get_frame_code_name(PyObject *frame) {
    Ref code = Ref::Steal(get_frame_code(frame));
    if (!code)
        return NewNone();
    static NameCache name("co_name");
    return GetAttr(code.get(), name);
}

XPY_EXPORT int is_frame_trace_lines_supported(void) {
    return api.major_version == 3 && api.minor_version >= 7 ? 1 : 0;
}

XPY_EXPORT int set_frame_trace_lines(PyObject *frame, int on) {
    if (!is_frame_trace_lines_supported())
        return 0;
    static NameCache name("f_trace_lines");
    return SetAttr(frame, name, on ? xpy::True() : xpy::False());
}

XPY_EXPORT void set_frame_trace(PyObject *frame, PyObject *trace_func) {
    if (api.frame_f_trace_offset != -1 && IsRealFrame(frame)) {
        PyObject **field = FieldAt<PyObject *>(frame, api.frame_f_trace_offset);
        // The new reference is in place before the old one goes: dropping it may run Python code
        // that reads the field.
        if (trace_func)
            xpy::IncRef(trace_func);
        PyObject *old = std::exchange(*field, trace_func);
        if (old)
            xpy::DecRef(old);
        return;
    }
    static NameCache name("f_trace");
    if (SetAttr(frame, name, trace_func ? trace_func : None()) != 0) {
        LogProcessFailure(kLogInternalFailures, "Exception raised when setting f_trace on frame");
        ClearError();
    }
}

XPY_EXPORT int get_generator_suspended(PyObject *gen) {
    if (IsInstance(gen, api.PyGen_Type)) {
        static NameCache name("gi_suspended");
        return get_attrib_bool(gen, name);
    }
    if (IsInstance(gen, api.PyCoro_Type)) {
        static NameCache name("cr_suspended");
        return get_attrib_bool(gen, name);
    }
    return 0;
}

XPY_EXPORT int get_frame_suspended_generator(PyObject *frame) {
    if (!IsRealFrame(frame))
        return 0;
    if (xpy::MajorIs(2) || xpy::VersionIn(3, 0, 9)) {
        if (api.frame_f_stacktop_offset == -1)
            return 0;
        void *stacktop = *FieldAt<void *>(frame, api.frame_f_stacktop_offset);
        if (gDPrintfFile)
            do_dprintf(kLogCore, "STACKTOP OF FRAME: %x\n",
                       static_cast<unsigned int>(reinterpret_cast<uintptr_t>(stacktop)));
        return stacktop ? 1 : 0;
    }
    if (xpy::VersionIn(3, 10, 10)) {
        if (api.frame_f_state_offset == -1)
            return 0;
        const int state = *FieldAt<int8_t>(frame, api.frame_f_state_offset);
        if (gDPrintfFile)
            do_dprintf(kLogCore, "STATE OF FRAME: %i\n", state);
        // -1 is the suspended state; 0 is the running one, which no suspended generator has.
        return state == -1 ? 1 : 0;
    }
    Ref gen = Ref::Steal(get_frame_generator(frame));
    if (!gen) {
        if (ErrorPending()) {
            LogProcessFailure(kLogInternalFailures, "Failure in get_frame_suspended_generator()\n");
            ClearError();
        }
        return 0;
    }
    const int suspended = get_generator_suspended(gen.get());
    if (suspended == -1) {
        if (ErrorPending()) {
            LogProcessFailure(kLogInternalFailures, "Failure in get_frame_suspended_generator()\n");
            ClearError();
        }
        return 0;
    }
    return suspended;
}

// ---- tracebacks ---------------------------------------------------------------------------

XPY_EXPORT PyObject *borrow_traceback_frame(PyObject *tb) {
    static NameCache name("tb_frame");
    PyObject *frame = borrow_attrib(tb, name);
    return frame && IsRealFrame(frame) ? frame : nullptr;
}

XPY_EXPORT PyObject *get_traceback_frame(PyObject *tb) {
    static NameCache name("tb_frame");
    PyObject *frame = GetAttr(tb, name);
    if (frame && !IsRealFrame(frame)) {
        xpy::DecRef(frame);
        return nullptr;
    }
    return frame;
}

XPY_EXPORT PyObject *borrow_traceback_next(PyObject *tb) {
    static NameCache name("tb_next");
    PyObject *next = borrow_attrib(tb, name);
    return next && IsInstance(next, api.PyTraceBack_Type) ? next : nullptr;
}

// ---- thread states ------------------------------------------------------------------------

XPY_EXPORT PyObject *get_thread_state_frame(PyThreadState *tstate) {
    if (!api.PyThreadState_GetFrame)
        return nullptr;
    return reinterpret_cast<PyObject *>(api.PyThreadState_GetFrame(tstate));
}

XPY_EXPORT int get_stack_depth(PyThreadState *tstate) {
    if (!tstate) {
        if (!api.PyThreadState_Get)
            return 0;
        tstate = api.PyThreadState_Get();
    }
    int depth = 0;
    PyObject *frame = get_thread_state_frame(tstate);
    while (frame) {
        ++depth;
        PyObject *back = get_frame_back(frame);
        xpy::DecRef(frame);
        frame = back;
    }
    return depth;
}

// The thread-state fields below exist in every thread-state table; their offsets are still
// tested, since an interpreter without a table leaves them all -1.
XPY_EXPORT PyObject *borrow_thread_state_traceobj(PyThreadState *tstate) {
    if (api.tstate_c_traceobj_offset == -1)
        return nullptr;
    return *FieldAt<PyObject *>(tstate, api.tstate_c_traceobj_offset);
}

XPY_EXPORT PyInterpreterState *borrow_thread_state_interp(PyThreadState *tstate) {
    return api.PyThreadState_GetInterpreter ? api.PyThreadState_GetInterpreter(tstate) : nullptr;
}

XPY_EXPORT uint64_t get_thread_state_thread_id(PyThreadState *tstate) {
    if (api.tstate_thread_id_offset == -1)
        return 0;
    return *FieldAt<uint64_t>(tstate, api.tstate_thread_id_offset);
}

XPY_EXPORT int get_thread_state_use_tracing(PyThreadState *tstate) {
    int *field = UseTracingField(tstate);
    return field ? *field : 1;
}

XPY_EXPORT void set_thread_state_use_tracing(PyThreadState *tstate, int use_tracing) {
    if (int *field = UseTracingField(tstate))
        *field = use_tracing;
}

XPY_EXPORT int get_thread_state_tracing(PyThreadState *tstate) { return xpy::TracingLevel(tstate); }

XPY_EXPORT int get_thread_state_what_event(PyThreadState *tstate) {
    if (api.tstate_what_event_offset == -1)
        return -1;
    return *FieldAt<int32_t>(tstate, api.tstate_what_event_offset);
}

XPY_EXPORT void increment_thread_state_tracing(PyThreadState *tstate) { xpy::EnterTracing(tstate); }

XPY_EXPORT void decrement_thread_state_tracing(PyThreadState *tstate) { xpy::LeaveTracing(tstate); }

XPY_EXPORT void add_to_thread_state_tracing(PyThreadState *tstate, int count) {
    for (; count > 0; --count)
        increment_thread_state_tracing(tstate);
    for (; count < 0; ++count)
        decrement_thread_state_tracing(tstate);
}

XPY_EXPORT int set_thread_state_trace_cfunc(PyThreadState *tstate, XPy_tracefunc func,
                                            PyObject *obj) {
    if (api.PyThreadState_Get && tstate == api.PyThreadState_Get()) {
        if (api.PyEval_SetTrace)
            api.PyEval_SetTrace(func, obj);
        return 0;
    }
    // Only the interpreter's own function may touch another thread's trace function.
    if (!xpy::VersionIn(3, 10, 12) || !api._PyEval_SetTrace)
        return -1;
    const int result = api._PyEval_SetTrace(tstate, func, obj);
    if (result != 0 && ErrorPending()) {
        LogProcessFailure(kLogInternalFailures, "_PyEval_SetTrace raised exception\n");
        ClearError();
    }
    return result;
}

// ---- code objects -------------------------------------------------------------------------

XPY_EXPORT PyObject *borrow_code_name(PyObject *code) {
    static NameCache name("co_name");
    return borrow_attrib(code, name);
}

XPY_EXPORT PyObject *borrow_code_filename(PyObject *code) {
    static NameCache name("co_filename");
    return borrow_attrib(code, name);
}

XPY_EXPORT PyObject *get_code_name(PyObject *code) {
    PyObject *name = borrow_code_name(code);
    if (name)
        xpy::IncRef(name);
    return name;
}

XPY_EXPORT PyObject *get_code_filename(PyObject *code) {
    static NameCache name("co_filename");
    return GetAttr(code, name);
}

XPY_EXPORT int64_t get_code_firstlineno(PyObject *code) {
    static NameCache name("co_firstlineno");
    Ref lineno = Ref::Steal(GetAttr(code, name));
    if (!lineno) {
        LogProcessFailure(kLogInternalFailures, "get_code_firstlineno");
        return -1;
    }
    const ssize_t value = AsSsize(lineno.get());
    if (value == -1 && ErrorPending()) {
        LogProcessFailure(kLogInternalFailures, "get_code_firstlineno");
        return -1;
    }
    return value;
}

// ---- calls, symbols, texts, modules -------------------------------------------------------

XPY_EXPORT PyObject *do_one_arg_call(PyObject *callable, PyObject *arg1) {
    PyObject *args[] = {arg1};
    return CallWithArgs(callable, args, 1);
}

XPY_EXPORT PyObject *do_two_arg_call(PyObject *callable, PyObject *arg1, PyObject *arg2) {
    PyObject *args[] = {arg1, arg2};
    return CallWithArgs(callable, args, 2);
}

XPY_EXPORT PyObject *do_three_arg_call(PyObject *callable, PyObject *arg1, PyObject *arg2,
                                       PyObject *arg3) {
    PyObject *args[] = {arg1, arg2, arg3};
    return CallWithArgs(callable, args, 3);
}

// The process's loaded symbols, whatever library the binding was started with.
XPY_EXPORT void *lookup_python_function(const char *name) {
    return xpy::GetPtrMissingOk(nullptr, name);
}

XPY_EXPORT const char *_pystring_to_c_string(PyObject *str) {
    const char *text = nullptr;
    if (api.major_version == 2) {
        if (api.PyString_AsString)
            text = api.PyString_AsString(str);
    } else if (api.PyUnicode_AsUTF8) {
        text = api.PyUnicode_AsUTF8(str);
    }
    if (!text) {
        // Cleared first: the safe text of the object converts it again.
        ClearError();
        if (gDPrintfFile)
            do_dprintf(kLogFilenames, "FAILURE: Could not convert unicode to UTF-8: %s",
                       dprint_check_pystr(str));
        ClearError();
    }
    return text;
}

XPY_EXPORT char *_pystring_to_c_string_copy(PyObject *str) {
    const char *text = _pystring_to_c_string(str);
    if (!text)
        return nullptr;
    char *copy = strdup(text);
    if (!copy) {
        if (gDPrintfFile)
            do_dprintf(kLogFilenames, "FAILURE: Out of memory copying string: %s",
                       dprint_check_pystr(str));
        ClearError();
    }
    return copy;
}

// Byte for byte over the whole texts, so embedded NULs count.
XPY_EXPORT int string_objects_equal(PyObject *a, PyObject *b) {
    if (!IsString(a) || !IsString(b))
        return 0;
    const char *text_a = _pystring_to_c_string(a);
    const char *text_b = text_a ? _pystring_to_c_string(b) : nullptr;
    if (!text_a || !text_b)
        return 0;
    const ssize_t len_a = TextLength(a);
    const ssize_t len_b = len_a >= 0 ? TextLength(b) : -1;
    if (len_a < 0 || len_b < 0) {
        ClearError();
        return 0;
    }
    return len_a == len_b && memcmp(text_a, text_b, static_cast<size_t>(len_a)) == 0 ? 1 : 0;
}

XPY_EXPORT int pyobjects_equal(PyObject *a, PyObject *b) { return XPy_PyObjectsEqual(a, b); }

XPY_EXPORT PyObject *get_imported_module(const char *name) {
    PyObject *modules = api.PySys_GetObject ? api.PySys_GetObject("modules") : nullptr;
    if (!modules || !api.PyObject_GetItem)
        return nullptr;
    xpy::IncRef(modules);
    Ref held = Ref::Steal(modules);  // creating the name may run a collection
    Ref key = Ref::Steal(NewText(name));
    if (!key)
        return nullptr;
    return api.PyObject_GetItem(held.get(), key.get());
}
