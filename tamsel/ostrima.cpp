// tamsel.ostrima: the definition check of the inference engine (CIsDefinedSupport) and this
// module's compiled copies of the inline helpers of the source-analysis declarations.
#include <Python.h>
#include <structmember.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "analysis_decls.h"
#include "errors.h"
#include "frame.h"
#include "mirrowen_decls.h"
#include "ostrima_classes.h"
#include "ostrima_decls.h"
#include "pyconv.h"
#include "tamsel_decls.h"
#include "textfaces.h"
#include "zorvbase/destroyable_decls.h"

namespace tamsel {

// Filled from lexaro's capsule table by the exec step.
LexaroBindings gLexaro = {};

namespace {

using namespace analysis;
using zorv::ArgSpec;
using zorv::CheckSelf;
using zorv::FunctionDef;
using zorv::RaiseExpected;
using zorv::RaiseNoLen;
using zorv::RaiseNoneAttribute;
using zorv::Ref;
namespace asig = analysis::sig;

PyObject *gGetTypeHintBytesStr, *gScopeStr, *gExprInStr, *gDoneStr, *gCompletionPrefixesStr,
    *gFunctionStr, *gEllipsisStr, *gClassVarStr, *gOpenBracketBytes, *gEmptyBytes,
    *gEmptyTuple;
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
zorv::PackageModule gModule(kDescription);

bool gAssertions = true;  // the interpreter's __debug__, read at start-up

// The typed-assignment test of the compiled modules: None or an instance of `type`.
bool TypeTest(PyObject *o, PyTypeObject *type) noexcept {
  if (o == Py_None || PyObject_TypeCheck(o, type)) [[likely]]
    return true;
  zorv::RaiseCannotConvert(o, type);
  return false;
}

// ---- bindings -------------------------------------------------------------------------------

// Imported classes (ostrima_classes.h): the size contract, and the table for the classes this
// module calls natively. Most are bound only so that a layout change fails the import.
PyTypeObject *gImportedTypes[std::size(kImportedClasses)];
void *gImportedTables[std::size(kImportedClasses)];

// The imported classes that this module's code uses.
PyTypeObject *&gLoggerType = gImportedTypes[ImportedClassRow("tamsel._trevalo", "CLogger")];
PyTypeObject *&gNonNestedSearchType =
    gImportedTypes[ImportedClassRow("tamsel._trevalo", "CNonNestedSearch")];
PyTypeObject *&gScopeType = gImportedTypes[ImportedClassRow("tamsel.glentor", "CScope")];
PyTypeObject *&gFullyScopedNameType =
    gImportedTypes[ImportedClassRow("tamsel.glentor", "CFullyScopedName")];
PyTypeObject *&gKindFilterType = gImportedTypes[ImportedClassRow("tamsel.glentor", "CKindFilter")];
PyTypeObject *&gAmbrolinType = gImportedTypes[ImportedClassRow("tamsel.ambrolin", "CAmbrolin")];
PyTypeObject *&gNodeType = gImportedTypes[ImportedClassRow("tamsel.norrasp", "CNode")];
PyTypeObject *&gDunmaroType = gImportedTypes[ImportedClassRow("tamsel.dunmaro", "CDunmaro")];
PyTypeObject *&gMardovanType = gImportedTypes[ImportedClassRow("tamsel.mardovan", "CMardovan")];
PyTypeObject *&gInfoBytesIterType =
    gImportedTypes[ImportedClassRow("tamsel.pallevar", "CInfoBytesIter")];
PyTypeObject *&gInferContextType =
    gImportedTypes[ImportedClassRow("tamsel.corvanel", "CInferContext")];

// Capsule variables, shared in place with their modules. Those this module reads are named;
// the others are bound for the contract only.
PyObject **gTimeFunc;
char *gSetKind, *gGetKind, *gSetTypeHintKind, *gNonlocalKind, *gGlobalKind, *gImportKind,
    *gFromImportKind, *gImportAsNameKind, *gTypedLiteralKind, *gArgKind, *gTypeHintKind,
    *gPlainEquivKind, *gMethodKind, *gUnboundMethodKind, *gFunctionKind, *gClassKind,
    *gTypeParameterKind;
PyObject **gSetPrefix, **gGetPrefix, **gSetTypeHintPrefix, **gNonlocalPrefix, **gGlobalPrefix,
    **gImportPrefix, **gFromImportPrefix, **gImportAsNamePrefix, **gTypedLiteralPrefix,
    **gArgPrefix, **gTypeHintPrefix, **gPlainEquivSpec, **gMethodPrefix, **gUnboundMethodPrefix,
    **gFunctionPrefix, **gClassPrefix, **gTypeParameterPrefix, **gDotLineScopeName;
ScopeNameOpsObject **gScopeNameOps;
void *gOtherVariables[160];

struct VariableImport {
  const char *module;
  const char *name;
  const char *signature;
  void *slot;  // the address of a typed pointer, or NULL for gOtherVariables
};

#define PTR(p) static_cast<void *>(&(p))
constexpr const char kObj[] = "PyObject *";
constexpr const char kChr[] = "char";
constexpr const char kTrev[] = "tamsel._trevalo";
constexpr const char kBris[] = "tamsel.brisamel";
constexpr const char kGlen[] = "tamsel.glentor";

// In binding order: the variables of _trevalo and brisamel, then destroyable's nine
// (zorvbase::kVariables), then those of the modules after it.
constexpr VariableImport kVariablesBeforeDestroyable[] = {
    {kTrev, "__TimeFunc", kObj, PTR(gTimeFunc)},
    {kBris, "kUnknown", kObj, nullptr},
    {kBris, "kClassDef", kObj, nullptr},
    {kBris, "kFunctionDef", kObj, nullptr},
    {kBris, "kStringExpression", kObj, nullptr},
    {kBris, "kAssignment", kObj, nullptr},
    {kBris, "kIfBeginning", kObj, nullptr},
    {kBris, "kElseBeginning", kObj, nullptr},
    {kBris, "kWhileBeginning", kObj, nullptr},
    {kBris, "kForBeginning", kObj, nullptr},
    {kBris, "kPass", kObj, nullptr},
    {kBris, "kRaise", kObj, nullptr},
    {kBris, "kTry", kObj, nullptr},
    {kBris, "kExcept", kObj, nullptr},
    {kBris, "kFinally", kObj, nullptr},
    {kBris, "kAssert", kObj, nullptr},
    {kBris, "kReturn", kObj, nullptr},
    {kBris, "kImport", kObj, nullptr},
    {kBris, "kFromImport", kObj, nullptr},
    {kBris, "kPrint", kObj, nullptr},
    {kBris, "kDelete", kObj, nullptr},
    {kBris, "kElifBeginning", kObj, nullptr},
    {kBris, "kComment", kObj, nullptr},
    {kBris, "kBlankLine", kObj, nullptr},
    {kBris, "kBreak", kObj, nullptr},
    {kBris, "kContinue", kObj, nullptr},
    {kBris, "kWith", kObj, nullptr},
    {kBris, "kMatch", kObj, nullptr},
    {kBris, "kCase", kObj, nullptr},
    {kBris, "kFstringFieldExp", kObj, nullptr},
    {kBris, "kCommentedTypeHint", kObj, nullptr},
    {kBris, "kStringifiedTypeHint", kObj, nullptr},
    {kBris, "kTypeStatement", kObj, nullptr},
    {kBris, "kErrorTokenPrefix", kObj, nullptr},
};

constexpr VariableImport kVariablesAfterDestroyable[] = {
    {kGlen, "kSetPrefix", kObj, PTR(gSetPrefix)},
    {kGlen, "kSetKind", kChr, PTR(gSetKind)},
    {kGlen, "kGetPrefix", kObj, PTR(gGetPrefix)},
    {kGlen, "kGetKind", kChr, PTR(gGetKind)},
    {kGlen, "kSetTypeHintPrefix", kObj, PTR(gSetTypeHintPrefix)},
    {kGlen, "kSetTypeHintKind", kChr, PTR(gSetTypeHintKind)},
    {kGlen, "kNonlocalPrefix", kObj, PTR(gNonlocalPrefix)},
    {kGlen, "kNonlocalKind", kChr, PTR(gNonlocalKind)},
    {kGlen, "kGlobalPrefix", kObj, PTR(gGlobalPrefix)},
    {kGlen, "kGlobalKind", kChr, PTR(gGlobalKind)},
    {kGlen, "kWithinExprPrefix", kObj, nullptr},
    {kGlen, "kWithinExprKind", kChr, nullptr},
    {kGlen, "kImportPrefix", kObj, PTR(gImportPrefix)},
    {kGlen, "kImportKind", kChr, PTR(gImportKind)},
    {kGlen, "kFromImportPrefix", kObj, PTR(gFromImportPrefix)},
    {kGlen, "kFromImportKind", kChr, PTR(gFromImportKind)},
    {kGlen, "kImportAsNamePrefix", kObj, PTR(gImportAsNamePrefix)},
    {kGlen, "kImportAsNameKind", kChr, PTR(gImportAsNameKind)},
    {kGlen, "kDecoratorPrefix", kObj, nullptr},
    {kGlen, "kDecoratorKind", kChr, nullptr},
    {kGlen, "kClassInstanceSuffix", kObj, nullptr},
    {kGlen, "kSpecificScopePrefix", kObj, nullptr},
    {kGlen, "kSpecificScopeKind", kChr, nullptr},
    {kGlen, "kSpecificScopePrefixStr", kObj, nullptr},
    {kGlen, "kSpecificUrlPrefix", kObj, nullptr},
    {kGlen, "kSpecificUrlKind", kChr, nullptr},
    {kGlen, "kSpecificUrlPrefixStr", kObj, nullptr},
    {kGlen, "kBuiltinModulePrefix", kObj, nullptr},
    {kGlen, "kBuiltinModuleKind", kChr, nullptr},
    {kGlen, "kTypingModulePrefix", kObj, nullptr},
    {kGlen, "kTypingModuleKind", kChr, nullptr},
    {kGlen, "kBuiltinClassPrefix", kObj, nullptr},
    {kGlen, "kBuiltinClassKind", kChr, nullptr},
    {kGlen, "kTypedLiteralPrefix", kObj, PTR(gTypedLiteralPrefix)},
    {kGlen, "kTypedLiteralKind", kChr, PTR(gTypedLiteralKind)},
    {kGlen, "kArgPrefix", kObj, PTR(gArgPrefix)},
    {kGlen, "kArgKind", kChr, PTR(gArgKind)},
    {kGlen, "kTypeHintPrefix", kObj, PTR(gTypeHintPrefix)},
    {kGlen, "kTypeHintKind", kChr, PTR(gTypeHintKind)},
    {kGlen, "kPlainEquivSpec", kObj, PTR(gPlainEquivSpec)},
    {kGlen, "kPlainEquivKind", kChr, PTR(gPlainEquivKind)},
    {kGlen, "kExpressionEquivPrefix", kObj, nullptr},
    {kGlen, "kExpressionEquivKind", kChr, nullptr},
    {kGlen, "kMethodPrefix", kObj, PTR(gMethodPrefix)},
    {kGlen, "kMethodKind", kChr, PTR(gMethodKind)},
    {kGlen, "kUnboundMethodPrefix", kObj, PTR(gUnboundMethodPrefix)},
    {kGlen, "kUnboundMethodKind", kChr, PTR(gUnboundMethodKind)},
    {kGlen, "kFunctionPrefix", kObj, PTR(gFunctionPrefix)},
    {kGlen, "kFunctionKind", kChr, PTR(gFunctionKind)},
    {kGlen, "kClassPrefix", kObj, PTR(gClassPrefix)},
    {kGlen, "kClassKind", kChr, PTR(gClassKind)},
    {kGlen, "kSelfPrefix", kObj, nullptr},
    {kGlen, "kSelfKind", kChr, nullptr},
    {kGlen, "kInstancePrefix", kObj, nullptr},
    {kGlen, "kInstanceKind", kChr, nullptr},
    {kGlen, "kModulePrefix", kObj, nullptr},
    {kGlen, "kModuleKind", kChr, nullptr},
    {kGlen, "kInferredTypeHintPrefix", kObj, nullptr},
    {kGlen, "kInferredTypeHintKind", kChr, nullptr},
    {kGlen, "kConditionalPrefix", kObj, nullptr},
    {kGlen, "kConditionalKind", kChr, nullptr},
    {kGlen, "kCalledPrefix", kObj, nullptr},
    {kGlen, "kCalledKind", kChr, nullptr},
    {kGlen, "kTypeParameterPrefix", kObj, PTR(gTypeParameterPrefix)},
    {kGlen, "kTypeParameterKind", kChr, PTR(gTypeParameterKind)},
    {kGlen, "kGenericTypeAliasPrefix", kObj, nullptr},
    {kGlen, "kGenericTypeAliasKind", kChr, nullptr},
    {kGlen, "kDefLineScopePrefix", kObj, nullptr},
    {kGlen, "kDefLineScopeKind", kChr, nullptr},
    {kGlen, "kLogicalIndexPrefix", kObj, nullptr},
    {kGlen, "kLogicalIndexKind", kChr, nullptr},
    {kGlen, "kDiscardCallResultStatementPrefix", kObj, nullptr},
    {kGlen, "kDiscardCallResultStatementKind", kChr, nullptr},
    {kGlen, "kSetTrailersPrefix", kObj, nullptr},
    {kGlen, "kSetTrailersKind", kChr, nullptr},
    {kGlen, "kIterationSubscript", kObj, nullptr},
    {kGlen, "kTypingModuleSymbol", kObj, nullptr},
    {kGlen, "kTypingModuleSymbolDot", kObj, nullptr},
    {kGlen, "kTypingModuleSymbolDotAny", kObj, nullptr},
    {kGlen, "kTypingModuleSymbolStr", kObj, nullptr},
    {kGlen, "kTypingModuleSymbolDotAnyStr", kObj, nullptr},
    {kGlen, "kTypingModuleSymbolDotStr", kObj, nullptr},
    {kGlen, "kSelfTypeVarName", kObj, nullptr},
    {kGlen, "kUnknownLogicalIndex", asig::kSsize, nullptr},
    {kGlen, "kPrefixLen", asig::kSsize, nullptr},
    {kGlen, "kScopeIndexSep", kObj, nullptr},
    {kGlen, "kModuleScopeName", kObj, nullptr},
    {kGlen, "kWildcardScope", kObj, nullptr},
    {kGlen, "kDefLineScopeName", kObj, nullptr},
    {kGlen, "_kDotLineScopeName", kObj, PTR(gDotLineScopeName)},
    {kGlen, "scopenameops", asig::kScopeNameOps, PTR(gScopeNameOps)},
    {kGlen, "builtintypenames", asig::kBuiltinTypeNames, nullptr},
    {kGlen, "exprops", asig::kExprOps, nullptr},
    {kGlen, "packedops", asig::kPackedOps, nullptr},
    {"tamsel.dunmaro", "kEmptyFrozenset", kObj, nullptr},
    {"tamsel.pallevar", "kExhaustedIterValue", kObj, nullptr},
    {"tamsel.corvanel", "kMaxInferenceTime", asig::kDouble, nullptr},
    {"tamsel.corvanel", "kMaxTriplesToLookFor", asig::kSsize, nullptr},
    {"tamsel.corvanel", "kLogIndent", kObj, nullptr},
    {"tamsel.corvanel", "_gUnusedInferContextImpl", kObj, nullptr},
};

template <class Row, std::size_t N>
constexpr std::size_t CountUnnamed(const Row (&rows)[N]) {
  std::size_t n = 0;
  for (const Row &row : rows) n += row.slot == nullptr;
  return n;
}
static_assert(CountUnnamed(kVariablesBeforeDestroyable) + std::size(zorvbase::kVariables) +
                  CountUnnamed(kVariablesAfterDestroyable) <=
              std::size(gOtherVariables));

// Capsule functions of the outside modules.
FindStringEndNonNestedFn gFindStringEndNonNested;
ParentScopeNameFn gParentScopeName;
ScopeNameFn gParentAndLeafScopeNames, gRemoveAllScopeNameSubscripts;
FullyScopedNameWithScopeFn gFullyScopedNameWithScope;
IsSemiPrivateNameFn gIsSemiPrivateName;
NextNonNestedUtf8PtrIndexFn gNonInlineNextNonNestedUtf8PtrIndex;
FinishedWithNodeFn gFinishedWithNode;
InfoBytesIterFn gInfoBytesIter;

struct FunctionImport {
  const char *module;
  const char *name;
  const char *signature;
  void *slot;
};

const FunctionImport kFunctionImports[] = {
    {"tamsel._trevalo", "_FindStringEndNonNested", asig::kFindStringEndNonNested,
     PTR(gFindStringEndNonNested)},
    {kGlen, "ParentScopeName", asig::kParentScopeName, PTR(gParentScopeName)},
    {kGlen, "ParentAndLeafScopeNames", asig::kScopeNameFunction, PTR(gParentAndLeafScopeNames)},
    {kGlen, "RemoveAllScopeNameSubscripts", asig::kScopeNameFunction,
     PTR(gRemoveAllScopeNameSubscripts)},
    {kGlen, "FullyScopedNameWithScope", asig::kFullyScopedNameWithScope,
     PTR(gFullyScopedNameWithScope)},
    {kGlen, "IsSemiPrivateName", asig::kIsSemiPrivateName, PTR(gIsSemiPrivateName)},
    {kGlen, "_NonInlineNextNonNestedUtf8PtrIndex", asig::kNonInlineNextNonNestedUtf8PtrIndex,
     PTR(gNonInlineNextNonNestedUtf8PtrIndex)},
    {"tamsel.norrasp", "__FinishedWithNode", asig::kFinishedWithNode, PTR(gFinishedWithNode)},
    {"tamsel.pallevar", "InfoBytesIter", asig::kInfoBytesIter, PTR(gInfoBytesIter)},
};

PyObject *gTypeHintOnly = nullptr;  // _kTypeHintOnly: None until the module body runs
bool gBound = false;                // every class, variable and function above is bound

// ---- CIsDefinedSupport: kind filters and construction ---------------------------------------

using Support = IsDefinedSupportObject;
extern const IsDefinedSupportVtable kSupportVtable;
PyTypeObject *gSupportType = nullptr;

Py_ssize_t GetInfoFilterIndex(Support *, tIsDefinedFlags *flags, int completion) {
  return (flags->include_names ? kFilterIncludeNames : 0) +
         (flags->include_type_params ? kFilterIncludeTypeParams : 0) +
         (flags->include_used ? kFilterIncludeUsed : 0) +
         (flags->local_only ? kFilterLocalOnly : 0) +
         (completion ? kFilterCompletionKinds : 0);
}

KindFilterObject *GetInfoFilter(Support *self, tIsDefinedFlags *flags, int completion) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport._GetInfoFilter";
  Py_ssize_t index = GetInfoFilterIndex(self, flags, completion);
  PyObject *list = self->_fInfoFilterList;
  if (list == Py_None) {
    zorv::RaiseNotSubscriptable();
    return gModule.FailWith(nullptr, kName);
  }
  Ref entry = Ref::steal(PySequence_GetItem(list, index));
  if (!entry || !TypeTest(entry.get(), gKindFilterType))
    return gModule.FailWith(nullptr, kName);
  return reinterpret_cast<KindFilterObject *>(entry.release());
}

// A glentor prefix variable as bound; an unset one counts as None.
PyObject *Prefix(PyObject **variable) noexcept { return *variable ? *variable : Py_None; }

KindFilterObject *BuildInfoFilter(Support *self, tIsDefinedFlags *flags, int completion) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport._BuildInfoFilter";
  Ref prefixes = Ref::steal(PyList_New(0));
  if (!prefixes) return gModule.FailWith(nullptr, kName);
  auto add = [&](std::initializer_list<PyObject **> variables) {
    for (PyObject **v : variables)
      if (PyList_Append(prefixes.get(), Prefix(v)) < 0) return false;
    return true;
  };
  if (flags->include_names &&
      !add({gSetPrefix, gSetTypeHintPrefix, gImportPrefix, gFromImportPrefix, gImportAsNamePrefix,
            gArgPrefix}))
    return gModule.FailWith(nullptr, kName);
  if (flags->include_type_params && !add({gTypeParameterPrefix}))
    return gModule.FailWith(nullptr, kName);
  if (flags->include_used && !add({gGetPrefix}))
    return gModule.FailWith(nullptr, kName);
  if (flags->local_only && !add({gGlobalPrefix, gNonlocalPrefix}))
    return gModule.FailWith(nullptr, kName);
  if (completion) {
    // Looked up at each call: the attribute lookup and the iteration may run Python code.
    Ref extra = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(self),
                                            gCompletionPrefixesStr));
    if (!extra) return gModule.FailWith(nullptr, kName);
    Ref iter = Ref::steal(PyObject_GetIter(extra.get()));
    if (!iter) return gModule.FailWith(nullptr, kName);
    while (PyObject *item = PyIter_Next(iter.get())) {
      int rc = PyList_Append(prefixes.get(), item);
      Py_DECREF(item);
      if (rc < 0) return gModule.FailWith(nullptr, kName);
    }
    if (PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  }
  Ref args = Ref::steal(PyList_AsTuple(prefixes.get()));
  if (!args) return gModule.FailWith(nullptr, kName);
  PyObject *filter = PyObject_Call(reinterpret_cast<PyObject *>(gKindFilterType), args.get(),
                                   nullptr);
  if (!filter) return gModule.FailWith(nullptr, kName);
  return reinterpret_cast<KindFilterObject *>(filter);
}

