#include "frame.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

namespace zorv {

static_assert(std::is_standard_layout_v<PackageModule>,
              "the create and exec slots recover the module from its definition");

namespace {

PackageModule &FromDef(PyModuleDef *def) noexcept {
  return *reinterpret_cast<PackageModule *>(def);
}

// The running interpreter's version; a test build may pretend to run under another one.
unsigned long RuntimeVersion() noexcept {
#ifdef ZORV_FRAME_RUNTIME_VERSION
  return ZORV_FRAME_RUNTIME_VERSION;
#else
  return Py_Version;
#endif
}

// Copies spec.<from> into the module dictionary as <to>; a missing attribute is skipped.
bool CopySpecAttr(PyObject *spec, PyObject *dict, const char *from, const char *to,
                  bool noneToo) noexcept {
  Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return true;
    }
    return false;
  }
  if (!noneToo && value.get() == Py_None) return true;
  return PyDict_SetItemString(dict, to, value.get()) == 0;
}

}  // namespace

PyObject *ImportModule(const char *name) noexcept {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return nullptr;
  PyObject *modules = PyImport_GetModuleDict();
  // Held: looking at the module's spec may run Python code that drops it from sys.modules.
  Ref found = Ref::take(PyDict_GetItemWithError(modules, key.get()));
  // None blocks the import: the import machinery raises what an import statement would.
  if (found && found.get() != Py_None) {
    // A module that is still running its body is imported properly, so that the import
    // machinery can wait for it or report the cycle.
    Ref spec = Ref::steal(PyObject_GetAttrString(found.get(), "__spec__"));
    if (!spec) {
      PyErr_Clear();
      return found.release();
    }
    Ref initialising = Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
    int busy = initialising ? PyObject_IsTrue(initialising.get()) : 0;
    PyErr_Clear();
    if (busy <= 0) return found.release();
  } else if (PyErr_Occurred()) {
    return nullptr;
  }
  return PyImport_Import(key.get());
}

PyObject *PackageModule::Create(PyObject *spec, PyModuleDef *def) noexcept {
  PackageModule &self = FromDef(def);
  PyInterpreterState *interp = PyInterpreterState_Get();
  long long id = PyInterpreterState_GetID(interp);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (self.interpreterId_ == -1) {
    self.interpreterId_ = id;
  } else if (self.interpreterId_ != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (self.module_) return Py_NewRef(self.module_);

  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject *dict = PyModule_GetDict(module.get());
  if (!CopySpecAttr(spec, dict, "loader", "__loader__", true) ||
      !CopySpecAttr(spec, dict, "origin", "__file__", true) ||
      !CopySpecAttr(spec, dict, "parent", "__package__", true) ||
      !CopySpecAttr(spec, dict, "submodule_search_locations", "__path__", false))
    return nullptr;
  return module.release();
}

int PackageModule::Exec(PyObject *module) noexcept {
  PyModuleDef *def = PyModule_GetDef(module);
  if (!def) return -1;
  PackageModule &self = FromDef(def);
  if (self.module_) {
    if (self.module_ == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 self.desc_->shortName);
    return -1;
  }
  if (self.RunExec(module)) return 0;
  self.FailExec();
  return -1;
}

bool PackageModule::RunExec(PyObject *module) noexcept {
  const ModuleDescription &desc = *desc_;
  haveConstants_ = false;
  registeredName_ = false;
  failWhere_ = std::source_location();
  module_ = Py_NewRef(module);
  globals_ = PyModule_GetDict(module);
  SetStatic(builtins_, PyImport_ImportModule("builtins"));
  if (!builtins_ || PyObject_SetAttrString(module, "__builtins__", builtins_) < 0) return false;

  unsigned long runtime = RuntimeVersion();
  int major = static_cast<int>(runtime >> 24), minor = static_cast<int>((runtime >> 16) & 0xff);
  if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, desc.name, "does not match", major, minor);
    if (PyErr_WarnEx(nullptr, message, 1) < 0) return false;
  }

  for (const InternedString *s = desc.strings; s && s->text; ++s) {
    PyObject *str = PyUnicode_InternFromString(s->text);
    if (!str || PyObject_Hash(str) == -1) {
      Py_XDECREF(str);
      return false;
    }
    SetStatic(*s->slot, str);
  }
  haveConstants_ = true;

  SetStatic(moduleName_, PyDict_GetItemString(globals_, "__name__"));
  Py_XINCREF(moduleName_);
  if (!moduleName_) return Fail(defined_);
  PyTypeObject *functionType = SharedFunctionType();
  if (!functionType) return Fail(defined_);
  Py_XSETREF(functionType_, functionType);

  PyObject *modules = PyImport_GetModuleDict();
  PyObject *existing = PyDict_GetItemString(modules, desc.name);
  if (!existing) {
    if (PyDict_SetItemString(modules, desc.name, module) < 0) return Fail(defined_);
    registeredName_ = true;
  }

  for (const CachedBuiltin *b = desc.builtins; b && b->name; ++b) {
    PyObject *value = PyObject_GetAttrString(builtins_, b->name);
    if (!value) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", b->name);
      }
      return Fail(defined_);
    }
    SetStatic(*b->slot, value);
  }

  return desc.body(*this);
}

