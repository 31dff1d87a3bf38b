// Where the running program lives and how a directory becomes absolute. One file per OS:
// platform_paths_posix.cpp (/proc/self/exe, getcwd, $XDG_CACHE_HOME) and
// platform_paths_win32.cpp.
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

// The folder for this user's caches (no trailing separator), which other accounts cannot
// write into: the self-update keeps the launcher packages it will run there. POSIX:
// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache (the home directory from
// the user database when HOME is unset or relative). Windows: the local application data
// folder. The folder may not exist yet. False when no home directory is known.
bool user_cache_directory(std::string* out);

}  // namespace kex