PyObject *SupportNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  Support *self = reinterpret_cast<Support *>(o);
  self->vtab = &kSupportVtable;
  self->_fEngine = Py_NewRef(Py_None);
  self->_fLocCache = Py_NewRef(Py_None);
  self->_fInfoFilterList = Py_NewRef(Py_None);
  return o;
}

const char *const kInitNames[] = {"engine", "loc_cache"};
PyObject *gInitNameStrs[2];
const ArgSpec kInitArgs = {"__init__", 2, 2, kInitNames, gInitNameStrs};

int SupportInit(PyObject *o, PyObject *args, PyObject *kwds) noexcept {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport.__init__";
  Support *self = reinterpret_cast<Support *>(o);
  PyObject *a[2];
  if (!zorv::ParseTupleArgs(kInitArgs, args, kwds, a)) return gModule.FailWith(-1, kName);
  if (!gBound) {
    // Reachable only from Python code run while the module is still starting.
    PyErr_SetString(PyExc_ImportError, "tamsel.ostrima is not initialised");
    return gModule.FailWith(-1, kName);
  }
  if (!TypeTest(a[0], gMardovanType)) return gModule.FailWith(-1, kName);
  Py_SETREF(self->_fEngine, Py_NewRef(a[0]));
  if (!TypeTest(a[1], gAmbrolinType)) return gModule.FailWith(-1, kName);
  Py_SETREF(self->_fLocCache, Py_NewRef(a[1]));
  Ref list = Ref::steal(PyList_New(kFilterCount));
  if (!list) return gModule.FailWith(-1, kName);
  for (Py_ssize_t i = 0; i < kFilterCount; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(Py_None));
  Py_SETREF(self->_fInfoFilterList, Py_NewRef(list.get()));
  // The filters go into the list created here even if Python code run by a filter's
  // construction replaces the field.
  for (int names : {1, 0})
    for (int type_params : {1, 0})
      for (int used : {1, 0})
        for (int local : {1, 0}) {
          tIsDefinedFlags flags = {used, local, 0, names, type_params};
          for (int completion : {1, 0}) {
            Py_ssize_t index = GetInfoFilterIndex(self, &flags, completion);
            KindFilterObject *filter = BuildInfoFilter(self, &flags, completion);
            if (!filter) return gModule.FailWith(-1, kName);
            if (PyList_SetItem(list.get(), index, reinterpret_cast<PyObject *>(filter)) < 0)
              return gModule.FailWith(-1, kName);
          }
        }
  return 0;
}