void PackageModule::FailExec() noexcept {
  const ModuleDescription &desc = *desc_;
  if (haveConstants_) {
    char entry[256];
    std::snprintf(entry, sizeof entry, "init %s", desc.name);
    if (PyErr_Occurred())
      _PyTraceback_Add(entry, failWhere_.file_name(), static_cast<int>(failWhere_.line()));
  }
  if (registeredName_) {
    // Forget the registration this start-up made, so that a retry starts afresh.
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *entry = PyDict_GetItemString(modules, desc.name);
    if (entry == module_ && PyDict_DelItemString(modules, desc.name) < 0) PyErr_Clear();
    PyErr_SetRaisedException(exc);
    registeredName_ = false;
  }
  Py_CLEAR(module_);
  globals_ = nullptr;
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_ImportError, "init %s", desc.name);
  }
}

bool PackageModule::Fail(std::source_location where) noexcept {
  failWhere_ = where;
  return false;
}

void PackageModule::AddTraceback(const char *function, std::source_location where) const noexcept {
  char entry[256];
  if (!desc_->fullTracebackNames) {
    std::snprintf(entry, sizeof entry, "%s.%s", desc_->name, function);
    function = entry;
  }
  // The entry belongs to the exception being raised: a failure that reaches here without one is
  // a fault of ours, which the sanitizer configuration stops at and the other one reports.
  if (!PyErr_Occurred()) [[unlikely]] {
#ifdef ZORV_SANITIZE
    char message[320];
    std::snprintf(message, sizeof message, "%s failed without setting an exception (%s:%u)",
                  function, where.file_name(), static_cast<unsigned>(where.line()));
    Py_FatalError(message);
#else
    PyErr_Format(PyExc_SystemError, "%s failed without setting an exception", function);
#endif
  }
  _PyTraceback_Add(function, where.file_name(), static_cast<int>(where.line()));
}

bool PackageModule::Export(const char *item, void *address, const char *signature,
                           std::source_location where) noexcept {
  Ref table = Ref::steal(PyObject_GetAttrString(module_, "__pyx_capi__"));
  if (!table) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Fail(where);
    PyErr_Clear();
    table = Ref::steal(PyDict_New());
    if (!table || PyObject_SetAttrString(module_, "__pyx_capi__", table.get()) < 0)
      return Fail(where);
  }
  Ref capsule = Ref::steal(PyCapsule_New(address, signature, nullptr));
  if (!capsule || PyDict_SetItemString(table.get(), item, capsule.get()) < 0) return Fail(where);
  return true;
}

namespace {

// The native method table a class publishes, or NULL; a lookup failure is not an error here.
void *PublishedVtable(PyTypeObject *type) noexcept {
  PyObject *capsule =
      type->tp_dict ? PyDict_GetItemString(type->tp_dict, "__pyx_vtable__") : nullptr;
  if (!capsule) return nullptr;
  void *table = PyCapsule_GetPointer(capsule, nullptr);
  if (!table) PyErr_Clear();
  return table;
}

}  // namespace

