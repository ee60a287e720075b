// Native declarations of the source-analysis package's own modules that tamsel.ostrima binds to
// (the inference engine and its helpers): the parts of their instance records and native method
// tables that this system reads or calls, their optional-argument records, and their capsule
// signature strings. Each record is given up to the last field this system uses; the owning
// module may carry more fields after it (the expected instance sizes are the importers' test).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tamsel::analysis {

// An object field of an outside record as this system reads it, borrowed: the generated classes
// hold None where nothing was set, and a field left NULL all the same counts as None.
template <class T>
inline PyObject *FieldOrNone(T *field) noexcept {
  return field ? reinterpret_cast<PyObject *>(field) : Py_None;
}

// ---- tamsel._trevalo ------------------------------------------------------------------------

// The state of one bracket-aware search; its address is what _FindStringEndNonNested receives.
struct tNonNestedStruct {
  const char *text;  // NULL when there is nothing to search
  const char *find;
  Py_ssize_t find_len;
  char first;  // set only when find_len > 0
  Py_ssize_t pos;
  Py_ssize_t end;  // exclusive
  std::int32_t level;
};
static_assert(offsetof(tNonNestedStruct, find) == 8);
static_assert(offsetof(tNonNestedStruct, find_len) == 16);
static_assert(offsetof(tNonNestedStruct, first) == 24);
static_assert(offsetof(tNonNestedStruct, pos) == 32);
static_assert(offsetof(tNonNestedStruct, end) == 40);
static_assert(offsetof(tNonNestedStruct, level) == 48);
static_assert(sizeof(tNonNestedStruct) == 56);

struct NonNestedSearchObject {
  PyObject_HEAD
  PyObject *fBytes;  // the searched bytes, or None
  PyObject *fStr;    // the searched str, or None
  tNonNestedStruct fSearch;
  PyObject *fFindBytes;  // the searched-for bytes, which fSearch.find points into
};
static_assert(offsetof(NonNestedSearchObject, fBytes) == 16);
static_assert(offsetof(NonNestedSearchObject, fStr) == 24);
static_assert(offsetof(NonNestedSearchObject, fSearch) == 32);
static_assert(offsetof(NonNestedSearchObject, fFindBytes) == 88);

struct LoggerObject;
struct OptArgsLog {
  int n;
  PyObject *args;  // tuple or None
};
static_assert(offsetof(OptArgsLog, args) == 8);

struct LoggerVtable {
  PyObject *(*Log)(LoggerObject *self, int level, PyObject *s, PyObject *args, int skip_dispatch);
  PyObject *(*Log1)(LoggerObject *self, PyObject *s, int skip_dispatch, OptArgsLog *opt);
  PyObject *(*Log2)(LoggerObject *self, PyObject *s, int skip_dispatch, OptArgsLog *opt);
  PyObject *(*Log3)(LoggerObject *self, PyObject *s, int skip_dispatch, OptArgsLog *opt);
};

struct LoggerObject {
  PyObject_HEAD
  const LoggerVtable *vtab;
};

using FindStringEndNonNestedFn = Py_ssize_t (*)(tNonNestedStruct *, Py_ssize_t);

// ---- tamsel.glentor -------------------------------------------------------------------------

struct KindFilterObject {
  PyObject_HEAD
  int fKinds[256];  // non-zero: the kind byte of that value is selected
};
static_assert(offsetof(KindFilterObject, fKinds) == 16);

struct FullyScopedNameObject {
  PyObject_HEAD
  PyObject *name;
};
static_assert(offsetof(FullyScopedNameObject, name) == 16);

struct ScopeObject;
struct OptArgsExprIn {
  int n;
  int type_hint;
};

struct ScopeVtable {
  FullyScopedNameObject *(*ExprIn)(ScopeObject *self, PyObject *expr, int skip_dispatch,
                                   OptArgsExprIn *opt);
};

struct ScopeObject {
  PyObject_HEAD
  const ScopeVtable *vtab;
  PyObject *name;                 // str or None
  PyObject *_fUnspecializedName;  // None until first computed
  PyObject *loc;
};
static_assert(offsetof(ScopeObject, vtab) == 16);
static_assert(offsetof(ScopeObject, name) == 24);
static_assert(offsetof(ScopeObject, _fUnspecializedName) == 32);
static_assert(offsetof(ScopeObject, loc) == 40);

