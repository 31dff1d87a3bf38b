#include "install/new_folders.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "fs/ascii.h"
#include "fs/fs.h"

namespace kex {
namespace {

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

std::vector<std::string> missing_top_folders(const std::string& root, const std::vector<std::string>& paths) {
  std::unordered_map<std::string, FsKind> kinds;  // folder (relative) -> what the game directory has there
  auto kind_of = [&](std::string_view rel) -> FsKind {
    auto known = kinds.find(std::string(rel));
    if (known != kinds.end()) return known->second;
    std::string path = root;
    if (path.empty() || !fs_is_separator(path.back())) path.push_back(kNativeSeparator);
    const size_t start = path.size();
    path.append(rel);
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(), '/', kNativeSeparator);
    return kinds.emplace(std::string(rel), fs_kind(path.c_str())).first->second;
  };

  std::vector<std::string> tops(paths.size());
  std::unordered_map<std::string, std::string> spelling;  // folded top -> its first spelling
  std::unordered_set<std::string> clashing;               // folded tops spelt two ways
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& rel = paths[i];
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      const std::string_view folder(rel.data(), slash);
      const FsKind kind = kind_of(folder);
      if (kind == FsKind::kDirectory) continue;
      // Letter case beyond ASCII is compared by some file systems and not others: such a
      // folder moves file by file, which works under either rule.
      if (kind == FsKind::kMissing && ascii_only(folder)) {
        tops[i].assign(folder);
        auto [at, added] = spelling.emplace(folded(folder), tops[i]);
        if (!added && at->second != tops[i]) clashing.insert(at->first);
      }
      break;
    }
  }
  if (!clashing.empty()) {
    for (std::string& top : tops) {
      if (!top.empty() && clashing.count(folded(top)) != 0) top.clear();
    }
  }
  return tops;
}

}  // namespace kex