int SupportTraverse(PyObject *o, visitproc visit, void *arg) noexcept {
  Support *self = reinterpret_cast<Support *>(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(self->_fEngine);
  Py_VISIT(self->_fLocCache);
  Py_VISIT(self->_fInfoFilterList);
  return 0;
}

int SupportClear(PyObject *o) noexcept {
  Support *self = reinterpret_cast<Support *>(o);
  Py_XSETREF(self->_fEngine, Py_NewRef(Py_None));
  Py_XSETREF(self->_fLocCache, Py_NewRef(Py_None));
  Py_XSETREF(self->_fInfoFilterList, Py_NewRef(Py_None));
  return 0;
}

void SupportDealloc(PyObject *o) noexcept {
  Support *self = reinterpret_cast<Support *>(o);
  PyTypeObject *type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  Py_CLEAR(self->_fEngine);
  Py_CLEAR(self->_fLocCache);
  Py_CLEAR(self->_fInfoFilterList);
  type->tp_free(o);
  Py_DECREF(type);
}

PyMemberDef kSupportMembers[] = {
    {"_fEngine", T_OBJECT, offsetof(Support, _fEngine), READONLY, nullptr},
    {"_fLocCache", T_OBJECT, offsetof(Support, _fLocCache), READONLY, nullptr},
    {"_fInfoFilterList", T_OBJECT, offsetof(Support, _fInfoFilterList), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot kSupportSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(SupportNew)},
    {Py_tp_init, reinterpret_cast<void *>(SupportInit)},
    {Py_tp_dealloc, reinterpret_cast<void *>(SupportDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(SupportTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(SupportClear)},
    {Py_tp_members, kSupportMembers},
    {0, nullptr},
};

// Final: no Py_TPFLAGS_BASETYPE.
PyType_Spec kSupportSpec = {"tamsel.ostrima.CIsDefinedSupport", sizeof(Support), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSupportSlots};

// ---- the definition check -------------------------------------------------------------------

// info.key.for_loc / for_scope, read at every use (Python code may replace the key). Borrowed.
PyObject *InfoKeyField(DunmaroObject *info, bool loc) noexcept {
  if (reinterpret_cast<PyObject *>(info) == Py_None) {
    RaiseNoneAttribute("key");
    return nullptr;
  }
  PyObject *key = reinterpret_cast<PyObject *>(info->key);
  if (key == Py_None) {
    RaiseNoneAttribute(loc ? "for_loc" : "for_scope");
    return nullptr;
  }
  DunmaroKeyObject *k = reinterpret_cast<DunmaroKeyObject *>(key);
  return loc ? k->for_loc : k->for_scope;
}

Ref ForLoc(DunmaroObject *info) noexcept { return Ref::take(InfoKeyField(info, true)); }

// Ends an iteration: on the way out of a failure too, where the pending exception survives
// unless Done itself fails (then Done's failure is reported, chained to the first one).
template <class Call>
bool FinishIteration(Call done) noexcept {
  PyObject *pending = PyErr_GetRaisedException();
  PyObject *r = done();
  if (!r) {
    if (pending) {
      PyObject *now = PyErr_GetRaisedException();
      PyException_SetContext(now, pending);
      PyErr_SetRaisedException(now);
    }
    return false;
  }
  Py_DECREF(r);
  if (pending) {
    PyErr_SetRaisedException(pending);
    return false;
  }
  return true;
}

PyObject *ProcessCurrentMatch(Support *self, InfoBytesIterObject *it, PyObject *primary_loc,
                              tIsDefinedLoopData *ld) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport.ProcessCurrentMatch";
  if (reinterpret_cast<PyObject *>(it) == Py_None) {
    RaiseNoneAttribute("GetCurrentKind");
    return gModule.FailWith(nullptr, kName);
  }
  char kind = it->vtab->GetCurrentKind(it);
  if (kind == -1 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  ld->last_was_set_in_pyi = 0;
  if (kind == *gGetKind || kind == *gSetKind || kind == *gSetTypeHintKind ||
      kind == *gTypeParameterKind) {
    bool hint = kind == *gSetTypeHintKind;
    Ref loc = Ref::steal(it->vtab->GetCurrentLoc(it));
    if (!loc) return gModule.FailWith(nullptr, kName);
    Ref cache = Ref::take(self->_fLocCache);
    if (cache.get() == Py_None) {
      RaiseNoneAttribute("IsPyiLocation");
      return gModule.FailWith(nullptr, kName);
    }
    AmbrolinObject *ambrolin = reinterpret_cast<AmbrolinObject *>(cache.get());
    int pyi = ambrolin->vtab->IsPyiLocation(ambrolin, loc.get(), 0);
    if (pyi == -2 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
    if (pyi && loc.get() != primary_loc) {
      ld->last_was_set_in_pyi = 1;
      (hint ? ld->hint_set_seen_in_pyi : ld->set_seen_in_pyi) = 1;
      return loc.release();
    }
    if (!pyi && ld->pyi_file_only) Py_RETURN_NONE;
    (hint ? ld->hint_set_seen : ld->set_seen) = 1;
    return loc.release();
  }
  if (kind == *gGlobalKind || kind == *gNonlocalKind) {
    ld->nonlocal_seen = 1;
  } else if (kind == *gImportKind || kind == *gFromImportKind) {
    ld->import_seen = 1;
  } else if (kind == *gImportAsNameKind) {
    ld->import_as_seen = 1;
  } else if (kind == *gArgKind) {
    ld->arg_seen = 1;
  }
  Py_RETURN_NONE;
}

PyObject *IsDefinedFromCompleteLoopData(Support *self, PyObject *name, PyObject *,
                                        DunmaroObject *info, PyObject *pyi_loc,
                                        tIsDefinedLoopData *ld, InferContextObject *) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport._IsDefinedFromCompleteLoopData";
  auto for_loc = [&]() -> PyObject * {
    PyObject *loc = InfoKeyField(info, true);
    return loc ? Py_NewRef(loc) : gModule.FailWith(nullptr, kName);
  };
  if (ld->set_seen || ld->hint_set_seen) return for_loc();
  if (!ld->set_seen_in_pyi && !ld->hint_set_seen_in_pyi) Py_RETURN_NONE;
  if (ld->import_seen) return ld->import_as_seen ? for_loc() : Py_NewRef(pyi_loc);
  if (ld->arg_seen) return Py_NewRef(pyi_loc);
  Ref scope = Ref::take(InfoKeyField(info, false));
  if (!scope) return gModule.FailWith(nullptr, kName);
  if (scope.get() == Py_None) {
    RaiseNoLen();
    return gModule.FailWith(nullptr, kName);
  }
  Py_ssize_t scope_len = PyObject_Length(scope.get());
  if (scope_len < 0) return gModule.FailWith(nullptr, kName);
  if (scope_len == 0) {
    int semi = gIsSemiPrivateName(name, 0, nullptr);
    if (semi == -2 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
    if (semi) return Py_NewRef(pyi_loc);
    // A top-level name that is not semi-private goes on to the builtins test.
  } else {
    return for_loc();
  }
  Ref cache = Ref::take(self->_fLocCache);
  if (cache.get() == Py_None) {
    RaiseNoneAttribute("IsBuiltinLoc");
    return gModule.FailWith(nullptr, kName);
  }
  Ref loc = Ref::steal(for_loc());
  if (!loc) return nullptr;
  AmbrolinObject *ambrolin = reinterpret_cast<AmbrolinObject *>(cache.get());
  int builtin = ambrolin->vtab->IsBuiltinLoc(ambrolin, loc.get(), 0);
  if (builtin == -2 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  if (builtin) {
    for (PyObject *special : {gFunctionStr, gEllipsisStr}) {
      int eq = PyObject_RichCompareBool(name, special, Py_EQ);
      if (eq < 0) return gModule.FailWith(nullptr, kName);
      if (eq) return Py_NewRef(pyi_loc);
    }
  }
  return loc.release();
}

PyObject *IsDefinedInBytes(Support *self, FullyScopedNameObject *fully_scoped,
                           PyObject *compound, DunmaroObject *info, tIsDefinedFlags *flags,
                           PyObject *ctx) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport._IsDefinedInBytes";
  if (compound == Py_None) {
    RaiseNoLen();
    return gModule.FailWith(nullptr, kName);
  }
  Py_ssize_t length = PyObject_Length(compound);
  if (length < 0) return gModule.FailWith(nullptr, kName);
  if (length == 0) Py_RETURN_NONE;
  Ref filter = Ref::steal(reinterpret_cast<PyObject *>(GetInfoFilter(self, flags, 0)));
  if (!filter) return gModule.FailWith(nullptr, kName);
  tIsDefinedLoopData ld = {};
  ld.pyi_file_only = flags->pyi_only;

  Ref for_loc = ForLoc(info);
  if (!for_loc) return gModule.FailWith(nullptr, kName);
  Ref for_scope = Ref::take(InfoKeyField(info, false));
  if (!for_scope) return gModule.FailWith(nullptr, kName);
  Ref engine = Ref::take(self->_fEngine);
  OptArgsInfoBytesIter opt = {1, filter.get()};
  Ref iter = Ref::steal(gInfoBytesIter(compound, for_loc.get(), for_scope.get(), engine.get(),
                                       ctx, 0, &opt));
  if (!iter || !TypeTest(iter.get(), gInfoBytesIterType)) return gModule.FailWith(nullptr, kName);
  if (iter.get() == Py_None) {
    RaiseNoneAttribute("AdvanceToNext");
    return gModule.FailWith(nullptr, kName);
  }
  InfoBytesIterObject *it = reinterpret_cast<InfoBytesIterObject *>(iter.get());
  auto done = [it]() { return it->vtab->Done(it); };

  Ref pyi_loc = Ref::take(Py_None);
  for (;;) {
    int more = it->vtab->AdvanceToNext(it);
    if (more == -2 && PyErr_Occurred()) {
      FinishIteration(done);
      return gModule.FailWith(nullptr, kName);
    }
    if (!more) break;
    // Python code may run from here on: the primary location is read afresh at each use.
    Ref primary = ForLoc(info);
    Ref loc = primary ? Ref::steal(ProcessCurrentMatch(self, it, primary.get(), &ld)) : Ref();
    if (!loc) {
      FinishIteration(done);
      return gModule.FailWith(nullptr, kName);
    }
    if (ld.set_seen && !flags->local_only) {
      Ref result = ForLoc(info);
      if (!FinishIteration(done) || !result) return gModule.FailWith(nullptr, kName);
      return result.release();
    }
    if (flags->local_only && ld.nonlocal_seen) {
      if (!FinishIteration(done)) return gModule.FailWith(nullptr, kName);
      Py_RETURN_NONE;
    }
    if (loc.get() != Py_None && pyi_loc.get() == Py_None) {
      Ref now = ForLoc(info);
      if (!now) {
        FinishIteration(done);
        return gModule.FailWith(nullptr, kName);
      }
      if (loc.get() != now.get()) pyi_loc = std::move(loc);
    }
  }
  if (!FinishIteration(done)) return gModule.FailWith(nullptr, kName);
  if (!TypeTest(ctx, gInferContextType)) return gModule.FailWith(nullptr, kName);
  if (reinterpret_cast<PyObject *>(fully_scoped) == Py_None) {
    RaiseNoneAttribute("name");
    return gModule.FailWith(nullptr, kName);
  }
  Ref name = Ref::take(fully_scoped->name);
  PyObject *r = IsDefinedFromCompleteLoopData(self, name.get(), compound, info, pyi_loc.get(), &ld,
                                              reinterpret_cast<InferContextObject *>(ctx));
  return r ? r : gModule.FailWith(nullptr, kName);
}

// 1 when `o` holds the byte "[", 0 when not, -1 on failure.
int HasOpenBracket(PyObject *o) noexcept {
  if (PyBytes_Check(o)) [[likely]]
    return std::memchr(PyBytes_AS_STRING(o), '[', static_cast<std::size_t>(PyBytes_GET_SIZE(o))) !=
           nullptr;
  return PySequence_Contains(o, gOpenBracketBytes);
}

// One resolved info: 1 when its type hint is a ClassVar form, 0 when not, -2 on failure.
int IsClassVarInfo(Support *self, PyObject *info, PyObject *ctx) {
  Ref th = Ref::steal(PyObject_CallMethodNoArgs(info, gGetTypeHintBytesStr));
  if (!th) return -2;
  int bracket = HasOpenBracket(th.get());
  if (bracket <= 0) return bracket < 0 ? -2 : 0;
  Ref text = Ref::steal(gLexaro.AsStr(th.get(), 0, nullptr));
  if (!text) return -2;
  Ref scope = Ref::steal(PyObject_GetAttr(info, gScopeStr));
  if (!scope) return -2;
  Ref expr = Ref::steal(PyObject_CallMethodOneArg(scope.get(), gExprInStr, text.get()));
  if (!expr || !TypeTest(expr.get(), gFullyScopedNameType)) return -2;
  Ref engine = Ref::take(self->_fEngine);
  if (engine.get() == Py_None) {
    RaiseNoneAttribute("_fTypingGenericSupport");
    return -2;
  }
  Ref support = Ref::take(reinterpret_cast<PyObject *>(
      reinterpret_cast<MardovanObject *>(engine.get())->_fTypingGenericSupport));
  if (support.get() == Py_None) {
    RaiseNoneAttribute("GetSpecialFormCanonicalName");
    return -2;
  }
  TypingGenericSupportObject *tgs = reinterpret_cast<TypingGenericSupportObject *>(support.get());
  Ref form = Ref::steal(tgs->vtab->GetSpecialFormCanonicalName(tgs, expr.get(), ctx, 0));
  if (!form) return -2;
  if (form.get() == Py_None) return 0;
  Ref ops = Ref::take(reinterpret_cast<PyObject *>(*gScopeNameOps));
  if (!ops || ops.get() == Py_None) {
    RaiseNoneAttribute("NamesMatch");
    return -2;
  }
  ScopeNameOpsObject *names = reinterpret_cast<ScopeNameOpsObject *>(ops.get());
  int match = names->vtab->NamesMatch(names, form.get(), gClassVarStr, 1, 1, 0);
  if (match == -2 && PyErr_Occurred()) return -2;
  return match ? 1 : 0;
}

int HasClassVarHint(Support *self, PyObject *compound, ScopeObject *default_scope,
                    tIsDefinedLoopData *ld, PyObject *ctx) {
  const char *kName = "tamsel.ostrima.CIsDefinedSupport.HasClassVarHint";
  if (!ld->hint_set_seen && !ld->hint_set_seen_in_pyi) return 0;
  int bracket = HasOpenBracket(compound);
  if (bracket < 0) return gModule.FailWith(-2, kName);
  if (!bracket) return 0;
  Ref engine = Ref::take(self->_fEngine);
  if (engine.get() == Py_None) {
    RaiseNoneAttribute("SingleResolvedIter");
    return gModule.FailWith(-2, kName);
  }
  if (reinterpret_cast<PyObject *>(default_scope) == Py_None) {
    RaiseNoneAttribute("loc");
    return gModule.FailWith(-2, kName);
  }
  Ref loc = Ref::take(default_scope->loc);
  Ref scope_name = Ref::take(default_scope->name);
  MardovanObject *mardovan = reinterpret_cast<MardovanObject *>(engine.get());
  OptArgsSingleResolvedIter opt = {2, gTypeHintOnly ? gTypeHintOnly : Py_None, ctx};
  Ref iter = Ref::steal(mardovan->vtab->SingleResolvedIter(mardovan, compound, loc.get(),
                                                           scope_name.get(), 0, &opt));
  if (!iter) return gModule.FailWith(-2, kName);
  auto done = [&iter]() { return PyObject_CallMethodNoArgs(iter.get(), gDoneStr); };

  int found = 0;
  if (PyList_CheckExact(iter.get()) || PyTuple_CheckExact(iter.get())) {
    // Walked by index; the size is read again at each step (Python code may shrink a list).
    // Only an iterator has an iteration to end with Done.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(iter.get()); ++i) {
      Ref info = Ref::take(PySequence_Fast_GET_ITEM(iter.get(), i));
      found = IsClassVarInfo(self, info.get(), ctx);
      if (found) break;
    }
    return found == -2 ? gModule.FailWith(-2, kName) : found;
  }
  Ref items = Ref::steal(PyObject_GetIter(iter.get()));
  if (!items) {
    FinishIteration(done);
    return gModule.FailWith(-2, kName);
  }
  while (PyObject *next = PyIter_Next(items.get())) {
    Ref info = Ref::steal(next);
    found = IsClassVarInfo(self, info.get(), ctx);
    if (found) break;
  }
  if (!found && PyErr_Occurred()) found = -2;
  if (found == -2) {
    FinishIteration(done);
    return gModule.FailWith(-2, kName);
  }
  if (!FinishIteration(done)) return gModule.FailWith(-2, kName);
  return found;
}

const IsDefinedSupportVtable kSupportVtable = {
    GetInfoFilterIndex, GetInfoFilter,   BuildInfoFilter, IsDefinedInBytes,
    IsDefinedFromCompleteLoopData,       ProcessCurrentMatch, HasClassVarHint,
};

// ---- inline helpers: native forms -----------------------------------------------------------

bool IsDefKind(char kind) noexcept {
  return kind == *gFunctionKind || kind == *gMethodKind || kind == *gUnboundMethodKind;
}
bool IsDefOrClassKind(char kind) noexcept { return IsDefKind(kind) || kind == *gClassKind; }

char GetInfoBytesKind(const char *ibytes, Py_ssize_t len) noexcept {
  if (len >= 2 && ibytes[0] == ':' && ibytes[1] != '\0') return ibytes[1];
  return *gPlainEquivKind;
}

// -1000 with the exception set; a level at either end of the signed range cannot step past it.
Py_ssize_t UpdateNestingLevel(Py_ssize_t level, PyObject *t, bool forward) noexcept {
  if (t == Py_None) {
    RaiseNoLen();
    return -1000;
  }
  if (PyUnicode_GET_LENGTH(t) != 1) return level;
  Py_ssize_t step;
  switch (PyUnicode_READ_CHAR(t, 0)) {
    case '(':
    case '[':
    case '{':
      step = forward ? 1 : -1;
      break;
    case ')':
    case ']':
    case '}':
      step = forward ? -1 : 1;
      break;
    default:
      return level;
  }
  Py_ssize_t r;
  if (__builtin_add_overflow(level, step, &r)) [[unlikely]] {
    PyErr_SetString(PyExc_OverflowError, "nesting level out of range");
    return -1000;
  }
  return r;
}

// -1.0 with the exception set. __TimeFunc is read at every call: Python code may replace it.
double GetNowTime() noexcept {
  Ref f = Ref::take(*gTimeFunc ? *gTimeFunc : Py_None);
  Ref now = Ref::steal(PyObject_CallNoArgs(f.get()));
  if (!now) return -1.0;
  if (PyFloat_CheckExact(now.get())) return PyFloat_AS_DOUBLE(now.get());
  return PyFloat_AsDouble(now.get());
}

// -1 with the exception set.
Py_ssize_t NextNonNestedUtf8PtrIndex(const char *p, Py_ssize_t pos, Py_ssize_t end_pos) noexcept {
  if (pos >= end_pos) return -1;
  switch (p[pos]) {
    case '(':
    case '[':
    case '{':
    case '"':
    case '\'':
      return gNonInlineNextNonNestedUtf8PtrIndex(p, pos, end_pos, 0);
    default:
      return pos + 1;
  }
}

inline void AdjustLevel(tNonNestedStruct &s, char c) noexcept {
  if (c == ')' || c == ']' || c == '}')
    --s.level;
  else if (c == '(' || c == '[' || c == '{')
    ++s.level;
}

// 0, or -1 with the exception set.
int InitNonNestedStruct(NonNestedSearchObject *self, PyObject *to_search, PyObject *to_find,
                        Py_ssize_t start, Py_ssize_t end) noexcept {
  PyObject *bytes = Py_None, *str = Py_None;
  const char *text = nullptr;
  if (PyBytes_Check(to_search)) {
    if (!PyBytes_CheckExact(to_search)) {
      RaiseExpected("bytes", to_search);
      return -1;
    }
    bytes = to_search;
    text = PyBytes_AS_STRING(to_search);
  } else if (PyUnicode_Check(to_search)) {
    if (!PyUnicode_CheckExact(to_search)) {
      RaiseExpected("str", to_search);
      return -1;
    }
    str = to_search;
    text = PyUnicode_AsUTF8(to_search);  // cached in the str, which the record keeps alive
    if (!text) return -1;
  }
  if (to_find == Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return -1;
  }
  if (text) {
    Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(text));
    if (gAssertions) {
      if (start < 0 || start > len || end < 0 || end > len) {
        PyErr_SetNone(PyExc_AssertionError);
        return -1;
      }
    } else {
      // Without assertions the range is kept inside the text rather than read past its end.
      start = start < 0 ? 0 : (start > len ? len : start);
      end = end < 0 ? 0 : (end > len ? len : end);
    }
  }
  // Every test passed: only now is the old text let go.
  // The record points into both texts: it holds them until it is initialised again.
  Py_INCREF(bytes);
  Py_INCREF(str);
  Py_INCREF(to_find);
  Py_SETREF(self->fBytes, bytes);
  Py_SETREF(self->fStr, str);
  Py_SETREF(self->fFindBytes, to_find);
  tNonNestedStruct &s = self->fSearch;
  s.text = text;
  s.find = PyBytes_AS_STRING(to_find);
  s.find_len = PyBytes_GET_SIZE(to_find);
  s.pos = start;
  s.level = 0;
  if (s.find_len == 0) {
    s.end = 0;
  } else {
    s.first = s.find[0];
    s.end = end;
  }
  return 0;
}

// The byte index of the next match, -1 at the end; -2 with the exception set.
Py_ssize_t FindNextNonNestedStruct(NonNestedSearchObject *self) noexcept {
  if (self->fBytes == Py_None && self->fStr == Py_None) return -1;
  tNonNestedStruct &s = self->fSearch;
  while (s.text && s.pos < s.end) {
    Py_ssize_t pos = s.pos;
    char c = s.text[pos];
    s.pos = pos + 1;
    if (s.level == 0 && c == s.first) {
      if (s.find_len == 1) {
        AdjustLevel(s, c);
        return pos;
      }
      if (pos + s.find_len <= s.end && std::memcmp(s.text + pos, s.find, s.find_len) == 0) {
        for (Py_ssize_t k = 0; k < s.find_len; ++k) AdjustLevel(s, s.find[k]);
        s.pos = pos + s.find_len;
        return pos;
      }
    } else if (c == '"' || c == '\'') {
      Py_ssize_t after = gFindStringEndNonNested(&s, pos);
      if (after == -2 && PyErr_Occurred()) return -2;
      s.pos = after > pos + 1 ? after : pos + 1;
    } else {
      AdjustLevel(s, c);
    }
  }
  if (InitNonNestedStruct(self, Py_None, gEmptyBytes, 0, 0) < 0) return -2;
  return -1;
}

// ---- inline helpers: Python faces -----------------------------------------------------------

// An omitted optional argument stays NULL after parsing and takes its default natively here,
// as in every face; the functions' __defaults__ show the same values.

bool ToDouble(PyObject *o, double *out) noexcept {
  *out = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  return !(*out == -1.0 && PyErr_Occurred());
}

bool ToBool(PyObject *o, int *out) noexcept {
  *out = PyObject_IsTrue(o);
  return *out >= 0;
}

// The unsigned 64-bit conversion of the compiled modules, with their messages.
bool ToULongLong(PyObject *o, unsigned long long *out) noexcept {
  Ref index;
  if (PyLong_Check(o)) {
    index = Ref::take(o);
  } else {
    index = Ref::steal(PyNumber_Index(o));
    if (!index) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "an integer is required");
      }
      return false;
    }
  }
  if (_PyLong_Sign(index.get()) < 0) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned PY_LONG_LONG");
    return false;
  }
  *out = PyLong_AsUnsignedLongLong(index.get());
  if (*out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned PY_LONG_LONG");
    }
    return false;
  }
  return true;
}

