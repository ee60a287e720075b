/* A stand-in interpreter library: just the symbols that build detection, the version read
 * and the function table look for, shaped by the FAKE_* macros of one scenario. Each scenario
 * is its own shared library, loaded by name in a process of its own. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Keeps a symbol visible to dlsym even if the library is built with hidden visibility. The
   unmarked statics stay private to each scenario library. */
#define EXPORT __attribute__((visibility("default")))

/* One shape serves for ints, types, exceptions and singletons. The code here reads only `value`;
   for the other objects the address alone identifies them. */
typedef struct FakeObj {
    long refcnt;
    void *type;
    long value;
} FakeObj;

/* A scenario can compile out the users of a static. With FAKE_NO_CREATE, for example, nothing
   refers to `version_info`, `version` or `new_int`, and this attribute keeps the compiler from
   warning. */
#define UNUSED_OK __attribute__((unused))

/* Known only by address: PySys_GetObject hands it out and PyObject_GetItem compares against it, so
   its fields are never filled. */
static FakeObj version_info UNUSED_OK;
static FakeObj pending_exc;
/* Ints are never freed. The slots are reused in rotation, so an int keeps its value only until 64
   more have been made. */
static FakeObj int_pool[64];
static int int_pool_used;
/* The whole exception state: a flag without type or text. PyErr_Format, PyErr_SetString,
   fake_set_pending and a failed version_info read set it. Only PyErr_Print or fake_set_pending(0)
   resets it, since PyErr_Clear, PyErr_Fetch and PyErr_Restore are empty stubs. */
static int pending;
UNUSED_OK static const long version[3] = {FAKE_MAJOR, FAKE_MINOR, FAKE_MICRO};

static void say(const char *text) {
    /* Writes straight to descriptor 1, so the text does not wait in a stdio buffer and keeps its
       order relative to other unbuffered output. */
    ssize_t rc = write(1, text, strlen(text));
    (void)rc;
}

UNUSED_OK static FakeObj *new_int(long value) {
    /* The 65th call finds the counter at 64, and 64 % 64 = 0, so it overwrites the first slot. */
    FakeObj *obj = &int_pool[int_pool_used++ % 64];
    obj->refcnt = 1;
    obj->value = value;
    return obj;
}

/* Sits outside the FAKE_NO_CREATE block, so a host can find it by name in every scenario. */
EXPORT void fake_set_pending(int on) { pending = on; }

#ifndef FAKE_NO_CREATE
#if FAKE_GEN == 3 && FAKE_TRACE_REFS
/* At most one of the four module-creation names is exported, and which one it is shows the
   generation and whether reference tracing is on. The name follows FAKE_GEN, while the version
   read below follows FAKE_MAJOR, so a scenario sets both. */
EXPORT void *PyModule_Create2TraceRefs(void *def, int api) {
    (void)def;
    (void)api;
    return 0;
}
#elif FAKE_GEN == 3
EXPORT void *PyModule_Create2(void *def, int api) {
    (void)def;
    (void)api;
    return 0;
}
#elif FAKE_TRACE_REFS
EXPORT void *Py_InitModule4TraceRefs_64(void) { return 0; }
#else
EXPORT void *Py_InitModule4_64(void) { return 0; }
#endif
#endif

#if FAKE_FREE_THREADING
/* The presence of this name marks the free-threaded build; the null result carries no meaning. */
EXPORT void *_Py_GetThreadLocal_Addr(void) { return 0; }
#endif

/* The result is good for a null test only: it is the address of `pending_exc`, which matches none
   of the PyExc_ objects. */
EXPORT void *PyErr_Occurred(void) { return pending ? &pending_exc : 0; }
EXPORT void PyErr_Print(void) {
    if (pending) {
        /* 17 is the length of the text with its newline and without the terminating NUL. This goes
           to stderr, whereas `say` writes to stdout. */
        ssize_t rc = write(2, "fake PyErr_Print\n", 17);
        (void)rc;
    }
    pending = 0;
}
EXPORT void *PyErr_Format(void *type, const char *format, ...) {
    (void)type;
    say("fake PyErr_Format: ");
    /* The format is printed raw and the further arguments are ignored, so a %s shows up as %s in
       the output. */
    say(format);
    say("\n");
    pending = 1;
    /* Null, as in the real function, so that callers can return the result directly as their own
       failure. */
    return 0;
}

#ifndef FAKE_NO_CREATE
/* Neither function touches the count, so an unbalanced reference goes unnoticed and `refcnt` stays
   at 1 in pool ints. */
