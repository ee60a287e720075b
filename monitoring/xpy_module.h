/* Module definitions that fit the running interpreter, its frame-evaluation hook, and the
 * binding's small object helpers and log settings. Exported by name for other native modules
 * of the IDE; every function needs the interpreter lock. */
#ifndef ZORV_XPY_MODULE_H
#define ZORV_XPY_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include "xpy_c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*XPy_visitproc)(PyObject *, void *);

/* Version-neutral module definition, turned into the running interpreter's own by
 * XPyModuleDef_Init. A size of -1 means no per-module state, as the interpreter has it. */
typedef struct XPyModuleDef {
    const char *name;
    const char *doc;
    int64_t size;
    PyMethodDef *methods;
    PyObject *(*create)(PyObject *spec, PyModuleDef *def);
    int (*exec)(PyObject *module);
    int32_t multiple_interpreters; /* value of the multiple-interpreters slot (0: not supported) */
    int32_t gil;                   /* value of the GIL slot; 0: no GIL slot */
    int (*traverse)(PyObject *module, XPy_visitproc visit, void *arg);
    int (*clear)(PyObject *module);
    void (*free)(void *module);
} XPyModuleDef;

XPY_STATIC_ASSERT(offsetof(XPyModuleDef, name) == 0, "XPyModuleDef.name");
XPY_STATIC_ASSERT(offsetof(XPyModuleDef, doc) == 8, "XPyModuleDef.doc");
XPY_STATIC_ASSERT(offsetof(XPyModuleDef, size) == 16, "XPyModuleDef.size");
XPY_STATIC_ASSERT(offsetof(XPyModuleDef, methods) == 24, "XPyModuleDef.methods");
XPY_STATIC_ASSERT(offsetof(XPyModuleDef, create) == 32, "XPyModuleDef.create");
XPY_STATIC_ASSERT(offsetof(XPyModuleDef, exec) == 40, "XPyModuleDef.exec");
XPY_STATIC_ASSERT(offsetof(XPyModuleDef, multiple_interpreters) == 48,
                  "XPyModuleDef.multiple_interpreters");
XPY_STATIC_ASSERT(offsetof(XPyModuleDef, gil) == 52, "XPyModuleDef.gil");
XPY_STATIC_ASSERT(offsetof(XPyModuleDef, traverse) == 56, "XPyModuleDef.traverse");
XPY_STATIC_ASSERT(offsetof(XPyModuleDef, clear) == 64, "XPyModuleDef.clear");
XPY_STATIC_ASSERT(offsetof(XPyModuleDef, free) == 72, "XPyModuleDef.free");
XPY_STATIC_ASSERT(sizeof(XPyModuleDef) == 80, "XPyModuleDef is ten words");

/* What a multi-phase init function returns (the definition object), or NULL with the
 * exception set. The definition is made anew by every call and lives as long as the process.
 * Interpreters without multi-phase start-up (2.x, 3.0 to 3.4) get a single-phase module
 * instead, as XPy_InitModule makes it. */
XPY_EXPORT PyObject *XPyModuleDef_Init(XPyModuleDef *def);
/* A single-phase module with no docstring and no per-module state, or NULL with the exception
 * set. A new reference on 3.x; on 2.x the interpreter's own borrowed one (sys.modules keeps
 * the module). */
XPY_EXPORT PyObject *XPy_InitModule(const char *name, PyMethodDef *methods);

XPY_EXPORT unsigned int XPy_GetMajorVersion(void);
XPY_EXPORT int XPy_GetMinorVersion(void);

/* These three start the binding up when it is not yet; when that fails they return NULL or -1
 * with ImportError "Unable to init XPy" set. */
XPY_EXPORT PyTypeObject *XPy_BorrowType(PyObject *obj);
/* 1 equal, 0 not, -1 with the exception set. */
XPY_EXPORT int XPy_PyObjectsEqual(PyObject *a, PyObject *b);
/* New reference, or NULL at the outermost frame (or with the exception set). */
XPY_EXPORT PyFrameObject *XPyFrame_GetBack(PyFrameObject *frame);
XPY_EXPORT void *XPy_LookupPythonFunction(const char *name);

/* The interpreter's frame-evaluation hook. Each pair serves only the versions whose hook has
 * that form (3.6 to 3.8, 3.9 and 3.10, 3.11); elsewhere getters give NULL and setters -1. The
 * caller supplies a hook of the running version's form. */
XPY_EXPORT void *XPy_GetEvalFrameFunctionNoThreadState(void);
XPY_EXPORT int XPy_SetEvalFrameFunctionNoThreadState(void *func);
XPY_EXPORT void *XPy_GetEvalFrameFunctionWithThreadState(void);
XPY_EXPORT int XPy_SetEvalFrameFunctionWithThreadState(void *func);
XPY_EXPORT void *XPy_GetEvalFrameFunctionPyInterpreterFrame(void);
XPY_EXPORT int XPy_SetEvalFrameFunctionPyInterpreterFrame(void *func);

/* Settings of the binding's own log record. */
XPY_EXPORT int XPy_SetDPrintfFile(PyObject *file_obj, int fileno, int64_t win32_handle);
XPY_EXPORT int XPy_SetDPrintfMask(int mask);

#ifdef __cplusplus
}
#endif

#endif
