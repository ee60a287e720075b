// tamsel.ostrima: what it binds of other modules (the classes of ostrima_classes.h, capsule
// variables and capsule functions), in the binding order, and the binding itself.
#include <Python.h>

#include <cstddef>
#include <iterator>

#include "ostrima_module.h"
#include "tamsel_decls.h"
#include "textfaces.h"
#include "zorvbase/destroyable_decls.h"

namespace tamsel::ostrima {

// Imported classes (ostrima_classes.h): the size contract, and the table for the classes this
// module calls natively. Most are bound only so that a layout change fails the import.
PyTypeObject *gImportedTypes[std::size(kImportedClasses)];

// Capsule variables, shared in place with their modules. Those this module reads are named;
// the others are bound for the contract only.
PyObject **gTimeFunc;
// Each of these ends up holding the address of a char variable inside tamsel.glentor, so a kind is
// read by dereferencing and no copy is kept here. They are null until ImportVariables has reached
// their row.
char *gSetKind, *gGetKind, *gSetTypeHintKind, *gNonlocalKind, *gGlobalKind, *gImportKind,
    *gFromImportKind, *gImportAsNameKind, *gTypedLiteralKind, *gArgKind, *gTypeHintKind,
    *gPlainEquivKind, *gMethodKind, *gUnboundMethodKind, *gFunctionKind, *gClassKind,
    *gTypeParameterKind;
// One level deeper than the kinds: the capsule variable is itself a PyObject *, so its address is
// a PyObject **. A read through it gives whatever object the owning module holds at that moment,
// and storing the address takes no reference on that object. The module body reads several of
// these after binding; before that they are null.
PyObject **gSetPrefix, **gGetPrefix, **gSetTypeHintPrefix, **gNonlocalPrefix, **gGlobalPrefix,
    **gImportPrefix, **gFromImportPrefix, **gImportAsNamePrefix, **gTypedLiteralPrefix,
    **gArgPrefix, **gTypeHintPrefix, **gPlainEquivSpec, **gMethodPrefix, **gUnboundMethodPrefix,
    **gFunctionPrefix, **gClassPrefix, **gTypeParameterPrefix, **gDotLineScopeName;
// The variable behind "scopenameops" is an object pointer of a specific class, hence the same
// double indirection as the prefixes but with its own signature, asig::kScopeNameOps.
ScopeNameOpsObject **gScopeNameOps;

// Capsule functions of other modules.
FindStringEndNonNestedFn gFindStringEndNonNested;
// From here on the pointers receive the function itself rather than the address of a variable, so
// they are called directly. ImportFunctions fills them from kFunctionImports.
ParentScopeNameFn gParentScopeName;
// Both share one function type and one signature string, so neither the compiler nor the signature
// can tell them apart; only the name in the table row ties each pointer to its function.
ScopeNameFn gParentAndLeafScopeNames, gRemoveAllScopeNameSubscripts;
IsSemiPrivateNameFn gIsSemiPrivateName;
NextNonNestedUtf8PtrIndexFn gNonInlineNextNonNestedUtf8PtrIndex;
FinishedWithNodeFn gFinishedWithNode;
InfoBytesIterFn gInfoBytesIter;

// Turns true as the last act of ImportFunctions, after classes, variables and functions have all
// been bound. A binding that stops halfway does not set it, even though some of the pointers above
// are already filled.
bool gBound = false;

namespace {

namespace asig = analysis::sig;

// Runs parallel to kImportedClasses and gImportedTypes: index i means the same class in all three.
// Entries of rows without the kTable flag stay null.
void *gImportedTables[std::size(kImportedClasses)];
// Filled densely from index 0 in binding order. With destroyable's nine, the tables need 33 + 9 +
// 64 = 106 entries, which leaves 54 spare.
void *gOtherVariables[160];  // variables bound for the contract only

// The signature gives the type of the variable, not of its address: "char" goes with a char *
// slot, "PyObject *" with a PyObject ** slot. The slot is a plain void *, so the compiler cannot
// check this pairing; a new row has to get it right by hand.
struct VariableImport {
  const char *module;
  const char *name;
  const char *signature;
  void *slot;  // the address of a typed pointer, or NULL for gOtherVariables
};

// Takes the address of the pointer variable, not its value, because binding writes into that
// variable later. The addresses of globals are constant expressions, which lets the variable
// tables be constexpr.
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

// A null slot here still means a real import: the variable must be found under this name and
// signature or the start-up fails. Giving such a row a named slot takes it out of gOtherVariables
// and shifts the index of each unnamed row after it, so nothing should depend on a fixed index
// there.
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

// Evaluated at compile time. The comparison adds 1 for a null slot and 0 otherwise, which mirrors
// the choice bind makes in ImportVariables.
template <class Row, std::size_t N>
constexpr std::size_t CountUnnamed(const Row (&rows)[N]) {
  std::size_t n = 0;
  for (const Row &row : rows) n += row.slot == nullptr;
  return n;
}
// The rows of zorvbase::kVariables count in full, since they are bound without a slot. If added
// rows push the sum past the array size the build stops here, which is what allows bind to index
// without a bounds check.
static_assert(CountUnnamed(kVariablesBeforeDestroyable) + std::size(zorvbase::kVariables) +
                  CountUnnamed(kVariablesAfterDestroyable) <=
              std::size(gOtherVariables));

// Needs a variable of its own although nothing else here uses it: function rows have no
// counterpart to gOtherVariables, so a null slot would not be redirected.
FullyScopedNameWithScopeFn gFullyScopedNameWithScope;  // bound for the contract only

// Same shape as VariableImport, but the slot is handed on as it is and therefore has to be set in
// each row.
struct FunctionImport {
  const char *module;
  const char *name;
  const char *signature;
  void *slot;
};

// The rows are bound from top to bottom and the first failure ends the import. The two
// kScopeNameFunction rows carry the same signature, so swapping their slots would bind without an
// error and call the wrong function.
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

// Stops at the first class that cannot be imported; the entries before it stay filled.
bool ImportClasses(zorv::PackageModule &mod) noexcept {
  for (std::size_t i = 0; i < std::size(kImportedClasses); ++i) {
    const ImportedClass &row = kImportedClasses[i];
    // A null table pointer tells ImportType that no method table is wanted for this class.
    void **table = row.flags & kTable ? &gImportedTables[i] : nullptr;
    PyTypeObject *t = mod.ImportType(row.module, row.name, row.size, table);
    if (!t) return false;
    // The array takes over the reference in t. If the body runs again, the macro stores the new
    // type before it releases the old one, so the entry does not point to a released object in
    // between.
    Py_XSETREF(gImportedTypes[i], t);
  }
  return true;
}

// The counter restarts at 0 on each call, so a repeated run overwrites the same entries instead of
// running on past the first run's.
bool ImportVariables(zorv::PackageModule &mod) noexcept {
  std::size_t other = 0;
  // One lambda serves all three loops and captures the counter by reference, so the unnamed
  // variables are numbered continuously across the tables.
  auto bind = [&](const char *module, const char *name, const char *signature, void *slot) {
    void *address = nullptr;
    // The address lands in a local first: on failure neither the slot nor the counter changes. The
    // counter moves only for a null slot, as the conditional expression below evaluates just one
    // of its branches.
    if (!mod.ImportVariable(module, name, signature, &address)) return false;
    *static_cast<void **>(slot ? slot : &gOtherVariables[other++]) = address;
    return true;
  };
  for (const VariableImport &v : kVariablesBeforeDestroyable)
    if (!bind(v.module, v.name, v.signature, v.slot)) return false;
  // These declarations have no slot, so null sends them all to gOtherVariables. The first table
  // has 33 unnamed rows (0 to 32), so the nine here take 33 to 41 and kWithinExprPrefix follows at
  // 42.
  for (const zorvbase::VariableDecl &v : zorvbase::kVariables)
    if (!bind("zorvbase.destroyable", v.name, v.signature, nullptr)) return false;
  for (const VariableImport &v : kVariablesAfterDestroyable)
    if (!bind(v.module, v.name, v.signature, v.slot)) return false;
  return true;
}

bool ImportFunctions(zorv::PackageModule &mod) noexcept {
  // The lexaro bindings come before this module's own function rows; if they fail, none of those
  // rows is tried.
  if (!BindLexaro(mod)) return false;
  for (const FunctionImport &f : kFunctionImports)
    if (!mod.ImportFunction(f.module, f.name, f.signature, static_cast<void **>(f.slot)))
      return false;
  gBound = true;
  return true;
}

}  // namespace

// The && chain fixes the order and skips the later groups once one fails. Body passes a false from
// here straight on without calling mod.Fail(), and it must run this before it reads the prefixes,
// since Prefix(gTypeHintPrefix) needs a bound pointer.
bool BindOtherModules(zorv::PackageModule &mod) noexcept {
  return ImportClasses(mod) && ImportVariables(mod) && ImportFunctions(mod);
}

}  // namespace tamsel::ostrima
