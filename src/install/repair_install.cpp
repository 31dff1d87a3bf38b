/*
 * Repairs a client by staging each damaged or missing file from its own zip record, then backing
 * up, journalling and switching them all in one InstallTransaction. run keeps a fixed order: check
 * the request, begin the transaction, vet every name and add up the disk space, extract everything
 * into staging, and only then journal and move files into place. install_repaired_files turns an
 * allocation failure that escapes run into kFailed.
 */
#include "install/repair_install.h"

#include <new>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "install/full_install.h"
#include "install/install_journal.h"
#include "install/install_messages.h"
#include "install/install_transaction.h"

namespace kex {
namespace {

RepairOutcome run(const RepairInstallRequest& r, const ErrorBuffer& err) {
  // Drops the bool that err.fail returns, so a message can be recorded and kFailed returned in one
  // expression.
  auto failed = [](bool) { return RepairOutcome::kFailed; };
  if (r.game_root == nullptr || r.version == nullptr || *r.version == '\0') {
    return failed(err.fail(kMsgInstallPathUnsafe));
  }
  InstallTransaction tx(err);
  if (!tx.prepare_names(r.game_root) || !tx.begin()) return RepairOutcome::kFailed;
  // When begin has just restored an interrupted install, the repair stops with that message
  // instead of building on the restored state.
  if (tx.recovered_interrupted_install()) return failed(err.fail(kMsgInterruptedInstallRestored));

  CaseInsensitivePaths names;
  names.reserve(r.files.size());
  uint64_t space = kInstallSpaceReserve;
  std::vector<JournalChange> changes;
  std::vector<std::string> root_paths(r.files.size());
  for (size_t i = 0; i < r.files.size(); ++i) {
    const ZipDirEntry& e = r.files[i].entry;
    // The same rules as for every entry a package installs: a preserved player file or an
    // unsafe name is never written.
    if (!e.plain_file || !path_is_replaceable(e.name.c_str()) || !names.insert(e.name)) {
      return failed(err.fail(kMsgBadPackageEntry));
    }
    if (!tx.check_target(e.name.c_str(), kMsgBadPackageEntry)) return RepairOutcome::kFailed;
    if (!install_join_under(tx.root(), e.name.c_str(), &root_paths[i])) return failed(err.fail(kMsgBadPackageEntry));
    const int64_t current = fs_file_size(root_paths[i].c_str());
    // Space is the reserve plus the new size plus the current size, since the old file is kept as
    // a backup; a 10 MB entry over a 4 MB file adds 14 MB, a non-positive current size adds
    // nothing, and saturating_add caps the sum instead of wrapping.
    space = saturating_add(space, e.size);
    space = saturating_add(space, current > 0 ? static_cast<uint64_t>(current) : 0);
    changes.push_back(JournalChange{e.name, "", false, 0});
  }
  uint64_t free_bytes = 0;
  if (!fs_free_space(tx.root().c_str(), &free_bytes) || free_bytes < space) return failed(err.fail(kMsgNoDiskSpace));
  if (!tx.make_stage_dirs()) return RepairOutcome::kFailed;

  ParentDirs staging_dirs;
  std::vector<std::string> staged(r.files.size());
  const auto total = static_cast<int32_t>(r.files.size());
  for (size_t i = 0; i < r.files.size(); ++i) {
    const RepairedFile& f = r.files[i];
    if (!tx.stage_path(f.entry.name.c_str(), &staged[i]) || !staging_dirs.ensure(staged[i])) {
      return failed(err.fail(kMsgStagingWriteFailed));
    }
    if (!zip_extract_record(f.entry, f.record, staged[i])) {
      err.fail(kMsgBadRepairRecord);
      // Returned before anything is journalled, so the game directory is still untouched.
      return RepairOutcome::kBadRecord;
    }
    if (r.progress) r.progress(static_cast<int32_t>(i) + 1, total, f.entry.name.c_str(), r.progress_context);
  }

  // Backups and the journal exist before the first move, which is what lets a failed move or
  // allocation be rolled back.
  if (!tx.back_up_and_journal(&changes, "", InstallRecords::kResult)) return RepairOutcome::kFailed;
  try {
    if (!tx.check_before_switch()) return RepairOutcome::kFailed;
    for (size_t i = 0; i < r.files.size(); ++i) {
      if (!tx.move_into_place(staged[i], root_paths[i])) return failed(tx.roll_back(kMsgSwitchFailed));
    }
    return tx.finish(r.version, r.revision) ? RepairOutcome::kDone : RepairOutcome::kFailed;
  } catch (const std::bad_alloc&) {
    return failed(tx.roll_back(kMsgOutOfMemory));
  }
}

}  // namespace

RepairOutcome install_repaired_files(const RepairInstallRequest& request, const ErrorBuffer& err) {
  try {
    return run(request, err);
  } catch (const std::bad_alloc&) {
    // Before the journal exists nothing in the game directory has changed.
    err.fail(kMsgOutOfMemory);
    return RepairOutcome::kFailed;
  }
}

}  // namespace kex
