// Owned references. A plain PyObject * anywhere in this code base is borrowed.
#pragma once

#include <Python.h>

#include <utility>

namespace zorv {

// A strong reference that releases itself; move-only, so early returns cannot leak it.
class Ref {
 public:
  constexpr Ref() noexcept = default;

  // Adopts a reference the caller already owns (a new reference from the C API); may be NULL.
  [[nodiscard]] static Ref steal(PyObject *o) noexcept { return Ref(o); }
  // Takes a new strong reference to a borrowed object; may be NULL.
  [[nodiscard]] static Ref take(PyObject *o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref &operator=(Ref &&other) noexcept {
    Ref old(std::exchange(p_, std::exchange(other.p_, nullptr)));
    return *this;  // the old value is released last: its finaliser may run Python code
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject *get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (a "new reference" result).
  [[nodiscard]] PyObject *release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept { Py_CLEAR(p_); }

 private:
  explicit Ref(PyObject *o) noexcept : p_(o) {}
  PyObject *p_ = nullptr;
};

// Replaces a process-lifetime static reference, releasing the old value afterwards.
inline void SetStatic(PyObject *&slot, PyObject *value) noexcept { Py_XSETREF(slot, value); }

// A new tuple of the `n` objects at `items` (each gets a new reference).
inline PyObject *TupleFromArray(PyObject *const *items, Py_ssize_t n) noexcept {
  PyObject *tuple = PyTuple_New(n);
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(items[i]));
  return tuple;
}

}  // namespace zorv
