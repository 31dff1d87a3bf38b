#include "fs/file_digest.h"

#include "fs/fs.h"

namespace kex {

bool sha256_hex_of_regular_file(const char* path, int64_t expected_size, char* out) {
  // fs_file_info does not follow a final reparse point and answers for regular files only.
  int64_t size = -1;
  if (!fs_file_info(path, &size, nullptr) || size != expected_size) return false;
  char digest[SHA256_HEX_SIZE];
  if (!sha256_hex_of_file(path, digest)) return false;
  for (size_t i = 0; i < SHA256_HEX_SIZE; ++i) out[i] = digest[i];
  return true;
}

}  // namespace kex
