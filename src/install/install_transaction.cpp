#include "install/install_transaction.h"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/ascii.h"
#include "fs/path_rules.h"
#include "install/client_identity.h"
#include "install/install_messages.h"
#include "install/running_game.h"
#include "install/vacated_places.h"
#include "json/json_doc.h"

namespace kex {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

ParentDirs::ParentDirs(std::string base, bool fresh) : base_(std::move(base)) {
  while (base_.size() > 1 && fs_is_separator(base_.back())) base_.pop_back();
  made_.emplace(base_, fresh ? Known::kCreated : Known::kFound);
}

bool ParentDirs::under_base(const std::string& dir) const {
  return !base_.empty() && dir.size() > base_.size() + 1 && dir.compare(0, base_.size(), base_) == 0 &&
         fs_is_separator(dir[base_.size()]);
}

bool ParentDirs::ensure(const std::string& file) {
  size_t cut = file.size();
  while (cut > 0 && !fs_is_separator(file[cut - 1])) --cut;
  if (cut == 0) return fs_make_parent_dirs(file.c_str());
  return ensure_dir(file.substr(0, cut - 1));
}

bool ParentDirs::ensure_dir(const std::string& dir) {
  if (made_.count(dir) != 0) return true;
  if (!under_base(dir)) {
    if (!fs_make_dirs(dir.c_str())) return false;
    made_.emplace(dir, Known::kFound);
    return true;
  }
  // The folders between the nearest known one and dir, deepest first.
  std::vector<std::string> missing{dir};
  Known above = Known::kFound;
  for (;;) {
    std::string parent = missing.back();
    size_t cut = parent.size();
    while (cut > base_.size() && !fs_is_separator(parent[cut - 1])) --cut;
    parent.resize(cut > 0 ? cut - 1 : 0);
    const auto known = made_.find(parent);
    if (known != made_.end()) {
      above = known->second;
      break;
    }
    missing.push_back(std::move(parent));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (above == Known::kFound) {
      const FsKind kind = fs_kind(it->c_str());
      if (kind == FsKind::kDirectory) {
        made_.emplace(std::move(*it), Known::kFound);
        continue;
      }
      if (kind != FsKind::kMissing) return false;
    }
    if (!fs_make_dir(it->c_str())) return false;
    made_.emplace(std::move(*it), Known::kCreated);
    above = Known::kCreated;
  }
  return true;
}

bool CaseInsensitivePaths::insert(std::string_view name, int32_t value) {
  const auto at = [this](int32_t i) -> const std::string& { return names_[static_cast<size_t>(i)]; };
  if (!set_.insert(name, static_cast<int32_t>(names_.size()), at)) return false;
  names_.emplace_back(name);
  values_.push_back(value);
  return true;
}

int32_t CaseInsensitivePaths::find(std::string_view name) const {
  const auto at = [this](int32_t i) -> const std::string& { return names_[static_cast<size_t>(i)]; };
  const int32_t i = set_.find(name, at);
  return i < 0 ? -1 : values_[static_cast<size_t>(i)];
}

InstallTransaction::InstallTransaction(ErrorBuffer err) : err_(err) {}

InstallTransaction::~InstallTransaction() = default;

bool InstallTransaction::prepare_names(const char* game_root) {
  if (game_root == nullptr || *game_root == '\0') return err_.fail(kMsgInstallPathUnsafe);
  root_ = game_root;
  if (!check_target(kUpdateLockName, kMsgInstallPathUnsafe)) return false;
  std::string where;
  if (path_check_file_target(root_.c_str(), kTransactionDirName, &where) == PathTarget::kLink) {
    return err_.fail_format(kMsgLinkInGameDirFormat, where);
  }
  if (!install_join_under(root_, kUpdateLockName, &lock_path_) || !install_join_under(root_, kTransactionDirName, &tx_dir_) ||
      !install_join_under(tx_dir_, kStageDirName, &stage_dir_) || !install_join_under(tx_dir_, kJournalFileName, &journal_path_)) {
    return err_.fail(kMsgInstallPathUnsafe);
  }
  return true;
}

bool InstallTransaction::begin() {
  if (!fs_make_dirs(root_.c_str())) return err_.fail(kMsgCannotCreateGameDir);
  game_dirs_ = ParentDirs(root_);
  lock_ = fs_open_lock(lock_path_.c_str());
  if (!lock_) return err_.fail(kMsgDirectoryBusy);
  if (!check_client_not_running(root_, err_)) return false;
  std::string journal_place;
  const bool pending = install_join_under(tx_dir_, kJournalFileName, &journal_place) &&
                       fs_file_size(journal_place.c_str()) >= 0;
  if (!journal_recover(root_.c_str(), tx_dir_.c_str())) return err_.fail(kMsgRecoveryRefused);
  recovered_ = pending;
  // Leftovers of earlier installs go aside, off this install's way (leftover_removal.h);
  // a failure shows up later.
  leftovers_collect(root_);
  leftovers_put_aside(root_, tx_dir_);
  return check_target(kInstallResultFileName, kMsgResultPathUnsafe);
}

bool InstallTransaction::check_target(const char* rel, const char* unsafe_message) {
  std::string where;
  return report_target(path_check_file_target(root_.c_str(), rel, &where), where, unsafe_message);
}

bool InstallTransaction::check_target(const char* rel, const char* unsafe_message,
                                      const CaseInsensitivePaths& leaving) {
  std::string where;
  const PathTarget verdict = path_check_file_target(root_.c_str(), rel, &where);
  if (place_vacated_by(root_, verdict, where, leaving)) return true;
  return report_target(verdict, where, unsafe_message);
}

bool InstallTransaction::check_target(PathJoiner* game, const std::string& rel, const char* unsafe_message,
                                      std::string* path, int64_t* size) {
  std::string where;
  return report_target(game->check_file_target(rel, path, &where, size), where, unsafe_message);
}

bool InstallTransaction::report_target(PathTarget verdict, const std::string& where, const char* unsafe_message) {
  switch (verdict) {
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
  return install_join_under(stage_dir_, rel, out);
}

bool InstallTransaction::stage_first_install_config(const NetConfig& config) {
  std::string path;
  if (!stage_path(kNetConfigFileName, &path)) return err_.fail(kMsgFirstInstallConfigFailed);
  const std::string text = net_config_template(config);
  if (!fs_write_file(path.c_str(), text.data(), text.size())) return err_.fail(kMsgFirstInstallConfigFailed);
  return true;
}

bool InstallTransaction::back_up_and_journal(std::vector<JournalChange>* changes, const char* record_kind,
                                             InstallRecords records, Changes measured) {
  // begin looked before the packages were downloaded and staged, which can take long
  // enough for the player to start the game: look again while refusing changes nothing.
  if (!game_not_running(root_.c_str())) return err_.fail(kMsgGameRunning);
  // Which changes replace or delete a file that is there now.
  auto look = [&](JournalChange* c, bool known) -> bool {
    // A folder moved in whole takes a free place; it never has a backup.
    if (known || c->kind == kJournalFolderKind) return true;
    std::string root_path;
    if (!install_join_under(root_, c->path.c_str(), &root_path)) return err_.fail(kMsgBackupPathUnsafe);
    const int64_t size = fs_file_size(root_path.c_str());
    c->existed = size >= 0;
    c->size = c->existed ? size : 0;
    return true;
  };
  for (JournalChange& c : *changes) {
    if (!look(&c, measured == Changes::kMeasured)) return false;
  }
  std::vector<JournalChange> listed(*changes);
  auto add_record = [&](const char* name) -> bool {
    JournalChange record;
    record.path = name;
    record.kind = record_kind ? record_kind : "";
    if (!look(&record, false)) return false;
    listed.push_back(std::move(record));
    return true;
  };
  if (records == InstallRecords::kStateCacheAndResult && !add_record(kFileStateCacheName)) return false;
  if (!add_record(kInstallResultFileName)) return false;

  // The journal names every change before the first file moves, and says that the
  // backups are still being made: after a crash from here on, each file is either still
  // in its place or already in the backup folder, and the recovery puts back what moved.
  auto write_journal = [&](JournalPhase phase) -> bool {
    JsonPtr doc = journal_build(listed, phase);
    if (!doc) return err_.fail(kMsgOutOfMemory);
    const std::string text = json_print(doc.get());
    return !text.empty() && fs_write_file(journal_path_.c_str(), text.data(), text.size());
  };
  if (!write_journal(JournalPhase::kBackingUp)) return err_.fail(kMsgJournalWriteFailed);
  // A client started meanwhile would go on running from the backup folder, unseen by the
  // check before the switch: look for it before anything moves.
  if (!game_not_running(root_.c_str())) return roll_back(kMsgGameStartedDuringInstall);

  // The files to be replaced or deleted move into the backup folder: a rename, not a
  // copy, and the switch then renames the new files into free places.
  // The folders on the way are asked about once each, not once per file below them.
  ParentDirs backup_dirs(tx_dir_);
  PathJoiner game(root_.c_str());
  PathJoiner transaction(tx_dir_.c_str());
  for (JournalChange& c : listed) {
    if (!c.existed) continue;
    std::string root_path, name, backup;
    if (!game.join(c.path, &root_path) || !journal_backup_name(c.path, &name) || !transaction.join(name, &backup) ||
        !backup_dirs.ensure(backup) ||
        !fs_rename_file(root_path.c_str(), backup.c_str())) {
      return roll_back(kMsgBackupFailed);
    }
    // The size of what was moved: the player may have changed the file since it was
    // first looked at.
    c.size = fs_file_size(backup.c_str());
    if (c.size < 0) return roll_back(kMsgBackupFailed);
  }
  // The moves reach the disk before the journal that says they are complete.
  if (!fs_sync_volume(tx_dir_.c_str()) || !write_journal(JournalPhase::kBackedUp)) {
    return roll_back(kMsgJournalWriteFailed);
  }
  for (size_t i = 0; i < changes->size(); ++i) (*changes)[i].size = listed[i].size;
  return true;
}

bool InstallTransaction::check_before_switch() {
  if (!game_not_running(root_.c_str())) return roll_back(kMsgGameStartedDuringInstall);
  return true;
}

bool InstallTransaction::move_into_place(const std::string& from, const std::string& root_path) {
  return game_dirs_.ensure(root_path) && fs_rename_file(from.c_str(), root_path.c_str());
}

bool InstallTransaction::move_folder_into_place(const std::string& from, const std::string& root_path) {
  return game_dirs_.ensure(root_path) && fs_move_directory(from.c_str(), root_path.c_str());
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
  if (!install_join_under(root_, kInstallResultFileName, &result_path)) return roll_back(kMsgResultPathUnsafe);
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
  // Committed: the backups and the staging area's remains go aside in one rename and are
  // removed off the install's way. A failure leaves them to the next install.
  leftovers_put_aside(root_, tx_dir_);
  return true;
}

}  // namespace kex
