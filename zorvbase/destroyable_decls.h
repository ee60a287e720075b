// Native declarations of zorvbase.destroyable for the modules that bind to it: the instance
// records of its three classes, the native method table of CDestroyable, the capsule signature
// strings of its nine variables and twelve functions, and the function pointer types an
// importer stores them in. The module registers its types without the package, so importers
// name the module "destroyable" or "zorvbase.destroyable" alike.
#pragma once

#include <Python.h>

#include <cstddef>

namespace zorvbase {

// ---- instance records -----------------------------------------------------------------------

struct HandlerRecordObject {
  PyObject_HEAD
  PyObject *signal_name;
  PyObject *proc;         // None once the record was neutralised
  PyObject *extra;        // exactly a tuple, or None
  PyObject *cls;          // the class served by a class-wide handler, else None
  PyObject *while_alive;  // None, or (alive object, token that undoes the link)
};

struct EmissionStackItemObject {
  PyObject_HEAD
  PyObject *obj;
  PyObject *signal_name;
  PyObject *handlers;  // exactly a list, or None
  int stopped;
};

struct DestroyableObject;

// Every slot returns a new reference, or NULL with an exception set. With skip_dispatch 0 a
// Python override of the method is called instead of the module's own body.
struct DestroyableVtable {
  PyObject *(*destroy)(DestroyableObject *self, int skip_dispatch);
  PyObject *(*destroyed)(DestroyableObject *self, int skip_dispatch);
  PyObject *(*_get_impl_list)(DestroyableObject *self, int skip_dispatch);
};

struct DestroyableObject {
  PyObject_HEAD
  const DestroyableVtable *vtab;
  PyObject *fSignalCatchers;  // dict of signal name to list of records; None when destroyed
  int fDestroyed;
  int fAlwaysDestroyOnMainThread;
};

static_assert(sizeof(PyObject) == 16);
static_assert(offsetof(HandlerRecordObject, signal_name) == 16);
static_assert(offsetof(HandlerRecordObject, proc) == 24);
static_assert(offsetof(HandlerRecordObject, extra) == 32);
static_assert(offsetof(HandlerRecordObject, cls) == 40);
static_assert(offsetof(HandlerRecordObject, while_alive) == 48);
static_assert(sizeof(HandlerRecordObject) == 56);
static_assert(offsetof(EmissionStackItemObject, obj) == 16);
static_assert(offsetof(EmissionStackItemObject, signal_name) == 24);
static_assert(offsetof(EmissionStackItemObject, handlers) == 32);
static_assert(offsetof(EmissionStackItemObject, stopped) == 40);
static_assert(sizeof(EmissionStackItemObject) == 48);
static_assert(offsetof(DestroyableObject, vtab) == 16);
static_assert(offsetof(DestroyableObject, fSignalCatchers) == 24);
static_assert(offsetof(DestroyableObject, fDestroyed) == 32);
static_assert(offsetof(DestroyableObject, fAlwaysDestroyOnMainThread) == 36);
static_assert(sizeof(DestroyableObject) == 40);
static_assert(offsetof(DestroyableVtable, destroy) == 0);
static_assert(offsetof(DestroyableVtable, destroyed) == sizeof(void *));
static_assert(offsetof(DestroyableVtable, _get_impl_list) == 2 * sizeof(void *));
static_assert(sizeof(DestroyableVtable) == 3 * sizeof(void *));

// Expected instance sizes for an importer's size test.
constexpr Py_ssize_t kHandlerRecordSize = 56;
constexpr Py_ssize_t kEmissionStackItemSize = 48;
constexpr Py_ssize_t kDestroyableSize = 40;

// The error value of every int result below (test for a pending exception too).
constexpr int kIntError = -2;

// ---- capsule table --------------------------------------------------------------------------

using GetLogAllEmissionsFn = PyObject *(*)(int skip_dispatch);
using SetLogAllEmissionsFn = PyObject *(*)(int log_all, int skip_dispatch);
using EmitFn = int (*)(PyObject *obj, PyObject *catchers, PyObject *signal_name, PyObject *args);
using EmitStopByNameFn = int (*)(PyObject *obj, PyObject *signal_name);
using GetHandlersFn = PyObject *(*)(PyObject *obj, PyObject *catchers, PyObject *signal_name);
using EmitToSingleHandlerFn = PyObject *(*)(HandlerRecordObject *record, PyObject *args);
using DisconnectFn = int (*)(PyObject *first, PyObject *second, HandlerRecordObject *record);
using ClearWhileAliveFn = PyObject *(*)(HandlerRecordObject *record);
using ClearHandlerFn = PyObject *(*)(HandlerRecordObject *record);
using RemoveFromDictFn = int (*)(PyObject *d, HandlerRecordObject *record);
using GetQObjectClassFn = PyObject *(*)();
using GetQtMainloopModFn = PyObject *(*)();

namespace sig {
inline constexpr const char kObject[] = "PyObject *";
inline constexpr const char kInt[] = "int";
inline constexpr const char kGetLogAllEmissions[] = "PyObject *(int __pyx_skip_dispatch)";
inline constexpr const char kSetLogAllEmissions[] = "PyObject *(int, int __pyx_skip_dispatch)";
inline constexpr const char kEmit[] = "int (PyObject *, PyObject *, PyObject *, PyObject *)";
inline constexpr const char kEmitStopByName[] = "int (PyObject *, PyObject *)";
inline constexpr const char kGetHandlers[] = "PyObject *(PyObject *, PyObject *, PyObject *)";
inline constexpr const char kEmitToSingleHandler[] =
    "PyObject *(struct __pyx_obj_11destroyable__CHandlerRecord *, PyObject *)";
inline constexpr const char kDisconnect[] =
    "int (PyObject *, PyObject *, struct __pyx_obj_11destroyable__CHandlerRecord *)";
inline constexpr const char kClearWhileAlive[] =
    "PyObject *(struct __pyx_obj_11destroyable__CHandlerRecord *)";
inline constexpr const char kClearHandler[] =
    "PyObject *(struct __pyx_obj_11destroyable__CHandlerRecord *)";
inline constexpr const char kRemoveFromDict[] =
    "int (PyObject *, struct __pyx_obj_11destroyable__CHandlerRecord *)";
inline constexpr const char kGetQObjectClass[] = "PyObject *(void)";
inline constexpr const char kGetQtMainloopMod[] = "PyObject *(void)";
}  // namespace sig

// The exported variables, in the order of the capsule table, with their signature strings.
struct VariableDecl {
  const char *name;
  const char *signature;
};
inline constexpr VariableDecl kVariables[] = {
    {"_gEmissionStack", sig::kObject},
    {"_gClassSignalHandlers", sig::kObject},
    {"_gSignalsForCls", sig::kObject},
    {"_kEmptyFrozenset", sig::kObject},
    {"_gLogAllEmissions", sig::kInt},
    {"_gQObjectClass", sig::kObject},
    {"_gTriedToImportQObject", sig::kInt},
    {"_gQtMainloopMod", sig::kObject},
    {"_gTriedToImportQtMainloopMod", sig::kInt},
};

}  // namespace zorvbase