struct ScopeNameOpsObject;
struct ScopeNameOpsVtable {
  // 1 or 0; -2 with the exception set.
  int (*NamesMatch)(ScopeNameOpsObject *self, PyObject *name, PyObject *other, int max_parts,
                    int ignore_subscripts, int skip_dispatch);
};
struct ScopeNameOpsObject {
  PyObject_HEAD
  const ScopeNameOpsVtable *vtab;
};

struct OptArgsParentScopeName {
  int n;
  Py_ssize_t levels;
};
struct OptArgsFullyScopedNameWithScope {
  int n;
  PyObject *loc;
};
struct OptArgsIsSemiPrivateName {
  int n;
  int allow_dunder;
};

using ParentScopeNameFn = PyObject *(*)(PyObject *, int, OptArgsParentScopeName *);
using ScopeNameFn = PyObject *(*)(PyObject *, int);
using FullyScopedNameWithScopeFn = FullyScopedNameObject *(*)(ScopeObject *, PyObject *, int,
                                                              OptArgsFullyScopedNameWithScope *);
using IsSemiPrivateNameFn = int (*)(PyObject *, int, OptArgsIsSemiPrivateName *);
using NextNonNestedUtf8PtrIndexFn = Py_ssize_t (*)(const char *, Py_ssize_t, Py_ssize_t, int);

// ---- tamsel.ambrolin ------------------------------------------------------------------------

struct AmbrolinObject;
struct AmbrolinVtable {
  int (*IsPyiLocation)(AmbrolinObject *self, PyObject *loc, int skip_dispatch);  // -2: failure
  int (*IsBuiltinLoc)(AmbrolinObject *self, PyObject *loc, int skip_dispatch);   // -2: failure
  PyObject *(*GetPyiLocation)(AmbrolinObject *self, PyObject *loc, int skip_dispatch);
  PyObject *(*ClearCaches)(AmbrolinObject *self, int skip_dispatch);
  PyObject *(*_LoadBuiltinLoc)(AmbrolinObject *self, int skip_dispatch);
};
struct AmbrolinObject {
  PyObject_HEAD
  const AmbrolinVtable *vtab;
  PyObject *_fBuiltinLoc;  // None until loaded
};
static_assert(offsetof(AmbrolinObject, _fBuiltinLoc) == 24);

// ---- tamsel.norrasp -------------------------------------------------------------------------

struct NodeObject {
  PyObject_HEAD
};
using FinishedWithNodeFn = PyObject *(*)(NodeObject *, Py_ssize_t);

// ---- tamsel.dunmaro -------------------------------------------------------------------------

struct DunmaroKeyObject {
  PyObject_HEAD
  PyObject *for_loc;
  PyObject *for_scope;
};
static_assert(offsetof(DunmaroKeyObject, for_loc) == 16);
static_assert(offsetof(DunmaroKeyObject, for_scope) == 24);

struct DunmaroObject;
struct OptArgsGetInfoBytes {
  int n;
  PyObject *default_;
  int inst;
};
static_assert(offsetof(OptArgsGetInfoBytes, default_) == 8);
static_assert(offsetof(OptArgsGetInfoBytes, inst) == 16);

struct DunmaroVtable {
  PyObject *(*GetInfoBytes)(DunmaroObject *self, PyObject *name, int skip_dispatch,
                            OptArgsGetInfoBytes *opt);
};
struct DunmaroObject {
  PyObject_HEAD
  const DunmaroVtable *vtab;
  DunmaroKeyObject *key;  // or None
};
static_assert(offsetof(DunmaroObject, key) == 24);

// ---- tamsel.tennabre ------------------------------------------------------------------------

struct TypingGenericSupportObject;
struct TypingGenericSupportVtable {
  PyObject *(*GetSpecialFormCanonicalName)(TypingGenericSupportObject *self, PyObject *expr,
                                           PyObject *ctx, int skip_dispatch);
};
struct TypingGenericSupportObject {
  PyObject_HEAD
  const TypingGenericSupportVtable *vtab;
};

// ---- tamsel.mardovan ------------------------------------------------------------------------

