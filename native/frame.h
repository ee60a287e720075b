// Start-up frame shared by the package modules: the multi-phase module definition, the guards of
// its create and exec steps, the capsule table, and native binding to other modules' classes,
// functions and variables. Every module links its own copy, so all state here is per module.
#pragma once

#include <Python.h>

#include <source_location>

#include "function.h"
#include "ref.h"

namespace zorv {

// One row of a module's string constants: created and interned by exec step 4.
struct InternedString {
  PyObject **slot;
  const char *text;
};

// One row of a module's cached builtins (exec step 7).
struct CachedBuiltin {
  PyObject **slot;
  const char *name;
};

class PackageModule;

struct ModuleDescription {
  const char *name;       // registration name and name in messages: "tamsel.lexaro", "sandrip"
  const char *shortName;  // definition name and re-initialisation message: "lexaro"
  const InternedString *strings;  // ends with a row whose text is NULL; may be NULL
  const CachedBuiltin *builtins;  // ends with a row whose name is NULL; may be NULL
  // Exec steps 8 to 12 of the module: exports, own classes, imports, module body.
  // Returns false with an exception set, after Fail() recorded the place.
  bool (*body)(PackageModule &);
  // The traceback entries of the module's functions are named in full, not within the module
  // (a module that offers functions that other modules declare).
  bool fullTracebackNames = false;
};

// The process-wide start-up state of one package module, defined as a static in its module.
// Standard layout with the definition first: the create and exec slots find their module from
// the definition pointer the interpreter hands them.
class PackageModule {
 public:
  // `defined`: where the module defines its start-up state, the place that the traceback entry
  // of a failed start-up names when the frame's own steps failed.
  explicit PackageModule(const ModuleDescription &desc,
                         std::source_location defined = std::source_location::current()) noexcept
      : def_{PyModuleDef_HEAD_INIT,
             desc.shortName,
             nullptr,
             0,
             nullptr,
             slots_,
             nullptr,
             nullptr,
             nullptr},
        slots_{{Py_mod_create, reinterpret_cast<void *>(&Create)},
               {Py_mod_exec, reinterpret_cast<void *>(&Exec)},
               {0, nullptr}},
        desc_(&desc),
        defined_(defined) {}

  PackageModule(const PackageModule &) = delete;
  PackageModule &operator=(const PackageModule &) = delete;

  // The whole work of the init function.
  PyObject *Init() noexcept { return PyModuleDef_Init(&def_); }

  const char *name() const noexcept { return desc_->name; }
  // Borrowed; set for the life of the process once exec step 2 has run.
  PyObject *module() const noexcept { return module_; }
  PyObject *globals() const noexcept { return globals_; }
  PyObject *builtins() const noexcept { return builtins_; }

  // Records where start-up failed, for the "init <name>" traceback entry; returns false.
  bool Fail(std::source_location where = std::source_location::current()) noexcept;

  // Adds the traceback entry of a failing function of this module, at the caller's file and
  // line, to the exception being raised: "<module name>.<function>" ("tamsel.lexaro.AsUtf8"),
  // or `function` itself when the description says the names are given in full.
  [[gnu::cold]] void AddTraceback(
      const char *function,
      std::source_location where = std::source_location::current()) const noexcept;

  // AddTraceback, then `error` for the caller to return: `return mod.FailWith(nullptr, "f");`.
  template <class T>
  [[gnu::cold]] T FailWith(
      T error, const char *function,
      std::source_location where = std::source_location::current()) const noexcept {
    AddTraceback(function, where);
    return error;
  }

  // Exec step 8: publishes `address` in this module's capsule table.
  bool Export(const char *item, void *address, const char *signature,
              std::source_location where = std::source_location::current()) noexcept;

  // Exec step 9: publishes `vtable` (may be NULL) under __pyx_vtable__, tests the bases for
  // conflicting tables, and sets the class as a module attribute.
  bool AddType(PyTypeObject *type, void *vtable,
               std::source_location where = std::source_location::current()) noexcept;

  // Gives the slot wrapper `name` ("__init__") of `type` the docstring `doc`, which may start
  // with a text signature ("__init__($self, /, x)\n--\n\n..."). The wrapper's description is
  // shared by every class, so the wrapper gets a private copy of it in `copy`, which must live
  // as long as the type.
  bool SetSlotDoc(PyTypeObject *type, const char *name, wrapperbase *copy, const char *doc,
                  std::source_location where = std::source_location::current()) noexcept;

