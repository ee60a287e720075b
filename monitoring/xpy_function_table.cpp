// The function table of the interface record: for each of words 29 to 240 the interface name
// it stands for and how it is bound (required, optional, with a fallback, for one generation,
// an object or a variable's value), filled once by the start-up after the early group.
#include "xpy_function_table.h"

#include <stdio.h>

#include "xpy_fallbacks.h"
#include "xpy_record.h"
#include "xpy_version.h"

namespace xpy {
namespace {

XPy_C_API_Data &api = global_XPy_C_API_Data;

enum class Bind : unsigned char {
    kRequired,
    kOptional,
    kFallback,  // silent lookup of name, then of alt; else the fallback
    kGen2Required,
    kGen3Required,
    kFrom312,       // required on 3.12 and later; the fallback, not looked up, before
    kUnicodeGroup,  // this word and the ones up to the next row: BindUnicodeWords
    kObject,        // address of the object, required
    kObjectOptional,
    kGen2Object,
    kGen3Object,
    kObjectByGeneration,  // address of the object named name on 3.x, alt on 2.x, required
    kVariable,            // the value held by the variable, required; start-up fails without it
    kBoundFirst,          // bound by detection or the early group, before the table
    kReserved,            // never filled
};

struct Entry {
    int word;
    const char *name;
    Bind bind;
    void *fallback = nullptr;
    const char *alt = nullptr;
};

const Entry kTable[] = {
    {29, "Py_AtExit", Bind::kRequired},
    {30, "Py_BuildValue", Bind::kRequired},
    {31, "Py_DecRef", Bind::kBoundFirst},
    {32, "Py_FatalError", Bind::kRequired},
    {33, "Py_GetRecursionLimit", Bind::kRequired},
    {34, "Py_IncRef", Bind::kRequired},
    {35, "_Py_IsFinalizing", Bind::kFallback, Addr(Backup__Py_IsFinalizing), "Py_IsFinalizing"},
    {36, "Py_InitModule4_64", Bind::kBoundFirst},
    {37, "Py_SetRecursionLimit", Bind::kRequired},
    {38, "Py_AddPendingCall", Bind::kOptional},
    {39, "PyArg_ParseTuple", Bind::kRequired},
    {40, "PyArg_ParseTupleAndKeywords", Bind::kRequired},
    {41, "PyBytes_AsString", Bind::kGen3Required},
    {42, "PyBytes_FromString", Bind::kGen3Required},
    {43, "PyBytes_Size", Bind::kGen3Required},
    {44, "PyCallable_Check", Bind::kRequired},
    {45, "PyCFunction_NewEx", Bind::kRequired},
    {46, "PyCObject_FromVoidPtr", Bind::kOptional},
    {47, "PyCObject_AsVoidPtr", Bind::kOptional},
    {48, "PyCObject_SetVoidPtr", Bind::kOptional},
    {49, "PyCapsule_GetPointer", Bind::kFallback, Addr(Backup_PyCapsule_GetPointer)},
    {50, "PyCapsule_New", Bind::kFallback, Addr(Backup_PyCapsule_New)},
    {51, "PyCapsule_SetDestructor", Bind::kFallback, Addr(Backup_PyCapsule_SetDestructor)},
    {52, "_PyCode_GetExtra", Bind::kFallback, Addr(Backup__PyCode_GetExtra),
     "PyUnstable_Code_GetExtra"},
    {53, "_PyCode_SetExtra", Bind::kFallback, Addr(Backup__PyCode_SetExtra),
     "PyUnstable_Code_SetExtra"},
    {54, "PyDict_DelItem", Bind::kRequired},
    {55, "PyDict_GetItem", Bind::kRequired},
    {56, "PyDict_GetItemString", Bind::kRequired},
    {57, "PyDict_Next", Bind::kRequired},
    {58, "PyDict_New", Bind::kRequired},
    {59, "PyDict_SetItem", Bind::kRequired},
    {60, "PyDict_SetItemString", Bind::kRequired},
    {61, "PyDict_Size", Bind::kRequired},
    {62, "PyDict_Values", Bind::kRequired},
    {63, "_PyErr_BadInternalCall", Bind::kRequired},
    {64, "PyErr_Clear", Bind::kRequired},
    {65, "PyErr_Display", Bind::kRequired},
    {66, "PyErr_Fetch", Bind::kRequired},
    {67, "PyErr_Format", Bind::kRequired},
    {68, "PyErr_GivenExceptionMatches", Bind::kRequired},
    {69, "PyErr_Restore", Bind::kRequired},
    {70, "PyErr_NoMemory", Bind::kRequired},
    {71, "PyErr_NormalizeException", Bind::kRequired},
    {72, "PyErr_Occurred", Bind::kBoundFirst},
    {73, "PyErr_Print", Bind::kBoundFirst},
    {74, "PyErr_SetString", Bind::kRequired},
    {75, "PyErr_SetObject", Bind::kRequired},
    {76, "PyErr_GetHandledException", Bind::kFallback, Addr(Backup_PyErr_GetHandledException)},
    {77, "PyErr_SetHandledException", Bind::kFallback, Addr(Backup_PyErr_SetHandledException)},
    {78, "PyErr_GetRaisedException", Bind::kFallback, Addr(Backup_PyErr_GetRaisedException)},
    {79, "PyErr_SetRaisedException", Bind::kFallback, Addr(Backup_PyErr_SetRaisedException)},
    {80, "PyEval_CallObjectWithKeywords", Bind::kRequired},
    {81, "PyEval_GetBuiltins", Bind::kRequired},
    {82, "_PyEval_RequestCodeExtraIndex", Bind::kFallback,
     Addr(Backup__PyEval_RequestCodeExtraIndex), "PyUnstable_Eval_RequestCodeExtraIndex"},
    {83, "PyEval_RestoreThread", Bind::kRequired},
    {84, "PyEval_SaveThread", Bind::kRequired},
    {85, "PyEval_SetTrace", Bind::kRequired},
    {86, "PyEval_SetTraceAllThreads", Bind::kFrom312, Addr(Backup_PyEval_SetTraceAllThreads)},
    {87, "_PyEval_SetTrace", Bind::kFallback, Addr(Backup__PyEval_SetTrace)},
    {88, "PyEval_AcquireThread", Bind::kRequired},
    {89, "PyEval_ReleaseThread", Bind::kRequired},
    {90, "PyFile_SetEncoding", Bind::kGen2Required},
    {91, "PyFile_WriteObject", Bind::kRequired},
    {92, "PyFrame_FastToLocals", Bind::kRequired},
    {93, "PyFrame_GetBack", Bind::kOptional},
    {94, "PyFrame_GetCode", Bind::kFallback, Addr(Backup_PyFrame_GetCode)},
    {95, "PyFrame_GetBuiltins", Bind::kFallback, Addr(Backup_PyFrame_GetBuiltins)},
    {96, "PyFrame_GetGenerator", Bind::kFallback, Addr(Backup_PyFrame_GetGenerator)},
    {97, "PyFrame_GetGlobals", Bind::kFallback, Addr(Backup_PyFrame_GetGlobals)},
    {98, "PyFrame_GetLocals", Bind::kFallback, Addr(Backup_PyFrame_GetLocals)},
    {99, "PyFrame_GetLineNumber", Bind::kFallback, Addr(Backup_PyFrame_GetLineNumber)},
    {100, "PyFrame_LocalsToFast", Bind::kRequired},
    {101, "PyGILState_Ensure", Bind::kRequired},
    {102, "PyGILState_Release", Bind::kRequired},
    {103, "PyImport_ImportModule", Bind::kRequired},
    {104, "PyInt_AsLong", Bind::kGen2Required},
    {105, "PyInt_AsSsize_t", Bind::kBoundFirst},
    {106, "PyInt_FromSsize_t", Bind::kGen2Required},
    {107, "PyInt_FromLong", Bind::kGen2Required},
    {108, "PyInterpreterState_ThreadHead", Bind::kRequired},
    {109, "PyIter_Next", Bind::kRequired},
    {110, "PyList_Append", Bind::kRequired},
    {111, "PyList_GetItem", Bind::kRequired},
    {112, "PyList_New", Bind::kRequired},
    {113, "PyList_SetItem", Bind::kRequired},
    {114, "PyList_Size", Bind::kRequired},
    {115, "PyLong_AsLongLong", Bind::kRequired},
    {116, "PyLong_AsSsize_t", Bind::kBoundFirst},
    {117, "PyLong_AsVoidPtr", Bind::kRequired},
    {118, "PyLong_FromLongLong", Bind::kRequired},
    {119, "PyLong_FromSsize_t", Bind::kBoundFirst},
    {120, "PyLong_FromVoidPtr", Bind::kRequired},
    {121, "PyMapping_Values", Bind::kGen3Required},
    {122, nullptr, Bind::kReserved},
    {123, "PyModule_Create2", Bind::kBoundFirst},
    {124, "PyModule_GetDict", Bind::kRequired},
    {125, "PyModule_GetState", Bind::kFallback, Addr(Backup_PyModule_GetState)},
    {126, "PyModule_GetName", Bind::kRequired},
    {127, "PyModule_New", Bind::kRequired},
    {128, "PyModuleDef_Init", Bind::kOptional},
    {129, "_PyObject_GetDictPtr", Bind::kRequired},
    {130, "PyObject_CallMethod", Bind::kRequired},
    {131, "PyObject_CallObject", Bind::kRequired},
    {132, "PyObject_Compare", Bind::kGen2Required},
    {133, "PyObject_DelItem", Bind::kRequired},
    {134, "PyObject_GetAttrString", Bind::kRequired},
    {135, "PyObject_GetAttr", Bind::kRequired},
    {136, "PyObject_GetItem", Bind::kBoundFirst},
    {137, "PyObject_IsTrue", Bind::kRequired},
    {138, "PyObject_Repr", Bind::kRequired},
    {139, "PyObject_RichCompareBool", Bind::kRequired},
    {140, "PyObject_SetAttrString", Bind::kRequired},
    {141, "PyObject_SetAttr", Bind::kRequired},
    {142, "PyObject_SetItem", Bind::kRequired},
    {143, "PyObject_Type", Bind::kRequired},
    {144, "PyObject_VectorcallDict", Bind::kFallback, Addr(Backup_PyObject_VectorcallDict)},
    {145, "PyRun_String", Bind::kRequired},
    {146, "PySequence_Length", Bind::kRequired},
    {147, "PySequence_GetItem", Bind::kRequired},
    {148, "PySet_New", Bind::kRequired},
    {149, "PySet_Add", Bind::kRequired},
    {150, "PySet_Contains", Bind::kRequired},
    {151, "PySet_Discard", Bind::kRequired},
    {152, "PySet_Size", Bind::kRequired},
    {153, "PyString_AsString", Bind::kGen2Required},
    {154, "PyString_FromFormatV", Bind::kGen2Required},
    {155, "PyString_FromFormat", Bind::kGen2Required},
    {156, "PyString_FromString", Bind::kGen2Required},
    {157, "PyString_FromStringAndSize", Bind::kGen2Required},
    {158, "PyString_Size", Bind::kGen2Required},
    {159, "PySys_GetObject", Bind::kBoundFirst},
    {160, "PySys_SetObject", Bind::kRequired},
    {161, "PyThreadState_Clear", Bind::kRequired},
    {162, "PyThreadState_Get", Bind::kRequired},
    {163, "PyThreadState_GetDict", Bind::kFallback, Addr(Backup_PyThreadState_GetDict)},
    {164, "PyThreadState_GetFrame", Bind::kFallback, Addr(Backup_PyThreadState_GetFrame)},
    {165, "PyThreadState_GetInterpreter", Bind::kFallback,
     Addr(Backup_PyThreadState_GetInterpreter)},
    {166, "PyThreadState_Next", Bind::kRequired},
    {167, "PyThreadState_New", Bind::kRequired},
    {168, "PyThreadState_Delete", Bind::kRequired},
    {169, "_PyThreadState_Init", Bind::kRequired},
    {170, "_PyThreadState_SetCurrent", Bind::kFallback, Addr(Backup__PyThreadState_SetCurrent)},
    {171, "PyThreadState_EnterTracing", Bind::kFallback, Addr(Backup_PyThreadState_EnterTracing)},
    {172, "PyThreadState_LeaveTracing", Bind::kFallback, Addr(Backup_PyThreadState_LeaveTracing)},
    {173, "PyThread_start_new_thread", Bind::kRequired},
    {174, "PyThread_get_thread_ident", Bind::kRequired},
    {175, "PyThread_allocate_lock", Bind::kRequired},
    {176, "PyThread_free_lock", Bind::kRequired},
    {177, "PyThread_acquire_lock", Bind::kRequired},
    {178, "PyThread_acquire_lock_timed", Bind::kFallback, Addr(Backup_PyThread_acquire_lock_timed)},
    {179, "PyThread_release_lock", Bind::kRequired},
    {180, "PyThread_tss_alloc", Bind::kFallback, Addr(Backup_PyThread_tss_alloc)},
    {181, "PyThread_tss_free", Bind::kFallback, Addr(Backup_PyThread_tss_free)},
    {182, "PyThread_tss_create", Bind::kFallback, Addr(Backup_PyThread_tss_create)},
    {183, "PyThread_tss_delete", Bind::kFallback, Addr(Backup_PyThread_tss_delete)},
    {184, "PyThread_tss_set", Bind::kFallback, Addr(Backup_PyThread_tss_set)},
    {185, "PyThread_tss_get", Bind::kFallback, Addr(Backup_PyThread_tss_get)},
    {186, "PyType_IsSubtype", Bind::kRequired},
    {187, "PyType_FromModuleAndSpec", Bind::kFallback, Addr(Backup_PyType_FromModuleAndSpec)},
    {188, "PyType_GetModule", Bind::kFallback, Addr(Backup_PyType_GetModule)},
    {189, "PyType_GetModuleState", Bind::kFallback, Addr(Backup_PyType_GetModuleState)},
    {190, "PyType_GetSlot", Bind::kFallback, Addr(Backup_PyType_GetSlot)},
    {191, "PyTuple_GetItem", Bind::kRequired},
    {192, "PyTuple_New", Bind::kRequired},
    {193, "PyTuple_SetItem", Bind::kRequired},
    {194, "PyTuple_Size", Bind::kRequired},
    {195, "PyUnicode_AsEncodedString", Bind::kUnicodeGroup},  // 195 to 203
    {204, "PyVectorcall_NARGS", Bind::kOptional},
    {205, "PyWeakref_NewRef", Bind::kRequired},
    {206, "_PyInterpreterState_GetEvalFrameFunc", Bind::kOptional},
    {207, "_PyInterpreterState_SetEvalFrameFunc", Bind::kOptional},
    {208, "_Py_NoneStruct", Bind::kObject},
    {209, "_Py_TrueStruct", Bind::kObject},
    {210, "_Py_FalseStruct", Bind::kObjectByGeneration, nullptr, "_Py_ZeroStruct"},
    {211, "Py_FileSystemDefaultEncoding", Bind::kVariable},
    {212, "PyExc_AssertionError", Bind::kVariable},
    {213, "PyExc_AttributeError", Bind::kVariable},
    {214, "PyExc_ImportError", Bind::kVariable},
    {215, "PyExc_IndexError", Bind::kVariable},
    {216, "PyExc_KeyError", Bind::kVariable},
    {217, "PyExc_MemoryError", Bind::kVariable},
    {218, "PyExc_OSError", Bind::kVariable},
    {219, "PyExc_RuntimeError", Bind::kVariable},
    {220, "PyExc_TypeError", Bind::kVariable},
    {221, "PyExc_ValueError", Bind::kVariable},
    {222, "PyExc_StopIteration", Bind::kVariable},
    {223, "PyBytes_Type", Bind::kGen3Object},
    {224, nullptr, Bind::kReserved},
    {225, "PyCode_Type", Bind::kObject},
    {226, "PyClass_Type", Bind::kGen2Object},
    {227, "PyDict_Type", Bind::kObject},
    {228, "PyFrame_Type", Bind::kObject},
    {229, "PyFunction_Type", Bind::kObject},
    {230, "PyList_Type", Bind::kObject},
    {231, "PyLong_Type", Bind::kObject},
    {232, "PyMethod_Type", Bind::kObject},
    {233, "PyModule_Type", Bind::kObject},
    {234, "PyString_Type", Bind::kGen2Object},
    {235, "PyTuple_Type", Bind::kObject},
    {236, "PyTraceBack_Type", Bind::kObject},
    {237, "PyType_Type", Bind::kObject},
    {238, "PyUnicode_Type", Bind::kObject},
    {239, "PyGen_Type", Bind::kObjectOptional},
    {240, "PyCoro_Type", Bind::kObjectOptional},
};

// prefix + "PyUnicode" + variant + suffix, for the variants none, UCS2 and UCS4.
void *GetUnicodeFunction(const char *dll_name, const char *suffix, const char *prefix,
                         bool silent) noexcept {
    static const char *const kVariants[] = {"", "UCS2", "UCS4"};
    char name[4096];
    for (const char *variant : kVariants) {
        snprintf(name, sizeof name, "%sPyUnicode%s%s", prefix, variant, suffix);
        if (void *found = GetPtrMissingOk(dll_name, name))
            return found;
    }
    if (!silent)
        fprintf(stderr, "GetUnicodeFunction() failed for: %s\n", suffix);
    return nullptr;
}

void BindUnicodeWords(const char *dll, int generation) noexcept {
    void *as_text = GetUnicodeFunction(dll, "_AsString", "_", true);
    if (!as_text && generation == 3)
        as_text = GetUnicodeFunction(dll, "_AsUTF8", "", false);
    SetWord(196, as_text ? as_text : Addr(Backup_PyUnicode_AsUTF8));
    SetWord(195, GetUnicodeFunction(dll, "_AsEncodedString", "", false));
    SetWord(200, GetUnicodeFunction(dll, "_FromEncodedObject", "", false));
    const bool silent = generation == 2;
    SetWord(198, GetUnicodeFunction(dll, "_FromFormatV", "", silent));
    if (generation == 3)
        SetWord(199, GetUnicodeFunction(dll, "_FromFormat", "", false));
    SetWord(201, GetUnicodeFunction(dll, "_FromString", "", silent));
    SetWord(202, GetUnicodeFunction(dll, "_FromStringAndSize", "", silent));
    SetWord(203, GetUnicodeFunction(dll, "_FromWideChar", "", false));
    void *utf8_and_size = GetUnicodeFunction(dll, "_AsUTF8AndSize", "", true);
    SetWord(197, utf8_and_size ? utf8_and_size : Addr(Backup_PyUnicode_AsUTF8AndSize));
}

}  // namespace

bool FillTable(const char *dll, int generation) noexcept {
    bool variables_ok = true;
    for (const Entry &e : kTable) {
        void *value = nullptr;
        switch (e.bind) {
        case Bind::kRequired:
        case Bind::kObject:
            value = GetPtr(dll, e.name);
            break;
        case Bind::kOptional:
        case Bind::kObjectOptional:
            value = GetPtrMissingOk(dll, e.name);
            break;
        case Bind::kFallback:
            value = GetPtrMissingOk(dll, e.name);
            if (!value && e.alt)
                value = GetPtrMissingOk(dll, e.alt);
            if (!value)
                value = e.fallback;
            break;
        case Bind::kGen2Required:
        case Bind::kGen2Object:
            if (generation == 2)
                value = GetPtr(dll, e.name);
            break;
        case Bind::kGen3Required:
        case Bind::kGen3Object:
            if (generation == 3)
                value = GetPtr(dll, e.name);
            break;
        case Bind::kVariable:
            if (void *var = GetPtr(dll, e.name))
                value = *static_cast<void **>(var);
            else
                variables_ok = false;
            break;
        case Bind::kFrom312:
            value = VersionAtLeast(3, 12) ? GetPtr(dll, e.name) : e.fallback;
            break;
        case Bind::kUnicodeGroup:
            BindUnicodeWords(dll, generation);
            continue;
        case Bind::kObjectByGeneration:
            value = GetPtr(dll, generation == 3 ? e.name : e.alt);
            break;
        case Bind::kBoundFirst:
        case Bind::kReserved:
            continue;
        }
        SetWord(e.word, value);
    }
    if (generation == 2) {
        api.PyBytes_AsString = api.PyString_AsString;
        api.PyBytes_FromString = api.PyString_FromString;
        api.PyBytes_Size = api.PyString_Size;
        api.PyBytes_Type = api.PyString_Type;
    }
    return variables_ok;
}

}  // namespace xpy