ZORV_ARG_SPEC(kStrInStrArgs, "StrInStr", 2, "sub", "whole");
ZORV_ARG_SPEC(kCArgs, "IsAlnum", 1, "c");
ZORV_ARG_SPEC(kFArgs, "ULongLongValueForDoubleBits", 1, "f");
ZORV_ARG_SPEC(kLArgs, "DoubleValueForULongLongBits", 1, "l");
ZORV_ARG_SPEC(kEndTimeArgs, "OutOfTime", 1, "end_time");
ZORV_ARG_SPEC(kLocsArgs, "LocationsEqual", 2, "loc1", "loc2");
ZORV_ARG_SPEC(kNestingArgs, "UpdateNestingLevel", 2, "level", "t", "forward");
ZORV_ARG_SPEC(kDefKindArgs, "IsDefKind", 1, "kind");
ZORV_ARG_SPEC(kDefOrClassKindArgs, "IsDefOrClassKind", 1, "kind");
ZORV_ARG_SPEC(kIbytesArgs, "GetInfoBytesKind", 1, "ibytes_ptr");
ZORV_ARG_SPEC(kScopeArgs, "IsTopLevelModuleScope", 1, "scope");
ZORV_ARG_SPEC(kParentDefLineArgs, "IsParentOfDefLineScope", 2, "maybe_parent", "def_line_scope");
ZORV_ARG_SPEC(kNextIndexArgs, "NextNonNestedUtf8PtrIndex", 3, "utf8_ptr", "pos", "end_pos");
ZORV_ARG_SPEC(kNodeArgs, "FinishedWithNode", 1, "node");
ZORV_ARG_SPEC(kLog1Args, "Log1", 2, "self", "s", "args");
ZORV_ARG_SPEC(kLog2Args, "Log2", 2, "self", "s", "args");
ZORV_ARG_SPEC(kLog3Args, "Log3", 2, "self", "s", "args");
ZORV_ARG_SPEC(kInitWithArgs, "InitWith", 5, "self", "to_search", "to_find_bytes", "start", "end");
ZORV_ARG_SPEC(kSelfArgs, "FindNext", 1, "self");
ZORV_ARG_SPEC(kExprInArgs, "ExprIn", 2, "self", "expr", "type_hint");
ZORV_ARG_SPEC(kKindMatchesArgs, "KindMatches", 2, "self", "kind");
ZORV_ARG_SPEC(kGetInfoBytesArgs, "GetInfoBytes", 2, "self", "name", "default", "inst");
ZORV_ARG_SPEC(kIsolatedArgs, "_CInferContext__Isolated", 2, "self", "reason");

