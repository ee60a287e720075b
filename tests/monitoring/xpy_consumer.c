/* A native module of the kind the IDE's other modules are: compiled against quenvar's public
 * headers only (no interpreter header), started through quenvar's module definitions. One
 * file imports on 2.x (single-phase) and on 3.x (multi-phase, with an exec step). */
#include <stddef.h>

#include "xpy_module.h"

struct PyMethodDef {
    const char *ml_name;
    PyObject *(*ml_meth)(PyObject *, PyObject *);
    int ml_flags;
    const char *ml_doc;
};

#define CONSUMER_EXPORT __attribute__((visibility("default")))
#define METH_NOARGS 4

static PyObject *answer(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return global_XPy_C_API_Data.PyLong_FromSsize_t(42);
}

/* The running frame as a consumer finds it by the record's rule: through the cframe word when
 * that is set (then through the current-frame word inside the record it points to, when that
 * is set), else through the frame word. The address, as an int. */
static PyObject *running_frame(PyObject *self, PyObject *unused) {
    const XPy_C_API_Data *api = &global_XPy_C_API_Data;
    char *tstate = (char *)api->PyThreadState_Get();
    void *frame = NULL;
    (void)self;
    (void)unused;
    if (api->tstate_cframe_offset != -1) {
        frame = *(void **)(tstate + api->tstate_cframe_offset);
        if (frame && api->cframe_current_frame_offset != -1)
            frame = *(void **)((char *)frame + api->cframe_current_frame_offset);
    } else if (api->tstate_frame_offset != -1) {
        frame = *(void **)(tstate + api->tstate_frame_offset);
    }
    return api->PyLong_FromVoidPtr(frame);
}

static PyMethodDef methods[] = {
    {"answer", answer, METH_NOARGS, "The answer."},
    {"running_frame", running_frame, METH_NOARGS, "The running frame's address."},
    {NULL, NULL, 0, NULL},
};

static int consumer_exec(PyObject *module) {
    PyObject *one = global_XPy_C_API_Data.PyLong_FromSsize_t(1);
    if (!one)
        return -1;
    int rc = global_XPy_C_API_Data.PyObject_SetAttrString(module, "exec_ran", one);
    global_XPy_C_API_Data.Py_DecRef(one);
    return rc;
}

/* A GIL value: only interpreters that know the slot may see it. */
static XPyModuleDef consumer_def = {
    "xpy_consumer",
    "Built against quenvar's public headers.",
    0,
    methods,
    NULL,
    consumer_exec,
    0,
    1,
    NULL,
    NULL,
    NULL,
};

CONSUMER_EXPORT PyObject *PyInit_xpy_consumer(void) { return XPyModuleDef_Init(&consumer_def); }

CONSUMER_EXPORT void initxpy_consumer(void) { XPy_InitModule("xpy_consumer", methods); }
