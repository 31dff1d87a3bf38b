// The launcher's platform on Windows. Placeholder until the Win32 side is written.
#include "channel/launcher_image_check.h"
#include "channel/launcher_platform.h"

namespace kex {

const char* launcher_platform_key() { return "win-x64"; }
const char* launcher_entry_point() { return "KexLauncher.exe"; }
bool launcher_image_ok(const char* path, int64_t expected_size) { return launcher_pe_image_ok(path, expected_size); }
unsigned long launcher_process_id() { return 0; }
CacheDirStatus private_cache_dir_prepare(const std::string&) { return CacheDirStatus::kCannotCreate; }

}  // namespace kex