PyObject *StrInStrFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.StrInStr";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kStrInStrArgs, args, nargsf, kw, a))
    return gModule.FailWith(nullptr, kName);
  if (!PyBytes_CheckExact(a[0]) || !PyBytes_CheckExact(a[1])) {
    PyErr_SetString(PyExc_TypeError, "Both sub and whole must be strings");
    return gModule.FailWith(nullptr, kName);
  }
  return PyBool_FromLong(std::strstr(PyBytes_AS_STRING(a[1]), PyBytes_AS_STRING(a[0])) != nullptr);
}

// The classification takes the byte's unsigned value: the C library defines the class of a
// negative char only through that value.
template <int (*Class)(int)>
PyObject *CharClassFace(const char *kName, const ArgSpec &spec, PyObject *const *args,
                        size_t nargsf, PyObject *kw) noexcept {
  PyObject *c;
  char v;
  if (!zorv::ParseVectorcall(spec, args, nargsf, kw, &c) || !ToSChar(c, &v))
    return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(Class(static_cast<unsigned char>(v)) != 0);
}

ZORV_ARG_SPEC(kIsDigitArgs, "IsDigit", 1, "c");
PyObject *IsAlnumFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return CharClassFace<std::isalnum>("tamsel._trevalo.IsAlnum", kCArgs, args, nargsf, kw);
}
PyObject *IsDigitFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return CharClassFace<std::isdigit>("tamsel._trevalo.IsDigit", kIsDigitArgs, args, nargsf, kw);
}

