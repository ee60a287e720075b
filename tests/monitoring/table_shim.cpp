// Test-only entry points to the binding's layout tables, for the headers cross-check. Built
// from the same objects as quenvar, into a library of its own that is never installed.
#include <string.h>

#include "xpy_c_api.h"
#include "xpy_tables.h"

extern "C" __attribute__((visibility("default"))) int64_t xpy_test_field(const char *table,
                                                                         const char *field,
                                                                         int64_t ob_type_offset) {
    global_XPy_C_API_Data.ob_type_offset = ob_type_offset;
    for (const xpy::NamedTable *t = xpy::kAllTables; t->name; ++t)
        if (strcmp(t->name, table) == 0)
            return xpy::FindFieldOffsetMissingOk(field, t->table);
    return -2;
}

// The offsets that start-up computes for a version and build, as words 5 to 28.
extern "C" __attribute__((visibility("default"))) void xpy_test_layout(int major, int minor,
                                                                       int free_threading,
                                                                       int trace_refs,
                                                                       int64_t *out) {
    XPy_C_API_Data &api = global_XPy_C_API_Data;
    memset(&api, 0, sizeof api);
    api.major_version = static_cast<uint32_t>(major);
    api.minor_version = minor;
    xpy::ComputeHeadOffsets(free_threading != 0, trace_refs != 0);
    xpy::ComputeStructOffsets();
    memcpy(out, &api.ob_refcnt_offset, 24 * sizeof(int64_t));
}

// The binding's own offsets outside the record, as the last xpy_test_layout left them.
extern "C" __attribute__((visibility("default"))) void xpy_test_own_offsets(int64_t *out) {
    out[0] = xpy::tstate_cframe_310_offset;
    out[1] = xpy::cframe_310_use_tracing_offset;
}

// The offset function over a table given by the caller: `n` entries of names and sizes.
extern "C" __attribute__((visibility("default"))) int64_t xpy_test_custom(const char *const *names,
                                                                          const int64_t *sizes,
                                                                          int n, const char *field,
                                                                          int64_t ob_type_offset) {
    global_XPy_C_API_Data.ob_type_offset = ob_type_offset;
    xpy::FieldEntry table[32] = {};
    if (n < 0 || n >= 32)
        return -2;
    for (int i = 0; i < n; ++i)
        table[i] = {names[i], sizes[i]};
    return xpy::FindFieldOffsetMissingOk(field, table);
}
