/* Frames, tracebacks, thread states, code objects and generators read the same way on every
 * interpreter the binding serves, plus call shortcuts and text helpers. Exported by name for
 * other native modules of the IDE.
 *
 * Ownership: `get_` functions return new references (the caller drops them); `borrow_`
 * functions return borrowed ones, valid only while the object they were read from keeps them.
 * Every function needs a bound interface record (XPy_Initialize) and the interpreter lock. */
#ifndef ZORV_XPY_ACCESSORS_H
#define ZORV_XPY_ACCESSORS_H

#include <stdint.h>

#include "xpy_c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frames. A frame argument is a real frame or, where noted, any object with frame
 * attributes (f_back, f_globals, f_locals, f_trace). */
XPY_EXPORT PyObject *get_frame_back(
    PyObject *frame);                               /* frame-like accepted; NULL at the outermost */
XPY_EXPORT int is_outermost_frame(PyObject *frame); /* frame-like accepted */
XPY_EXPORT int get_frame_lineno(PyObject *frame);
XPY_EXPORT int get_frame_iblock(PyObject *frame); /* -1 where frames have no block count */
XPY_EXPORT PyObject *get_frame_code(PyObject *frame);
XPY_EXPORT PyObject *get_frame_generator(PyObject *frame);
XPY_EXPORT PyObject *get_frame_builtins(PyObject *frame);
XPY_EXPORT PyObject *get_frame_globals(PyObject *frame);  /* frame-like accepted */
XPY_EXPORT PyObject *get_frame_locals(PyObject *frame);   /* frame-like accepted */
XPY_EXPORT PyObject *borrow_frame_trace(PyObject *frame); /* frame-like accepted; NULL when unset */
XPY_EXPORT PyObject *get_frame_filename(PyObject *frame);
XPY_EXPORT PyObject *get_frame_code_name(PyObject *frame); /* None when the frame gives no code */
XPY_EXPORT int is_frame_trace_lines_supported(void);
XPY_EXPORT int set_frame_trace_lines(PyObject *frame, int on);
XPY_EXPORT void set_frame_trace(PyObject *frame, PyObject *trace_func); /* frame-like accepted */
XPY_EXPORT int get_frame_suspended_generator(PyObject *frame);

/* Tracebacks */
XPY_EXPORT PyObject *borrow_traceback_frame(PyObject *tb);
XPY_EXPORT PyObject *get_traceback_frame(PyObject *tb);
XPY_EXPORT PyObject *borrow_traceback_next(PyObject *tb);

/* Thread states */
XPY_EXPORT PyObject *get_thread_state_frame(PyThreadState *tstate);
XPY_EXPORT int get_stack_depth(PyThreadState *tstate); /* NULL: the calling thread */
XPY_EXPORT PyObject *borrow_thread_state_traceobj(PyThreadState *tstate);
XPY_EXPORT PyInterpreterState *borrow_thread_state_interp(PyThreadState *tstate);
XPY_EXPORT uint64_t get_thread_state_thread_id(PyThreadState *tstate);
/* `use_tracing` of 2.x to 3.10 (on 3.10 the one in the thread state's current cframe record);
 * reads give 1 and writes do nothing on later versions. */
XPY_EXPORT int get_thread_state_use_tracing(PyThreadState *tstate);
XPY_EXPORT void set_thread_state_use_tracing(PyThreadState *tstate, int use_tracing);
XPY_EXPORT int get_thread_state_tracing(PyThreadState *tstate);
XPY_EXPORT int get_thread_state_what_event(PyThreadState *tstate);
/* The tracing count: while it is raised, the thread's own Python code is neither traced nor
 * monitored. */
XPY_EXPORT void increment_thread_state_tracing(PyThreadState *tstate);
XPY_EXPORT void decrement_thread_state_tracing(PyThreadState *tstate);
XPY_EXPORT void add_to_thread_state_tracing(PyThreadState *tstate, int count);
XPY_EXPORT int set_thread_state_trace_cfunc(PyThreadState *tstate, XPy_tracefunc func,
                                            PyObject *obj);

/* Code objects and generators */
XPY_EXPORT PyObject *borrow_code_name(PyObject *code);
XPY_EXPORT PyObject *borrow_code_filename(PyObject *code);
XPY_EXPORT PyObject *get_code_name(PyObject *code);
XPY_EXPORT PyObject *get_code_filename(PyObject *code);
XPY_EXPORT int64_t get_code_firstlineno(PyObject *code);
XPY_EXPORT int get_generator_suspended(PyObject *gen);

/* Calls, symbols, texts and modules */
XPY_EXPORT PyObject *do_one_arg_call(PyObject *callable, PyObject *arg1);
XPY_EXPORT PyObject *do_two_arg_call(PyObject *callable, PyObject *arg1, PyObject *arg2);
XPY_EXPORT PyObject *do_three_arg_call(PyObject *callable, PyObject *arg1, PyObject *arg2,
                                       PyObject *arg3);
XPY_EXPORT void *lookup_python_function(const char *name);
XPY_EXPORT const char *_pystring_to_c_string(PyObject *str); /* owned by the str object */
XPY_EXPORT char *_pystring_to_c_string_copy(PyObject *str);  /* free() it */
XPY_EXPORT int string_objects_equal(PyObject *a, PyObject *b);
XPY_EXPORT int pyobjects_equal(PyObject *a, PyObject *b);
XPY_EXPORT PyObject *get_imported_module(const char *name);

#ifdef __cplusplus
}
#endif

#endif
