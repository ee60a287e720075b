// The tables of what the module imports from PyQt6, kept intact until an import succeeds.
#pragma once

#include <Python.h>

#include "sip.h"

namespace harlune {

// The binding layer resolves a module's imports in place: each name in the tables of imported
// types, error handlers and exceptions is overwritten with what it names. A first attempt that
// fails part-way (a PyQt6 module that cannot be imported) would leave the next attempt reading
// pointers as names. So the binding layer works on a copy, and the generated tables, which the
// generated code reads, take the results only once the module is complete.

// Before the module is exported: hands the binding layer a fresh copy of the generated tables.
// False with MemoryError set.
bool StageImportTables(sipExportedModuleDef *module);

// Once the module is initialised: copies what was resolved into the generated tables and hands
// those back to the binding layer.
void PublishImportTables(sipExportedModuleDef *module);

}  // namespace harlune
