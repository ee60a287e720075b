// Layouts of the interpreter structures that the binding reads, one field table per version,
// and the start-up steps that turn them into the offsets of the interface record.
#ifndef ZORV_XPY_TABLES_H
#define ZORV_XPY_TABLES_H

#include <stdint.h>

namespace xpy {

struct FieldEntry {
    const char *name;  // NULL ends the table
    int64_t size;      // -1: the object head, or a nested record sized at start-up
};

// Offset of `name` in `table` by natural alignment, the total size for a NULL name, -1 when
// the field is missing or a size before it is unknown.
int64_t FindFieldOffsetMissingOk(const char *name, const FieldEntry *table) noexcept;

struct NamedTable {
    const char *name;
    FieldEntry *table;
};
// Every table, by a short name, for tools that check them against the interpreter's headers.
extern const NamedTable kAllTables[];

extern FieldEntry kModuleDefTable[];

// The binding's own offsets, outside the interface record: on 3.10 the thread state's
// `cframe` pointer and `use_tracing` inside the record it points to; -1 on every other version.
extern int64_t tstate_cframe_310_offset;
extern int64_t cframe_310_use_tracing_offset;

// Object-head offsets (words 5 and 6) for the detected build.
void ComputeHeadOffsets(bool free_threading, bool trace_refs) noexcept;
// Frame, cframe, thread-state and interpreter-state offsets (words 7 to 28) for the version
// already stored in the record.
void ComputeStructOffsets() noexcept;

}  // namespace xpy

#endif
