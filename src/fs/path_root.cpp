#include "fs/path_root.h"

#include <cstring>

#include "fs/fs.h"

namespace kex {
namespace {

// Bytes at the start of path that no trimming may take away.
size_t kept_root_length(const std::string& path) {
  const bool letter = path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z');
  if (letter && path[1] == ':' && fs_is_separator(path[2])) return 3;
  return path.empty() || !fs_is_separator(path[0]) ? 0 : 1;
}

}  // namespace

void path_trim_trailing_separators(std::string* path) {
  const size_t keep = kept_root_length(*path);
  while (path->size() > keep && fs_is_separator(path->back())) path->pop_back();
}

bool path_ends_with_separator(const char* path) {
  const size_t n = path == nullptr ? 0 : std::strlen(path);
  return n > 0 && fs_is_separator(path[n - 1]);
}

}  // namespace kex
