// The classes that tamsel.ostrima imports, in its import order, with the instance sizes that it
// expects (interpreter 3.12, 64 bits). The stand-ins of the outside source-analysis modules make
// their classes from this table as well, so each size is written once.
#pragma once

#include <Python.h>

#include <cstddef>
#include <iterator>
#include <string_view>

#include "mirrowen_decls.h"
#include "tamsel_decls.h"
#include "zorvbase/destroyable_decls.h"

namespace tamsel::analysis {

// What is bound of an imported class besides its size test.
enum ImportedClassFlags : unsigned {
  kSizeOnly = 0,
  kTable = 1,    // its native method table
  kOutside = 2,  // a class of an outside source-analysis module (a stand-in in the tests)
};

struct ImportedClass {
  const char *module;
  const char *name;
  Py_ssize_t size;
  unsigned flags;
};

inline constexpr ImportedClass kImportedClasses[] = {
    {"builtins", "type", kHeapTypeSize, kSizeOnly},
    {"builtins", "bool", 32, kSizeOnly},
    {"builtins", "complex", 32, kSizeOnly},
    {"tamsel.tolbray", "CWritableTolbray", kWritableTolbraySize, kTable},
    {"tamsel.tolbray", "CEncodedTolbrayReader", kEncodedReaderSize, kTable},
    {"tamsel.lexaro", "_CTextPosInfo", kTextPosInfoSize, kTable},
    {"tamsel._trevalo", "CLogger", 56, kOutside | kTable},
    {"tamsel._trevalo", "CStringTokenizer", 4976, kOutside},
    {"tamsel._trevalo", "CNonNestedSearch", 104, kOutside},
    {"tamsel.vistrel", "CNonNestedScanner", 184, kOutside},
    {"tamsel.vistrel", "CArgTextInfo", 96, kOutside},
    {"tamsel.brisamel", "CBrisamel", 136, kOutside},
    {"zorvbase.destroyable", "_CHandlerRecord", zorvbase::kHandlerRecordSize, kSizeOnly},
    {"zorvbase.destroyable", "_CEmissionStackItem", zorvbase::kEmissionStackItemSize, kSizeOnly},
    {"zorvbase.destroyable", "CDestroyable", zorvbase::kDestroyableSize, kTable},
    {"tamsel.glentor", "CSingleResolvedInfo", 80, kOutside},
    {"tamsel.glentor", "CScope", 64, kOutside | kTable},
    {"tamsel.glentor", "CFullyScopedName", 64, kOutside},
    {"tamsel.glentor", "CUnpackedClassInfo", 40, kOutside},
    {"tamsel.glentor", "CDefInfo", 72, kOutside},
    {"tamsel.glentor", "CKindFilter", 1064, kOutside},
    {"tamsel.glentor", "_CScopeNameOps", 24, kOutside | kTable},
    {"tamsel.glentor", "_CBuiltinTypeNames", 208, kOutside},
    {"tamsel.glentor", "_CExprOps", 24, kOutside},
    {"tamsel.glentor", "CUnpackedDeclTypeParam", 48, kOutside},
    {"tamsel.glentor", "_CPackedOps", 24, kOutside},
    {"tamsel.ambrolin", "CAmbrolin", 264, kOutside | kTable},
    {"array", "array", 64, kSizeOnly},
    {"tamsel.quillet", "NodeConverter", 24, kOutside},
    {"tamsel.quillet", "Parser", 24, kOutside},
    {"tamsel.norrasp", "CNodeClassInfo", 48, kOutside},
    {"tamsel.norrasp", "CNode", 64, kOutside},
    {"tamsel.norrasp", "CExpression", 64, kOutside},
    {"tamsel.norrasp", "CAtom", 64, kOutside},
    {"tamsel.norrasp", "CTrailer", 64, kOutside},
    {"tamsel.norrasp", "COperatorExpression", 64, kOutside},
    {"tamsel.norrasp", "CAtomWithTrailers", 64, kOutside},
    {"tamsel.norrasp", "CAtomExpr", 64, kOutside},
    {"tamsel.norrasp", "CPGenAnalyzer", 32, kOutside},
    {"tamsel.norrasp", "CNodeToTextConverter", 56, kOutside},
    {"tamsel.lurimet", "CLiteralSupport", 72, kOutside},
    {"tamsel.lurimet", "CValueFinder", 56, kOutside},
    {"tamsel.lurimet", "CValueFinderImpl", 112, kOutside},
    {"tamsel.mirrowen", "_CMirrowenItem", kMirrowenItemSize, kSizeOnly},
    {"tamsel.mirrowen", "_CMirrowenIter", kMirrowenIterSize, kTable},
    {"tamsel.mirrowen", "CMirrowen", kMirrowenSize, kTable},
    {"tamsel.dunmaro", "CDunmaroKey", 64, kOutside},
    {"tamsel.dunmaro", "CDunmaro", 184, kOutside | kTable},
    {"tamsel.dunmaro", "CScopeDependantCache", 96, kOutside},
    {"tamsel.dunmaro", "CInfoCache", 40, kOutside},
    {"tamsel.sarvoda", "_COverloadGroup", 24, kOutside},
    {"tamsel.sarvoda", "_COverload", 120, kOutside},
    {"tamsel.sarvoda", "_CHintInfo", 64, kOutside},
    {"tamsel.sarvoda", "_CSingleOverloadArgData", 32, kOutside},
    {"tamsel.sarvoda", "_CCallableMatchData", 80, kOutside},
    {"tamsel.sarvoda", "_CPerOverloadMatchData", 56, kOutside},
    {"tamsel.sarvoda", "CCallableSupport", 88, kOutside},
    {"tamsel.tennabre", "CTypeVarInfo", 64, kOutside},
    {"tamsel.tennabre", "CTypingGenericSupport", 96, kOutside | kTable},
    {"tamsel.holmfray", "_CSingleFileTypeVarInfo", 72, kOutside},
    {"tamsel.holmfray", "CHolmfray", 104, kOutside},
    {"tamsel.holmfray", "CDetailsStore", 40, kOutside},
    {"tamsel.holmfray", "CClassDetails", 136, kOutside},
    {"tamsel.holmfray", "CSpecialFormDetails", 176, kOutside},
    {"tamsel.holmfray", "CDetailsWithSelfVar", 120, kOutside},
    {"tamsel.holmfray", "CCallableDetails", 120, kOutside},
    {"tamsel.holmfray", "CTypeAliasDetails", 128, kOutside},
    {"tamsel.holmfray", "CDefLineDetails", 128, kOutside},
    {"tamsel.holmfray", "_CDetailsStoreImpl", 80, kOutside},
    {"tamsel.jastrine", "CSpecialCasedTypesSupport", 64, kOutside},
    {"tamsel.ombrevel", "COmbrevel", 136, kOutside},
    {"tamsel.cavolen", "CResolvedReducer", 24, kOutside},
    {"tamsel.mardovan", "CSimpleConditionEvaluator", 56, kOutside},
    {"tamsel.mardovan", "CMardovan", 88, kOutside | kTable},
    {"tamsel.pallevar", "CInfoBytesIter", 88, kOutside | kTable},
    {"tamsel.pallevar", "CSingleResolvedIter", 96, kOutside},
    {"tamsel.pallevar", "CDunmaroIter", 176, kOutside},
    {"tamsel.corvanel", "CInferContext", 184, kOutside},
    {"tamsel.corvanel", "CContextAwareCache", 48, kOutside},
};

void NoSuchImportedClass();  // not constexpr: a look-up that reaches it does not compile

// The row of a class in kImportedClasses.
consteval std::size_t ImportedClassRow(std::string_view module, std::string_view name) {
  for (std::size_t i = 0; i < std::size(kImportedClasses); ++i)
    if (kImportedClasses[i].module == module && kImportedClasses[i].name == name) return i;
  NoSuchImportedClass();
  return 0;
}

consteval Py_ssize_t ImportedClassSize(std::string_view module, std::string_view name) {
  return kImportedClasses[ImportedClassRow(module, name)].size;
}

}  // namespace tamsel::analysis
