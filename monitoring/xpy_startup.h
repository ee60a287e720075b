// What the binding's start-up shares with the binding's other exports (the start-up entry
// points themselves are declared with the record, in xpy_c_api.h). Not exported.
#ifndef ZORV_XPY_STARTUP_H
#define ZORV_XPY_STARTUP_H

#include "dprintf.h"

namespace xpy {

// The binding log record (native descriptor only until a file is set).
DPData *BindingLogData() noexcept;

}  // namespace xpy

#endif
