/*
 * Runs the file-level update steps in order, then hands their result to the incremental install as
 * one request, and on success records the release and clears the download cache's leftovers.
 * incremental_update_run starts from a fresh UpdateWork; a repair passes one with repairPaths set.
 * Any step that fails returns 0 before the install, so the game directory is untouched.
 */
#include "update/incremental_update.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "install/incremental_install.h"
#include "net/package_cache.h"
#include "update/client_update.h"
#include "update/manifest_fetch.h"
#include "update/update_messages.h"
#include "update/update_steps.h"

namespace kex {

int update_run_steps(UpdateSession* s, const std::string& cache_dir, UpdateWork* work, ProgressCallback progress,
                     void* user, char* err, size_t err_size) {
  const ChannelPointer& c = s->channel;
  ProgressSink sink{progress, user};
  // Planning, then the pieces the player's disk holds (whole, or rebuilt from the old
  // copies' pieces and byte ranges), then the rest from the channel,
  // then the large files joined: the game directory is untouched until the switch.
  UpdateWork& w = *work;
  // Each step fills part of w for the next; a step returning false stops the run with its message
  // already in err.
  if (!update_plan(s, cache_dir, progress, user, &w, err, err_size)) return 0;
  update_reuse(s, &w, sink);
  if (!update_pieces_plan(s, &w, progress, user, err, err_size)) return 0;
  if (!update_fetch(s, cache_dir, &w, progress, user, err, err_size)) return 0;
  PartedFile platform_package;
  if (!update_assemble(s, cache_dir, &w, sink, &platform_package, err, err_size)) return 0;
  // The last cancel check before the game directory changes; after this the install runs to its
  // own end.
  if (session_cancel_requested(s)) return update_fail(err, err_size, kMsgUpdateCancelled);

  const int64_t total = w.total;
  SharedFileManifest& manifest = w.manifest;
  const std::vector<SharedFileEntry>& entries = manifest.entries;
  const LocalIndexOutcome& index = w.index;
  const PackageEntry& platform = c.platformPackage;
  sink.report(kStageSwitching, total, total, 0.0, 100.0, 0, 0, kStageTextSwitchIncremental);
  // These point into index.obsolete's strings, which w keeps alive until install_incremental
  // returns.
  std::vector<const char*> deletions;
  deletions.reserve(index.obsolete.size());
  for (const ObsoleteFile& o : index.obsolete) deletions.push_back(o.path.c_str());
  // The cache vouches for an unchanged file only as the index pass found it.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].needsUpdate) continue;
    manifest.records[i].checked = true;
    manifest.records[i].checked_mtime = index.localTimes[i];
  }
  IncrementalInstallRequest request;
  request.game_root = s->gameRoot;
  request.platform_package = platform_package;
  request.shared_stage_dir = w.stageDir.c_str();
  request.changed_paths = w.changedPaths.data();
  request.changed_count = static_cast<int32_t>(w.changedPaths.size());
  request.deletions = deletions.data();
  request.deletion_count = static_cast<int32_t>(deletions.size());
  request.put_aside_stage_dir = true;
  request.shared_files = manifest.records.data();
  request.shared_file_count = static_cast<int32_t>(manifest.records.size());
  request.version = c.version;
  request.revision = c.revision;
  request.net_config = client_update_net_config();
  request.progress = install_progress_adapter;
  request.progress_context = &sink;
  if (!install_incremental(request, err, err_size)) {
    // A package the zip reader cannot open is fetched afresh next time.
    if (std::strstr(err, kMsgCannotOpenPackage)) cache_remove_package_files(platform_package);
    return 0;
  }

  client_update_record_success(s);
  update_pieces_remember(w);
  // The stage and chunk directories are removed only after the install succeeded, so an update
  // that failed earlier can resume from them.
  fs_remove_tree(w.stageDir.c_str());
  fs_remove_tree(w.chunksDir.c_str());
  cache_remove_unlisted_shared(cache_dir.c_str(), c);
  cache_remove_package_zips(cache_dir.c_str(), PACKAGE_NAME_PLATFORM);
  cache_remove_stale_chunks(cache_dir.c_str(), PACKAGE_NAME_PLATFORM, platform);
  manifest_cache_remove_except(cache_dir, "");
  sink.report(kStageFinished, total, total, 0.0, 100.0, 0, 0, kStageTextDone);
  return 1;
}

int incremental_update_run(UpdateSession* s, const std::string& cache_dir, ProgressCallback progress, void* user,
                           char* err, size_t err_size) try {
  UpdateWork w;
  return update_run_steps(s, cache_dir, &w, progress, user, err, err_size);
} catch (const std::bad_alloc&) {
  // Catches an allocation failure from any step, including the install.
  return update_fail(err, err_size, kMsgUpdateOutOfMemory);
}

}  // namespace kex
