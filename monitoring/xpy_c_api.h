/* The interpreter binding of quenvar: the exported interface record and the functions that
 * fill it. Other native modules compile against this layout, so word positions and widths
 * never change; every word is checked below. No interpreter header is needed: interpreter
 * types appear only as opaque pointers. */
#ifndef ZORV_XPY_C_API_H
#define ZORV_XPY_C_API_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _object PyObject;
typedef struct _typeobject PyTypeObject;
typedef struct _frame PyFrameObject;
typedef struct _ts PyThreadState;
typedef struct _is PyInterpreterState;
typedef struct PyMethodDef PyMethodDef;
typedef struct PyModuleDef PyModuleDef;
typedef int (*XPy_tracefunc)(PyObject *, PyFrameObject *, int, PyObject *);

typedef struct XPy_C_API_Data {
    /* 0 to 4: state, version and build */
    uint32_t initialized;
    uint32_t init_failed;
    uint32_t major_version;
    int32_t minor_version;
    uint32_t micro_version;
    uint32_t api_version;
    uint32_t pydebug_build;
    uint32_t inline_refcount_ok;
    const char *dll_name;

    /* 5 to 28: byte offsets into interpreter structures, -1 when absent. The running frame:
     * up to 3.10 the thread state's `frame` field; 3.11 and 3.12 `current_frame` inside the
     * record that `cframe` points to; 3.13 on the thread state's own `current_frame` (in the
     * cframe word). The cframe word is -1 up to 3.10: 3.10's `cframe` record has no frame
     * pointer (get_thread_state_use_tracing reads the `use_tracing` that it holds). */
    int64_t ob_refcnt_offset;
    int64_t ob_type_offset;
    int64_t tstate_next_offset;
    int64_t tstate_interp_offset;
    int64_t tstate_frame_offset;
    int64_t tstate_c_tracefunc_offset;
    int64_t tstate_c_traceobj_offset;
    int64_t tstate_thread_id_offset;
    int64_t tstate_tracing_offset;
    int64_t tstate_use_tracing_offset;
    int64_t tstate_cframe_offset;
    int64_t tstate_what_event_offset;
    int64_t frame_f_lineno_offset;
    int64_t frame_f_code_offset;
    int64_t frame_f_builtins_offset;
    int64_t frame_f_trace_offset;
    int64_t frame_f_iblock_offset;
    int64_t frame_f_locals_offset;
    int64_t frame_f_globals_offset;
    int64_t frame_f_back_offset;
    int64_t frame_f_stacktop_offset;
    int64_t frame_f_state_offset;
    int64_t interp_eval_frame_offset;
    int64_t cframe_current_frame_offset;

    /* 29 to 240: interface functions and objects; NULL when neither found nor substituted */
    int (*Py_AtExit)(void (*)(void));              /* 29 */
    PyObject *(*Py_BuildValue)(const char *, ...); /* 30 */
    void (*Py_DecRef)(PyObject *);                 /* 31 */
    void (*Py_FatalError)(const char *);           /* 32 */
    int (*Py_GetRecursionLimit)(void);             /* 33 */
    void (*Py_IncRef)(PyObject *);                 /* 34 */
    int (*_Py_IsFinalizing)(void);                 /* 35 */
    PyObject *(*Py_InitModule4_64)(const char *, PyMethodDef *, const char *, PyObject *,
                                   int);                                                    /* 36 */
    void (*Py_SetRecursionLimit)(int);                                                      /* 37 */
    int (*Py_AddPendingCall)(int (*)(void *), void *);                                      /* 38 */
    int (*PyArg_ParseTuple)(PyObject *, const char *, ...);                                 /* 39 */
    int (*PyArg_ParseTupleAndKeywords)(PyObject *, PyObject *, const char *, char **, ...); /* 40 */
    char *(*PyBytes_AsString)(PyObject *);                                                  /* 41 */
    PyObject *(*PyBytes_FromString)(const char *);                                          /* 42 */
    ssize_t (*PyBytes_Size)(PyObject *);                                                    /* 43 */
    int (*PyCallable_Check)(PyObject *);                                                    /* 44 */
    PyObject *(*PyCFunction_NewEx)(PyMethodDef *, PyObject *, PyObject *);                  /* 45 */
    PyObject *(*PyCObject_FromVoidPtr)(void *, void (*)(void *));                           /* 46 */
    void *(*PyCObject_AsVoidPtr)(PyObject *);                                               /* 47 */
    int (*PyCObject_SetVoidPtr)(PyObject *, void *);                                        /* 48 */
    void *(*PyCapsule_GetPointer)(PyObject *, const char *);                                /* 49 */
    PyObject *(*PyCapsule_New)(void *, const char *, void (*)(PyObject *));                 /* 50 */
    int (*PyCapsule_SetDestructor)(PyObject *, void (*)(PyObject *));                       /* 51 */
    int (*_PyCode_GetExtra)(PyObject *, ssize_t, void **);                                  /* 52 */
    int (*_PyCode_SetExtra)(PyObject *, ssize_t, void *);                                   /* 53 */
    int (*PyDict_DelItem)(PyObject *, PyObject *);                                          /* 54 */
    PyObject *(*PyDict_GetItem)(PyObject *, PyObject *);                                    /* 55 */
    PyObject *(*PyDict_GetItemString)(PyObject *, const char *);                            /* 56 */
    int (*PyDict_Next)(PyObject *, ssize_t *, PyObject **, PyObject **);                    /* 57 */
    PyObject *(*PyDict_New)(void);                                                          /* 58 */
    int (*PyDict_SetItem)(PyObject *, PyObject *, PyObject *);                              /* 59 */
    int (*PyDict_SetItemString)(PyObject *, const char *, PyObject *);                      /* 60 */
    ssize_t (*PyDict_Size)(PyObject *);                                                     /* 61 */
    PyObject *(*PyDict_Values)(PyObject *);                                                 /* 62 */
    void (*_PyErr_BadInternalCall)(const char *, int);                                      /* 63 */
    void (*PyErr_Clear)(void);                                                              /* 64 */
    void (*PyErr_Display)(PyObject *, PyObject *, PyObject *);                              /* 65 */
    void (*PyErr_Fetch)(PyObject **, PyObject **, PyObject **);                             /* 66 */
    PyObject *(*PyErr_Format)(PyObject *, const char *, ...);                               /* 67 */
    int (*PyErr_GivenExceptionMatches)(PyObject *, PyObject *);                             /* 68 */
    void (*PyErr_Restore)(PyObject *, PyObject *, PyObject *);                              /* 69 */
    PyObject *(*PyErr_NoMemory)(void);                                                      /* 70 */
    void (*PyErr_NormalizeException)(PyObject **, PyObject **, PyObject **);                /* 71 */
    PyObject *(*PyErr_Occurred)(void);                                                      /* 72 */
    void (*PyErr_Print)(void);                                                              /* 73 */
    void (*PyErr_SetString)(PyObject *, const char *);                                      /* 74 */
    void (*PyErr_SetObject)(PyObject *, PyObject *);                                        /* 75 */
    PyObject *(*PyErr_GetHandledException)(void);                                           /* 76 */
    void (*PyErr_SetHandledException)(PyObject *);                                          /* 77 */
    PyObject *(*PyErr_GetRaisedException)(void);                                            /* 78 */
    void (*PyErr_SetRaisedException)(PyObject *);                                           /* 79 */
    PyObject *(*PyEval_CallObjectWithKeywords)(PyObject *, PyObject *, PyObject *);         /* 80 */
    PyObject *(*PyEval_GetBuiltins)(void);                                                  /* 81 */
    ssize_t (*_PyEval_RequestCodeExtraIndex)(void (*)(void *));                             /* 82 */
    void (*PyEval_RestoreThread)(PyThreadState *);                                          /* 83 */
    PyThreadState *(*PyEval_SaveThread)(void);                                              /* 84 */
    void (*PyEval_SetTrace)(XPy_tracefunc, PyObject *);                                     /* 85 */
    void (*PyEval_SetTraceAllThreads)(XPy_tracefunc, PyObject *);                           /* 86 */
    int (*_PyEval_SetTrace)(PyThreadState *, XPy_tracefunc, PyObject *);                    /* 87 */
    void (*PyEval_AcquireThread)(PyThreadState *);                                          /* 88 */
    void (*PyEval_ReleaseThread)(PyThreadState *);                                          /* 89 */
    int (*PyFile_SetEncoding)(PyObject *, const char *);                                    /* 90 */
    int (*PyFile_WriteObject)(PyObject *, PyObject *, int);                                 /* 91 */
    void (*PyFrame_FastToLocals)(PyFrameObject *);                                          /* 92 */
    PyFrameObject *(*PyFrame_GetBack)(PyFrameObject *);                                     /* 93 */
    PyObject *(*PyFrame_GetCode)(PyFrameObject *);                                          /* 94 */
    PyObject *(*PyFrame_GetBuiltins)(PyFrameObject *);                                      /* 95 */
    PyObject *(*PyFrame_GetGenerator)(PyFrameObject *);                                     /* 96 */
    PyObject *(*PyFrame_GetGlobals)(PyFrameObject *);                                       /* 97 */
    PyObject *(*PyFrame_GetLocals)(PyFrameObject *);                                        /* 98 */
    int (*PyFrame_GetLineNumber)(PyFrameObject *);                                          /* 99 */
    void (*PyFrame_LocalsToFast)(PyFrameObject *, int);                            /* 100 */
    int (*PyGILState_Ensure)(void);                                                /* 101 */
    void (*PyGILState_Release)(int);                                               /* 102 */
    PyObject *(*PyImport_ImportModule)(const char *);                              /* 103 */
    long (*PyInt_AsLong)(PyObject *);                                              /* 104 */
    ssize_t (*PyInt_AsSsize_t)(PyObject *);                                        /* 105 */
    PyObject *(*PyInt_FromSsize_t)(ssize_t);                                       /* 106 */
    PyObject *(*PyInt_FromLong)(long);                                             /* 107 */
    PyThreadState *(*PyInterpreterState_ThreadHead)(PyInterpreterState *);         /* 108 */
    PyObject *(*PyIter_Next)(PyObject *);                                          /* 109 */
    int (*PyList_Append)(PyObject *, PyObject *);                                  /* 110 */
    PyObject *(*PyList_GetItem)(PyObject *, ssize_t);                              /* 111 */
    PyObject *(*PyList_New)(ssize_t);                                              /* 112 */
    int (*PyList_SetItem)(PyObject *, ssize_t, PyObject *);                        /* 113 */
    ssize_t (*PyList_Size)(PyObject *);                                            /* 114 */
    long long (*PyLong_AsLongLong)(PyObject *);                                    /* 115 */
    ssize_t (*PyLong_AsSsize_t)(PyObject *);                                       /* 116 */
    void *(*PyLong_AsVoidPtr)(PyObject *);                                         /* 117 */
    PyObject *(*PyLong_FromLongLong)(long long);                                   /* 118 */
    PyObject *(*PyLong_FromSsize_t)(ssize_t);                                      /* 119 */
    PyObject *(*PyLong_FromVoidPtr)(void *);                                       /* 120 */
    PyObject *(*PyMapping_Values)(PyObject *);                                     /* 121 */
    void *reserved_122;                                                            /* 122 */
    PyObject *(*PyModule_Create2)(PyModuleDef *, int);                             /* 123 */
    PyObject *(*PyModule_GetDict)(PyObject *);                                     /* 124 */
    void *(*PyModule_GetState)(PyObject *);                                        /* 125 */
    const char *(*PyModule_GetName)(PyObject *);                                   /* 126 */
    PyObject *(*PyModule_New)(const char *);                                       /* 127 */
    PyObject *(*PyModuleDef_Init)(PyModuleDef *);                                  /* 128 */
    PyObject **(*_PyObject_GetDictPtr)(PyObject *);                                /* 129 */
    PyObject *(*PyObject_CallMethod)(PyObject *, const char *, const char *, ...); /* 130 */
    PyObject *(*PyObject_CallObject)(PyObject *, PyObject *);                      /* 131 */
    int (*PyObject_Compare)(PyObject *, PyObject *);                               /* 132 */
    int (*PyObject_DelItem)(PyObject *, PyObject *);                               /* 133 */
    PyObject *(*PyObject_GetAttrString)(PyObject *, const char *);                 /* 134 */
    PyObject *(*PyObject_GetAttr)(PyObject *, PyObject *);                         /* 135 */
    PyObject *(*PyObject_GetItem)(PyObject *, PyObject *);                         /* 136 */
    int (*PyObject_IsTrue)(PyObject *);                                            /* 137 */
    PyObject *(*PyObject_Repr)(PyObject *);                                        /* 138 */
    int (*PyObject_RichCompareBool)(PyObject *, PyObject *, int);                  /* 139 */
    int (*PyObject_SetAttrString)(PyObject *, const char *, PyObject *);           /* 140 */
    int (*PyObject_SetAttr)(PyObject *, PyObject *, PyObject *);                   /* 141 */
    int (*PyObject_SetItem)(PyObject *, PyObject *, PyObject *);                   /* 142 */
    PyObject *(*PyObject_Type)(PyObject *);                                        /* 143 */
    PyObject *(*PyObject_VectorcallDict)(PyObject *, PyObject *const *, size_t,
                                         PyObject *);                                 /* 144 */
    PyObject *(*PyRun_String)(const char *, int, PyObject *, PyObject *);             /* 145 */
    ssize_t (*PySequence_Length)(PyObject *);                                         /* 146 */
    PyObject *(*PySequence_GetItem)(PyObject *, ssize_t);                             /* 147 */
    PyObject *(*PySet_New)(PyObject *);                                               /* 148 */
    int (*PySet_Add)(PyObject *, PyObject *);                                         /* 149 */
    int (*PySet_Contains)(PyObject *, PyObject *);                                    /* 150 */
    int (*PySet_Discard)(PyObject *, PyObject *);                                     /* 151 */
    ssize_t (*PySet_Size)(PyObject *);                                                /* 152 */
    char *(*PyString_AsString)(PyObject *);                                           /* 153 */
    PyObject *(*PyString_FromFormatV)(const char *, va_list);                         /* 154 */
    PyObject *(*PyString_FromFormat)(const char *, ...);                              /* 155 */
    PyObject *(*PyString_FromString)(const char *);                                   /* 156 */
    PyObject *(*PyString_FromStringAndSize)(const char *, ssize_t);                   /* 157 */
    ssize_t (*PyString_Size)(PyObject *);                                             /* 158 */
    PyObject *(*PySys_GetObject)(const char *);                                       /* 159 */
    int (*PySys_SetObject)(const char *, PyObject *);                                 /* 160 */
    void (*PyThreadState_Clear)(PyThreadState *);                                     /* 161 */
    PyThreadState *(*PyThreadState_Get)(void);                                        /* 162 */
    PyObject *(*PyThreadState_GetDict)(void);                                         /* 163 */
    PyFrameObject *(*PyThreadState_GetFrame)(PyThreadState *);                        /* 164 */
    PyInterpreterState *(*PyThreadState_GetInterpreter)(PyThreadState *);             /* 165 */
    PyThreadState *(*PyThreadState_Next)(PyThreadState *);                            /* 166 */
    PyThreadState *(*PyThreadState_New)(PyInterpreterState *);                        /* 167 */
    void (*PyThreadState_Delete)(PyThreadState *);                                    /* 168 */
    void (*_PyThreadState_Init)(PyThreadState *);                                     /* 169 */
    void (*_PyThreadState_SetCurrent)(PyThreadState *);                               /* 170 */
    void (*PyThreadState_EnterTracing)(PyThreadState *);                              /* 171 */
    void (*PyThreadState_LeaveTracing)(PyThreadState *);                              /* 172 */
    unsigned long (*PyThread_start_new_thread)(void (*)(void *), void *);             /* 173 */
    unsigned long (*PyThread_get_thread_ident)(void);                                 /* 174 */
    void *(*PyThread_allocate_lock)(void);                                            /* 175 */
    void (*PyThread_free_lock)(void *);                                               /* 176 */
    int (*PyThread_acquire_lock)(void *, int);                                        /* 177 */
    int (*PyThread_acquire_lock_timed)(void *, long long, int);                       /* 178 */
    void (*PyThread_release_lock)(void *);                                            /* 179 */
    void *(*PyThread_tss_alloc)(void);                                                /* 180 */
    void (*PyThread_tss_free)(void *);                                                /* 181 */
    int (*PyThread_tss_create)(void *);                                               /* 182 */
    void (*PyThread_tss_delete)(void *);                                              /* 183 */
    int (*PyThread_tss_set)(void *, void *);                                          /* 184 */
    void *(*PyThread_tss_get)(void *);                                                /* 185 */
    int (*PyType_IsSubtype)(PyTypeObject *, PyTypeObject *);                          /* 186 */
    PyObject *(*PyType_FromModuleAndSpec)(PyObject *, void *, PyObject *);            /* 187 */
    PyObject *(*PyType_GetModule)(PyTypeObject *);                                    /* 188 */
    void *(*PyType_GetModuleState)(PyTypeObject *);                                   /* 189 */
    void *(*PyType_GetSlot)(PyTypeObject *, int);                                     /* 190 */
    PyObject *(*PyTuple_GetItem)(PyObject *, ssize_t);                                /* 191 */
    PyObject *(*PyTuple_New)(ssize_t);                                                /* 192 */
    int (*PyTuple_SetItem)(PyObject *, ssize_t, PyObject *);                          /* 193 */
    ssize_t (*PyTuple_Size)(PyObject *);                                              /* 194 */
    PyObject *(*PyUnicode_AsEncodedString)(PyObject *, const char *, const char *);   /* 195 */
    const char *(*PyUnicode_AsUTF8)(PyObject *);                                      /* 196 */
    const char *(*PyUnicode_AsUTF8AndSize)(PyObject *, ssize_t *);                    /* 197 */
    PyObject *(*PyUnicode_FromFormatV)(const char *, va_list);                        /* 198 */
    PyObject *(*PyUnicode_FromFormat)(const char *, ...);                             /* 199 */
    PyObject *(*PyUnicode_FromEncodedObject)(PyObject *, const char *, const char *); /* 200 */
    PyObject *(*PyUnicode_FromString)(const char *);                                  /* 201 */
    PyObject *(*PyUnicode_FromStringAndSize)(const char *, ssize_t);                  /* 202 */
    PyObject *(*PyUnicode_FromWideChar)(const wchar_t *, ssize_t);                    /* 203 */
    ssize_t (*PyVectorcall_NARGS)(size_t);                                            /* 204 */
    PyObject *(*PyWeakref_NewRef)(PyObject *, PyObject *);                            /* 205 */
    void *(*_PyInterpreterState_GetEvalFrameFunc)(PyInterpreterState *);              /* 206 */
    void (*_PyInterpreterState_SetEvalFrameFunc)(PyInterpreterState *, void *);       /* 207 */
    PyObject *_Py_NoneStruct;                                                         /* 208 */
    PyObject *_Py_TrueStruct;                                                         /* 209 */
    PyObject *_Py_FalseStruct;                                                        /* 210 */
    const char *Py_FileSystemDefaultEncoding;                                         /* 211 */
    PyObject *PyExc_AssertionError;                                                   /* 212 */
    PyObject *PyExc_AttributeError;                                                   /* 213 */
    PyObject *PyExc_ImportError;                                                      /* 214 */
    PyObject *PyExc_IndexError;                                                       /* 215 */
    PyObject *PyExc_KeyError;                                                         /* 216 */
    PyObject *PyExc_MemoryError;                                                      /* 217 */
    PyObject *PyExc_OSError;                                                          /* 218 */
    PyObject *PyExc_RuntimeError;                                                     /* 219 */
    PyObject *PyExc_TypeError;                                                        /* 220 */
    PyObject *PyExc_ValueError;                                                       /* 221 */
    PyObject *PyExc_StopIteration;                                                    /* 222 */
    PyTypeObject *PyBytes_Type;                                                       /* 223 */
    void *reserved_224;                                                               /* 224 */
    PyTypeObject *PyCode_Type;                                                        /* 225 */
    PyTypeObject *PyClass_Type;                                                       /* 226 */
    PyTypeObject *PyDict_Type;                                                        /* 227 */
    PyTypeObject *PyFrame_Type;                                                       /* 228 */
    PyTypeObject *PyFunction_Type;                                                    /* 229 */
    PyTypeObject *PyList_Type;                                                        /* 230 */
    PyTypeObject *PyLong_Type;                                                        /* 231 */
    PyTypeObject *PyMethod_Type;                                                      /* 232 */
    PyTypeObject *PyModule_Type;                                                      /* 233 */
    PyTypeObject *PyString_Type;                                                      /* 234 */
    PyTypeObject *PyTuple_Type;                                                       /* 235 */
    PyTypeObject *PyTraceBack_Type;                                                   /* 236 */
    PyTypeObject *PyType_Type;                                                        /* 237 */
    PyTypeObject *PyUnicode_Type;                                                     /* 238 */
    PyTypeObject *PyGen_Type;                                                         /* 239 */
    PyTypeObject *PyCoro_Type;                                                        /* 240 */
} XPy_C_API_Data;

