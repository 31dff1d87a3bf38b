#include "install/full_install.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/path_rules.h"
#include "fs/utf8.h"
#include "install/client_identity.h"
#include "install/install_journal.h"
#include "install/install_messages.h"
#include "install/install_package.h"
#include "install/install_transaction.h"

namespace kex {
namespace {

struct PlannedEntry {
  size_t package;
  uint64_t index;
};

bool run_install(const char* game_root, const char* const* package_paths, int package_count,
                 const char* version, const char* revision, const NetConfig& net_config,
                 InstallProgressFn progress, void* progress_context, const ErrorBuffer& err) {
  if (package_paths == nullptr || package_count < kMinPackages || package_count > kMaxPackages ||
      version == nullptr || *version == '\0' || std::strlen(version) >= 32) {
    return err.fail(kMsgInstallPathUnsafe);
  }
  InstallTransaction tx(err);
  if (!tx.prepare_names(game_root)) return false;
  for (int i = 0; i < package_count; ++i) {
    if (package_paths[i] == nullptr || *package_paths[i] == '\0' || !utf8_is_valid(package_paths[i])) {
      return err.fail(kMsgInstallPathUnsafe);
    }
  }
  if (!tx.begin()) return false;
  const std::string& root = tx.root();

  // Open every package first; the readers stay open until the install ends.
  std::vector<ZipArchive> archives;
  archives.reserve(static_cast<size_t>(package_count));
  std::vector<int64_t> counts;
  int64_t entries_in_all = 0;
  for (int i = 0; i < package_count; ++i) {
    ZipArchive archive = install_package_open(package_paths[i], err);
    if (!archive) return false;
    const int64_t count = install_package_entry_count(archive.get());
    if (count < 1 || count > kMaxEntriesPerPackage || entries_in_all + count > kMaxEntriesInAll) {
      return err.fail(kMsgPackageEntryCount);
    }
    entries_in_all += count;
    counts.push_back(count);
    archives.push_back(std::move(archive));
  }

  // Validate and plan from the central directories alone.
  std::vector<JournalChange> changes;
  std::vector<PlannedEntry> planned;
  changes.reserve(static_cast<size_t>(entries_in_all) + 1);
  planned.reserve(static_cast<size_t>(entries_in_all));
  CaseInsensitivePaths seen;
  seen.reserve(static_cast<size_t>(entries_in_all));
  bool has_client = false;
  uint64_t space_needed = kInstallSpaceReserve;
  const size_t platform = static_cast<size_t>(package_count) - 1;
  PackageEntryFacts entry;
  for (size_t p = 0; p < archives.size(); ++p) {
    for (int64_t i = 0; i < counts[p]; ++i) {
      const auto index = static_cast<uint64_t>(i);
      if (!install_package_entry(archives[p].get(), index, &entry)) return err.fail(kMsgBadPackageEntry);
      const char* name = entry.name.c_str();
      if (!entry.plain_file || !path_is_replaceable(name) || path_is_shared_resource(name) != (p != platform) ||
          !seen.insert(name)) {
        return err.fail(kMsgBadPackageEntry);
      }
      // What the game directory holds at the entry's place is checked now, while
      // nothing is written: the switch could not put the file there.
      std::string root_path;
      if (!tx.check_target(name, kMsgBadPackageEntry)) return false;
      if (!install_join_under(root, name, &root_path)) return err.fail(kMsgBadPackageEntry);
      if (p == platform && ascii_iequals(name, kClientExeName)) has_client = true;
      const int64_t current = fs_file_size(root_path.c_str());
      space_needed = saturating_add(space_needed, entry.size);
      space_needed = saturating_add(space_needed, current > 0 ? static_cast<uint64_t>(current) : 0);
      changes.push_back(JournalChange{name, "", false, 0});
      planned.push_back(PlannedEntry{p, index});
    }
  }
  if (!has_client) return err.fail(kMsgNoClientExe);

  std::string config_path;
  if (!tx.check_target(kNetConfigFileName, kMsgConfigPathUnsafe)) return false;
  if (!install_join_under(root, kNetConfigFileName, &config_path)) return err.fail(kMsgConfigPathUnsafe);
  const bool first_install_config = fs_file_size(config_path.c_str()) < 0;
  if (first_install_config) changes.push_back(JournalChange{kNetConfigFileName, "", false, 0});

  uint64_t free_bytes = 0;
  if (!fs_free_space(root.c_str(), &free_bytes) || free_bytes < space_needed) return err.fail(kMsgNoDiskSpace);

  if (!tx.make_stage_dirs()) return false;
  const auto total = static_cast<int32_t>(entries_in_all);
  int32_t done = 0;
  ParentDirs staging_dirs;
  for (const PlannedEntry& e : planned) {
    zip_t* archive = archives[e.package].get();
    std::string staged;
    if (!install_package_entry(archive, e.index, &entry) || !tx.stage_path(entry.name.c_str(), &staged) ||
        !staging_dirs.ensure(staged) || !install_package_extract(archive, e.index, entry, staged)) {
      return err.fail(kMsgStagingWriteFailed);
    }
    ++done;
    if (progress) progress(done, total, entry.name.c_str(), progress_context);
  }
  if (first_install_config) {
    if (fs_file_size(config_path.c_str()) < 0) {
      if (!tx.stage_first_install_config(net_config)) return false;
    } else {
      // The player created the file while the packages were staged: theirs stays.
      changes.pop_back();
    }
  }

  if (!tx.back_up_and_journal(&changes, "", InstallRecords::kResult)) return false;
  try {
    if (!tx.check_before_switch()) return false;
    for (const JournalChange& c : changes) {
      std::string root_path;
      std::string staged;
      if (!install_join_under(root, c.path.c_str(), &root_path) || !tx.stage_path(c.path.c_str(), &staged) ||
          !tx.move_into_place(staged, root_path)) {
        return tx.roll_back(kMsgSwitchFailed);
      }
    }
    return tx.finish(version, revision);
  } catch (const std::bad_alloc&) {
    // The switch may have begun: put the old client back.
    return tx.roll_back(kMsgOutOfMemory);
  }
}

}  // namespace

bool install_full_package(const char* game_root, const char* const* package_paths, int package_count,
                          const char* version, const char* revision, const NetConfig& net_config,
                          InstallProgressFn progress, void* progress_context, char* err, size_t err_size) {
  const ErrorBuffer error{err, err_size};
  try {
    return run_install(game_root, package_paths, package_count, version, revision, net_config, progress,
                       progress_context, error);
  } catch (const std::bad_alloc&) {
    // Before the journal exists nothing in the game directory has changed.
    return error.fail(kMsgOutOfMemory);
  }
}

}  // namespace kex
