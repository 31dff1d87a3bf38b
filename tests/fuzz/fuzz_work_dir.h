// The scratch directory of a fuzz target that works on files: created on first use,
// removed with everything in it when the run ends normally.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "support/temp_dir.h"

namespace kex::test {

// The code under test makes its writes durable (fsync after a write, syncfs after a
// recovery), as it must. On a disk that costs milliseconds per input, and syncfs flushes
// every other program's writes too, hundreds of times a second. On the memory-backed
// /dev/shm both cost nothing, so it is used whenever it exists.
inline bool prefer_memory_backed_tmpdir() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) && setenv("TMPDIR", "/dev/shm", 1) == 0;
}

inline const TempDir& fuzz_work_dir() {
  static const bool in_memory = prefer_memory_backed_tmpdir();
  static const TempDir dir;
  (void)in_memory;
  return dir;
}

}  // namespace kex::test
