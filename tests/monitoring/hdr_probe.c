/* Prints the offsets, in one interpreter's own headers, of every structure field that the
 * binding's layout tables describe: "<structure>.<field> <offset>" lines. */
#if PROBE_CORE
#define Py_BUILD_CORE 1
#endif
#include <Python.h>
#include <frameobject.h>
#if PROBE_CORE
#include <internal/pycore_pystate.h>
#endif
#include <stddef.h>
#include <stdio.h>

/* The key is free text, not derived from the type, so one key can stand for a structure whose C
   name differs between versions. */
#define P(key, type, field) printf("%s %ld\n", key, (long)offsetof(type, field))
#define V(maj, min) (PY_MAJOR_VERSION == (maj) && PY_MINOR_VERSION == (min))
/* Compares only major and minor: AT_LEAST(3, 11) tests against 0x030B0000, which 3.11 pre-releases
   already reach. */
#define AT_LEAST(maj, min) (PY_VERSION_HEX >= (((maj) << 24) | ((min) << 16)))

/* All choices are made by the preprocessor, because offsetof on a field that the headers lack does
   not compile. The program must therefore be built once for each interpreter, and its output
   describes only the headers it was built with. */
int main(void) {
    int free_threading = 0, trace_refs = 0;
#ifdef Py_GIL_DISABLED
    free_threading = 1;
#endif
#ifdef Py_TRACE_REFS
    trace_refs = 1;
#endif
    printf("version %d %d\n", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    printf("build %d %d\n", free_threading, trace_refs);

#ifndef Py_GIL_DISABLED
    /* Free-threaded headers split the count into other fields, so there is no ob_refcnt to name. */
    P("head.ob_refcnt", PyObject, ob_refcnt);
#endif
    P("head.ob_type", PyObject, ob_type);

#if !AT_LEAST(3, 11)
    /* From 3.11 on the public headers only declare the frame type, so its fields cannot be named. */
    P("frame.f_back", PyFrameObject, f_back);
    P("frame.f_code", PyFrameObject, f_code);
    P("frame.f_builtins", PyFrameObject, f_builtins);
    P("frame.f_globals", PyFrameObject, f_globals);
    P("frame.f_locals", PyFrameObject, f_locals);
    P("frame.f_trace", PyFrameObject, f_trace);
    P("frame.f_lineno", PyFrameObject, f_lineno);
    P("frame.f_iblock", PyFrameObject, f_iblock);
#if V(3, 10)
    /* 3.10 dropped f_stacktop and records the frame's state in this field instead. */
    P("frame.f_state", PyFrameObject, f_state);
#else
    P("frame.f_stacktop", PyFrameObject, f_stacktop);
#endif
#endif

    P("tstate.next", PyThreadState, next);
    P("tstate.interp", PyThreadState, interp);
    P("tstate.tracing", PyThreadState, tracing);
    P("tstate.c_tracefunc", PyThreadState, c_tracefunc);
    P("tstate.c_traceobj", PyThreadState, c_traceobj);
    P("tstate.thread_id", PyThreadState, thread_id);
#if !AT_LEAST(3, 11)
    P("tstate.frame", PyThreadState, frame);
#endif
#if !AT_LEAST(3, 10)
    /* In 3.10 this flag moved from the thread state to the cframe structure, where it is probed
       below until 3.11. */
    P("tstate.use_tracing", PyThreadState, use_tracing);
#endif
#if V(3, 10)
    /* The binding's own offset: 3.10's cframe record holds no frame, the record's word does not
     * name it. */
    P("tstate310.cframe", PyThreadState, cframe);
#elif AT_LEAST(3, 11) && !AT_LEAST(3, 13)
    P("tstate.cframe", PyThreadState, cframe);
#endif
#if AT_LEAST(3, 12)
    P("tstate.what_event", PyThreadState, what_event);
#endif
#if AT_LEAST(3, 13)
    /* 3.13 has no cframe; the thread state points to the current frame itself. */
    P("tstate.current_frame", PyThreadState, current_frame);
#endif

#if V(3, 10)
    P("cframe310.use_tracing", CFrame, use_tracing);
    P("cframe310.previous", CFrame, previous);
#elif V(3, 11)
    P("cframe311.use_tracing", _PyCFrame, use_tracing);
    P("cframe.current_frame", _PyCFrame, current_frame);
#elif V(3, 12)
    P("cframe.current_frame", _PyCFrame, current_frame);
#endif

#if V(3, 6) || V(3, 7) || V(3, 8)
    /* For 3.8 the structure is defined only in the internal header, so that build needs
       PROBE_CORE. */
    P("interp.eval_frame", PyInterpreterState, eval_frame);
#endif

#if PY_MAJOR_VERSION >= 3
    P("moduledef.m_name", PyModuleDef, m_name);
    P("moduledef.m_doc", PyModuleDef, m_doc);
    P("moduledef.m_size", PyModuleDef, m_size);
    P("moduledef.m_methods", PyModuleDef, m_methods);
    P("moduledef.m_slots", PyModuleDef, m_slots);
    P("moduledef.m_traverse", PyModuleDef, m_traverse);
    P("moduledef.m_clear", PyModuleDef, m_clear);
    P("moduledef.m_free", PyModuleDef, m_free);
    /* A size, not an offset: it shows whether the described fields reach the end of the structure. */
    printf("moduledef.total %ld\n", (long)sizeof(PyModuleDef));
#endif
    return 0;
}
