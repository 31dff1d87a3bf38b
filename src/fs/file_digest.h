// The digest of a file that must be a regular file of a known length, for passes that
// check many small files against a release.
#pragma once

#include <cstdint>

#include "fs/sha256.h"

namespace kex {

// Hashes the regular file at path, which must hold exactly expected_size bytes. The final
// component is never followed: a link there fails, as do anything that is not a regular
// file, a file of another length, and a file that cannot be opened or read. On success
// out holds the lowercase hex digest; on failure it is untouched.
//
// Costs one open, one attribute query of the open file, the reads and one close: no second
// walk of the path and no stream buffer, which shows when 100,000 files of a few KiB are
// checked. Thread-safe; each call uses its own descriptor and a stack block.
bool sha256_hex_of_regular_file(const char* path, int64_t expected_size, char* out);

}  // namespace kex
