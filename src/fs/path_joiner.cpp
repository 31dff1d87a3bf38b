#include "fs/path_joiner.h"

#include <algorithm>
#include <cstddef>

#include "fs/fs.h"
#include "fs/path_root.h"
#include "fs/path_rules.h"
#include "fs/utf8.h"

namespace kex {

bool PathJoiner::join_text(const std::string& rel, std::string* out) const {
  if (!path_is_safe(rel.c_str())) return false;
  if (root_.size() + rel.size() + 2 >= PATH_MAX_BYTES) return false;
  out->assign(root_);
  if (!path_ends_with_separator(root_.c_str())) out->push_back(kNativeSeparator);
  const size_t rel_start = out->size();
  out->append(rel);
  if (kNativeSeparator != '/') {
    std::replace(out->begin() + static_cast<ptrdiff_t>(rel_start), out->end(), '/', kNativeSeparator);
  }
  return utf8_is_valid(out->data(), out->size());
}

size_t PathJoiner::rel_start_in_join() const {
  return root_.size() + (path_ends_with_separator(root_.c_str()) ? 0 : 1);
}

FsKind PathJoiner::dir_kind(std::string_view dir) {
  auto known = dir_kinds_.find(dir);
  if (known != dir_kinds_.end()) return known->second;
  const std::string path(dir);
  return dir_kinds_.emplace(path, fs_kind(path.c_str())).first->second;
}

bool PathJoiner::join(const std::string& rel, std::string* out) {
  if (!join_text(rel, out)) return false;
  const size_t rel_start = rel_start_in_join();

  size_t last = out->size();
  while (last > rel_start && !fs_is_separator((*out)[last - 1])) --last;
  if (last <= rel_start) return true;  // directly in the root
  // The files of one folder come together: their parent is known after the first.
  auto parent = dir_kinds_.find(std::string_view(out->data(), last - 1));
  if (parent != dir_kinds_.end() && parent->second != FsKind::kLink) return true;
  for (size_t i = rel_start; i < last; ++i) {
    if (!fs_is_separator((*out)[i])) continue;
    const FsKind kind = dir_kind(std::string_view(out->data(), i));
    if (kind == FsKind::kLink) return false;
    // Nothing below a missing folder exists, links included: a tree about to be made
    // (a first install's staging area) costs one question for its top folder, not one per
    // folder.
    if (kind == FsKind::kMissing) return true;
  }
  return true;
}

PathTarget PathJoiner::check_file_target(const std::string& rel, std::string* out, std::string* where,
                                         int64_t* size) {
  if (where) where->assign(rel);
  *size = -1;
  if (!join_text(rel, out)) return PathTarget::kUnsafe;
  const size_t rel_start = rel_start_in_join();
  for (size_t i = rel_start; i <= out->size(); ++i) {
    const bool last = i == out->size();
    if (!last && !fs_is_separator((*out)[i])) continue;
    if (last) {
      if (fs_file_info(out->c_str(), size, nullptr)) return PathTarget::kClear;
      *size = -1;
      const FsKind kind = fs_kind(out->c_str());
      if (kind == FsKind::kMissing) return PathTarget::kClear;
      if (where) where->assign(rel);
      return kind == FsKind::kLink ? PathTarget::kLink : PathTarget::kNotFile;
    }
    const FsKind kind = dir_kind(std::string_view(out->data(), i));
    if (kind == FsKind::kMissing) return PathTarget::kClear;  // nothing below it exists either
    if (kind != FsKind::kDirectory) {
      if (where) where->assign(rel.substr(0, i - rel_start));
      return kind == FsKind::kLink ? PathTarget::kLink : PathTarget::kNotDirectory;
    }
  }
  return PathTarget::kClear;
}

}  // namespace kex
