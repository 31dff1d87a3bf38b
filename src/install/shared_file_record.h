// One shared file of a release as the incremental install sees it. The update pipeline
// fills these from the shared-files manifest; the install only reads them.
#pragma once

#include <cstdint>

namespace kex {

// What the incremental install gets for every manifest file. The pointers borrow from the
// entry at the same index and stay valid as long as the manifest that holds both.
struct SharedFileRecord {
  const char* path = nullptr;
  const char* sha256 = nullptr;
  int64_t size = 0;
  // Set by the update for a file it found correct on disk and does not bring: the
  // last-write time the file had when it was checked. The state cache remembers that
  // time rather than the one the file has at the switch, so a file written to since it
  // was checked is read again by the next update.
  bool checked = false;
  int64_t checked_mtime = 0;
};

}  // namespace kex