EXPORT void Py_DecRef(FakeObj *obj) { (void)obj; }
EXPORT void Py_IncRef(FakeObj *obj) { (void)obj; }
EXPORT void *PyObject_GetItem(FakeObj *seq, FakeObj *index) {
    /* Only `version_info` can be indexed. With FAKE_MINOR 12, index 1 gives an int holding 12;
       index 3 or any other sequence gives null without setting `pending`. */
    if (seq == &version_info && index->value >= 0 && index->value < 3)
        return new_int(version[index->value]);
    return 0;
}
EXPORT void *PySys_GetObject(const char *name) {
    if (strcmp(name, "version_info") == 0) {
#ifdef FAKE_NO_VERSION_INFO
        /* This failure leaves an exception pending, unlike an unknown name, which gives a plain
           null at the end. */
        pending = 1;
        return 0;
#else
        return &version_info;
#endif
    }
    if (strcmp(name, "api_version") == 0)
        return new_int(FAKE_API_VERSION);
    return 0;
}
#if FAKE_GEN == 2
EXPORT long PyInt_AsSsize_t(FakeObj *obj) { return obj->value; }
EXPORT void *PyInt_FromLong(long value) { return new_int(value); }
#endif
#if !defined(FAKE_NO_SSIZE) && !defined(FAKE_NO_AS_SSIZE)
/* FAKE_NO_SSIZE removes both ssize_t conversions and FAKE_NO_AS_SSIZE only this one, so a scenario
   can lack one function while its partner is there. `obj` must not be null. */
EXPORT long PyLong_AsSsize_t(FakeObj *obj) { return obj->value; }
#endif
#ifndef FAKE_NO_SSIZE
EXPORT void *PyLong_FromSsize_t(long value) { return new_int(value); }
#endif
EXPORT long long PyLong_AsLongLong(FakeObj *obj) { return obj->value; }

/* Every other required function: only its address matters here. A packed list, kept as laid
   out. */
/* clang-format off */
#define STUB(name) EXPORT void name(void) {}
/* A name may be defined once only, so functions with a real body above or below must stay out of
   this list. The stubs return nothing, so a caller must not rely on a result. */
STUB(Py_AtExit) STUB(Py_BuildValue) STUB(Py_FatalError) STUB(Py_GetRecursionLimit)
STUB(Py_SetRecursionLimit) STUB(PyArg_ParseTuple) STUB(PyArg_ParseTupleAndKeywords)
STUB(PyCallable_Check) STUB(PyCFunction_NewEx) STUB(PyDict_DelItem) STUB(PyDict_GetItem)
STUB(PyDict_GetItemString) STUB(PyDict_Next) STUB(PyDict_New) STUB(PyDict_SetItem)
STUB(PyDict_SetItemString) STUB(PyDict_Size) STUB(PyDict_Values) STUB(_PyErr_BadInternalCall)
STUB(PyErr_Clear) STUB(PyErr_Display) STUB(PyErr_Fetch) STUB(PyErr_GivenExceptionMatches)
STUB(PyErr_Restore) STUB(PyErr_NoMemory) STUB(PyErr_NormalizeException)
STUB(PyErr_SetObject) STUB(PyEval_CallObjectWithKeywords) STUB(PyEval_GetBuiltins)
STUB(PyEval_RestoreThread) STUB(PyEval_SaveThread) STUB(PyEval_SetTrace)
STUB(PyEval_AcquireThread) STUB(PyEval_ReleaseThread) STUB(PyFile_WriteObject)
STUB(PyFrame_FastToLocals) STUB(PyFrame_LocalsToFast) STUB(PyGILState_Ensure)
STUB(PyGILState_Release) STUB(PyImport_ImportModule) STUB(PyInterpreterState_ThreadHead)
STUB(PyIter_Next) STUB(PyList_Append) STUB(PyList_GetItem) STUB(PyList_New) STUB(PyList_SetItem)
STUB(PyList_Size) STUB(PyLong_AsVoidPtr) STUB(PyLong_FromLongLong) STUB(PyLong_FromVoidPtr)
STUB(PyModule_GetDict) STUB(PyModule_GetName) STUB(PyModule_New) STUB(_PyObject_GetDictPtr)
STUB(PyObject_CallMethod) STUB(PyObject_CallObject) STUB(PyObject_DelItem)
STUB(PyObject_GetAttrString) STUB(PyObject_GetAttr) STUB(PyObject_IsTrue) STUB(PyObject_Repr)
STUB(PyObject_RichCompareBool) STUB(PyObject_SetAttrString) STUB(PyObject_SetAttr)
STUB(PyObject_SetItem) STUB(PyObject_Type) STUB(PyRun_String) STUB(PySequence_Length)
STUB(PySequence_GetItem) STUB(PySet_New) STUB(PySet_Add) STUB(PySet_Contains) STUB(PySet_Discard)
STUB(PySet_Size) STUB(PySys_SetObject) STUB(PyThreadState_Clear) STUB(PyThreadState_Get)
STUB(PyThreadState_Next) STUB(PyThreadState_New) STUB(PyThreadState_Delete)
STUB(_PyThreadState_Init) STUB(PyThread_start_new_thread) STUB(PyThread_get_thread_ident)
STUB(PyThread_allocate_lock) STUB(PyThread_free_lock) STUB(PyThread_acquire_lock)
STUB(PyThread_release_lock) STUB(PyType_IsSubtype) STUB(PyTuple_GetItem) STUB(PyTuple_New)
STUB(PyTuple_SetItem) STUB(PyTuple_Size) STUB(PyWeakref_NewRef)
#if FAKE_GEN == 3
STUB(PyBytes_AsString) STUB(PyBytes_FromString) STUB(PyBytes_Size) STUB(PyMapping_Values)
STUB(PyUnicode_AsUTF8) STUB(PyUnicode_AsEncodedString) STUB(PyUnicode_FromEncodedObject)
STUB(PyUnicode_FromFormatV) STUB(PyUnicode_FromFormat) STUB(PyUnicode_FromString)
STUB(PyUnicode_FromStringAndSize) STUB(PyUnicode_FromWideChar)
#if FAKE_MAJOR == 3 && FAKE_MINOR >= 12
STUB(PyEval_SetTraceAllThreads)
#endif
#else
STUB(PyFile_SetEncoding) STUB(PyInt_AsLong) STUB(PyInt_FromSsize_t) STUB(PyObject_Compare)
STUB(PyString_AsString) STUB(PyString_FromFormatV) STUB(PyString_FromFormat)
STUB(PyString_FromString) STUB(PyString_FromStringAndSize) STUB(PyString_Size)
/* Unicode names of a narrow build: the plain name, then UCS2, then UCS4 wins. */
STUB(_PyUnicodeUCS2_AsString)
STUB(PyUnicodeUCS2_AsEncodedString) STUB(PyUnicodeUCS4_AsEncodedString)
STUB(PyUnicodeUCS4_FromEncodedObject)
STUB(PyUnicode_FromString) STUB(PyUnicodeUCS2_FromString)
STUB(PyUnicodeUCS2_FromFormatV) STUB(PyUnicodeUCS2_FromFormat)
STUB(PyUnicodeUCS2_FromStringAndSize) STUB(PyUnicodeUCS2_FromWideChar)
#endif
    /* clang-format on */

    EXPORT FakeObj _Py_NoneStruct,
    _Py_TrueStruct;
