#include "fs/path_joiner.h"

#include <algorithm>
#include <cstddef>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "fs/utf8.h"

namespace kex {

bool PathJoiner::join(const std::string& rel, std::string* out) {
  if (!path_is_safe(rel.c_str())) return false;
  if (root_.size() + rel.size() + 2 >= PATH_MAX_BYTES) return false;
  out->assign(root_);
  out->push_back(kNativeSeparator);
  const size_t rel_start = out->size();
  out->append(rel);
  if (kNativeSeparator != '/') {
    std::replace(out->begin() + static_cast<ptrdiff_t>(rel_start), out->end(), '/', kNativeSeparator);
  }
  if (!utf8_is_valid(out->data(), out->size())) return false;

  size_t last = out->size();
  while (last > rel_start && !fs_is_separator((*out)[last - 1])) --last;
  if (last <= rel_start) return true;  // directly in the root
  const std::string_view parent(out->data(), last - 1);
  if (clear_dirs_.find(parent) != clear_dirs_.end()) return true;
  for (size_t i = rel_start; i < last; ++i) {
    if (!fs_is_separator((*out)[i])) continue;
    const std::string prefix = out->substr(0, i);
    if (clear_dirs_.count(prefix) != 0) continue;
    if (fs_kind(prefix.c_str()) == FsKind::kLink) return false;
    clear_dirs_.insert(prefix);
  }
  return true;
}

}  // namespace kex
