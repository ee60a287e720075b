// Native declarations of tamsel.ostrima for the modules that call the definition check: the
// selection and scan records, the instance record of CIsDefinedSupport and its native method
// table. Importers take the class (instance size 48) and its table from the module.
#pragma once

#include <Python.h>

#include <cstddef>

#include "analysis_decls.h"

namespace tamsel {

// Filled by the caller and passed by address. Every field is a boolean.
struct tIsDefinedFlags {
  int include_used;
  int local_only;
  int pyi_only;  // only matches at stub-file locations count; not part of the filter index
  int include_names;
  int include_type_params;
};
static_assert(sizeof(tIsDefinedFlags) == 5 * sizeof(int));

// The scan state of one definition check, on the caller's stack. Every field is a boolean.
struct tIsDefinedLoopData {
  int set_seen;
  int set_seen_in_pyi;
  int hint_set_seen;
  int hint_set_seen_in_pyi;
  int nonlocal_seen;
  int import_seen;
  int import_as_seen;
  int last_was_set_in_pyi;
  int pyi_file_only;  // copied from the selection record's pyi_only
  int arg_seen;
};
static_assert(sizeof(tIsDefinedLoopData) == 10 * sizeof(int));

// Bits of the filter index.
constexpr Py_ssize_t kFilterIncludeNames = 1;
constexpr Py_ssize_t kFilterIncludeTypeParams = 2;
constexpr Py_ssize_t kFilterIncludeUsed = 4;
constexpr Py_ssize_t kFilterLocalOnly = 8;
constexpr Py_ssize_t kFilterCompletionKinds = 16;
constexpr Py_ssize_t kFilterCount = 32;

struct IsDefinedSupportObject;

// Object arguments are borrowed, object results new references (NULL: failure). The int and
// index results fail with -2; test the error indicator as well.
struct IsDefinedSupportVtable {
  Py_ssize_t (*_GetInfoFilterIndex)(IsDefinedSupportObject *self, tIsDefinedFlags *flags_ptr,
                                    int include_completion_kinds);
  analysis::KindFilterObject *(*_GetInfoFilter)(IsDefinedSupportObject *self,
                                                tIsDefinedFlags *flags_ptr,
                                                int include_completion_kinds);
  analysis::KindFilterObject *(*_BuildInfoFilter)(IsDefinedSupportObject *self,
                                                  tIsDefinedFlags *flags_ptr,
                                                  int include_completion_kinds);
  PyObject *(*_IsDefinedInBytes)(IsDefinedSupportObject *self,
                                 analysis::FullyScopedNameObject *fully_scoped,
                                 PyObject *compound_ibytes, analysis::DunmaroObject *info,
                                 tIsDefinedFlags *flags, PyObject *ctx);
  PyObject *(*_IsDefinedFromCompleteLoopData)(IsDefinedSupportObject *self, PyObject *name,
                                              PyObject *compound_ibytes,
                                              analysis::DunmaroObject *info, PyObject *pyi_loc,
                                              tIsDefinedLoopData *is_defined_loop_data_ptr,
                                              analysis::InferContextObject *ctx);
  PyObject *(*ProcessCurrentMatch)(IsDefinedSupportObject *self,
                                   analysis::InfoBytesIterObject *matching_iter,
                                   PyObject *primary_loc,
                                   tIsDefinedLoopData *is_defined_loop_data_ptr);
  int (*HasClassVarHint)(IsDefinedSupportObject *self, PyObject *compound_ibytes,
                         analysis::ScopeObject *default_scope,
                         tIsDefinedLoopData *is_defined_loop_data_ptr, PyObject *ctx);
};
static_assert(sizeof(IsDefinedSupportVtable) == 7 * sizeof(void *));

struct IsDefinedSupportObject {
  PyObject_HEAD
  const IsDefinedSupportVtable *vtab;
  PyObject *_fEngine;          // CMardovan or None
  PyObject *_fLocCache;        // CAmbrolin or None
  PyObject *_fInfoFilterList;  // list of the 32 filters, or None
};
static_assert(offsetof(IsDefinedSupportObject, vtab) == 16);
static_assert(offsetof(IsDefinedSupportObject, _fEngine) == 24);
static_assert(offsetof(IsDefinedSupportObject, _fLocCache) == 32);
static_assert(offsetof(IsDefinedSupportObject, _fInfoFilterList) == 40);
static_assert(sizeof(IsDefinedSupportObject) == 48);

constexpr Py_ssize_t kIsDefinedSupportSize = 48;
constexpr int kIsDefinedIntError = -2;

}  // namespace tamsel
