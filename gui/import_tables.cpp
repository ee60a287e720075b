#include "import_tables.h"

#include <cstdlib>
#include <cstring>

namespace {

// Written under the import lock, by the module's init function only.
sipImportedModuleDef *gGenerated = nullptr;  // the tables as generated; read by the generated code
sipImportedModuleDef *gStaged = nullptr;     // the binding layer's copy for the current attempt
size_t gModuleCount = 0;

// Entries of a table, the null name that ends it included.
template <typename Entry>
size_t EntryCount(const Entry *table, const char *Entry::*name) {
  size_t n = 0;
  while (table[n].*name) ++n;
  return n + 1;
}

template <typename Entry>
bool CopyTable(Entry *&copy, const Entry *table, const char *Entry::*name) {
  copy = nullptr;
  if (!table) return true;
  const size_t bytes = EntryCount(table, name) * sizeof(Entry);
  copy = static_cast<Entry *>(std::malloc(bytes));
  if (!copy) return false;
  std::memcpy(copy, table, bytes);
  return true;
}

// The generated table's own names give the length: they are intact until published.
template <typename Entry>
void CopyBack(Entry *table, const Entry *resolved, const char *Entry::*name) {
  if (table) std::memcpy(table, resolved, EntryCount(table, name) * sizeof(Entry));
}

void FreeTables(sipImportedModuleDef *modules) {
  if (!modules) return;
  for (size_t i = 0; i < gModuleCount; ++i) {
    std::free(modules[i].im_imported_types);
    std::free(modules[i].im_imported_veh);
    std::free(modules[i].im_imported_exceptions);
  }
  std::free(modules);
}

}  // namespace

namespace harlune {

bool StageImportTables(sipExportedModuleDef *module) {
  if (!gGenerated) {
    gGenerated = module->em_imports;
    if (!gGenerated) return true;  // nothing imported
    while (gGenerated[gModuleCount].im_name) ++gModuleCount;
  }
  auto *staged = static_cast<sipImportedModuleDef *>(
      std::calloc(gModuleCount + 1, sizeof(sipImportedModuleDef)));
  bool ok = staged != nullptr;
  for (size_t i = 0; ok && i < gModuleCount; ++i) {
    const sipImportedModuleDef &from = gGenerated[i];
    staged[i].im_name = from.im_name;
    ok = CopyTable(staged[i].im_imported_types, from.im_imported_types,
                   &sipImportedTypeDef::it_name) &&
         CopyTable(staged[i].im_imported_veh, from.im_imported_veh,
                   &sipImportedVirtErrorHandlerDef::iveh_name) &&
         CopyTable(staged[i].im_imported_exceptions, from.im_imported_exceptions,
                   &sipImportedExceptionDef::iexc_name);
  }
  if (!ok) {
    FreeTables(staged);
    PyErr_NoMemory();
    return false;
  }
  // The copy of a failed attempt is no longer referred to once the module points at the new one.
  module->em_imports = staged;
  FreeTables(gStaged);
  gStaged = staged;
  return true;
}

void PublishImportTables(sipExportedModuleDef *module) {
  if (!gStaged) return;
  for (size_t i = 0; i < gModuleCount; ++i) {
    CopyBack(gGenerated[i].im_imported_types, gStaged[i].im_imported_types,
             &sipImportedTypeDef::it_name);
    CopyBack(gGenerated[i].im_imported_veh, gStaged[i].im_imported_veh,
             &sipImportedVirtErrorHandlerDef::iveh_name);
    CopyBack(gGenerated[i].im_imported_exceptions, gStaged[i].im_imported_exceptions,
             &sipImportedExceptionDef::iexc_name);
  }
  module->em_imports = gGenerated;
  FreeTables(gStaged);
  gStaged = nullptr;
}

}  // namespace harlune