bool PackageModule::AddType(PyTypeObject *type, void *vtable, std::source_location where) noexcept {
  if (vtable) {
    Ref capsule = Ref::steal(PyCapsule_New(vtable, nullptr, nullptr));
    if (!capsule || PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get()) < 0)
      return Fail(where);
    PyType_Modified(type);
  }
  PyObject *bases = type->tp_bases;
  PyTypeObject *first = nullptr;
  void *firstTable = nullptr;
  for (Py_ssize_t i = 0; bases && i < PyTuple_GET_SIZE(bases); ++i) {
    PyTypeObject *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(bases, i));
    void *table = PublishedVtable(base);
    if (!table) continue;
    if (!firstTable) {
      first = base;
      firstTable = table;
    } else if (table != firstTable) {
      PyErr_Format(PyExc_TypeError, "multiple bases have vtable conflict: '%.200s' and '%.200s'",
                   first->tp_name, base->tp_name);
      return Fail(where);
    }
  }
  const char *dot = std::strrchr(type->tp_name, '.');
  const char *attr = dot ? dot + 1 : type->tp_name;
  if (PyObject_SetAttrString(module_, attr, reinterpret_cast<PyObject *>(type)) < 0)
    return Fail(where);
  return true;
}

bool PackageModule::SetSlotDoc(PyTypeObject *type, const char *name, wrapperbase *copy,
                               const char *doc, std::source_location where) noexcept {
  PyObject *wrapper = PyDict_GetItemString(type->tp_dict, name);
  if (!wrapper || !Py_IS_TYPE(wrapper, &PyWrapperDescr_Type)) {
    PyErr_Format(PyExc_RuntimeError, "%.200s has no slot wrapper %s", type->tp_name, name);
    return Fail(where);
  }
  PyWrapperDescrObject *descr = reinterpret_cast<PyWrapperDescrObject *>(wrapper);
  if (descr->d_base != copy) {  // a retried start-up finds its copy in place
    *copy = *descr->d_base;
    copy->doc = doc;
    descr->d_base = copy;
  }
  return true;
}

bool PackageModule::MakeType(PyTypeObject *&type, PyType_Spec &spec,
                             std::source_location where) noexcept {
  if (type) return true;
  type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
  return type ? true : Fail(where);
}

PyTypeObject *PackageModule::ImportType(const char *module, const char *cls, Py_ssize_t size,
                                        void **vtable, std::source_location where) noexcept {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return Fail(where), nullptr;
  Ref object = Ref::steal(PyObject_GetAttrString(mod.get(), cls));
  if (!object) return Fail(where), nullptr;
  if (!PyType_Check(object.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, cls);
    return Fail(where), nullptr;
  }
  PyTypeObject *type = reinterpret_cast<PyTypeObject *>(object.get());
  Py_ssize_t basic = type->tp_basicsize, item = type->tp_itemsize;
  if (item > 0 && item < static_cast<Py_ssize_t>(sizeof(void *))) item = sizeof(void *);
  const char *format =
      "%.200s.%.200s size changed, may indicate binary incompatibility. "
      "Expected %zd from C header, got %zd from PyObject";
  if (basic + item < size) {
    PyErr_Format(PyExc_ValueError, format, module, cls, size, basic + item);
    return Fail(where), nullptr;
  }
  if (basic > size) {
    if (PyErr_WarnFormat(nullptr, 0, format, module, cls, size, basic) < 0)
      return Fail(where), nullptr;
  }
  if (vtable) {
    Ref key = Ref::steal(PyUnicode_FromString("__pyx_vtable__"));
    if (!key) return Fail(where), nullptr;
    // Static builtin types keep their dictionary per interpreter: tp_dict is NULL for them.
    Ref dict = Ref::steal(PyType_GetDict(type));
    PyObject *capsule = dict ? PyDict_GetItemWithError(dict.get(), key.get()) : nullptr;
    if (!capsule) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
      return Fail(where), nullptr;
    }
    *vtable = PyCapsule_GetPointer(capsule, nullptr);
    if (!*vtable) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
      return Fail(where), nullptr;
    }
  }
  return reinterpret_cast<PyTypeObject *>(object.release());
}