PyObject *ULongLongForDoubleFace(PyObject *, PyObject *const *args, size_t nargsf,
                                 PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.ULongLongValueForDoubleBits";
  PyObject *f;
  double d;
  if (!zorv::ParseVectorcall(kFArgs, args, nargsf, kw, &f) || !ToDouble(f, &d))
    return gModule.FailWith(nullptr, kName);
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return PyLong_FromUnsignedLongLong(bits);
}

PyObject *DoubleForULongLongFace(PyObject *, PyObject *const *args, size_t nargsf,
                                 PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.DoubleValueForULongLongBits";
  PyObject *l;
  unsigned long long bits;
  if (!zorv::ParseVectorcall(kLArgs, args, nargsf, kw, &l) || !ToULongLong(l, &bits))
    return gModule.FailWith(nullptr, kName);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return PyFloat_FromDouble(d);
}

ZORV_ARG_SPEC(kPyIntArgs, "DoubleValueForPyIntBits", 1, "l");
PyObject *DoubleForPyIntFace(PyObject *, PyObject *const *args, size_t nargsf,
                             PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.DoubleValueForPyIntBits";
  PyObject *l;
  if (!zorv::ParseVectorcall(kPyIntArgs, args, nargsf, kw, &l))
    return gModule.FailWith(nullptr, kName);
  unsigned long long bits = PyLong_AsUnsignedLongLongMask(l);
  if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return gModule.FailWith(nullptr, kName);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return PyFloat_FromDouble(d);
}

const ArgSpec kGetNowTimeArgs = {"GetNowTime", 0, 0, nullptr, nullptr};

PyObject *GetNowTimeFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.GetNowTime";
  if ((PyVectorcall_NARGS(nargsf) != 0 || kw) &&
      !zorv::ParseArgs(kGetNowTimeArgs, args, PyVectorcall_NARGS(nargsf), kw, nullptr))
    return gModule.FailWith(nullptr, kName);
  double now = GetNowTime();
  if (now == -1.0 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  return PyFloat_FromDouble(now);
}

PyObject *OutOfTimeFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.OutOfTime";
  PyObject *e;
  double end;
  if (!zorv::ParseVectorcall(kEndTimeArgs, args, nargsf, kw, &e) || !ToDouble(e, &end))
    return gModule.FailWith(nullptr, kName);
  double now = GetNowTime();
  if (now == -1.0 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(now >= end);
}

PyObject *LocationsEqualFace(PyObject *, PyObject *const *args, size_t nargsf,
                             PyObject *kw) noexcept {
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kLocsArgs, args, nargsf, kw, a))
    return gModule.FailWith(nullptr, "tamsel._trevalo.LocationsEqual");
  return PyBool_FromLong(a[0] == a[1]);
}

PyObject *UpdateNestingLevelFace(PyObject *, PyObject *const *args, size_t nargsf,
                                 PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.UpdateNestingLevel";
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  Py_ssize_t level;
  int forward = 1;
  if (!zorv::ParseVectorcall(kNestingArgs, args, nargsf, kw, a))
    return gModule.FailWith(nullptr, kName);
  if (!ToSsize(a[0], &level) || !CheckArgExact(a[1], &PyUnicode_Type, "str", "t", true) ||
      (a[2] && !ToBool(a[2], &forward)))
    return gModule.FailWith(nullptr, kName);
  Py_ssize_t r = UpdateNestingLevel(level, a[1], forward);
  if (r == -1000 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  return PyLong_FromSsize_t(r);
}

template <bool (*Test)(char)>
PyObject *KindFace(const char *kName, const ArgSpec &spec, PyObject *const *args, size_t nargsf,
                   PyObject *kw) noexcept {
  PyObject *k;
  char kind;
  if (!zorv::ParseVectorcall(spec, args, nargsf, kw, &k) || !ToSChar(k, &kind))
    return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(Test(kind));
}
PyObject *IsDefKindFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return KindFace<IsDefKind>("tamsel.glentor.IsDefKind", kDefKindArgs, args, nargsf, kw);
}
PyObject *IsDefOrClassKindFace(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kw) noexcept {
  return KindFace<IsDefOrClassKind>("tamsel.glentor.IsDefOrClassKind", kDefOrClassKindArgs, args,
                                    nargsf, kw);
}

PyObject *GetInfoBytesKindFace(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.GetInfoBytesKind";
  PyObject *b;
  const char *data;
  Py_ssize_t len;
  if (!zorv::ParseVectorcall(kIbytesArgs, args, nargsf, kw, &b) || !BufferArg(b, "ibytes_ptr", &data, &len))
    return gModule.FailWith(nullptr, kName);
  return PyLong_FromLong(GetInfoBytesKind(data, len));
}

PyObject *IsTopLevelModuleScopeFace(PyObject *, PyObject *const *args, size_t nargsf,
                                    PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.IsTopLevelModuleScope";
  PyObject *scope;
  if (!zorv::ParseVectorcall(kScopeArgs, args, nargsf, kw, &scope))
    return gModule.FailWith(nullptr, kName);
  Py_ssize_t n = PyObject_Length(scope);
  if (n < 0) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(n == 0);
}

ZORV_ARG_SPEC(kDefLineArgs, "IsDefLineScope", 1, "scope");
PyObject *IsDefLineScopeFace(PyObject *, PyObject *const *args, size_t nargsf,
                             PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.IsDefLineScope";
  PyObject *scope;
  if (!zorv::ParseVectorcall(kDefLineArgs, args, nargsf, kw, &scope) ||
      !CheckArgExact(scope, &PyUnicode_Type, "str", "scope", true))
    return gModule.FailWith(nullptr, kName);
  if (scope == Py_None) {
    RaiseNoneAttribute("endswith");
    return gModule.FailWith(nullptr, kName);
  }
  Ref suffix = Ref::take(*gDotLineScopeName);
  if (!suffix) {
    RaiseNoneAttribute("endswith");
    return gModule.FailWith(nullptr, kName);
  }
  Py_ssize_t r = PyUnicode_Tailmatch(scope, suffix.get(), 0, PY_SSIZE_T_MAX, 1);
  if (r < 0) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(r);
}

PyObject *IsParentOfDefLineScopeFace(PyObject *, PyObject *const *args, size_t nargsf,
                                     PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.IsParentOfDefLineScope";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kParentDefLineArgs, args, nargsf, kw, a) ||
      !CheckArgExact(a[0], &PyUnicode_Type, "str", "maybe_parent", true) ||
      !CheckArgExact(a[1], &PyUnicode_Type, "str", "def_line_scope", true))
    return gModule.FailWith(nullptr, kName);
  Ref suffix = Ref::take(*gDotLineScopeName);
  if (a[0] == Py_None || a[1] == Py_None || !suffix || suffix.get() == Py_None) {
    RaiseNoLen();
    return gModule.FailWith(nullptr, kName);
  }
  Py_ssize_t suffix_len = PyObject_Length(suffix.get());
  if (suffix_len < 0) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(PyUnicode_GET_LENGTH(a[0]) + suffix_len == PyUnicode_GET_LENGTH(a[1]));
}

PyObject *NextNonNestedFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.NextNonNestedUtf8PtrIndex";
  PyObject *a[3];
  const char *data;
  Py_ssize_t len, pos, end_pos;
  if (!zorv::ParseVectorcall(kNextIndexArgs, args, nargsf, kw, a) || !BufferArg(a[0], "utf8_ptr", &data, &len) ||
      !ToSsize(a[1], &pos) || !ToSsize(a[2], &end_pos))
    return gModule.FailWith(nullptr, kName);
  // The conversions may have run Python code: the buffer is taken again, and only the part of
  // it that exists is read.
  if (!BufferArg(a[0], "utf8_ptr", &data, &len) || !CheckReadRange(pos, end_pos, len))
    return gModule.FailWith(nullptr, kName);
  Py_ssize_t r = NextNonNestedUtf8PtrIndex(data, pos, end_pos);
  if (r == -1 && PyErr_Occurred()) return gModule.FailWith(nullptr, kName);
  return PyLong_FromSsize_t(r);
}

PyObject *FinishedWithNodeFace(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kw) noexcept {
  const char *kName = "tamsel.norrasp.FinishedWithNode";
  PyObject *node;
  if (!zorv::ParseVectorcall(kNodeArgs, args, nargsf, kw, &node))
    return gModule.FailWith(nullptr, kName);
  if (node != Py_None && !PyObject_TypeCheck(node, gNodeType)) {
    RaiseArgType("node", gNodeType->tp_name, node);
    return gModule.FailWith(nullptr, kName);
  }
  PyObject *r = gFinishedWithNode(reinterpret_cast<NodeObject *>(node), 0);
  if (!r) return gModule.FailWith(nullptr, kName);
  Py_DECREF(r);
  Py_RETURN_NONE;
}

