#include "install/install_journal.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "fs/path_rules.h"
#include "install/client_identity.h"
#include "install/install_messages.h"
#include "install/net_config.h"
#include "install/running_game.h"
#include "install/vacated_places.h"
#include "json/json_doc.h"

namespace kex {

bool install_join_under(const std::string& root, const char* rel, std::string* out) {
  char buf[PATH_MAX_BYTES];
  if (!path_join_under(root.c_str(), rel, buf, sizeof buf)) return false;
  out->assign(buf);
  return true;
}

namespace {
// The phase of a journal written before the backups are complete.
constexpr char kPhaseBackingUp[] = "backing-up";
}  // namespace

bool journal_backup_name(const std::string& rel, std::string* out) {
  *out = "backup/" + rel;
  return out->size() < kBackupNameMaxBytes;
}

JsonPtr journal_build(const std::vector<JournalChange>& changes, JournalPhase phase) {
  JsonPtr doc(cJSON_CreateObject());
  if (!doc) return nullptr;
  if (phase == JournalPhase::kBackingUp && !cJSON_AddStringToObject(doc.get(), "phase", kPhaseBackingUp)) {
    return nullptr;
  }
  cJSON* array = cJSON_AddArrayToObject(doc.get(), "changes");
  if (!array) return nullptr;
  for (const JournalChange& c : changes) {
    cJSON* item = cJSON_CreateObject();
    if (!item) return nullptr;
    cJSON_AddItemToArray(array, item);
    if (!cJSON_AddStringToObject(item, "path", c.path.c_str())) return nullptr;
    if (!c.kind.empty() && !cJSON_AddStringToObject(item, "kind", c.kind.c_str())) return nullptr;
    if (c.kind == kJournalFolderKind) continue;
    if (!cJSON_AddBoolToObject(item, "existed", c.existed)) return nullptr;
    if (c.existed && !cJSON_AddNumberToObject(item, "size", static_cast<double>(c.size))) return nullptr;
  }
  return doc;
}

namespace {

struct RecoveryStep {
  std::string root_path;
  std::string backup_path;  // empty when the file did not exist before
  std::string staged_path;  // a folder moved in whole: where it came from
  bool record = false;      // the install result or the file state cache
};

// Puts a folder the switch moved in whole back into the staging area. The folder is the
// install's only when the staging area no longer holds it: a move is one rename, so the
// folder is in exactly one of the two places, and a folder in the game directory while
// the staged one is still there belongs to someone else. Moved back rather than removed:
// one rename instead of a removal file by file; the staging area goes with the rest of
// the transaction's leftovers.
bool roll_back_folder(const RecoveryStep& step) {
  if (fs_kind(step.root_path.c_str()) != FsKind::kDirectory || fs_kind(step.staged_path.c_str()) != FsKind::kMissing) {
    return true;
  }
  if (fs_make_parent_dirs(step.staged_path.c_str()) &&
      fs_move_directory(step.root_path.c_str(), step.staged_path.c_str())) {
    return true;
  }
  return fs_remove_tree(step.root_path.c_str());
}

// What a journal may name: what a package may replace, and the three files the installs
// write themselves in places a package never may. Anything else (a save under "UserData",
// the launcher's settings) is no file of an install, whatever the journal claims.
bool recovery_may_touch(const char* rel) {
  return path_is_replaceable(rel) || std::strcmp(rel, kNetConfigFileName) == 0 ||
         std::strcmp(rel, kInstallResultFileName) == 0 || std::strcmp(rel, kFileStateCacheName) == 0;
}

}  // namespace

bool check_client_not_running(const std::string& root, const ErrorBuffer& err) {
  const std::string name = client_exe_name(root.c_str());
  std::string where;
  if (path_check_file_target(root.c_str(), name.c_str(), &where) == PathTarget::kLink) {
    return err.fail_format(kMsgLinkInGameDirFormat, where);
  }
  if (!game_not_running(root.c_str())) return err.fail(kMsgGameRunning);
  return true;
}

std::string journal_document(const std::vector<JournalChange>& changes) {
  JsonPtr doc = journal_build(changes);
  return doc ? json_print(doc.get()) : std::string();
}

bool journal_recover(const char* game_root, const char* transaction_dir) {
  try {
    if (game_root == nullptr || transaction_dir == nullptr) return false;
    const std::string root(game_root);
    const std::string dir(transaction_dir);
    std::string journal;
    if (!install_join_under(dir, kJournalFileName, &journal) || fs_file_size(journal.c_str()) < 0) return true;

    std::string text;
    if (!fs_read_file(journal.c_str(), kJournalMaxBytes, &text)) return false;
    JsonPtr doc = json_parse(text.data(), text.size());
    const cJSON* changes = json_member(doc.get(), "changes");
    if (!cJSON_IsArray(changes)) return false;
    // Without a phase every backup is in place (and the switch may have begun); a journal
    // written while the backups were being made only needs the moved files put back.
    const cJSON* phase = json_member(doc.get(), "phase");
    if (phase != nullptr && !(cJSON_IsString(phase) && std::strcmp(phase->valuestring, kPhaseBackingUp) == 0)) {
      return false;
    }
    const bool backing_up = phase != nullptr;

    // Validate everything before the first file is touched.
    std::vector<RecoveryStep> steps;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, changes) {
      const char* rel = json_string(item, "path");
      RecoveryStep step;
      if (rel == nullptr || !recovery_may_touch(rel) || !install_join_under(root, rel, &step.root_path)) return false;
      const char* kind = json_string(item, "kind");
      if (kind != nullptr && std::strcmp(kind, kJournalFolderKind) == 0) {
        const std::string staged = std::string(kStageDirName) + "/" + rel;
        if (!install_join_under(dir, staged.c_str(), &step.staged_path)) return false;
        if (!backing_up) steps.push_back(std::move(step));
        continue;
      }
      // A journal that does not say clearly whether a file existed must not make the
      // recovery delete it.
      const cJSON* existed = json_member(item, "existed");
      if (!cJSON_IsBool(existed)) return false;
      step.record = std::strcmp(rel, kInstallResultFileName) == 0 || std::strcmp(rel, kFileStateCacheName) == 0;
      if (cJSON_IsTrue(existed)) {
        const int64_t size = json_whole_number(json_member(item, "size"));
        std::string name;
        if (size < 0 || !journal_backup_name(rel, &name) || !install_join_under(dir, name.c_str(), &step.backup_path)) return false;
        if (backing_up) {
          // Moved or not yet moved; a moved file is the player's file whatever its size.
          if (fs_file_size(step.backup_path.c_str()) < 0) continue;
        } else if (fs_file_size(step.backup_path.c_str()) != size) {
          return false;
        }
      } else if (backing_up) {
        continue;  // nothing has been switched in yet: whatever is there is not the install's
      }
      steps.push_back(std::move(step));
    }

    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      bool ok = true;
      if (!it->staged_path.empty()) {
        ok = roll_back_folder(*it);
      } else if (!it->backup_path.empty()) {
        // A file that became a folder: the new files in it are gone by now (they are
        // listed after the deletion that freed the place), and the folders they needed
        // are all that stands where the old file goes back.
        if (fs_kind(it->root_path.c_str()) == FsKind::kDirectory) remove_folder_without_files(it->root_path);
        ok = fs_copy_file(it->backup_path.c_str(), it->root_path.c_str());
      } else {
        // The switch renames files in; a rename cannot turn a folder into a file, so a
        // folder here was never switched and is not the install's to remove. Without
        // this, a release that puts a file where a folder is could never roll back.
        const FsKind kind = fs_kind(it->root_path.c_str());
        if (kind != FsKind::kDirectory && kind != FsKind::kOther) ok = fs_remove_file(it->root_path.c_str());
        // A record the install was writing (through its pending sibling) when it ended
        // goes with its half-written sibling: both are hidden names of the launcher's own.
        std::string pending;
        if (ok && it->record && fs_pending_sibling(it->root_path.c_str(), &pending) &&
            fs_kind(pending.c_str()) == FsKind::kFile) {
          ok = fs_remove_file(pending.c_str());
        }
      }
      if (!ok) return false;
    }
    // The restored files must be on disk before the journal that could restore them again
    // goes away.
    if (!fs_sync_volume(game_root)) return false;
    return fs_remove_file(journal.c_str());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace kex
