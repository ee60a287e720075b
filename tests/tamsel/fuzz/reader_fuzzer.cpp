// libFuzzer harness of CEncodedTolbrayReader. The interpreter is embedded; an input is an
// operation tape followed by an encoded record. The tape drives a reader through its native
// method table, and the outcome of every operation (value, or exception type and message) must
// equal what the pure-Python reference decoder in reader_tape.py gives for the same tape.
//
// Input: byte 0 is the tape length T, bytes 1..T the tape, the rest the record. Each tape byte
// is an operation in its low three bits and an argument in its high five.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tamsel_decls.h"

namespace {

using tamsel::EncodedReaderObject;
using tamsel::EncodedReaderVtable;
using tamsel::kReadIntError;

PyObject *gReaderType;
const EncodedReaderVtable *gVtab;
PyObject *gRun;  // reader_tape.run

[[noreturn]] void Die(const char *what) {
  if (PyErr_Occurred()) PyErr_Print();
  std::fprintf(stderr, "reader fuzzer: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

PyObject *Check(PyObject *o, const char *what) {
  if (!o) Die(what);
  return o;
}

// Owned reference, dropped at scope end.
struct Ref {
  PyObject *p;
  explicit Ref(PyObject *o) : p(o) {}
  Ref(const Ref &) = delete;
  ~Ref() { Py_XDECREF(p); }
};

void CheckPointers(EncodedReaderObject *r) {
  if (!r->_fStartPtr) {
    if (r->_fCurrPtr || r->_fEndPtr) Die("pointers half set");
    return;
  }
  if (!(r->_fStartPtr <= r->_fCurrPtr && r->_fCurrPtr <= r->_fEndPtr))
    Die("current position outside the data");
  if (!PyBytes_CheckExact(r->_fBytes) ||
      reinterpret_cast<const char *>(r->_fStartPtr) != PyBytes_AS_STRING(r->_fBytes) ||
      r->_fEndPtr - r->_fStartPtr != PyBytes_GET_SIZE(r->_fBytes))
    Die("pointers do not match the data held");
}

// Turns a native result into ("ok", value, extra) or ("err", (type, message), extra); steals
// `result` and `extra`.
PyObject *Outcome(PyObject *result, PyObject *extra) {
  if (!extra) extra = Py_NewRef(Py_None);
  if (result) {
    if (PyErr_Occurred()) Die("a result with an exception set");
    return Check(Py_BuildValue("(sNN)", "ok", result, extra), "outcome");
  }
  PyObject *exc = PyErr_GetRaisedException();
  if (!exc) Die("a failure without an exception");
  PyObject *text = Check(PyObject_Str(exc), "str(exception)");
  PyObject *r =
      Check(Py_BuildValue("(s(sN)N)", "err", Py_TYPE(exc)->tp_name, text, extra), "outcome");
  Py_DECREF(exc);
  return r;
}

PyObject *IntResult(std::uint64_t v) {
  if (v == kReadIntError) {
    if (!PyErr_Occurred()) Die("ReadInt failed without an exception");
    return nullptr;
  }
  if (PyErr_Occurred()) Die("ReadInt returned a value with an exception set");
  return Check(PyLong_FromUnsignedLongLong(v), "int");
}

// Runs one tape byte on the reader; appends the operation's description to `ops` and its
// outcome to `outcomes`.
void Step(PyObject *reader, PyObject *dict, PyObject *record, unsigned op, PyObject *ops,
          PyObject *outcomes) {
  auto *r = reinterpret_cast<EncodedReaderObject *>(reader);
  unsigned arg = op >> 3;
  PyObject *desc = nullptr, *result = nullptr, *extra = nullptr;
  switch (op & 7) {
    case 0:
      desc = Py_BuildValue("(s)", "int");
      result = IntResult(gVtab->ReadInt(r, 0));
      break;
    case 1:
      desc = Py_BuildValue("(s)", "tokenized");
      result = gVtab->ReadTokenizedBytes(r, 0);
      break;
    case 2:
      desc = Py_BuildValue("(sI)", "bytes", arg);
      result = gVtab->ReadBytes(r, arg, 0);
      break;
    case 3: {
      // Lengths near the ends of the unsigned range: remaining-length tests must not overflow.
      std::uint64_t n = (arg & 1) ? (std::uint64_t{1} << 63) + arg : ~std::uint64_t{0} - arg;
      desc = Py_BuildValue("(sK)", "bytes", static_cast<unsigned long long>(n));
      result = gVtab->ReadBytes(r, n, 0);
      break;
    }
    case 4:
      desc = Py_BuildValue("(sO)", "dict", (arg & 1) ? Py_True : Py_False);
      result = gVtab->ReadStrDictInto(r, dict, arg & 1, 0);
      if (result) {
        if (result != dict) Die("ReadStrDictInto did not return its dictionary");
        Py_SETREF(result, Check(PyDict_Copy(dict), "dict copy"));
      }
      {
        PyObject *exc = PyErr_GetRaisedException();
        extra = Check(PyDict_Copy(dict), "dict copy");
        PyErr_SetRaisedException(exc);
      }
      break;
    case 5:
      desc = Py_BuildValue("(sO)", "nonedict", (arg & 1) ? Py_True : Py_False);
      result = gVtab->ReadStrDictInto(r, Py_None, arg & 1, 0);
      break;
    case 6:
      desc = Py_BuildValue("(s)", "tokens");
      result = gVtab->ReadTokens(r, 0);
      break;
    case 7:
      if (arg >= 28) {
        // What the cycle collector does to a reader in a garbage cycle.
        desc = Py_BuildValue("(s)", "clear");
        if (Py_TYPE(reader)->tp_clear(reader) != 0) Die("tp_clear failed");
        result = Py_NewRef(Py_None);
      } else {
        Py_ssize_t size = PyBytes_GET_SIZE(record);
        Py_ssize_t from = std::min<Py_ssize_t>(arg, size);
        PyObject *tail =
            Check(PyBytes_FromStringAndSize(PyBytes_AS_STRING(record) + from, size - from), "tail");
        desc = Py_BuildValue("(sO)", "init", tail);
        result = gVtab->InitWithBytes(r, tail, 0);
        Py_DECREF(tail);
      }
      break;
  }
  if (!desc) Die("operation");
  CheckPointers(r);
  if (PyList_Append(ops, desc) < 0) Die("append");
  Py_DECREF(desc);
  PyObject *outcome = Outcome(result, extra);
  if (PyList_Append(outcomes, outcome) < 0) Die("append");
  Py_DECREF(outcome);
}

void AddPath(PyObject *path, const char *dir) {
  PyObject *s = Check(PyUnicode_FromString(dir), "path");
  if (PyList_Insert(path, 0, s) < 0) Die("sys.path");
  Py_DECREF(s);
}

}  // namespace

// Python's own allocations go through malloc so that the sanitizer sees them; leak checking is
// off because the interpreter keeps caches for the life of the process.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  pre.allocator = PYMEM_ALLOCATOR_MALLOC;
  if (PyStatus_Exception(Py_PreInitialize(&pre))) Die("pre-initialisation");
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;  // libFuzzer keeps its own
  config.site_import = 0;
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, ZORV_FUZZ_PYTHON_HOME);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Die("interpreter start-up");

