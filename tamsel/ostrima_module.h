// What the files of tamsel.ostrima share: its start-up state and constants, its bindings to the
// classes, variables and functions of other modules, and the entries of CIsDefinedSupport's
// native method table.
//   ostrima.cpp           start-up: constants, module body, init function
//   ostrima_bindings.cpp  the bound classes, variables and functions, and their import
//   ostrima_support.cpp   CIsDefinedSupport: kind filters, construction, the class
//   ostrima_check.cpp     the definition check
//   ostrima_inline.cpp    the inline helpers of the source-analysis declarations
//   ostrima_faces.cpp     their Python faces
#pragma once

#include <Python.h>

#include <iterator>

#include "analysis_decls.h"
#include "errors.h"
#include "frame.h"
#include "ostrima_classes.h"
#include "ostrima_decls.h"

namespace tamsel::ostrima {

using namespace tamsel::analysis;

// ---- start-up state and constants (ostrima.cpp) ---------------------------------------------

extern zorv::PackageModule gModule;
extern bool gAssertions;  // the interpreter's __debug__, read at start-up

extern PyObject *gGetTypeHintBytesStr, *gScopeStr, *gExprInStr, *gDoneStr, *gCompletionPrefixesStr,
    *gFunctionStr, *gEllipsisStr, *gClassVarStr;
extern PyObject *gOpenBracketBytes, *gEmptyBytes, *gEmptyTuple;

// ---- bindings (ostrima_bindings.cpp) --------------------------------------------------------

// Every row of kImportedClasses, in its order; those this module's code uses by name below.
extern PyTypeObject *gImportedTypes[std::size(kImportedClasses)];

inline PyTypeObject *&gLoggerType = gImportedTypes[ImportedClassRow("tamsel._trevalo", "CLogger")];
inline PyTypeObject *&gNonNestedSearchType =
    gImportedTypes[ImportedClassRow("tamsel._trevalo", "CNonNestedSearch")];
inline PyTypeObject *&gScopeType = gImportedTypes[ImportedClassRow("tamsel.glentor", "CScope")];
inline PyTypeObject *&gFullyScopedNameType =
    gImportedTypes[ImportedClassRow("tamsel.glentor", "CFullyScopedName")];
inline PyTypeObject *&gKindFilterType =
    gImportedTypes[ImportedClassRow("tamsel.glentor", "CKindFilter")];
inline PyTypeObject *&gAmbrolinType =
    gImportedTypes[ImportedClassRow("tamsel.ambrolin", "CAmbrolin")];
inline PyTypeObject *&gNodeType = gImportedTypes[ImportedClassRow("tamsel.norrasp", "CNode")];
inline PyTypeObject *&gDunmaroType = gImportedTypes[ImportedClassRow("tamsel.dunmaro", "CDunmaro")];
inline PyTypeObject *&gMardovanType =
    gImportedTypes[ImportedClassRow("tamsel.mardovan", "CMardovan")];
inline PyTypeObject *&gInfoBytesIterType =
    gImportedTypes[ImportedClassRow("tamsel.pallevar", "CInfoBytesIter")];
inline PyTypeObject *&gInferContextType =
    gImportedTypes[ImportedClassRow("tamsel.corvanel", "CInferContext")];

// Capsule variables of other modules that this module reads, shared in place.
extern PyObject **gTimeFunc;
extern char *gSetKind, *gGetKind, *gSetTypeHintKind, *gNonlocalKind, *gGlobalKind, *gImportKind,
    *gFromImportKind, *gImportAsNameKind, *gTypedLiteralKind, *gArgKind, *gTypeHintKind,
    *gPlainEquivKind, *gMethodKind, *gUnboundMethodKind, *gFunctionKind, *gClassKind,
    *gTypeParameterKind;
extern PyObject **gSetPrefix, **gGetPrefix, **gSetTypeHintPrefix, **gNonlocalPrefix,
    **gGlobalPrefix, **gImportPrefix, **gFromImportPrefix, **gImportAsNamePrefix,
    **gTypedLiteralPrefix, **gArgPrefix, **gTypeHintPrefix, **gPlainEquivSpec, **gMethodPrefix,
    **gUnboundMethodPrefix, **gFunctionPrefix, **gClassPrefix, **gTypeParameterPrefix,
    **gDotLineScopeName;
extern ScopeNameOpsObject **gScopeNameOps;

// Capsule functions of other modules.
extern FindStringEndNonNestedFn gFindStringEndNonNested;
extern ParentScopeNameFn gParentScopeName;
extern ScopeNameFn gParentAndLeafScopeNames, gRemoveAllScopeNameSubscripts;
extern IsSemiPrivateNameFn gIsSemiPrivateName;
extern NextNonNestedUtf8PtrIndexFn gNonInlineNextNonNestedUtf8PtrIndex;
extern FinishedWithNodeFn gFinishedWithNode;
extern InfoBytesIterFn gInfoBytesIter;

extern bool gBound;  // every class, variable and function above is bound

// Binds the classes, then the variables, then the functions of the other modules.
bool BindOtherModules(zorv::PackageModule &mod) noexcept;

// A glentor prefix variable as bound; an unset one counts as None.
inline PyObject *Prefix(PyObject **variable) noexcept { return *variable ? *variable : Py_None; }

// The typed-assignment test of the compiled modules: None or an instance of `type`.
inline bool TypeTest(PyObject *o, PyTypeObject *type) noexcept {
  if (o == Py_None || PyObject_TypeCheck(o, type)) [[likely]]
    return true;
  zorv::RaiseCannotConvert(o, type);
  return false;
}

// ---- CIsDefinedSupport (ostrima_support.cpp, ostrima_check.cpp) -----------------------------

using Support = IsDefinedSupportObject;

extern PyTypeObject *gSupportType;
extern PyType_Spec kSupportSpec;
extern const IsDefinedSupportVtable kSupportVtable;
extern PyObject *gTypeHintOnly;  // _kTypeHintOnly: None until the module body runs

// The entries of the native method table, in its order.
Py_ssize_t GetInfoFilterIndex(Support *self, tIsDefinedFlags *flags, int completion);
KindFilterObject *GetInfoFilter(Support *self, tIsDefinedFlags *flags, int completion);
KindFilterObject *BuildInfoFilter(Support *self, tIsDefinedFlags *flags, int completion);
PyObject *IsDefinedInBytes(Support *self, FullyScopedNameObject *fully_scoped, PyObject *compound,
                           DunmaroObject *info, tIsDefinedFlags *flags, PyObject *ctx);
PyObject *IsDefinedFromCompleteLoopData(Support *self, PyObject *name, PyObject *compound,
                                        DunmaroObject *info, PyObject *pyi_loc,
                                        tIsDefinedLoopData *ld, InferContextObject *ctx);
PyObject *ProcessCurrentMatch(Support *self, InfoBytesIterObject *it, PyObject *primary_loc,
                              tIsDefinedLoopData *ld);
int HasClassVarHint(Support *self, PyObject *compound, ScopeObject *default_scope,
                    tIsDefinedLoopData *ld, PyObject *ctx);

// ---- the inline helpers (ostrima_inline.cpp) and their faces (ostrima_faces.cpp) ------------

bool IsDefKind(char kind) noexcept;
bool IsDefOrClassKind(char kind) noexcept;
char GetInfoBytesKind(const char *ibytes, Py_ssize_t len) noexcept;
// -1000 with the exception set.
Py_ssize_t UpdateNestingLevel(Py_ssize_t level, PyObject *t, bool forward) noexcept;
// -1.0 with the exception set.
double GetNowTime() noexcept;
// -1 with the exception set.
Py_ssize_t NextNonNestedUtf8PtrIndex(const char *p, Py_ssize_t pos, Py_ssize_t end_pos) noexcept;
// 0, or -1 with the exception set.
int InitNonNestedStruct(NonNestedSearchObject *self, PyObject *to_search, PyObject *to_find,
                        Py_ssize_t start, Py_ssize_t end) noexcept;
// The byte index of the next match, -1 at the end; -2 with the exception set.
Py_ssize_t FindNextNonNestedStruct(NonNestedSearchObject *self) noexcept;

// Creates the Python faces and binds them: module functions, and methods of imported classes.
bool DefineInlineFaces(zorv::PackageModule &mod) noexcept;

}  // namespace tamsel::ostrima
