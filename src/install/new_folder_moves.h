// The folders an incremental install moves in whole. A changed shared file waits in the
// update's staging directory, among chunks and parts of other files, so no folder can be
// moved from there. The changed files under a folder the game directory does not have are
// gathered instead into the transaction's staging area, where the program files already
// are (a rename each, on the same volume), and the switch moves each top-most such folder
// with one rename, listed in the journal as one change of kJournalFolderKind in the place of
// its first file. The rollback of such a change, and the refusal of a launcher that predates
// folder moves, are the journal's (install_journal.h).
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "install/install_journal.h"
#include "install/install_transaction.h"

namespace kex {

class NewFolderMoves {
 public:
  // shared_stage_dir: the update's staging directory; shared_kind: the kind of the changes
  // whose files wait there (the others are staged in the transaction's staging area).
  NewFolderMoves(const InstallTransaction& tx, std::string shared_stage_dir, const char* shared_kind);
  // Unless committed: every gathered file that is in the transaction's staging area while
  // no journal is pending (the install failed before its journal, or its rollback moved the
  // folder back) goes back to its place in the update's staging directory, so that a later
  // attempt need not fetch it again. Best effort.
  ~NewFolderMoves();
  NewFolderMoves(const NewFolderMoves&) = delete;
  NewFolderMoves& operator=(const NewFolderMoves&) = delete;

  // Replaces the changes in (*changes)[from..] whose files lie under a folder the game
  // directory does not have (missing_top_folders) by one change of kJournalFolderKind per
  // top-most such folder, in the place of its first file, and moves the shared files among
  // them into the transaction's staging area (staging_dirs: its folders, as known so far).
  // False when one cannot be moved there.
  bool gather(std::vector<JournalChange>* changes, size_t from, ParentDirs* staging_dirs);

  // The shared files a folder change carries, in the order of the changes they replaced.
  const std::vector<std::string>& shared_files_in(const std::string& folder) const;

  // The install committed: nothing goes back.
  void committed() { committed_ = true; }

 private:
  void put_back();

  const InstallTransaction& tx_;
  std::string shared_stage_dir_;
  std::string shared_kind_;
  std::unordered_map<std::string, std::vector<std::string>> shared_in_;  // folder -> its shared files
  std::vector<std::string> gathered_;                                    // in the order they moved
  bool committed_ = false;
};

}  // namespace kex
