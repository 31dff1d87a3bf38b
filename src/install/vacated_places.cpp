/*
 * Decides whether a place a new file needs is taken only by things the same install deletes, and
 * removes folders left without files. place_vacated_by joins the relative place under root and, by
 * the verdict, accepts either a file on the deletion list or a folder whose tree holds only such
 * files and folders. holds_only_leaving builds each child's relative path with '/' so it can be
 * looked up in leaving. The removal functions call fs_remove_tree only on folders just found to
 * hold no file, and any listing or join failure gives false or stops.
 */
#include "install/vacated_places.h"

#include <vector>

#include "fs/fs.h"
#include "install/install_journal.h"

namespace kex {
namespace {

// Every file below dir (relative prefix rel) is one that leaves; links and other objects
// are never the install's to clear.
bool holds_only_leaving(const std::string& dir, const std::string& rel, const CaseInsensitivePaths& leaving) {
  std::vector<FsDirEntry> entries;
  // A folder that cannot be listed is not taken as vacated.
  if (!fs_list_directory(dir.c_str(), &entries)) return false;
  for (const FsDirEntry& e : entries) {
    // For rel "Data" and entry "a.txt" this gives "Data/a.txt".
    const std::string child_rel = rel + "/" + e.name;
    std::string child;
    if (!install_join_under(dir, e.name.c_str(), &child)) return false;
    if (e.kind == FsKind::kFile) {
      if (leaving.find(child_rel) < 0) return false;
    } else if (e.kind != FsKind::kDirectory || !holds_only_leaving(child, child_rel, leaving)) {
      return false;
    }
  }
  return true;
}

bool holds_no_file(const std::string& dir) {
  std::vector<FsDirEntry> entries;
  if (!fs_list_directory(dir.c_str(), &entries)) return false;
  for (const FsDirEntry& e : entries) {
    std::string child;
    // Any non-folder, even a file that is leaving, means the folder still holds a file.
    if (e.kind != FsKind::kDirectory || !install_join_under(dir, e.name.c_str(), &child) || !holds_no_file(child)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool place_vacated_by(const std::string& root, PathTarget verdict, const std::string& where,
                      const CaseInsensitivePaths& leaving) {
  std::string path;
  if (!install_join_under(root, where.c_str(), &path)) return false;
  // kNotDirectory wants a leaving file in the way; kNotFile wants a folder of only leaving files
  // and folders. Other verdicts are never vacated.
  switch (verdict) {
    case PathTarget::kNotDirectory:
      return fs_kind(path.c_str()) == FsKind::kFile && leaving.find(where) >= 0;
    case PathTarget::kNotFile:
      return fs_kind(path.c_str()) == FsKind::kDirectory && holds_only_leaving(path, where, leaving);
    default:
      return false;
  }
}

bool remove_folder_without_files(const std::string& dir) {
  const FsKind kind = fs_kind(dir.c_str());
  // Nothing there already counts as removed.
  if (kind == FsKind::kMissing) return true;
  return kind == FsKind::kDirectory && holds_no_file(dir) && fs_remove_tree(dir.c_str());
}

// For root "C:/g" and root_path "C:/g/Data/sub/a.txt", it tries "C:/g/Data/sub", then "C:/g/Data",
// and stops at "C:/g", which is no longer than root.
void remove_emptied_folders(const std::string& root, const std::string& root_path) {
  std::string dir = root_path;
  for (;;) {
    size_t cut = dir.size();
    while (cut > 0 && !fs_is_separator(dir[cut - 1])) --cut;
    // No separator is left, or only a leading one.
    if (cut <= 1) return;
    dir.resize(cut - 1);
    if (dir.size() <= root.size()) return;
    std::vector<FsDirEntry> entries;
    // Stops at the first folder that cannot be listed, is not empty, or cannot be removed, since
    // the folders above it still hold it.
    if (!fs_list_directory(dir.c_str(), &entries) || !entries.empty() || !fs_remove_tree(dir.c_str())) return;
  }
}

}  // namespace kex