bool PackageModule::ImportCapsuleItem(const char *module, const char *item, const char *signature,
                                      void **out, const char *kind,
                                      std::source_location where) noexcept {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return Fail(where);
  Ref table = Ref::steal(PyObject_GetAttrString(mod.get(), "__pyx_capi__"));
  if (!table) return Fail(where);
  Ref found = Ref::steal(PyMapping_GetItemString(table.get(), item));
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return Fail(where);
    PyErr_Clear();
    Ref modname = Ref::steal(PyObject_GetAttrString(mod.get(), "__name__"));
    if (!modname) return Fail(where);
    PyErr_Format(PyExc_ImportError, "%.200U does not export expected C %s %.200s", modname.get(),
                 kind, item);
    return Fail(where);
  }
  const char *got = PyCapsule_CheckExact(found.get()) ? PyCapsule_GetName(found.get())
                                                      : Py_TYPE(found.get())->tp_name;
  if (!got || std::strcmp(got, signature) != 0) {
    PyErr_Format(PyExc_TypeError,
                 "C %s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", kind,
                 module, item, signature, got ? got : "NULL");
    return Fail(where);
  }
  *out = PyCapsule_GetPointer(found.get(), got);
  if (!*out) return Fail(where);
  return true;
}

bool PackageModule::ImportFunction(const char *module, const char *item, const char *signature,
                                   void **out, std::source_location where) noexcept {
  return ImportCapsuleItem(module, item, signature, out, "function", where);
}

bool PackageModule::ImportVariable(const char *module, const char *item, const char *signature,
                                   void **out, std::source_location where) noexcept {
  return ImportCapsuleItem(module, item, signature, out, "variable", where);
}

PyObject *PackageModule::NewFunction(FunctionDef &def, PyObject *closure,
                                     PyObject *defaults) noexcept {
  return NewFunctionObject(functionType_, def, moduleName_, closure, defaults);
}

bool PackageModule::DefineFunction(FunctionDef &def, PyObject *defaults,
                                   std::source_location where) noexcept {
  return SetGlobal(def.name, NewFunction(def, nullptr, defaults), where);
}

bool PackageModule::SetGlobal(const char *name, PyObject *value,
                              std::source_location where) noexcept {
  Ref owned = Ref::steal(value);
  if (!owned || PyDict_SetItemString(globals_, name, owned.get()) < 0) return Fail(where);
  return true;
}

bool PackageModule::SetClassAttr(PyTypeObject *type, const char *name, PyObject *value,
                                 std::source_location where) noexcept {
  Ref owned = Ref::steal(value);
  if (!owned || PyDict_SetItemString(type->tp_dict, name, owned.get()) < 0) return Fail(where);
  PyType_Modified(type);
  return true;
}

bool PackageModule::DefineMethod(PyTypeObject *type, FunctionDef &def, PyObject *defaults,
                                 std::source_location where) noexcept {
  return SetClassAttr(type, def.name, NewFunction(def, nullptr, defaults), where);
}

int PackageModule::DebugFlag() const noexcept {
  Ref debug = Ref::steal(PyObject_GetAttrString(builtins_, "__debug__"));
  if (!debug) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_NameError, "name '__debug__' is not defined");
    }
    return -1;
  }
  return PyObject_IsTrue(debug.get());
}

PyObject *PackageModule::GetGlobal(PyObject *name) const noexcept {
  PyObject *value = PyDict_GetItemWithError(globals_, name);
  if (value) return Py_NewRef(value);
  if (PyErr_Occurred()) return nullptr;
  value = PyObject_GetAttr(builtins_, name);
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return value;
}

}  // namespace zorv
