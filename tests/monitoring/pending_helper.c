/* Test-only extension for 3.12: calls an int(void) entry point while an exception is already
 * pending, and reports the result with the exception that is pending afterwards. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *call_with_pending(PyObject *self, PyObject *arg) {
    (void)self;
    int (*entry)(void) = (int (*)(void))PyLong_AsVoidPtr(arg);
    if (!entry)
        return NULL;
    PyErr_SetString(PyExc_ValueError, "pending before the call");
    int rc = entry();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *result = Py_BuildValue("(iOO)", rc, type ? type : Py_None, value ? value : Py_None);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return result;
}

static PyMethodDef methods[] = {
    {"call_with_pending", call_with_pending, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "xpy_pending_helper", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_xpy_pending_helper(void) { return PyModule_Create(&module); }
