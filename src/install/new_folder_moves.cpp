#include "install/new_folder_moves.h"

#include <new>
#include <utility>

#include "fs/fs.h"
#include "fs/path_joiner.h"
#include "install/new_folders.h"

namespace kex {

NewFolderMoves::NewFolderMoves(const InstallTransaction& tx, std::string shared_stage_dir, const char* shared_kind)
    : tx_(tx), shared_stage_dir_(std::move(shared_stage_dir)), shared_kind_(shared_kind) {}

NewFolderMoves::~NewFolderMoves() {
  try {
    put_back();
  } catch (const std::bad_alloc&) {
    // The files stay in the transaction's staging area and are fetched again.
  }
}

bool NewFolderMoves::gather(std::vector<JournalChange>* changes, size_t from, ParentDirs* staging_dirs) {
  std::vector<std::string> paths;
  paths.reserve(changes->size() - from);
  for (size_t i = from; i < changes->size(); ++i) paths.push_back((*changes)[i].path);
  const std::vector<std::string> tops = missing_top_folders(tx_.root(), paths);

  std::vector<JournalChange> listed;
  listed.reserve(changes->size());
  for (size_t i = 0; i < from; ++i) listed.push_back(std::move((*changes)[i]));
  // Both trees are the install's own and nothing else changes them meanwhile: each folder
  // on the way is asked about once.
  PathJoiner source(shared_stage_dir_.c_str());
  PathJoiner target(tx_.stage_dir().c_str());
  std::string src, dst;
  for (size_t i = from; i < changes->size(); ++i) {
    JournalChange& c = (*changes)[i];
    const std::string& top = tops[i - from];
    if (top.empty()) {
      listed.push_back(std::move(c));
      continue;
    }
    const auto [at, first] = shared_in_.try_emplace(top);
    if (first) listed.push_back(JournalChange{top, kJournalFolderKind, false, 0});
    if (c.kind != shared_kind_) continue;  // staged in its place already
    if (!source.join(c.path, &src) || !target.join(c.path, &dst) || !staging_dirs->ensure(dst) ||
        !fs_rename_file(src.c_str(), dst.c_str())) {
      return false;
    }
    gathered_.push_back(c.path);
    at->second.push_back(std::move(c.path));
  }
  *changes = std::move(listed);
  return true;
}

const std::vector<std::string>& NewFolderMoves::shared_files_in(const std::string& folder) const {
  static const std::vector<std::string> kNone;
  const auto at = shared_in_.find(folder);
  return at == shared_in_.end() ? kNone : at->second;
}

void NewFolderMoves::put_back() {
  if (committed_ || gathered_.empty()) return;
  // While a journal is pending, what is in the staging area belongs to its recovery.
  std::string journal;
  if (!install_join_under(tx_.root(), kJournalRelPath, &journal) || fs_kind(journal.c_str()) != FsKind::kMissing) {
    return;
  }
  PathJoiner source(tx_.stage_dir().c_str());
  PathJoiner target(shared_stage_dir_.c_str());
  ParentDirs target_dirs(shared_stage_dir_);
  std::string src, dst;
  for (const std::string& rel : gathered_) {
    if (!source.join(rel, &src) || fs_file_size(src.c_str()) < 0 || !target.join(rel, &dst) ||
        fs_kind(dst.c_str()) != FsKind::kMissing || !target_dirs.ensure(dst)) {
      continue;
    }
    fs_rename_file(src.c_str(), dst.c_str());
  }
}

}  // namespace kex