  PyObject *path = PySys_GetObject("path");  // borrowed
  if (!path) Die("sys.path");
  AddPath(path, ZORV_FUZZ_TESTS_DIR);
  AddPath(path, ZORV_FUZZ_TAPE_DIR);
  AddPath(path, ZORV_FUZZ_LIB_DIR);

  PyObject *tolbray = Check(PyImport_ImportModule("tamsel.tolbray"), "import tamsel.tolbray");
  gReaderType = Check(PyObject_GetAttrString(tolbray, "CEncodedTolbrayReader"), "reader type");
  Py_DECREF(tolbray);
  PyObject *capsule =
      Check(PyObject_GetAttrString(gReaderType, "__pyx_vtable__"), "the reader's vtable");
  gVtab = static_cast<const EncodedReaderVtable *>(PyCapsule_GetPointer(capsule, nullptr));
  Py_DECREF(capsule);
  if (!gVtab) Die("the reader's vtable");
  if (reinterpret_cast<PyTypeObject *>(gReaderType)->tp_basicsize !=
      static_cast<Py_ssize_t>(sizeof(EncodedReaderObject)))
    Die("reader size");
  PyObject *tape = Check(PyImport_ImportModule("reader_tape"), "import reader_tape");
  gRun = Check(PyObject_GetAttrString(tape, "run"), "reader_tape.run");
  Py_DECREF(tape);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t tapeLen = std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t *tape = data + 1;
  Ref record(Check(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(tape + tapeLen),
                                             static_cast<Py_ssize_t>(size - 1 - tapeLen)),
                   "record"));
  Ref reader(Check(PyObject_CallNoArgs(gReaderType), "reader"));
  Ref dict(Check(PyDict_New(), "dict"));
  Ref ops(Check(PyList_New(0), "ops"));
  Ref outcomes(Check(PyList_New(0), "outcomes"));

  // Every record starts with its token table: the first operation is always a whole init.
  Step(reader.p, dict.p, record.p, 7, ops.p, outcomes.p);
  for (std::size_t i = 0; i < tapeLen; ++i)
    Step(reader.p, dict.p, record.p, tape[i], ops.p, outcomes.p);

  Ref expected(Check(PyObject_CallOneArg(gRun, ops.p), "reader_tape.run"));
  int same = PyObject_RichCompareBool(outcomes.p, expected.p, Py_EQ);
  if (same < 0) Die("comparison");
  if (!same) {
    PyObject *o = PyObject_Repr(ops.p), *n = PyObject_Repr(outcomes.p),
             *e = PyObject_Repr(expected.p);
    std::fprintf(stderr, "operations: %s\nnative:    %s\nreference: %s\n",
                 o ? PyUnicode_AsUTF8(o) : "?", n ? PyUnicode_AsUTF8(n) : "?",
                 e ? PyUnicode_AsUTF8(e) : "?");
    Die("the native reader and the reference differ");
  }
  return 0;
}
