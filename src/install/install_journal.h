// The install journal and its recovery.
//
// Both installs (full packages and incremental) change the game directory as one
// transaction (install_transaction.h). New files are prepared under a staging directory
// beside the game, a journal listing every change is made durable, every file that will be
// replaced or deleted is moved into the backup folder, the journal is made durable again
// saying that the backups are complete, and only then are files switched into place. The transaction ends when the journal is deleted. A failure after the journal
// exists rolls the client back at once; a crash leaves the journal behind for
// journal_recover at the start of the next install, and the game launch refuses to start
// while it exists.
//
// Layout under the game root:
//   .update.lock                     held for the whole install; stays on disk, empty
//   .native-update/                  the transaction directory
//   .native-update/stage/...         new files by relative path
//   .native-update/backup/...        the files that existed before, moved here
//   .native-update/journal.json      the journal: {"phase"?,"changes":[{"path","kind"?,"existed","size"?}]}
//   .simple-files-state.json         the incremental install's file state cache
//   .update-result.json              the install result, written before the commit
//
// The documents an install writes itself after the switch (the install result, and the
// file state cache of an incremental install) are listed in the journal after every file
// the switch touches and backed up like game files, so a rollback also puts back the
// documents that described the old client. Otherwise a rolled-back client would be taken
// for the new release and never be offered the update again, and a cache would vouch for
// files of a release that is no longer there.
//
// Every operation here runs on the installing thread; exclusion between processes comes
// from ".update.lock".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/error_buffer.h"
#include "fs/fs.h"
#include "json/json_doc.h"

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
// The incremental install's record of the shared files it installed: size, time and
// digest of each, so that the next update need not read unchanged files.
inline constexpr char kFileStateCacheName[] = ".simple-files-state.json";

// The running-game check as the installs and the update make it, with its message. A
// client program that is a link inside the game directory cannot be vouched for and
// would count as running; it is refused as the link it is instead.
bool check_client_not_running(const std::string& root, const ErrorBuffer& err);

// The kind of a change that moves a whole staged folder into a place the game directory
// had nothing at: {"path": "Data/new", "kind": "folder"}, without "existed" or "size".
// Rolling back moves the folder back into the staging area, or removes it when that
// cannot be done; a folder still in the staging area was never switched. A launcher that
// predates folder moves refuses such a journal (it requires "existed" of every change)
// and changes nothing, so the game directory waits for a launcher that can recover it.
inline constexpr char kJournalFolderKind[] = "folder";

// One file (or, with kJournalFolderKind, one folder) the install touches, in switch order.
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

// path_join_under into a string: rel joined under root, no link on the way inside root.
bool install_join_under(const std::string& root, const char* rel, std::string* out);

// The backup's name under the transaction directory: "backup/" followed by rel. False
// when that reaches kBackupNameMaxBytes.
bool journal_backup_name(const std::string& rel, std::string* out);

// How far the backups of a transaction are. While they are being made the journal says
// so ("phase": "backing-up"): each file that existed is then either still in its place or
// in the backup folder, nothing new has been switched in, and a rollback only moves back
// what is in the backup folder. Once every backup is in place the journal is written again
// without a phase, and a rollback restores every file and removes the new ones.
enum class JournalPhase { kBackingUp, kBackedUp };

// The journal document for changes (members in the order path, kind, existed, size);
// null on allocation failure.
JsonPtr journal_build(const std::vector<JournalChange>& changes, JournalPhase phase = JournalPhase::kBackedUp);

// Builds the journal document for changes (members in the order path, kind, existed,
// size). Empty on allocation failure.
std::string journal_document(const std::vector<JournalChange>& changes);

}  // namespace kex
