// The transaction protocol both installs follow, and the small pieces they share around
// it: parent folders made once, case-insensitive name sets, space sums.
//
// An install is one InstallTransaction (see install_journal.h for the layout on disk and
// what the journal holds). Its operations run on one thread at a time (the full install
// validates and stages on a thread of its own, then hands the transaction back to the
// caller for the switch); exclusion between processes comes from ".update.lock".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/fs.h"
#include "fs/path_fold_set.h"
#include "fs/path_joiner.h"
#include "fs/path_rules.h"
#include "install/install_journal.h"
#include "install/leftover_removal.h"
#include "install/net_config.h"

namespace kex {

// a + b, held at the largest value instead of wrapping: a space estimate that overflows
// must still refuse the install.
uint64_t saturating_add(uint64_t a, uint64_t b);

// Creates the parent directories of the files an install writes, each directory once:
// thousands of files share a few folders, and asking the file system for the whole chain
// of every file again costs a stat and a failing mkdir per level. Given a base folder
// that exists, every folder below it costs one call: a folder inside one this object
// created is known to be missing and is made at once, any other is looked at first, so
// no mkdir is made that is known to fail. Without a base each folder is made with all
// its parents, as fs_make_parent_dirs does.
class ParentDirs {
 public:
  ParentDirs() = default;
  // base exists; fresh: it was created empty by this install.
  explicit ParentDirs(std::string base, bool fresh = false);
  bool ensure(const std::string& file);
  // The same for a folder itself.
  bool ensure_dir(const std::string& dir);

 private:
  enum class Known : uint8_t { kFound, kCreated };
  bool under_base(const std::string& dir) const;

  std::string base_;
  std::unordered_map<std::string, Known> made_;
};

// Relative paths compared without regard to ASCII case, each with a value: two names that
// differ only in case are one file on the players' file systems. Owns its names; the
// comparison is the one of the manifest and the state cache (PathFoldSet).
class CaseInsensitivePaths {
 public:
  void reserve(size_t n) {
    names_.reserve(n);
    values_.reserve(n);
    if (names_.empty()) set_.reset(n);
  }
  // Adds name with value; false, and nothing changes, when an equal name is present.
  bool insert(std::string_view name, int32_t value = 0);
  // The value stored with the name equal to name, or -1 when there is none.
  int32_t find(std::string_view name) const;

 private:
  std::vector<std::string> names_;
  std::vector<int32_t> values_;
  PathFoldSet set_;  // indexes into names_
};

// The documents an install writes itself between the switch and the commit. Each is
// backed up and listed in the journal after the changes, so a rollback puts back the
// copies that describe the old client.
enum class InstallRecords {
  kResult,               // the install result
  kStateCacheAndResult,  // the file state cache, then the install result
};

// The protocol. Use in this order; the first failure ends the install with the message
// already written:
//   prepare_names  begin  [validate, plan]  make_stage_dirs  [stage]
//   stage_first_install_config (when needed)  back_up_and_journal  check_before_switch
//   [switch with move_into_place, calling roll_back on failure]  [post-switch work]  finish
// The lock is held from begin until the object is destroyed.
class InstallTransaction {
 public:
  explicit InstallTransaction(ErrorBuffer err);
  // Releases the lock. A committed install's leftovers may still be being removed by the
  // worker of leftover_removal.h, under a lock of their own.
  ~InstallTransaction();
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;

  // Joins the lock, transaction, staging and journal names under game_root.
  bool prepare_names(const char* game_root);
  // Creates the game root, takes the lock, checks that the client is not running,
  // recovers an earlier transaction, removes its leftovers and checks the install
  // result's place (check_target).
  bool begin();
  // True when begin found the journal of an interrupted install and rolled it back: the
  // game directory is now the client from before that install, not what the caller may
  // have looked at before calling.
  bool recovered_interrupted_install() const { return recovered_; }

  // Checks, before anything is written, what sits at the place of a file the install
  // will write at rel: a link inside the game directory, a folder where the file goes or
  // a file where a folder is needed each fail with a message naming the place. A
  // switch would fail on them, and nothing the player keeps there is deleted to make
  // room. unsafe_message is the message when rel does not join under the root at all.
  bool check_target(const char* rel, const char* unsafe_message);
  // The same for the many files of one pass: game asks about each directory once. *path
  // gets rel's place under the root, *size the size of the file there (-1 when none).
  bool check_target(PathJoiner* game, const std::string& rel, const char* unsafe_message, std::string* path,
                    int64_t* size);
  // The same, except that a place only the install's own deletions (leaving) stand in
  // counts as clear: a file on the way that is deleted, or a folder that holds nothing
  // else (vacated_places.h).
  bool check_target(const char* rel, const char* unsafe_message, const CaseInsensitivePaths& leaving);

  const std::string& root() const { return root_; }
  const std::string& stage_dir() const { return stage_dir_; }

  bool make_stage_dirs();
  // Joins rel under the staging directory.
  bool stage_path(const char* rel, std::string* out) const;
  // Writes the first-install configuration as "Kex2Config.ini" under the staging directory.
  bool stage_first_install_config(const NetConfig& config);

  // Backs up every change that exists (recording "existed" and "size" into *changes),
  // then the records, and makes the journal durable. record_kind is the "kind" given to
  // the records' own entries: empty for a full install. With kMeasured the caller has
  // filled in "existed" and "size" of the changes from its own look at the game directory
  // (a file that changed since then fails its backup's size check). A client running
  // by then (started while the packages downloaded or were staged) fails with the
  // running-game message before anything is written: the game directory stays as it was.
  enum class Changes { kUnmeasured, kMeasured };
  bool back_up_and_journal(std::vector<JournalChange>* changes, const char* record_kind, InstallRecords records,
                           Changes measured = Changes::kUnmeasured);
  // The second running-game check; rolls back when the client was started meanwhile.
  bool check_before_switch();
  // One step of the switch: renames from over root_path (a path joined under the root),
  // creating its folders first. Not durable by itself: finish makes every switched file
  // durable at once. False without a message; the caller rolls back with its own.
  bool move_into_place(const std::string& from, const std::string& root_path);
  // The same for a whole staged folder whose place under the root is free, listed in the
  // journal as one change of kJournalFolderKind. Nothing of it is left to remove from the
  // staging area afterwards.
  bool move_folder_into_place(const std::string& from, const std::string& root_path);
  // Rolls back after a failure from the switch on. Always returns false, with message
  // when the rollback succeeded and the unfinished-recovery message when it did not.
  bool roll_back(const char* message);
  // Makes the switch durable, writes the install result and commits; rolls back on
  // failure. The transaction directory goes aside at the commit and is removed off the
  // install's way (leftover_removal.h).
  bool finish(const char* version, const char* revision);

 private:
  bool report_target(PathTarget verdict, const std::string& where, const char* unsafe_message);

  ErrorBuffer err_;
  std::string root_;
  std::string lock_path_;
  std::string tx_dir_;
  std::string stage_dir_;
  std::string journal_path_;
  FsLock lock_;
  ParentDirs game_dirs_;
  bool recovered_ = false;
};

}  // namespace kex
