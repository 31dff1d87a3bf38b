// Joining many relative paths under one root with the rules of path_join_under, for passes
// over every file of a release.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fs/fs.h"
#include "fs/path_rules.h"

namespace kex {

// Joins relative paths under a root with the rules of path_join_under (a safe path, short
// enough for a path buffer, valid UTF-8, no link below the root), except for the last
// component, which the caller's own query of the file looks at anyway (fs_file_info and
// fs_kind do not follow a final link). path_join_under asks the file system about every
// directory on the way of every file; 100,000 files share a few hundred directories, so
// here each directory is asked about once per joiner, and a pass over a release costs about
// one attribute query per file.
//
// A directory found not to be a link is trusted for the joiner's lifetime: use one joiner
// per pass, over a tree that nothing else changes meanwhile. Not thread-safe; one per thread.
class PathJoiner {
 public:
  explicit PathJoiner(const char* root) : root_(root) {}

  // *out = root + separator + rel (in native separators). False when rel breaks a rule.
  bool join(const std::string& rel, std::string* out);

  // What path_check_file_target(root, rel, where) says, asking the file system about each
  // directory once per joiner. The last component is looked at every time, except below
  // a directory known to be missing. On kClear, *out holds root + separator + rel and
  // *size the size of the regular file there, or -1 when there is none.
  PathTarget check_file_target(const std::string& rel, std::string* out, std::string* where, int64_t* size);

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // root + separator + rel in native separators; false when rel breaks a rule.
  bool join_text(const std::string& rel, std::string* out) const;
  // Where rel starts in a joined path: a root that ends in its separator gets no second.
  size_t rel_start_in_join() const;
  // What each folder below the root was found to be when first asked about (missing ones
  // included).
  FsKind dir_kind(std::string_view dir);

  std::string root_;
  std::unordered_map<std::string, FsKind, StringHash, std::equal_to<>> dir_kinds_;
};

}  // namespace kex
