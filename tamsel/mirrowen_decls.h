// Native declarations of tamsel.mirrowen for the modules that bind to it: the instance records of
// its three classes, their native method tables and optional-argument records. An importer takes
// the classes with their sizes and tables from the module at start-up and calls through the
// tables. Object fields typed as an item hold a _CMirrowenItem or Py_None, never NULL.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tamsel {

struct MirrowenItemObject;
struct MirrowenObject;
struct MirrowenIterObject;

// _CMirrowenItem: no method table, the fields follow the object head.
struct MirrowenItemObject {
  PyObject_HEAD
  PyObject *key;
  PyObject *val;
  PyObject *next;  // item or None: towards the least recently used end
  PyObject *prev;  // item or None: towards the most recently used end
};

static_assert(offsetof(MirrowenItemObject, key) == 16);
static_assert(offsetof(MirrowenItemObject, val) == 24);
static_assert(offsetof(MirrowenItemObject, next) == 32);
static_assert(offsetof(MirrowenItemObject, prev) == 40);
static_assert(sizeof(MirrowenItemObject) == 48);

// Optional parameters of CMirrowen.get: default (None), move_to_first (1).
struct OptArgsMirrowenGet {
  int n;
  PyObject *default_;
  int move_to_first;
};
static_assert(offsetof(OptArgsMirrowenGet, default_) == 8);
static_assert(offsetof(OptArgsMirrowenGet, move_to_first) == 16);
static_assert(sizeof(OptArgsMirrowenGet) == 24);

// Optional parameter of CMirrowen.Set: first (True), taken by its truth value.
struct OptArgsMirrowenSet {
  int n;
  PyObject *first;
};
static_assert(offsetof(OptArgsMirrowenSet, first) == 8);
static_assert(sizeof(OptArgsMirrowenSet) == 16);

// Object results are new references; NULL means failure with the exception set. The
// skip-dispatch flag has no effect (the class is final). `length` fails with -1.
struct MirrowenVtable {
  PyObject *(*get)(MirrowenObject *self, PyObject *key, int skip_dispatch, OptArgsMirrowenGet *opt);
  PyObject *(*Set)(MirrowenObject *self, PyObject *key, PyObject *value, int skip_dispatch,
                   OptArgsMirrowenSet *opt);
  PyObject *(*pop)(MirrowenObject *self, PyObject *key, PyObject *default_, int skip_dispatch);
  PyObject *(*Trim)(MirrowenObject *self, std::int64_t count, int skip_dispatch);
  // The three link operations take an item (never None) and return None.
  PyObject *(*Unlink)(MirrowenObject *self, MirrowenItemObject *item);
  PyObject *(*MoveToFirst)(MirrowenObject *self, MirrowenItemObject *item, int new_item);
  PyObject *(*MoveToLast)(MirrowenObject *self, MirrowenItemObject *item, int new_item);
  PyObject *(*PopLastItem)(MirrowenObject *self, int skip_dispatch);
  std::int64_t (*length)(MirrowenObject *self, int skip_dispatch);
  int (*DbgValidate)(MirrowenObject *self);
};
static_assert(sizeof(MirrowenVtable) == 10 * sizeof(void *));

struct MirrowenObject {
  PyObject_HEAD
  const MirrowenVtable *vtab;
  PyObject *fDict;    // key -> item; None only before __init__ or after the collector cleared it
  PyObject *_fFirst;  // item or None: most recently used
  PyObject *_fLast;   // item or None: least recently used
  std::int64_t _fMaxLength;  // no limit when <= 0
};

static_assert(offsetof(MirrowenObject, vtab) == 16);
static_assert(offsetof(MirrowenObject, fDict) == 24);
static_assert(offsetof(MirrowenObject, _fFirst) == 32);
static_assert(offsetof(MirrowenObject, _fLast) == 40);
static_assert(offsetof(MirrowenObject, _fMaxLength) == 48);
static_assert(sizeof(MirrowenObject) == 56);

// Values of _fKind.
constexpr std::int32_t kMirrowenKeyIterKind = 1;
constexpr std::int32_t kMirrowenValueIterKind = 2;
constexpr std::int32_t kMirrowenItemIterKind = 3;

struct MirrowenIterVtable {
  // The next key, value or (key, value); StopIteration at the end.
  PyObject *(*_nextimpl)(MirrowenIterObject *self);
};
static_assert(sizeof(MirrowenIterVtable) == sizeof(void *));

struct MirrowenIterObject {
  PyObject_HEAD
  const MirrowenIterVtable *vtab;
  PyObject *_fODict;
  PyObject *_fNext;  // item or None
  std::int32_t _fKind;
  std::int32_t _fReverse;
};

static_assert(offsetof(MirrowenIterObject, vtab) == 16);
static_assert(offsetof(MirrowenIterObject, _fODict) == 24);
static_assert(offsetof(MirrowenIterObject, _fNext) == 32);
static_assert(offsetof(MirrowenIterObject, _fKind) == 40);
static_assert(offsetof(MirrowenIterObject, _fReverse) == 44);
static_assert(sizeof(MirrowenIterObject) == 48);

constexpr Py_ssize_t kMirrowenItemSize = 48;
constexpr Py_ssize_t kMirrowenIterSize = 48;
constexpr Py_ssize_t kMirrowenSize = 56;

}  // namespace tamsel
