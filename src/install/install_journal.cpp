#include "install/install_journal.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "fs/path_rules.h"
#include "install/client_identity.h"
#include "install/install_messages.h"
#include "install/running_game.h"
#include "json/json_doc.h"

namespace kex {
namespace {

bool join(const std::string& root, const char* rel, std::string* out) {
  char buf[PATH_MAX_BYTES];
  if (!path_join_under(root.c_str(), rel, buf, sizeof buf)) return false;
  out->assign(buf);
  return true;
}

bool backup_name(const std::string& rel, std::string* out) {
  *out = "backup/" + rel;
  return out->size() < kBackupNameMaxBytes;
}

// The journal as a document; null when memory runs out.
JsonPtr build_journal(const std::vector<JournalChange>& changes) {
  JsonPtr doc(cJSON_CreateObject());
  if (!doc) return nullptr;
  cJSON* array = cJSON_AddArrayToObject(doc.get(), "changes");
  if (!array) return nullptr;
  for (const JournalChange& c : changes) {
    cJSON* item = cJSON_CreateObject();
    if (!item) return nullptr;
    cJSON_AddItemToArray(array, item);
    if (!cJSON_AddStringToObject(item, "path", c.path.c_str())) return nullptr;
    if (!c.kind.empty() && !cJSON_AddStringToObject(item, "kind", c.kind.c_str())) return nullptr;
    if (!cJSON_AddBoolToObject(item, "existed", c.existed)) return nullptr;
    if (c.existed && !cJSON_AddNumberToObject(item, "size", static_cast<double>(c.size))) return nullptr;
  }
  return doc;
}

struct RecoveryStep {
  std::string root_path;
  std::string backup_path;  // empty when the file did not exist before
};

// What a journal may name: what a package may replace, and the two files the install
// writes itself in places a package never may. Anything else (a save under "UserData",
// the launcher's settings) is no file of an install, whatever the journal claims.
bool recovery_may_touch(const char* rel) {
  return path_is_replaceable(rel) || std::strcmp(rel, kNetConfigFileName) == 0 ||
         std::strcmp(rel, kInstallResultFileName) == 0;
}

}  // namespace

bool ErrorBuffer::fail(const char* message) const {
  if (data == nullptr || size == 0) return false;
  size_t n = std::strlen(message);
  if (n >= size) {
    n = size - 1;
    // Never leave half a character at the end: front ends convert the text strictly.
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(data, message, n);
  data[n] = '\0';
  return false;
}

bool ErrorBuffer::fail_format(const char* format, const std::string& arg) const {
  std::string text(std::strlen(format) + arg.size(), '\0');
  const int n = std::snprintf(text.data(), text.size() + 1, format, arg.c_str());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return fail(text.c_str());
}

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
  JsonPtr doc = build_journal(changes);
  return doc ? json_print(doc.get()) : std::string();
}

bool journal_recover(const char* game_root, const char* transaction_dir) {
  try {
    if (game_root == nullptr || transaction_dir == nullptr) return false;
    const std::string root(game_root);
    const std::string dir(transaction_dir);
    std::string journal;
    if (!join(dir, kJournalFileName, &journal) || fs_file_size(journal.c_str()) < 0) return true;

    std::string text;
    if (!fs_read_file(journal.c_str(), kJournalMaxBytes, &text)) return false;
    JsonPtr doc = json_parse(text.data(), text.size());
    const cJSON* changes = json_member(doc.get(), "changes");
    if (!cJSON_IsArray(changes)) return false;

    // Validate everything before the first file is touched.
    std::vector<RecoveryStep> steps;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, changes) {
      const char* rel = json_string(item, "path");
      RecoveryStep step;
      if (rel == nullptr || !recovery_may_touch(rel) || !join(root, rel, &step.root_path)) return false;
      // A journal that does not say clearly whether a file existed must not make the
      // recovery delete it.
      const cJSON* existed = json_member(item, "existed");
      if (!cJSON_IsBool(existed)) return false;
      if (cJSON_IsTrue(existed)) {
        const int64_t size = json_whole_number(json_member(item, "size"));
        std::string name;
        if (size < 0 || !backup_name(rel, &name) || !join(dir, name.c_str(), &step.backup_path)) return false;
        if (fs_file_size(step.backup_path.c_str()) != size) return false;
      }
      steps.push_back(std::move(step));
    }

    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      bool ok = true;
      if (!it->backup_path.empty()) {
        ok = fs_copy_file(it->backup_path.c_str(), it->root_path.c_str());
      } else {
        // The switch renames files in; a rename cannot turn a folder into a file, so a
        // folder here was never switched and is not the install's to remove. Without
        // this, a release that puts a file where a folder is could never roll back.
        const FsKind kind = fs_kind(it->root_path.c_str());
        if (kind != FsKind::kDirectory && kind != FsKind::kOther) ok = fs_remove_file(it->root_path.c_str());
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

bool InstallTransaction::prepare_names(const char* game_root) {
  if (game_root == nullptr || *game_root == '\0') return err_.fail(kMsgInstallPathUnsafe);
  root_ = game_root;
  if (!check_target(kUpdateLockName, kMsgInstallPathUnsafe)) return false;
  std::string where;
  if (path_check_file_target(root_.c_str(), kTransactionDirName, &where) == PathTarget::kLink) {
    return err_.fail_format(kMsgLinkInGameDirFormat, where);
  }
  if (!join(root_, kUpdateLockName, &lock_path_) || !join(root_, kTransactionDirName, &tx_dir_) ||
      !join(tx_dir_, kStageDirName, &stage_dir_) || !join(tx_dir_, kJournalFileName, &journal_path_)) {
    return err_.fail(kMsgInstallPathUnsafe);
  }
  return true;
}

bool InstallTransaction::begin() {
  if (!fs_make_dirs(root_.c_str())) return err_.fail(kMsgCannotCreateGameDir);
  lock_ = fs_open_lock(lock_path_.c_str());
  if (!lock_) return err_.fail(kMsgDirectoryBusy);
  if (!check_client_not_running(root_, err_)) return false;
  if (!journal_recover(root_.c_str(), tx_dir_.c_str())) return err_.fail(kMsgRecoveryRefused);
  fs_remove_tree(tx_dir_.c_str());  // leftovers of an earlier attempt; a failure shows up later
  return check_target(kInstallResultFileName, kMsgResultPathUnsafe);
}

bool InstallTransaction::check_target(const char* rel, const char* unsafe_message) {
  std::string where;
  switch (path_check_file_target(root_.c_str(), rel, &where)) {
    case PathTarget::kClear:
      return true;
    case PathTarget::kLink:
      return err_.fail_format(kMsgLinkInGameDirFormat, where);
    case PathTarget::kNotDirectory:
    case PathTarget::kNotFile:
      return err_.fail_format(kMsgTargetBlockedFormat, where);
    case PathTarget::kUnsafe:
      break;
  }
  return err_.fail(unsafe_message);
}

bool InstallTransaction::make_stage_dirs() {
  if (!fs_make_dirs(tx_dir_.c_str()) || !fs_make_dirs(stage_dir_.c_str())) {
    return err_.fail(kMsgCannotCreateStaging);
  }
  return true;
}

bool InstallTransaction::stage_path(const char* rel, std::string* out) const {
  return join(stage_dir_, rel, out);
}

bool InstallTransaction::stage_first_install_config(const NetConfig& config) {
  std::string path;
  if (!stage_path(kNetConfigFileName, &path)) return err_.fail(kMsgFirstInstallConfigFailed);
  const std::string text = net_config_template(config);
  if (!fs_write_file(path.c_str(), text.data(), text.size())) return err_.fail(kMsgFirstInstallConfigFailed);
  return true;
}

bool InstallTransaction::back_up_and_journal(std::vector<JournalChange>* changes, const char* result_kind) {
  auto back_up = [&](JournalChange* c) -> bool {
    std::string root_path;
    if (!join(root_, c->path.c_str(), &root_path)) return err_.fail(kMsgBackupPathUnsafe);
    const int64_t size = fs_file_size(root_path.c_str());
    c->existed = size >= 0;
    c->size = 0;
    if (!c->existed) return true;
    std::string name;
    std::string backup;
    if (!backup_name(c->path, &name) || !join(tx_dir_, name.c_str(), &backup) ||
        !fs_copy_file(root_path.c_str(), backup.c_str()) || fs_file_size(backup.c_str()) != size) {
      return err_.fail(kMsgBackupFailed);
    }
    c->size = size;
    return true;
  };

  for (JournalChange& c : *changes) {
    if (!back_up(&c)) return false;
  }
  JournalChange result;
  result.path = kInstallResultFileName;
  result.kind = result_kind ? result_kind : "";
  if (!back_up(&result)) return false;

  // Staged files and backups reach the disk before the journal that relies on them.
  if (!fs_sync_volume(tx_dir_.c_str())) return err_.fail(kMsgJournalWriteFailed);

  std::vector<JournalChange> listed(*changes);
  listed.push_back(std::move(result));
  JsonPtr doc = build_journal(listed);
  if (!doc) return err_.fail(kMsgOutOfMemory);
  const std::string text = json_print(doc.get());
  if (text.empty() || !fs_write_file(journal_path_.c_str(), text.data(), text.size())) {
    return err_.fail(kMsgJournalWriteFailed);
  }
  return true;
}

bool InstallTransaction::check_before_switch() {
  if (!game_not_running(root_.c_str())) return roll_back(kMsgGameStartedDuringInstall);
  return true;
}

bool InstallTransaction::roll_back(const char* message) {
  if (journal_recover(root_.c_str(), tx_dir_.c_str())) return err_.fail(message);
  return err_.fail(kMsgRollbackIncomplete);
}

bool InstallTransaction::finish(const char* version, const char* revision) {
  // The switch renamed without syncing file by file: one volume sync makes every switched
  // file durable before the install result and the journal's removal say it is done.
  if (!fs_sync_volume(root_.c_str())) return roll_back(kMsgSwitchFailed);
  std::string result_path;
  if (!join(root_, kInstallResultFileName, &result_path)) return roll_back(kMsgResultPathUnsafe);
  JsonPtr doc(cJSON_CreateObject());
  if (!doc || !cJSON_AddStringToObject(doc.get(), "state", "installed") ||
      !cJSON_AddStringToObject(doc.get(), "version", version) ||
      (revision != nullptr && *revision != '\0' && !cJSON_AddStringToObject(doc.get(), "revision", revision))) {
    return roll_back(kMsgOutOfMemory);
  }
  const std::string text = json_print(doc.get());
  if (text.empty() || !fs_write_file(result_path.c_str(), text.data(), text.size())) {
    return roll_back(kMsgResultWriteFailed);
  }
  if (!fs_remove_file(journal_path_.c_str())) return roll_back(kMsgCommitFailed);
  fs_remove_tree(tx_dir_.c_str());
  return true;
}

}  // namespace kex
