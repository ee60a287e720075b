// tamsel.ostrima: the definition check of the inference engine (CIsDefinedSupport) and this
// module's compiled copies of the inline helpers of the source-analysis declarations. This file
// holds the start-up: the constants, the module body and the init function (the other rooms:
// ostrima_module.h).
#include <Python.h>

#include <cstdio>

#include "ostrima_module.h"
#include "tamsel_decls.h"

namespace tamsel {

// Filled from lexaro's capsule table by the exec step.
LexaroBindings gLexaro = {};

namespace ostrima {

using zorv::Ref;

PyObject *gGetTypeHintBytesStr, *gScopeStr, *gExprInStr, *gDoneStr, *gCompletionPrefixesStr,
    *gFunctionStr, *gEllipsisStr, *gClassVarStr;
PyObject *gOpenBracketBytes, *gEmptyBytes, *gEmptyTuple;

bool gAssertions = true;

namespace {

const zorv::InternedString kStrings[] = {{&gGetTypeHintBytesStr, "GetTypeHintBytes"},
                                         {&gScopeStr, "scope"},
                                         {&gExprInStr, "ExprIn"},
                                         {&gDoneStr, "Done"},
                                         {&gCompletionPrefixesStr, "_kCompletionPrefixes"},
                                         {&gFunctionStr, "function"},
                                         {&gEllipsisStr, "ellipsis"},
                                         {&gClassVarStr, "ClassVar"},
                                         {nullptr, nullptr}};

bool Body(zorv::PackageModule &mod);

// The entries of the inline helpers are named after the modules that declare them.
const zorv::ModuleDescription kDescription = {
    "tamsel.ostrima", "ostrima", kStrings, nullptr, Body, /*fullTracebackNames=*/true,
};

}  // namespace

zorv::PackageModule gModule(kDescription);

namespace {

bool ImportIntoGlobal(zorv::PackageModule &mod, const char *global, const char *module) noexcept {
  return mod.SetGlobal(global, zorv::ImportModule(module));
}

bool Body(zorv::PackageModule &mod) {
  if (!mod.SetGlobal("__doc__",
                     PyUnicode_FromString("Whether and where a name is defined in a scope, for the "
                                          "inference engine's inner loop.")))
    return false;
  zorv::SetStatic(gTypeHintOnly, Py_NewRef(Py_None));
  if (!gEmptyTuple && !(gEmptyTuple = PyTuple_New(0))) return mod.Fail();
  if (!gEmptyBytes && !(gEmptyBytes = PyBytes_FromStringAndSize(nullptr, 0))) return mod.Fail();
  if (!gOpenBracketBytes && !(gOpenBracketBytes = PyBytes_FromString("["))) return mod.Fail();
  int debug = mod.DebugFlag();  // true when it cannot be read
  if (debug < 0) PyErr_Clear();
  gAssertions = debug != 0;

  if (!mod.MakeType(gSupportType, kSupportSpec) ||
      !mod.AddType(gSupportType, const_cast<IsDefinedSupportVtable *>(&kSupportVtable)))
    return false;

  if (!BindOtherModules(mod) || !DefineInlineFaces(mod)) return false;

  // Module body.
  if (!ImportIntoGlobal(mod, "typing", "typing")) return false;
  for (const char *name : {"corvanel", "mardovan", "pallevar", "ambrolin", "dunmaro", "lexaro",
                           "glentor", "_trevalo"}) {
    char full[64];
    std::snprintf(full, sizeof full, "tamsel.%s", name);
    if (!ImportIntoGlobal(mod, name, full)) return false;
  }
  PyObject *typeHintOnly =
      PyObject_CallOneArg(reinterpret_cast<PyObject *>(gKindFilterType), Prefix(gTypeHintPrefix));
  if (!typeHintOnly) return mod.Fail();
  zorv::SetStatic(gTypeHintOnly, typeHintOnly);
  Ref prefixes = Ref::steal(PyList_New(0));
  if (!prefixes) return mod.Fail();
  for (PyObject **v : {gFunctionPrefix, gUnboundMethodPrefix, gMethodPrefix, gClassPrefix,
                       gTypedLiteralPrefix, gPlainEquivSpec, gTypeHintPrefix})
    if (PyList_Append(prefixes.get(), Prefix(v)) < 0) return mod.Fail();
  if (PyDict_SetItem(gSupportType->tp_dict, gCompletionPrefixesStr, prefixes.get()) < 0)
    return mod.Fail();
  PyType_Modified(gSupportType);
  return mod.SetGlobal("__test__", PyDict_New());
}

}  // namespace

}  // namespace ostrima

}  // namespace tamsel

PyMODINIT_FUNC PyInit_ostrima() { return tamsel::ostrima::gModule.Init(); }
