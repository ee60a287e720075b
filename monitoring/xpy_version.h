// Version tests on the bound interpreter. A version is always compared as a (major, minor)
// pair: a minor number alone means nothing across generations.
#ifndef ZORV_XPY_VERSION_H
#define ZORV_XPY_VERSION_H

#include "xpy_c_api.h"

namespace xpy {

inline bool MajorIs(uint32_t want_major) noexcept {
    return global_XPy_C_API_Data.major_version == want_major;
}

// (major, minor) >= (want_major, want_minor)
inline bool VersionAtLeast(uint32_t want_major, int want_minor) noexcept {
    const XPy_C_API_Data &api = global_XPy_C_API_Data;
    return api.major_version > want_major ||
           (api.major_version == want_major && api.minor_version >= want_minor);
}

// major == want_major and minor_lo <= minor <= minor_hi
inline bool VersionIn(uint32_t want_major, int minor_lo, int minor_hi) noexcept {
    const XPy_C_API_Data &api = global_XPy_C_API_Data;
    return api.major_version == want_major && api.minor_version >= minor_lo &&
           api.minor_version <= minor_hi;
}

}  // namespace xpy

#endif
