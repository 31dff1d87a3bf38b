// Quoting of one argument into a Windows command line, the way the system's argument
// splitting undoes it. Portable, so it is tested everywhere.
#pragma once

#include <cstddef>
#include <string>

namespace kex {

inline constexpr size_t CMDLINE_MAX_BYTES = 8192;

// Appends arg, quoted, to *line. False when the result would not fit a command line of
// CMDLINE_MAX_BYTES (terminator included); *line is then of no use.
bool cmdline_append_quoted(std::string* line, const char* arg);

}  // namespace kex