  // Creates an own class from `spec` once: a retried start-up keeps the class (and the free
  // lists of its instances).
  bool MakeType(PyTypeObject *&type, PyType_Spec &spec,
                std::source_location where = std::source_location::current()) noexcept;

  // Exec step 10: the class `cls` of `module`, with its size tested against `size`, and its
  // native method table when `vtable` is not NULL. Returns a new reference.
  PyTypeObject *ImportType(const char *module, const char *cls, Py_ssize_t size, void **vtable,
                           std::source_location where = std::source_location::current()) noexcept;

  // Exec step 11: the address of another module's capsule function or variable.
  bool ImportFunction(const char *module, const char *item, const char *signature, void **out,
                      std::source_location where = std::source_location::current()) noexcept;
  bool ImportVariable(const char *module, const char *item, const char *signature, void **out,
                      std::source_location where = std::source_location::current()) noexcept;
  // ImportFunction into a binding of the function's own pointer type.
  template <class Fn>
  bool BindFunction(const char *module, const char *item, const char *signature, Fn &slot,
                    std::source_location where = std::source_location::current()) noexcept {
    void *address = nullptr;
    if (!ImportFunction(module, item, signature, &address, where)) return false;
    slot = reinterpret_cast<Fn>(address);
    return true;
  }

  // A module-level function of this module (module body), with this module's __module__.
  PyObject *NewFunction(FunctionDef &def, PyObject *closure = nullptr,
                        PyObject *defaults = nullptr) noexcept;
  // Creates a module function and binds it as a global; false on failure.
  bool DefineFunction(FunctionDef &def, PyObject *defaults = nullptr,
                      std::source_location where = std::source_location::current()) noexcept;
  // Binds `value` (a new reference, may be NULL on failure) as the global `name`.
  bool SetGlobal(const char *name, PyObject *value,
                 std::source_location where = std::source_location::current()) noexcept;
  // Stores `value` (a new reference, may be NULL on failure) as the attribute `name` in the
  // dictionary of `type`, a class of this module or one it imported.
  bool SetClassAttr(PyTypeObject *type, const char *name, PyObject *value,
                    std::source_location where = std::source_location::current()) noexcept;
  // Creates a function of this module and stores it in the dictionary of `type` as a method.
  bool DefineMethod(PyTypeObject *type, FunctionDef &def, PyObject *defaults = nullptr,
                    std::source_location where = std::source_location::current()) noexcept;

  // The truth of builtins.__debug__ as the module body reads it: 1 or 0, or -1 with the
  // exception set (NameError when builtins has none, or the failure of its truth test).
  int DebugFlag() const noexcept;

  // The global `name` (an interned str): module dictionary first, then builtins.
  // Returns a new reference, or NULL with NameError.
  PyObject *GetGlobal(PyObject *name) const noexcept;

 private:
  static PyObject *Create(PyObject *spec, PyModuleDef *def) noexcept;
  static int Exec(PyObject *module) noexcept;
  bool RunExec(PyObject *module) noexcept;
  void FailExec() noexcept;
  bool ImportCapsuleItem(const char *module, const char *item, const char *signature, void **out,
                         const char *kind, std::source_location where) noexcept;

  PyModuleDef def_;
  PyModuleDef_Slot slots_[3];
  const ModuleDescription *desc_;
  std::source_location defined_;
  long long interpreterId_ = -1;    // the interpreter that created the module
  PyObject *module_ = nullptr;      // strong, for the life of the process
  PyObject *globals_ = nullptr;     // the module's dictionary
  PyObject *builtins_ = nullptr;    // strong
  PyObject *moduleName_ = nullptr;  // the module's __name__, for functions' __module__
  PyTypeObject *functionType_ = nullptr;
  bool haveConstants_ = false;
  bool registeredName_ = false;     // this module added its registration name to sys.modules
  std::source_location failWhere_;  // where start-up failed
};

// Imports `name` (taken from sys.modules when it is there and not still initialising; None
// there blocks the import, as for an import statement). Returns a new reference.
PyObject *ImportModule(const char *name) noexcept;

}  // namespace zorv
