// Per-file progress of the installs.
#pragma once

#include <cstdint>

namespace kex {

// Called once per staged file: files_done counts from 1 up to files_total, rel_path is the
// relative path ('/' separators) of the file just staged, context is the caller data given
// with the callback. The incremental install also reports while its switch moves changed
// shared files and deletes dropped ones (every 25 files and at the end; see
// incremental_install.h). Called on the thread running the install; never during the
// backup. The update pipeline adapts it into stage-5 progress reports.
using InstallProgressFn = void (*)(int32_t files_done, int32_t files_total, const char* rel_path,
                                   void* context);

}  // namespace kex