#define XPY_C_API_WORDS 241

#ifdef __cplusplus
#define XPY_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define XPY_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define XPY_LAYOUT_CHECK(field, word) \
    XPY_STATIC_ASSERT(offsetof(XPy_C_API_Data, field) == (word)*8, #field " is not word " #word)

XPY_STATIC_ASSERT(sizeof(XPy_C_API_Data) == XPY_C_API_WORDS * 8, "record is not 241 words");
XPY_STATIC_ASSERT(sizeof(void *) == 8, "64-bit only");
XPY_LAYOUT_CHECK(initialized, 0);
XPY_STATIC_ASSERT(offsetof(XPy_C_API_Data, init_failed) == 4, "init_failed");
XPY_LAYOUT_CHECK(major_version, 1);
XPY_STATIC_ASSERT(offsetof(XPy_C_API_Data, minor_version) == 12, "minor_version");
XPY_LAYOUT_CHECK(micro_version, 2);
XPY_STATIC_ASSERT(offsetof(XPy_C_API_Data, api_version) == 20, "api_version");
XPY_LAYOUT_CHECK(pydebug_build, 3);
XPY_STATIC_ASSERT(offsetof(XPy_C_API_Data, inline_refcount_ok) == 28, "inline_refcount_ok");
XPY_LAYOUT_CHECK(dll_name, 4);
XPY_LAYOUT_CHECK(ob_refcnt_offset, 5);
XPY_LAYOUT_CHECK(ob_type_offset, 6);
XPY_LAYOUT_CHECK(tstate_next_offset, 7);
XPY_LAYOUT_CHECK(tstate_interp_offset, 8);
XPY_LAYOUT_CHECK(tstate_frame_offset, 9);
XPY_LAYOUT_CHECK(tstate_c_tracefunc_offset, 10);
XPY_LAYOUT_CHECK(tstate_c_traceobj_offset, 11);
XPY_LAYOUT_CHECK(tstate_thread_id_offset, 12);
XPY_LAYOUT_CHECK(tstate_tracing_offset, 13);
XPY_LAYOUT_CHECK(tstate_use_tracing_offset, 14);
XPY_LAYOUT_CHECK(tstate_cframe_offset, 15);
XPY_LAYOUT_CHECK(tstate_what_event_offset, 16);
XPY_LAYOUT_CHECK(frame_f_lineno_offset, 17);
XPY_LAYOUT_CHECK(frame_f_code_offset, 18);
XPY_LAYOUT_CHECK(frame_f_builtins_offset, 19);
XPY_LAYOUT_CHECK(frame_f_trace_offset, 20);
XPY_LAYOUT_CHECK(frame_f_iblock_offset, 21);
XPY_LAYOUT_CHECK(frame_f_locals_offset, 22);
XPY_LAYOUT_CHECK(frame_f_globals_offset, 23);
XPY_LAYOUT_CHECK(frame_f_back_offset, 24);
XPY_LAYOUT_CHECK(frame_f_stacktop_offset, 25);
XPY_LAYOUT_CHECK(frame_f_state_offset, 26);
XPY_LAYOUT_CHECK(interp_eval_frame_offset, 27);
XPY_LAYOUT_CHECK(cframe_current_frame_offset, 28);
XPY_LAYOUT_CHECK(Py_AtExit, 29);
XPY_LAYOUT_CHECK(Py_BuildValue, 30);
XPY_LAYOUT_CHECK(Py_DecRef, 31);
XPY_LAYOUT_CHECK(Py_FatalError, 32);
XPY_LAYOUT_CHECK(Py_GetRecursionLimit, 33);
XPY_LAYOUT_CHECK(Py_IncRef, 34);
XPY_LAYOUT_CHECK(_Py_IsFinalizing, 35);
XPY_LAYOUT_CHECK(Py_InitModule4_64, 36);
XPY_LAYOUT_CHECK(Py_SetRecursionLimit, 37);
XPY_LAYOUT_CHECK(Py_AddPendingCall, 38);
XPY_LAYOUT_CHECK(PyArg_ParseTuple, 39);
XPY_LAYOUT_CHECK(PyArg_ParseTupleAndKeywords, 40);
XPY_LAYOUT_CHECK(PyBytes_AsString, 41);
XPY_LAYOUT_CHECK(PyBytes_FromString, 42);
XPY_LAYOUT_CHECK(PyBytes_Size, 43);
XPY_LAYOUT_CHECK(PyCallable_Check, 44);
XPY_LAYOUT_CHECK(PyCFunction_NewEx, 45);
XPY_LAYOUT_CHECK(PyCObject_FromVoidPtr, 46);
XPY_LAYOUT_CHECK(PyCObject_AsVoidPtr, 47);
XPY_LAYOUT_CHECK(PyCObject_SetVoidPtr, 48);
XPY_LAYOUT_CHECK(PyCapsule_GetPointer, 49);
XPY_LAYOUT_CHECK(PyCapsule_New, 50);
XPY_LAYOUT_CHECK(PyCapsule_SetDestructor, 51);
XPY_LAYOUT_CHECK(_PyCode_GetExtra, 52);
XPY_LAYOUT_CHECK(_PyCode_SetExtra, 53);
XPY_LAYOUT_CHECK(PyDict_DelItem, 54);
XPY_LAYOUT_CHECK(PyDict_GetItem, 55);
XPY_LAYOUT_CHECK(PyDict_GetItemString, 56);
XPY_LAYOUT_CHECK(PyDict_Next, 57);
XPY_LAYOUT_CHECK(PyDict_New, 58);
XPY_LAYOUT_CHECK(PyDict_SetItem, 59);
XPY_LAYOUT_CHECK(PyDict_SetItemString, 60);
XPY_LAYOUT_CHECK(PyDict_Size, 61);
XPY_LAYOUT_CHECK(PyDict_Values, 62);
XPY_LAYOUT_CHECK(_PyErr_BadInternalCall, 63);
XPY_LAYOUT_CHECK(PyErr_Clear, 64);
XPY_LAYOUT_CHECK(PyErr_Display, 65);
XPY_LAYOUT_CHECK(PyErr_Fetch, 66);
XPY_LAYOUT_CHECK(PyErr_Format, 67);
XPY_LAYOUT_CHECK(PyErr_GivenExceptionMatches, 68);
XPY_LAYOUT_CHECK(PyErr_Restore, 69);
XPY_LAYOUT_CHECK(PyErr_NoMemory, 70);
XPY_LAYOUT_CHECK(PyErr_NormalizeException, 71);
XPY_LAYOUT_CHECK(PyErr_Occurred, 72);
XPY_LAYOUT_CHECK(PyErr_Print, 73);
XPY_LAYOUT_CHECK(PyErr_SetString, 74);
XPY_LAYOUT_CHECK(PyErr_SetObject, 75);
XPY_LAYOUT_CHECK(PyErr_GetHandledException, 76);
XPY_LAYOUT_CHECK(PyErr_SetHandledException, 77);
XPY_LAYOUT_CHECK(PyErr_GetRaisedException, 78);
XPY_LAYOUT_CHECK(PyErr_SetRaisedException, 79);
XPY_LAYOUT_CHECK(PyEval_CallObjectWithKeywords, 80);
XPY_LAYOUT_CHECK(PyEval_GetBuiltins, 81);
XPY_LAYOUT_CHECK(_PyEval_RequestCodeExtraIndex, 82);
XPY_LAYOUT_CHECK(PyEval_RestoreThread, 83);
XPY_LAYOUT_CHECK(PyEval_SaveThread, 84);
XPY_LAYOUT_CHECK(PyEval_SetTrace, 85);
XPY_LAYOUT_CHECK(PyEval_SetTraceAllThreads, 86);
XPY_LAYOUT_CHECK(_PyEval_SetTrace, 87);
XPY_LAYOUT_CHECK(PyEval_AcquireThread, 88);
XPY_LAYOUT_CHECK(PyEval_ReleaseThread, 89);
XPY_LAYOUT_CHECK(PyFile_SetEncoding, 90);
XPY_LAYOUT_CHECK(PyFile_WriteObject, 91);
XPY_LAYOUT_CHECK(PyFrame_FastToLocals, 92);
XPY_LAYOUT_CHECK(PyFrame_GetBack, 93);
XPY_LAYOUT_CHECK(PyFrame_GetCode, 94);
XPY_LAYOUT_CHECK(PyFrame_GetBuiltins, 95);
XPY_LAYOUT_CHECK(PyFrame_GetGenerator, 96);
XPY_LAYOUT_CHECK(PyFrame_GetGlobals, 97);
XPY_LAYOUT_CHECK(PyFrame_GetLocals, 98);
XPY_LAYOUT_CHECK(PyFrame_GetLineNumber, 99);
XPY_LAYOUT_CHECK(PyFrame_LocalsToFast, 100);
XPY_LAYOUT_CHECK(PyGILState_Ensure, 101);
XPY_LAYOUT_CHECK(PyGILState_Release, 102);
XPY_LAYOUT_CHECK(PyImport_ImportModule, 103);
XPY_LAYOUT_CHECK(PyInt_AsLong, 104);
XPY_LAYOUT_CHECK(PyInt_AsSsize_t, 105);
XPY_LAYOUT_CHECK(PyInt_FromSsize_t, 106);
XPY_LAYOUT_CHECK(PyInt_FromLong, 107);
XPY_LAYOUT_CHECK(PyInterpreterState_ThreadHead, 108);
XPY_LAYOUT_CHECK(PyIter_Next, 109);
XPY_LAYOUT_CHECK(PyList_Append, 110);
XPY_LAYOUT_CHECK(PyList_GetItem, 111);
XPY_LAYOUT_CHECK(PyList_New, 112);
XPY_LAYOUT_CHECK(PyList_SetItem, 113);
XPY_LAYOUT_CHECK(PyList_Size, 114);
XPY_LAYOUT_CHECK(PyLong_AsLongLong, 115);
XPY_LAYOUT_CHECK(PyLong_AsSsize_t, 116);
XPY_LAYOUT_CHECK(PyLong_AsVoidPtr, 117);
XPY_LAYOUT_CHECK(PyLong_FromLongLong, 118);
XPY_LAYOUT_CHECK(PyLong_FromSsize_t, 119);
XPY_LAYOUT_CHECK(PyLong_FromVoidPtr, 120);
XPY_LAYOUT_CHECK(PyMapping_Values, 121);
XPY_LAYOUT_CHECK(reserved_122, 122);
XPY_LAYOUT_CHECK(PyModule_Create2, 123);
XPY_LAYOUT_CHECK(PyModule_GetDict, 124);
XPY_LAYOUT_CHECK(PyModule_GetState, 125);
XPY_LAYOUT_CHECK(PyModule_GetName, 126);
XPY_LAYOUT_CHECK(PyModule_New, 127);
XPY_LAYOUT_CHECK(PyModuleDef_Init, 128);
XPY_LAYOUT_CHECK(_PyObject_GetDictPtr, 129);
XPY_LAYOUT_CHECK(PyObject_CallMethod, 130);
XPY_LAYOUT_CHECK(PyObject_CallObject, 131);
XPY_LAYOUT_CHECK(PyObject_Compare, 132);
XPY_LAYOUT_CHECK(PyObject_DelItem, 133);
XPY_LAYOUT_CHECK(PyObject_GetAttrString, 134);
XPY_LAYOUT_CHECK(PyObject_GetAttr, 135);
XPY_LAYOUT_CHECK(PyObject_GetItem, 136);
XPY_LAYOUT_CHECK(PyObject_IsTrue, 137);
XPY_LAYOUT_CHECK(PyObject_Repr, 138);
XPY_LAYOUT_CHECK(PyObject_RichCompareBool, 139);
XPY_LAYOUT_CHECK(PyObject_SetAttrString, 140);
XPY_LAYOUT_CHECK(PyObject_SetAttr, 141);
XPY_LAYOUT_CHECK(PyObject_SetItem, 142);
XPY_LAYOUT_CHECK(PyObject_Type, 143);
XPY_LAYOUT_CHECK(PyObject_VectorcallDict, 144);
XPY_LAYOUT_CHECK(PyRun_String, 145);
XPY_LAYOUT_CHECK(PySequence_Length, 146);
XPY_LAYOUT_CHECK(PySequence_GetItem, 147);
XPY_LAYOUT_CHECK(PySet_New, 148);
XPY_LAYOUT_CHECK(PySet_Add, 149);
XPY_LAYOUT_CHECK(PySet_Contains, 150);
XPY_LAYOUT_CHECK(PySet_Discard, 151);
XPY_LAYOUT_CHECK(PySet_Size, 152);
XPY_LAYOUT_CHECK(PyString_AsString, 153);
XPY_LAYOUT_CHECK(PyString_FromFormatV, 154);
XPY_LAYOUT_CHECK(PyString_FromFormat, 155);
XPY_LAYOUT_CHECK(PyString_FromString, 156);
XPY_LAYOUT_CHECK(PyString_FromStringAndSize, 157);
XPY_LAYOUT_CHECK(PyString_Size, 158);
XPY_LAYOUT_CHECK(PySys_GetObject, 159);
XPY_LAYOUT_CHECK(PySys_SetObject, 160);
XPY_LAYOUT_CHECK(PyThreadState_Clear, 161);
XPY_LAYOUT_CHECK(PyThreadState_Get, 162);
XPY_LAYOUT_CHECK(PyThreadState_GetDict, 163);
XPY_LAYOUT_CHECK(PyThreadState_GetFrame, 164);
XPY_LAYOUT_CHECK(PyThreadState_GetInterpreter, 165);
XPY_LAYOUT_CHECK(PyThreadState_Next, 166);
XPY_LAYOUT_CHECK(PyThreadState_New, 167);
XPY_LAYOUT_CHECK(PyThreadState_Delete, 168);
XPY_LAYOUT_CHECK(_PyThreadState_Init, 169);
XPY_LAYOUT_CHECK(_PyThreadState_SetCurrent, 170);
XPY_LAYOUT_CHECK(PyThreadState_EnterTracing, 171);
XPY_LAYOUT_CHECK(PyThreadState_LeaveTracing, 172);
XPY_LAYOUT_CHECK(PyThread_start_new_thread, 173);
XPY_LAYOUT_CHECK(PyThread_get_thread_ident, 174);
XPY_LAYOUT_CHECK(PyThread_allocate_lock, 175);
XPY_LAYOUT_CHECK(PyThread_free_lock, 176);
XPY_LAYOUT_CHECK(PyThread_acquire_lock, 177);
XPY_LAYOUT_CHECK(PyThread_acquire_lock_timed, 178);
XPY_LAYOUT_CHECK(PyThread_release_lock, 179);
XPY_LAYOUT_CHECK(PyThread_tss_alloc, 180);
XPY_LAYOUT_CHECK(PyThread_tss_free, 181);
XPY_LAYOUT_CHECK(PyThread_tss_create, 182);
XPY_LAYOUT_CHECK(PyThread_tss_delete, 183);
XPY_LAYOUT_CHECK(PyThread_tss_set, 184);
XPY_LAYOUT_CHECK(PyThread_tss_get, 185);
XPY_LAYOUT_CHECK(PyType_IsSubtype, 186);
XPY_LAYOUT_CHECK(PyType_FromModuleAndSpec, 187);
XPY_LAYOUT_CHECK(PyType_GetModule, 188);
XPY_LAYOUT_CHECK(PyType_GetModuleState, 189);
XPY_LAYOUT_CHECK(PyType_GetSlot, 190);
XPY_LAYOUT_CHECK(PyTuple_GetItem, 191);
XPY_LAYOUT_CHECK(PyTuple_New, 192);
XPY_LAYOUT_CHECK(PyTuple_SetItem, 193);
XPY_LAYOUT_CHECK(PyTuple_Size, 194);
XPY_LAYOUT_CHECK(PyUnicode_AsEncodedString, 195);
XPY_LAYOUT_CHECK(PyUnicode_AsUTF8, 196);
XPY_LAYOUT_CHECK(PyUnicode_AsUTF8AndSize, 197);
XPY_LAYOUT_CHECK(PyUnicode_FromFormatV, 198);
XPY_LAYOUT_CHECK(PyUnicode_FromFormat, 199);
XPY_LAYOUT_CHECK(PyUnicode_FromEncodedObject, 200);
XPY_LAYOUT_CHECK(PyUnicode_FromString, 201);
XPY_LAYOUT_CHECK(PyUnicode_FromStringAndSize, 202);
XPY_LAYOUT_CHECK(PyUnicode_FromWideChar, 203);
XPY_LAYOUT_CHECK(PyVectorcall_NARGS, 204);
XPY_LAYOUT_CHECK(PyWeakref_NewRef, 205);
XPY_LAYOUT_CHECK(_PyInterpreterState_GetEvalFrameFunc, 206);
XPY_LAYOUT_CHECK(_PyInterpreterState_SetEvalFrameFunc, 207);
XPY_LAYOUT_CHECK(_Py_NoneStruct, 208);
XPY_LAYOUT_CHECK(_Py_TrueStruct, 209);
XPY_LAYOUT_CHECK(_Py_FalseStruct, 210);
XPY_LAYOUT_CHECK(Py_FileSystemDefaultEncoding, 211);
XPY_LAYOUT_CHECK(PyExc_AssertionError, 212);
XPY_LAYOUT_CHECK(PyExc_AttributeError, 213);
XPY_LAYOUT_CHECK(PyExc_ImportError, 214);
XPY_LAYOUT_CHECK(PyExc_IndexError, 215);
XPY_LAYOUT_CHECK(PyExc_KeyError, 216);
XPY_LAYOUT_CHECK(PyExc_MemoryError, 217);
XPY_LAYOUT_CHECK(PyExc_OSError, 218);
XPY_LAYOUT_CHECK(PyExc_RuntimeError, 219);
XPY_LAYOUT_CHECK(PyExc_TypeError, 220);
XPY_LAYOUT_CHECK(PyExc_ValueError, 221);
XPY_LAYOUT_CHECK(PyExc_StopIteration, 222);
XPY_LAYOUT_CHECK(PyBytes_Type, 223);
XPY_LAYOUT_CHECK(reserved_224, 224);
XPY_LAYOUT_CHECK(PyCode_Type, 225);
XPY_LAYOUT_CHECK(PyClass_Type, 226);
XPY_LAYOUT_CHECK(PyDict_Type, 227);
XPY_LAYOUT_CHECK(PyFrame_Type, 228);
XPY_LAYOUT_CHECK(PyFunction_Type, 229);
XPY_LAYOUT_CHECK(PyList_Type, 230);
XPY_LAYOUT_CHECK(PyLong_Type, 231);
XPY_LAYOUT_CHECK(PyMethod_Type, 232);
XPY_LAYOUT_CHECK(PyModule_Type, 233);
XPY_LAYOUT_CHECK(PyString_Type, 234);
XPY_LAYOUT_CHECK(PyTuple_Type, 235);
XPY_LAYOUT_CHECK(PyTraceBack_Type, 236);
XPY_LAYOUT_CHECK(PyType_Type, 237);
XPY_LAYOUT_CHECK(PyUnicode_Type, 238);
XPY_LAYOUT_CHECK(PyGen_Type, 239);
XPY_LAYOUT_CHECK(PyCoro_Type, 240);

#ifdef __cplusplus
#define XPY_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define XPY_EXPORT extern __attribute__((visibility("default")))
#endif

XPY_EXPORT XPy_C_API_Data global_XPy_C_API_Data;

XPY_EXPORT int XPy_Initialize(void);
XPY_EXPORT int XPy_InitializeWithDllPtr(const char *dll_name);
XPY_EXPORT int XPy_DbgSetFailOnImport(int fail);
XPY_EXPORT int XPy_SetDPrintfNativeFile(int fileno, int64_t win32_handle);

#ifdef __cplusplus
}
#endif

#endif
