// The function table of the interface record (words 29 to 240). Not exported.
#ifndef ZORV_XPY_FUNCTION_TABLE_H
#define ZORV_XPY_FUNCTION_TABLE_H

namespace xpy {

// Fills words 29 to 240 for the detected generation (2 or 3). False when a data word could not
// be filled: every later user relies on those.
bool FillTable(const char *dll_name, int generation) noexcept;

}  // namespace xpy

#endif