struct MardovanObject;
struct OptArgsSingleResolvedIter {
  int n;
  PyObject *info_filter;
  PyObject *ctx;
};
struct MardovanVtable {
  PyObject *(*SingleResolvedIter)(MardovanObject *self, PyObject *compound_ibytes, PyObject *loc,
                                  PyObject *scope_name, int skip_dispatch,
                                  OptArgsSingleResolvedIter *opt);
};
struct MardovanObject {
  PyObject_HEAD
  const MardovanVtable *vtab;
  TypingGenericSupportObject *_fTypingGenericSupport;  // or None
};
static_assert(offsetof(MardovanObject, _fTypingGenericSupport) == 24);

// ---- tamsel.pallevar ------------------------------------------------------------------------

struct InfoBytesIterObject;
struct InfoBytesIterVtable {
  int (*AdvanceToNext)(InfoBytesIterObject *self);    // 1 while a match is current; -2: failure
  char (*GetCurrentKind)(InfoBytesIterObject *self);  // -1 with the exception set
  PyObject *(*GetCurrentLoc)(InfoBytesIterObject *self);
  PyObject *(*Done)(InfoBytesIterObject *self);
};
struct InfoBytesIterObject {
  PyObject_HEAD
  const InfoBytesIterVtable *vtab;
};

struct OptArgsInfoBytesIter {
  int n;
  PyObject *info_filter;
};
using InfoBytesIterFn = PyObject *(*)(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *,
                                      int, OptArgsInfoBytesIter *);

// ---- tamsel.corvanel ------------------------------------------------------------------------

struct InferContextObject {
  PyObject_HEAD
  std::int64_t fIsolationDepth;
  PyObject *fIsolationReasons;  // dict or None
};
static_assert(offsetof(InferContextObject, fIsolationDepth) == 16);
static_assert(offsetof(InferContextObject, fIsolationReasons) == 24);

// ---- capsule signature strings --------------------------------------------------------------

namespace sig {
inline constexpr const char kObject[] = "PyObject *";
inline constexpr const char kChar[] = "char";
inline constexpr const char kSsize[] = "Py_ssize_t";
inline constexpr const char kDouble[] = "double";
inline constexpr const char kScopeNameOps[] = "struct __pyx_obj_6tamsel_7glentor__CScopeNameOps *";
inline constexpr const char kBuiltinTypeNames[] =
    "struct __pyx_obj_6tamsel_7glentor__CBuiltinTypeNames *";
inline constexpr const char kExprOps[] = "struct __pyx_obj_6tamsel_7glentor__CExprOps *";
inline constexpr const char kPackedOps[] = "struct __pyx_obj_6tamsel_7glentor__CPackedOps *";

inline constexpr const char kFindStringEndNonNested[] =
    "Py_ssize_t (struct __pyx_t_6tamsel_8_trevalo_tNonNestedStruct *, Py_ssize_t)";
inline constexpr const char kParentScopeName[] =
    "PyObject *(PyObject *, int __pyx_skip_dispatch, struct "
    "__pyx_opt_args_6tamsel_7glentor_ParentScopeName *__pyx_optional_args)";
inline constexpr const char kScopeNameFunction[] =
    "PyObject *(PyObject *, int __pyx_skip_dispatch)";
inline constexpr const char kFullyScopedNameWithScope[] =
    "struct __pyx_obj_6tamsel_7glentor_CFullyScopedName *(struct "
    "__pyx_obj_6tamsel_7glentor_CScope *, PyObject *, int __pyx_skip_dispatch, struct "
    "__pyx_opt_args_6tamsel_7glentor_FullyScopedNameWithScope *__pyx_optional_args)";
inline constexpr const char kIsSemiPrivateName[] =
    "int (PyObject *, int __pyx_skip_dispatch, struct "
    "__pyx_opt_args_6tamsel_7glentor_IsSemiPrivateName *__pyx_optional_args)";
inline constexpr const char kNonInlineNextNonNestedUtf8PtrIndex[] =
    "Py_ssize_t (char const *, Py_ssize_t, Py_ssize_t, int __pyx_skip_dispatch)";
inline constexpr const char kFinishedWithNode[] =
    "PyObject *(struct __pyx_obj_6tamsel_7norrasp_CNode *, Py_ssize_t)";
inline constexpr const char kInfoBytesIter[] =
    "PyObject *(PyObject *, PyObject *, PyObject *, PyObject *, PyObject *, int "
    "__pyx_skip_dispatch, struct __pyx_opt_args_6tamsel_8pallevar_InfoBytesIter "
    "*__pyx_optional_args)";
}  // namespace sig

}  // namespace tamsel::analysis
