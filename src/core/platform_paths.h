// Where the running program lives and how a directory becomes absolute. One file per OS:
// platform_paths_posix.cpp (/proc/self/exe, getcwd, $TMPDIR) and platform_paths_win32.cpp.
#pragma once

#include <string>

namespace kex {

// Full path of the running launcher executable. False when it cannot be determined.
bool launcher_exe_path(std::string* out);

// Directory holding the running launcher executable (no trailing separator).
bool launcher_exe_dir(std::string* out);

// The process's current directory.
bool current_directory(std::string* out);

// Makes dir absolute against the current directory without resolving links: "." and
// ".." components and repeated separators are folded lexically, a trailing separator is
// dropped (the file-system root keeps its own). False for invalid UTF-8 or an empty dir.
bool full_path_name(const char* dir, std::string* out);

// The user's temporary folder (no trailing separator).
bool temp_directory(std::string* out);

}  // namespace kex
