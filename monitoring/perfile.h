// CPerFile: the monitoring module's record of one source file, with the class's registry by
// canonical pathname and its index by checksum.
#ifndef ZORV_PERFILE_H
#define ZORV_PERFILE_H

#include <stdint.h>

#include "quenvar_state.h"

namespace xpy {

// Instance fields after the object head, in member-table order.
struct PerFileFields {
    PyObject *fCanonicalPathname;
    PyObject *fBpSetByLineno;
    PyObject *fKnownPerCodeObjects;
    PyObject *fChecksum;
};

TypeSpec *PerFileTypeSpec() noexcept;
MemberDef *PerFileMembers() noexcept;

// Exec step: the class, its class attributes and the module attribute; false with the
// exception set.
bool CreatePerFileClass(PyObject *module, MonitoringState *state) noexcept;

// New reference to the registered record (made when missing and `create` says so), None, or
// NULL with the exception set.
PyObject *CPerFile_GetPerFile_direct(MonitoringState *state, PyObject *pathname,
                                     PyObject *create) noexcept;
// Adds the record to (remove 0) or removes it from the checksum index under `checksum` (None:
// the record's own fChecksum). 0, or -1 with the exception set.
int CPerFile_UpdateByChecksum_direct(MonitoringState *state, PyObject *record, PyObject *checksum,
                                     int16_t remove) noexcept;

}  // namespace xpy

#endif
