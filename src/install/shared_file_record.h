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
};

}  // namespace kex
