/* Test-only: the cheapest possible sys.monitoring callback (a built-in function that takes any
 * positional arguments and returns None at once), the floor of the callback benchmarks. Built for
 * the stable interface of 3.10 (with METH_FASTCALL), whose reference counting is inline. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *noop(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    (void)module;
    (void)args;
    (void)nargs;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"noop", (PyCFunction)(void (*)(void))noop, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_quenvar_floor", NULL, 0, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__quenvar_floor(void) { return PyModule_Create(&definition); }