// CLogger.Log1 .. Log3: through the object's own table.
PyObject *LogFace(int which, const char *kName, const ArgSpec &spec, PyObject *const *args,
                  size_t nargsf, PyObject *kw) noexcept {
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  if (!zorv::ParseVectorcall(spec, args, nargsf, kw, a)) return gModule.FailWith(nullptr, kName);
  if (!CheckSelf(a[0], gLoggerType, spec.function) ||
      !CheckArgExact(a[1], &PyUnicode_Type, "str", "s", true) ||
      !CheckArgExact(a[2] ? a[2] : gEmptyTuple, &PyTuple_Type, "tuple", "args", true))
    return gModule.FailWith(nullptr, kName);
  LoggerObject *self = reinterpret_cast<LoggerObject *>(a[0]);
  OptArgsLog opt = {1, a[2] ? a[2] : gEmptyTuple};
  auto entry = which == 1 ? self->vtab->Log1 : which == 2 ? self->vtab->Log2 : self->vtab->Log3;
  PyObject *r = entry(self, a[1], 1, &opt);
  return r ? r : gModule.FailWith(nullptr, kName);
}
PyObject *Log1Face(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return LogFace(1, "tamsel._trevalo.CLogger.Log1", kLog1Args, args, nargsf, kw);
}
PyObject *Log2Face(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return LogFace(2, "tamsel._trevalo.CLogger.Log2", kLog2Args, args, nargsf, kw);
}
PyObject *Log3Face(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  return LogFace(3, "tamsel._trevalo.CLogger.Log3", kLog3Args, args, nargsf, kw);
}

NonNestedSearchObject *AsSearch(PyObject *o) noexcept {
  return reinterpret_cast<NonNestedSearchObject *>(o);
}

PyObject *InitWithFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.CNonNestedSearch.InitWith";
  PyObject *a[5];
  Py_ssize_t start, end;
  if (!zorv::ParseVectorcall(kInitWithArgs, args, nargsf, kw, a) ||
      !CheckSelf(a[0], gNonNestedSearchType, "InitWith") ||
      !CheckArgExact(a[2], &PyBytes_Type, "bytes", "to_find_bytes", true) ||
      !ToSsize(a[3], &start) || !ToSsize(a[4], &end) ||
      InitNonNestedStruct(AsSearch(a[0]), a[1], a[2], start, end) < 0)
    return gModule.FailWith(nullptr, kName);
  return PyLong_FromLong(0);
}

PyObject *FindNextFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.CNonNestedSearch.FindNext";
  PyObject *self;
  if (!zorv::ParseVectorcall(kSelfArgs, args, nargsf, kw, &self) ||
      !CheckSelf(self, gNonNestedSearchType, "FindNext"))
    return gModule.FailWith(nullptr, kName);
  Py_ssize_t r = FindNextNonNestedStruct(AsSearch(self));
  if (r == -2) return gModule.FailWith(nullptr, kName);
  return PyLong_FromSsize_t(r);
}

ZORV_ARG_SPEC(kClearArgs, "Clear", 1, "self");
PyObject *ClearFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel._trevalo.CNonNestedSearch.Clear";
  PyObject *self;
  if (!zorv::ParseVectorcall(kClearArgs, args, nargsf, kw, &self) ||
      !CheckSelf(self, gNonNestedSearchType, "Clear") ||
      InitNonNestedStruct(AsSearch(self), Py_None, gEmptyBytes, 0, 0) < 0)
    return gModule.FailWith(nullptr, kName);
  Py_RETURN_NONE;
}

ScopeObject *AsScope(PyObject *o) noexcept { return reinterpret_cast<ScopeObject *>(o); }

ZORV_ARG_SPEC(kUnspecArgs, "UnspecializedName", 1, "self");
PyObject *UnspecializedNameFace(PyObject *, PyObject *const *args, size_t nargsf,
                                PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CScope.UnspecializedName";
  PyObject *self;
  if (!zorv::ParseVectorcall(kUnspecArgs, args, nargsf, kw, &self) ||
      !CheckSelf(self, gScopeType, "UnspecializedName"))
    return gModule.FailWith(nullptr, kName);
  ScopeObject *scope = AsScope(self);
  if (scope->_fUnspecializedName != Py_None) return Py_NewRef(scope->_fUnspecializedName);
  Ref name = Ref::take(scope->name);
  Ref r = Ref::steal(gRemoveAllScopeNameSubscripts(name.get(), 0));
  if (!r) return gModule.FailWith(nullptr, kName);
  if (r.get() != Py_None && !PyUnicode_CheckExact(r.get())) {
    RaiseExpected("str", r.get());
    return gModule.FailWith(nullptr, kName);
  }
  Py_SETREF(scope->_fUnspecializedName, Py_NewRef(r.get()));
  return r.release();
}

ZORV_ARG_SPEC(kParentNameArgs, "ParentName", 1, "self");
PyObject *ParentNameFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CScope.ParentName";
  PyObject *self;
  if (!zorv::ParseVectorcall(kParentNameArgs, args, nargsf, kw, &self) ||
      !CheckSelf(self, gScopeType, "ParentName"))
    return gModule.FailWith(nullptr, kName);
  Ref name = Ref::take(AsScope(self)->name);
  PyObject *r = gParentScopeName(name.get(), 0, nullptr);
  return r ? r : gModule.FailWith(nullptr, kName);
}

ZORV_ARG_SPEC(kParentLeafArgs, "ParentAndLeaf", 1, "self");
PyObject *ParentAndLeafFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CScope.ParentAndLeaf";
  PyObject *self;
  if (!zorv::ParseVectorcall(kParentLeafArgs, args, nargsf, kw, &self) ||
      !CheckSelf(self, gScopeType, "ParentAndLeaf"))
    return gModule.FailWith(nullptr, kName);
  Ref name = Ref::take(AsScope(self)->name);
  PyObject *r = gParentAndLeafScopeNames(name.get(), 0);
  return r ? r : gModule.FailWith(nullptr, kName);
}

ZORV_ARG_SPEC(kTopLevelArgs, "IsTopLevelModule", 1, "self");
PyObject *IsTopLevelModuleFace(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CScope.IsTopLevelModule";
  PyObject *self;
  if (!zorv::ParseVectorcall(kTopLevelArgs, args, nargsf, kw, &self) ||
      !CheckSelf(self, gScopeType, "IsTopLevelModule"))
    return gModule.FailWith(nullptr, kName);
  PyObject *name = AsScope(self)->name;
  if (name == Py_None) {
    RaiseNoLen();
    return gModule.FailWith(nullptr, kName);
  }
  Py_ssize_t n = PyObject_Length(name);
  if (n < 0) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(n == 0);
}

PyObject *ExprInFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CScope.ExprIn";
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  int type_hint = 0;
  if (!zorv::ParseVectorcall(kExprInArgs, args, nargsf, kw, a))
    return gModule.FailWith(nullptr, kName);
  if (!CheckSelf(a[0], gScopeType, "ExprIn") || (a[2] && !ToBool(a[2], &type_hint)))
    return gModule.FailWith(nullptr, kName);
  ScopeObject *self = AsScope(a[0]);
  OptArgsExprIn opt = {1, type_hint};
  PyObject *r = reinterpret_cast<PyObject *>(self->vtab->ExprIn(self, a[1], 1, &opt));
  return r ? r : gModule.FailWith(nullptr, kName);
}

// Kinds are ASCII; a byte of 128 or more reads the entry of its unsigned value, inside the table.
PyObject *KindMatchesFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel.glentor.CKindFilter.KindMatches";
  PyObject *a[2];
  char kind;
  if (!zorv::ParseVectorcall(kKindMatchesArgs, args, nargsf, kw, a) ||
      !CheckSelf(a[0], gKindFilterType, "KindMatches") || !ToSChar(a[1], &kind))
    return gModule.FailWith(nullptr, kName);
  KindFilterObject *self = reinterpret_cast<KindFilterObject *>(a[0]);
  return PyBool_FromLong(self->fKinds[static_cast<unsigned char>(kind)] != 0);
}

ZORV_ARG_SPEC(kBuiltinLocArgs, "GetBuiltinLoc", 1, "self");
PyObject *GetBuiltinLocFace(PyObject *, PyObject *const *args, size_t nargsf,
                            PyObject *kw) noexcept {
  const char *kName = "tamsel.ambrolin.CAmbrolin.GetBuiltinLoc";
  PyObject *o;
  if (!zorv::ParseVectorcall(kBuiltinLocArgs, args, nargsf, kw, &o) ||
      !CheckSelf(o, gAmbrolinType, "GetBuiltinLoc"))
    return gModule.FailWith(nullptr, kName);
  AmbrolinObject *self = reinterpret_cast<AmbrolinObject *>(o);
  if (self->_fBuiltinLoc == Py_None) {
    PyObject *r = self->vtab->_LoadBuiltinLoc(self, 0);
    if (!r) return gModule.FailWith(nullptr, kName);
    Py_DECREF(r);
  }
  return Py_NewRef(self->_fBuiltinLoc);
}

PyObject *GetInfoBytesFace(PyObject *, PyObject *const *args, size_t nargsf,
                           PyObject *kw) noexcept {
  const char *kName = "tamsel.dunmaro.CDunmaro.GetInfoBytes";
  PyObject *a[4] = {nullptr, nullptr, nullptr, nullptr};
  int inst = 0;
  if (!zorv::ParseVectorcall(kGetInfoBytesArgs, args, nargsf, kw, a))
    return gModule.FailWith(nullptr, kName);
  if (!CheckSelf(a[0], gDunmaroType, "GetInfoBytes") || (a[3] && !ToBool(a[3], &inst)))
    return gModule.FailWith(nullptr, kName);
  DunmaroObject *self = reinterpret_cast<DunmaroObject *>(a[0]);
  OptArgsGetInfoBytes opt = {2, a[2] ? a[2] : Py_None, inst};
  PyObject *r = self->vtab->GetInfoBytes(self, a[1], 1, &opt);
  return r ? r : gModule.FailWith(nullptr, kName);
}

