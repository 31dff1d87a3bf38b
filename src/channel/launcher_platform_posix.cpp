// The Linux launcher is one ELF executable named "KexLauncher" in the "linux-x64" package.
#include "channel/launcher_platform.h"

#include <unistd.h>

namespace kex {

const char* launcher_platform_key() { return "linux-x64"; }
const char* launcher_entry_point() { return "KexLauncher"; }

}  // namespace kex

#include "channel/launcher_image_check.h"

namespace kex {

bool launcher_image_ok(const char* path, int64_t expected_size) { return launcher_elf_image_ok(path, expected_size); }

}  // namespace kex

namespace kex {

unsigned long launcher_process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace kex
