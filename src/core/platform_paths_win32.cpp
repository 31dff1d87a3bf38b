// Program paths on Windows. Placeholder until the Win32 side is written.
#include "core/platform_paths.h"

namespace kex {

bool launcher_exe_path(std::string*) { return false; }
bool launcher_exe_dir(std::string*) { return false; }
bool current_directory(std::string*) { return false; }
bool full_path_name(const char*, std::string*) { return false; }
bool user_cache_directory(std::string*) { return false; }

}  // namespace kex
