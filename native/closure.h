// Closure records of the nested functions that package modules hand out: each kind is a small
// collected type holding up to three captured objects, with a free list of released records.
#pragma once

#include <Python.h>

#include <iterator>

#include "function.h"
#include "ref.h"

namespace zorv {

class ClosureKind;

// Held for one call of an inner function. Inner functions nested in one another call each
// other on the C stack, where no Python frame counts the depth; the guard turns a runaway
// nesting into RecursionError instead of a crash.
class RecursionGuard {
 public:
  RecursionGuard() noexcept = default;
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard &) = delete;
  RecursionGuard &operator=(const RecursionGuard &) = delete;

  // False with RecursionError set.
  [[nodiscard]] bool Enter() noexcept {
    entered_ = Py_EnterRecursiveCall(" while calling a Python object") == 0;
    return entered_;
  }
  bool entered() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

struct ClosureRecord {
  PyObject_HEAD
  ClosureKind *kind;
  PyObject *cells[3];  // strong or NULL; None once cleared by the collector
};

class ClosureKind {
 public:
  explicit constexpr ClosureKind(const char *typeName) noexcept : typeName_(typeName) {}
  ClosureKind(const ClosureKind &) = delete;
  ClosureKind &operator=(const ClosureKind &) = delete;

  // Creates the type once; a retried start-up keeps it and its free list.
  bool Ready() noexcept {
    if (type_) return true;
    spec_ = {typeName_, sizeof(ClosureRecord), 0,
             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                 Py_TPFLAGS_DISALLOW_INSTANTIATION,
             kSlots};
    type_ = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec_));
    return type_ != nullptr;
  }

  PyTypeObject *type() const noexcept { return type_; }

  // A new record holding new references to the given objects (NULL ones stay empty).
  PyObject *New(PyObject *a, PyObject *b = nullptr, PyObject *c = nullptr) noexcept {
    ClosureRecord *r;
    if (count_ > 0) {
      r = free_[--count_];
      PyObject_Init(reinterpret_cast<PyObject *>(r), type_);
    } else {
      r = PyObject_GC_New(ClosureRecord, type_);
      if (!r) return nullptr;
    }
    r->kind = this;
    r->cells[0] = Py_XNewRef(a);
    r->cells[1] = Py_XNewRef(b);
    r->cells[2] = Py_XNewRef(c);
    PyObject_GC_Track(r);
    return reinterpret_cast<PyObject *>(r);
  }

  // Cell `i` of the closure record of `function` (a shared-type function), as a new reference.
  static Ref Cell(PyObject *function, int i) noexcept {
    PyObject *closure = FunctionClosure(function);
    PyObject *cell = closure ? reinterpret_cast<ClosureRecord *>(closure)->cells[i] : nullptr;
    return Ref::take(cell ? cell : Py_None);
  }

 private:
  static void Dealloc(PyObject *o) noexcept {
    ClosureRecord *r = reinterpret_cast<ClosureRecord *>(o);
    PyTypeObject *type = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    // Records and functions nest in each other: freed through the trashcan, as the function
    // type is. No return between the two macros.
    Py_TRASHCAN_BEGIN(o, Dealloc)
    for (PyObject *&cell : r->cells) Py_CLEAR(cell);
    ClosureKind &kind = *r->kind;
    if (kind.count_ < static_cast<int>(std::size(kind.free_))) {
      kind.free_[kind.count_++] = r;
    } else {
      type->tp_free(o);
    }
    Py_DECREF(type);
    Py_TRASHCAN_END
  }

  static int Traverse(PyObject *o, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(o));
    for (PyObject *cell : reinterpret_cast<ClosureRecord *>(o)->cells) Py_VISIT(cell);
    return 0;
  }

  static int Clear(PyObject *o) noexcept {
    for (PyObject *&cell : reinterpret_cast<ClosureRecord *>(o)->cells)
      if (cell) Py_XSETREF(cell, Py_NewRef(Py_None));
    return 0;
  }

  static inline PyType_Slot kSlots[] = {
      {Py_tp_dealloc, reinterpret_cast<void *>(Dealloc)},
      {Py_tp_traverse, reinterpret_cast<void *>(Traverse)},
      {Py_tp_clear, reinterpret_cast<void *>(Clear)},
      {0, nullptr},
  };

  const char *typeName_;
  PyType_Spec spec_{};
  PyTypeObject *type_ = nullptr;
  ClosureRecord *free_[8] = {};
  int count_ = 0;
};

}  // namespace zorv
