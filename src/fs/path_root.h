// Trailing separators of directory paths, and the one a root cannot lose.
#pragma once

#include <string>

namespace kex {

// Removes trailing separators, but keeps the one that makes a root a root: "/" (and "\"
// on Windows), and the "\" of a drive root "X:\". Without it "D:" names the current
// directory of drive D, wherever that is, not the drive's root.
void path_trim_trailing_separators(std::string* path);

// True when path ends in a separator (a root kept whole), so that a join adds none.
bool path_ends_with_separator(const char* path);

}  // namespace kex