#if FAKE_GEN == 3
/* The false singleton has a different symbol name in each generation, and PyClass_Type exists only
   in generation 2. */
EXPORT FakeObj _Py_FalseStruct, PyBytes_Type;
#else
EXPORT FakeObj _Py_ZeroStruct, PyString_Type, PyClass_Type;
#endif
EXPORT FakeObj PyCode_Type, PyDict_Type, PyFrame_Type, PyFunction_Type, PyList_Type, PyLong_Type,
    PyMethod_Type, PyModule_Type, PyTuple_Type, PyTraceBack_Type, PyType_Type, PyUnicode_Type;

/* One slot for each PyExc_ pointer below. PyErr_SetString tests for slot 7, so that index and the
   one of PyExc_RuntimeError must change together. */
static FakeObj exc_types[11];

/* Names the exception type, so that a caller can see what a substitute raised. */
EXPORT void PyErr_SetString(FakeObj *type, const char *text) {
    say("fake PyErr_SetString: ");
    say(type == &exc_types[7] ? "RuntimeError: " : "other: ");
    say(text);
    say("\n");
    pending = 1;
}

/* The exported symbol is a pointer variable, as are the PyExc_ names: a lookup yields the address
   of the pointer, which must be read once more to reach the text or object. */
EXPORT const char *Py_FileSystemDefaultEncoding = "fake-fs-encoding";
EXPORT FakeObj *PyExc_AssertionError = &exc_types[0];
EXPORT FakeObj *PyExc_AttributeError = &exc_types[1];
EXPORT FakeObj *PyExc_ImportError = &exc_types[2];
EXPORT FakeObj *PyExc_IndexError = &exc_types[3];
#ifndef FAKE_NO_KEYERROR
/* Leaving this out makes one required data symbol missing. Slot 4 then stays unused and the other
   indexes do not shift. */
EXPORT FakeObj *PyExc_KeyError = &exc_types[4];
#endif
EXPORT FakeObj *PyExc_MemoryError = &exc_types[5];
EXPORT FakeObj *PyExc_OSError = &exc_types[6];
EXPORT FakeObj *PyExc_RuntimeError = &exc_types[7];
EXPORT FakeObj *PyExc_TypeError = &exc_types[8];
EXPORT FakeObj *PyExc_ValueError = &exc_types[9];
EXPORT FakeObj *PyExc_StopIteration = &exc_types[10];
#else
/* No module-creation function: the rest of the library does not matter. */
static FakeObj import_error;
/* Still needed here, because PyErr_Format and PyErr_Occurred lie outside the switch and an
   ImportError can be raised through them. */
EXPORT FakeObj *PyExc_ImportError = &import_error;
#endif
