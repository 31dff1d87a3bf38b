#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "install/incremental_install.h"
#include "install/install_journal.h"
#include "net/net_messages.h"
#include "update/update_messages.h"
#include "update/update_steps.h"

namespace kex {
namespace {

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr int64_t kSpaceHeadroom = 67108864;

}  // namespace

int update_fail(char* err, size_t err_size, const char* msg) {
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", msg);
  return 0;
}

bool update_holds_content(const std::string& path, int64_t size, const char* sha256) {
  if (fs_file_size(path.c_str()) != size) return false;
  char hex[SHA256_HEX_SIZE];
  return sha256_hex_of_file(path.c_str(), hex) && ascii_iequals(hex, sha256);
}

bool update_chunk_file_name(const std::string& chunks_dir, size_t entry, const char* sha256, size_t chunk,
                            std::string* out) {
  char buf[PATH_MAX_BYTES];
  const int n = std::snprintf(buf, sizeof buf, "%s%c%05zu-%s-%04zu.part", chunks_dir.c_str(), kNativeSeparator, entry,
                              sha256, chunk);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

int update_plan(UpdateSession* s, const std::string& cache_dir, ProgressCallback progress, void* user,
                UpdateWork* w, char* err, size_t err_size) {
  const PackageEntry& platform = s->channel.platformPackage;
  ProgressSink sink{progress, user};
  w->cacheDir = cache_dir;
  if (!install_join_under(cache_dir, kSharedStageDirName, &w->stageDir) ||
      !install_join_under(cache_dir, kSharedChunksDirName, &w->chunksDir)) {
    return update_fail(err, err_size, kMsgDownloadCachePathTooLong);
  }
  sink.report(kStagePreparing, 0, 0, 0.0, 0.0, 0, 0, kStageTextComparing);

  // What an interrupted install left is put back first: the files compared below are then
  // the ones the install will switch over.
  if (!install_recover_pending(s->gameRoot, err, err_size)) return 0;

  // The state cache is read on a second thread while the manifest is fetched and parsed:
  // the two documents do not depend on each other, and at 100,000 files each takes a
  // noticeable part of a second to read.
  FileStateCache* const state = &w->stateCache;
  const char* const game_root = s->gameRoot;
  auto load_state = [state, game_root] {
    try {
      state_cache_load(game_root, state);
    } catch (const std::bad_alloc&) {
      state_cache_free(state);  // nothing remembered: only hashing time is lost
    }
  };
  int manifest_loaded = 0;
  {
    std::thread state_reader;
    struct Join {  // also when the manifest's loading throws
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{state_reader};
    try {
      state_reader = std::thread(load_state);
    } catch (const std::system_error&) {
      load_state();
    }
    manifest_loaded = manifest_load(s, cache_dir, &w->manifest, err, err_size);
  }
  if (!manifest_loaded) return 0;
  std::vector<SharedFileEntry>& entries = w->manifest.entries;
  if (!local_index_scan(s, &w->manifest, &w->stateCache, progress, user, &w->index, err, err_size)) return 0;
  if (w->repairPaths) update_mark_repairs(w);

  // What changed, what is staged already from an earlier run, what must be staged.
  int64_t replaced_bytes = 0, stage_bytes = 0;
  int32_t units = 0;
  bool any_change = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    SharedFileEntry& e = entries[i];
    if (!e.needsUpdate) continue;
    any_change = true;
    w->changedBytes += e.size;
    if (w->index.localSizes[i] > 0) replaced_bytes += w->index.localSizes[i];
    std::string staged;
    if (install_join_under(w->stageDir, e.path.c_str(), &staged) && update_holds_content(staged, e.size, e.sha256)) {
      e.staged = 1;
      continue;
    }
    stage_bytes += e.size;
    units += e.chunkCount > 0 ? e.chunkCount : (e.size > 0 ? 1 : 0);
  }
  for (const ObsoleteFile& o : w->index.obsolete) replaced_bytes += o.size;

  // Space for the staged files (downloaded or copied from the player's own files), the
  // copies the install keeps of what it replaces or deletes until the switch is done, the
  // platform package and its files, and some headroom.
  const int64_t needed = platform.bytes + platform.installBytes + kSpaceHeadroom + stage_bytes + replaced_bytes;
  uint64_t free_bytes = 0;
  if (!fs_free_space(s->gameRoot, &free_bytes) || free_bytes < static_cast<uint64_t>(needed)) {
    return update_fail(err, err_size, kMsgDiskFull);
  }

  if (any_change && (!fs_make_dirs(w->stageDir.c_str()) || !fs_make_dirs(w->chunksDir.c_str()))) {
    return update_fail(err, err_size, kMsgIncrementalStageDirFailed);
  }
  w->items.reserve(static_cast<size_t>(units));
  for (size_t i = 0; i < entries.size(); ++i) {
    SharedFileEntry& e = entries[i];
    if (!e.needsUpdate) continue;
    w->changedPaths.push_back(e.path.c_str());
    if (e.staged) {
      w->stagedBytes += e.size;
      continue;
    }
    if (e.size == 0) {
      std::string target;
      if (!ascii_iequals(e.sha256, kEmptyDigest) || !install_join_under(w->stageDir, e.path.c_str(), &target) ||
          !fs_write_file(target.c_str(), "", 0)) {
        return update_fail(err, err_size, kMsgEmptyFileFailed);
      }
      e.staged = 1;
      continue;
    }
    if (e.chunkCount == 0) {
      PlanItem item{e.remoteFile.c_str(), {}, e.size, e.sha256, i, -1, 0};
      if (!install_join_under(w->stageDir, e.path.c_str(), &item.local)) {
        return update_fail(err, err_size, kMsgStagePathTooLong);
      }
      w->items.push_back(std::move(item));
      continue;
    }
    int64_t offset = 0;
    for (size_t j = 0; j < e.chunks.size(); ++j) {
      PlanItem item{e.chunks[j].file, {}, e.chunks[j].bytes, e.chunks[j].sha256, i, static_cast<int32_t>(j), offset};
      if (!update_chunk_file_name(w->chunksDir, i, e.sha256, j, &item.local)) {
        return update_fail(err, err_size, kMsgPartPathTooLong);
      }
      w->items.push_back(std::move(item));
      offset += e.chunks[j].bytes;
    }
  }
  return 1;
}

}  // namespace kex
