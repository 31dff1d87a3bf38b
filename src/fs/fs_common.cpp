// The parts of the file primitives that need no OS call: derived names and the
// operations that are plain compositions of other primitives.
#include <cstring>
#include <string>

#include "fs/fs.h"

namespace kex {

bool fs_pending_sibling(const char* path, std::string* out) {
  static constexpr char kSuffix[] = ".pending";
  size_t n = std::strlen(path);
  if (n >= PATH_MAX_BYTES || n + sizeof(kSuffix) > PATH_MAX_BYTES) return false;
  out->assign(path, n);
  out->append(kSuffix);
  return true;
}

bool fs_size_equals(const char* path, int64_t expected) { return fs_file_size(path) == expected; }

bool fs_make_parent_dirs(const char* path) {
  size_t n = std::strlen(path);
  if (n >= PATH_MAX_BYTES) return false;
  size_t cut = n;
  for (size_t i = n; i > 0; --i) {
    if (fs_is_separator(path[i - 1])) {
      cut = i - 1;
      break;
    }
  }
  if (cut == n) return false;       // a bare name has no parent to create
  if (cut == 0) return true;        // the parent is the file-system root
  std::string parent(path, cut);
  return fs_make_dirs(parent.c_str());
}

}  // namespace kex