PyObject *IsolatedFace(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kw) noexcept {
  const char *kName = "tamsel.corvanel.CInferContext._CInferContext__Isolated";
  PyObject *a[2];
  if (!zorv::ParseVectorcall(kIsolatedArgs, args, nargsf, kw, a) ||
      !CheckSelf(a[0], gInferContextType, "_CInferContext__Isolated"))
    return gModule.FailWith(nullptr, kName);
  InferContextObject *self = reinterpret_cast<InferContextObject *>(a[0]);
  if (self->fIsolationDepth == 0) Py_RETURN_FALSE;
  Ref reasons = Ref::take(self->fIsolationReasons);
  if (reasons.get() == Py_None || a[1] == Py_None) Py_RETURN_TRUE;
  int found = PyDict_Check(reasons.get()) ? PyDict_Contains(reasons.get(), a[1])
                                          : PySequence_Contains(reasons.get(), a[1]);
  if (found < 0) return gModule.FailWith(nullptr, kName);
  return PyBool_FromLong(found);
}

FunctionDef gModuleFunctions[] = {
    {"StrInStr", "StrInStr", nullptr, StrInStrFace, &kStrInStrArgs},
    {"IsAlnum", "IsAlnum", nullptr, IsAlnumFace, &kCArgs},
    {"IsDigit", "IsDigit", nullptr, IsDigitFace, &kIsDigitArgs},
    {"ULongLongValueForDoubleBits", "ULongLongValueForDoubleBits", nullptr,
     ULongLongForDoubleFace, &kFArgs},
    {"DoubleValueForULongLongBits", "DoubleValueForULongLongBits", nullptr,
     DoubleForULongLongFace, &kLArgs},
    {"DoubleValueForPyIntBits", "DoubleValueForPyIntBits", nullptr, DoubleForPyIntFace,
     &kPyIntArgs},
    {"GetNowTime", "GetNowTime", nullptr, GetNowTimeFace, &kGetNowTimeArgs},
    {"OutOfTime", "OutOfTime", nullptr, OutOfTimeFace, &kEndTimeArgs},
    {"LocationsEqual", "LocationsEqual", nullptr, LocationsEqualFace, &kLocsArgs},
    {"UpdateNestingLevel", "UpdateNestingLevel", nullptr, UpdateNestingLevelFace, &kNestingArgs},
    {"IsDefKind", "IsDefKind", nullptr, IsDefKindFace, &kDefKindArgs},
    {"IsDefOrClassKind", "IsDefOrClassKind", nullptr, IsDefOrClassKindFace,
     &kDefOrClassKindArgs},
    {"GetInfoBytesKind", "GetInfoBytesKind", nullptr, GetInfoBytesKindFace, &kIbytesArgs},
    {"IsTopLevelModuleScope", "IsTopLevelModuleScope", nullptr, IsTopLevelModuleScopeFace,
     &kScopeArgs},
    {"IsDefLineScope", "IsDefLineScope", nullptr, IsDefLineScopeFace, &kDefLineArgs},
    {"IsParentOfDefLineScope", "IsParentOfDefLineScope", nullptr, IsParentOfDefLineScopeFace,
     &kParentDefLineArgs},
    {"NextNonNestedUtf8PtrIndex", "NextNonNestedUtf8PtrIndex", nullptr, NextNonNestedFace,
     &kNextIndexArgs},
    {"FinishedWithNode", "FinishedWithNode", nullptr, FinishedWithNodeFace, &kNodeArgs},
};

struct ClassFunction {
  PyTypeObject **type;
  FunctionDef def;
};

ClassFunction gClassFunctions[] = {
    {&gLoggerType, {"Log1", "CLogger.Log1", nullptr, Log1Face, &kLog1Args}},
    {&gLoggerType, {"Log2", "CLogger.Log2", nullptr, Log2Face, &kLog2Args}},
    {&gLoggerType, {"Log3", "CLogger.Log3", nullptr, Log3Face, &kLog3Args}},
    {&gNonNestedSearchType,
     {"InitWith", "CNonNestedSearch.InitWith", nullptr, InitWithFace, &kInitWithArgs}},
    {&gNonNestedSearchType,
     {"FindNext", "CNonNestedSearch.FindNext", nullptr, FindNextFace, &kSelfArgs}},
    {&gNonNestedSearchType, {"Clear", "CNonNestedSearch.Clear", nullptr, ClearFace, &kClearArgs}},
    {&gScopeType,
     {"UnspecializedName", "CScope.UnspecializedName", nullptr, UnspecializedNameFace,
      &kUnspecArgs}},
    {&gScopeType, {"ParentName", "CScope.ParentName", nullptr, ParentNameFace, &kParentNameArgs}},
    {&gScopeType,
     {"ParentAndLeaf", "CScope.ParentAndLeaf", nullptr, ParentAndLeafFace, &kParentLeafArgs}},
    {&gScopeType,
     {"IsTopLevelModule", "CScope.IsTopLevelModule", nullptr, IsTopLevelModuleFace,
      &kTopLevelArgs}},
    {&gScopeType, {"ExprIn", "CScope.ExprIn", nullptr, ExprInFace, &kExprInArgs}},
    {&gKindFilterType,
     {"KindMatches", "CKindFilter.KindMatches", nullptr, KindMatchesFace, &kKindMatchesArgs}},
    {&gAmbrolinType,
     {"GetBuiltinLoc", "CAmbrolin.GetBuiltinLoc", nullptr, GetBuiltinLocFace, &kBuiltinLocArgs}},
    {&gDunmaroType,
     {"GetInfoBytes", "CDunmaro.GetInfoBytes", nullptr, GetInfoBytesFace, &kGetInfoBytesArgs}},
    {&gInferContextType,
     {"_CInferContext__Isolated", "CInferContext._CInferContext__Isolated", nullptr,
      IsolatedFace, &kIsolatedArgs}},
};

// ---- start-up -------------------------------------------------------------------------------

bool ReadAssertionSwitch(zorv::PackageModule &mod) noexcept {
  Ref flag = Ref::steal(PyObject_GetAttrString(mod.builtins(), "__debug__"));
  int on = flag ? PyObject_IsTrue(flag.get()) : 1;
  if (!flag || on < 0) {
    PyErr_Clear();
    on = 1;
  }
  gAssertions = on != 0;
  return true;
}

bool ImportClasses(zorv::PackageModule &mod) noexcept {
  for (std::size_t i = 0; i < std::size(kImportedClasses); ++i) {
    const ImportedClass &row = kImportedClasses[i];
    void **table = row.flags & kTable ? &gImportedTables[i] : nullptr;
    PyTypeObject *t = mod.ImportType(row.module, row.name, row.size, table);
    if (!t) return false;
    Py_XSETREF(gImportedTypes[i], t);
  }
  return true;
}

bool ImportVariables(zorv::PackageModule &mod) noexcept {
  std::size_t other = 0;
  auto bind = [&](const char *module, const char *name, const char *signature, void *slot) {
    void *address = nullptr;
    if (!mod.ImportVariable(module, name, signature, &address)) return false;
    *static_cast<void **>(slot ? slot : &gOtherVariables[other++]) = address;
    return true;
  };
  for (const VariableImport &v : kVariablesBeforeDestroyable)
    if (!bind(v.module, v.name, v.signature, v.slot)) return false;
  for (const zorvbase::VariableDecl &v : zorvbase::kVariables)
    if (!bind("zorvbase.destroyable", v.name, v.signature, nullptr)) return false;
  for (const VariableImport &v : kVariablesAfterDestroyable)
    if (!bind(v.module, v.name, v.signature, v.slot)) return false;
  return true;
}

bool ImportFunctions(zorv::PackageModule &mod) noexcept {
  if (!BindLexaro(mod)) return false;
  for (const FunctionImport &f : kFunctionImports)
    if (!mod.ImportFunction(f.module, f.name, f.signature, static_cast<void **>(f.slot)))
      return false;
  gBound = true;
  return true;
}

bool DefineInlineFaces(zorv::PackageModule &mod) noexcept {
  if (!DefineTextFaces(mod)) return false;
  for (FunctionDef &def : gModuleFunctions) {
    Ref defaults;
    if (def.call == UpdateNestingLevelFace) {
      defaults = Ref::steal(PyTuple_Pack(1, Py_True));
      if (!defaults) return mod.Fail();
    }
    if (!mod.DefineFunction(def, defaults.get())) return false;
  }
  for (ClassFunction &cf : gClassFunctions) {
    Ref defaults;
    if (cf.def.call == Log1Face || cf.def.call == Log2Face || cf.def.call == Log3Face)
      defaults = Ref::steal(PyTuple_Pack(1, gEmptyTuple));
    else if (cf.def.call == ExprInFace)
      defaults = Ref::steal(PyTuple_Pack(1, Py_False));
    else if (cf.def.call == GetInfoBytesFace)
      defaults = Ref::steal(PyTuple_Pack(2, Py_None, Py_False));
    if (PyErr_Occurred()) return mod.Fail();
    if (!mod.DefineMethod(*cf.type, cf.def, defaults.get())) return false;
  }
  return true;
}

bool ImportIntoGlobal(zorv::PackageModule &mod, const char *global, const char *module) noexcept {
  return mod.SetGlobal(global, zorv::ImportModule(module));
}

bool Body(zorv::PackageModule &mod) {
  if (!mod.SetGlobal("__doc__", PyUnicode_FromString(
                                    "Whether and where a name is defined in a scope, for the "
                                    "inference engine's inner loop.")))
    return false;
  zorv::SetStatic(gTypeHintOnly, Py_NewRef(Py_None));
  if (!gEmptyTuple && !(gEmptyTuple = PyTuple_New(0))) return mod.Fail();
  if (!gEmptyBytes && !(gEmptyBytes = PyBytes_FromStringAndSize(nullptr, 0))) return mod.Fail();
  if (!gOpenBracketBytes && !(gOpenBracketBytes = PyBytes_FromString("["))) return mod.Fail();
  if (!ReadAssertionSwitch(mod)) return false;

  if (!mod.MakeType(gSupportType, kSupportSpec) ||
      !mod.AddType(gSupportType, const_cast<IsDefinedSupportVtable *>(&kSupportVtable)))
    return false;

  if (!ImportClasses(mod) || !ImportVariables(mod) || !ImportFunctions(mod) ||
      !DefineInlineFaces(mod))
    return false;

  // Module body.
  if (!ImportIntoGlobal(mod, "typing", "typing")) return false;
  for (const char *name :
       {"corvanel", "mardovan", "pallevar", "ambrolin", "dunmaro", "lexaro", "glentor", "_trevalo"}) {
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

}  // namespace tamsel

PyMODINIT_FUNC PyInit_ostrima() { return tamsel::gModule.Init(); }
