// The install transaction: journal, backups, switch and recovery.
//
// Both installs (full packages and incremental) change the game directory as one
// transaction. New files are prepared under a staging directory beside the game, every
// file that will be replaced or deleted is copied away first, a journal listing every
// change is made durable, and only then are files switched into place. The transaction
// ends when the journal is deleted. A failure after the journal exists rolls the client
// back at once; a crash leaves the journal behind for journal_recover at the start of the
// next install, and the game launch refuses to start while it exists.
//
// Layout under the game root:
//   .update.lock                     held for the whole install; stays on disk, empty
//   .native-update/                  the transaction directory
//   .native-update/stage/...         new files by relative path
//   .native-update/backup/...        copies of the files that existed before
//   .native-update/journal.json      the journal: {"changes":[{"path","kind"?,"existed","size"?}]}
//   .update-result.json              the install result, written before the commit
//
// The install result is itself listed in the journal (after every file the switch
// touches) and backed up like a game file, so a rollback also puts back the result that
// described the old client; otherwise a rolled-back client would be taken for the new
// release and never be offered the update again.
//
// Every operation here runs on the installing thread; exclusion between processes comes
// from ".update.lock".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "install/net_config.h"

namespace kex {

inline constexpr char kUpdateLockName[] = ".update.lock";
inline constexpr char kTransactionDirName[] = ".native-update";
inline constexpr char kStageDirName[] = "stage";
inline constexpr char kJournalFileName[] = "journal.json";
// The journal as seen from the game root, for the launch's pending-transaction check.
inline constexpr char kJournalRelPath[] = ".native-update/journal.json";
inline constexpr int64_t kJournalMaxBytes = 16777216;
// "backup/" plus the relative path must stay below this many bytes.
inline constexpr size_t kBackupNameMaxBytes = 512;

// A caller's message buffer. fail() copies the message, cut at a whole UTF-8 character
// when it does not fit, and returns false so that failure paths read "return err.fail(..)".
struct ErrorBuffer {
  char* data = nullptr;
  size_t size = 0;
  bool fail(const char* message) const;
  // format holds one "%s", which receives arg.
  bool fail_format(const char* format, const std::string& arg) const;
};

// The running-game check as the installs and the update make it, with its message. A
// client program that is a link inside the game directory cannot be vouched for and
// would count as running; it is refused as the link it is instead.
bool check_client_not_running(const std::string& root, const ErrorBuffer& err);

// One file the install touches, in switch order.
struct JournalChange {
  std::string path;   // safe relative path, '/' separators
  std::string kind;   // incremental install: "platform", "shared" or "delete"; full: empty
  bool existed = false;
  int64_t size = 0;   // size of the backup when existed
};

// Rolls back a pending transaction. True when nothing is pending any more: there was no
// journal (or it does not join under transaction_dir), or every change was undone (backups
// copied back, files that did not exist removed, last change first) and the journal was
// deleted. A directory (or another object that is no file) where the journal says a new
// file was created is left alone: the switch cannot have put a file there, so a rollback
// that meets one, before or after the switch, still completes.
// False when the journal cannot be read or parsed, fails validation (a path that does not
// join under the root, a path no install writes: a preserved user file, the launcher's own
// files or hidden names, except the configuration and the install result that installs
// write themselves; a missing or mismatching backup, "existed" that is not a boolean,
// "size" that is not a whole number), or a restore step fails; nothing is changed before
// validation passes, and the journal stays on every failure. Backups are copied, never
// moved, so an interrupted recovery can simply run again.
bool journal_recover(const char* game_root, const char* transaction_dir);

// The protocol both installs follow. Use in this order; the first failure ends the
// install with the message already written:
//   prepare_names  begin  [validate, plan]  make_stage_dirs  [stage]
//   stage_first_install_config (when needed)  back_up_and_journal  check_before_switch
//   [switch, calling roll_back on failure]  [post-switch work]  finish
// The lock is held from begin until the object is destroyed.
class InstallTransaction {
 public:
  explicit InstallTransaction(ErrorBuffer err) : err_(err) {}
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;

  // Joins the lock, transaction, staging and journal names under game_root.
  bool prepare_names(const char* game_root);
  // Creates the game root, takes the lock, checks that the client is not running,
  // recovers an earlier transaction, removes its leftovers and checks the install
  // result's place (check_target).
  bool begin();

  // Checks, before anything is written, what sits at the place of a file the install
  // will write at rel: a link inside the game directory, a folder where the file goes or
  // a file where a folder is needed each fail with a message naming the place. A
  // switch would fail on them, and nothing the player keeps there is deleted to make
  // room. unsafe_message is the message when rel does not join under the root at all.
  bool check_target(const char* rel, const char* unsafe_message);

  const std::string& root() const { return root_; }
  const std::string& stage_dir() const { return stage_dir_; }

  bool make_stage_dirs();
  // Joins rel under the staging directory.
  bool stage_path(const char* rel, std::string* out) const;
  // Writes the first-install configuration as "Kex2Config.ini" under the staging directory.
  bool stage_first_install_config(const NetConfig& config);

  // Backs up every change that exists (recording "existed" and "size" into *changes),
  // then the install result, and makes the journal durable. result_kind is the "kind"
  // given to the install result's own entry: empty for a full install.
  bool back_up_and_journal(std::vector<JournalChange>* changes, const char* result_kind);
  // The second running-game check; rolls back when the client was started meanwhile.
  bool check_before_switch();
  // Rolls back after a failure from the switch on. Always returns false, with message
  // when the rollback succeeded and the unfinished-recovery message when it did not.
  bool roll_back(const char* message);
  // Writes the install result, commits and removes the transaction directory; rolls
  // back on failure.
  bool finish(const char* version, const char* revision);

 private:
  ErrorBuffer err_;
  std::string root_;
  std::string lock_path_;
  std::string tx_dir_;
  std::string stage_dir_;
  std::string journal_path_;
  FsLock lock_;
};

// Builds the journal document for changes (members in the order path, kind, existed,
// size). Empty on allocation failure.
std::string journal_document(const std::vector<JournalChange>& changes);

}  // namespace kex
