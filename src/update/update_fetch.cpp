#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "fs/fs.h"
#include "net/download_scheduler.h"
#include "net/net_messages.h"
#include "net/package_cache.h"
#include "update/stage_file.h"
#include "update/update_messages.h"
#include "update/update_steps.h"

namespace kex {

int update_fetch(UpdateSession* s, const std::string& cache_dir, UpdateWork* w, ProgressCallback progress,
                 void* user, char* err, size_t err_size) {
  const ChannelPointer& c = s->channel;
  const PackageEntry& platform = c.platformPackage;
  if (!package_zip_path(&w->platformZip, cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision)) {
    return update_fail(err, err_size, kMsgPackagePathTooLong);
  }
  w->platformZipSize = fs_file_size(w->platformZip.c_str());
  w->platformZipComplete = w->platformZipSize == platform.bytes;
  // Progress counts only what travels: pieces copied from the player's own files are not in it.
  const int64_t changed = w->changedBytes - w->reusedBytes;
  int64_t total = 0, done = w->stagedBytes;
  auto planned = static_cast<int32_t>(w->items.size());
  if (w->platformZipComplete) {
    total = changed + w->platformZipSize;
    done += w->platformZipSize;
  } else {
    fs_remove_file(w->platformZip.c_str());
    total = changed + platform.bytes;
    planned += static_cast<int32_t>(platform.chunkCount);
  }
  // The piece indexes travelled already.
  total += w->indexBytes;
  done += w->indexBytes;

  // The byte ranges the pieces of the old copies leave travel while what the old copies
  // hold is written into the stage beside them; then the builds take the ranges in, and
  // what does not check out is fetched whole below.
  std::vector<DownloadRequest> ranges;
  if (!w->builds.empty()) {
    int64_t ready_bytes = 0;
    update_pieces_requests(w, &ranges, &ready_bytes);
    done += ready_bytes;
  }
  {
    std::thread writer;
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{writer};
    if (!ranges.empty()) {
      try {
        writer = std::thread([s, w] { update_stage_write_old(s, w); });
      } catch (const std::system_error&) {
        // No second thread: the old bytes go in first, then the ranges travel.
      }
    }
    if (!writer.joinable()) update_stage_write_old(s, w);
    if (!ranges.empty()) {
      const auto count = static_cast<int32_t>(ranges.size());
      if (!download_files(s, ranges.data(), count, done, total, 0, count, kStageTextDownloadChanged, progress, user,
                          err, err_size)) {
        if (session_cancel_requested(s)) return 0;
        // Ranges that did not come leave their builds to fetch the whole piece.
        if (err_size > 0) err[0] = '\0';
      }
      for (const DownloadRequest& r : ranges) {
        if (fs_file_size(r.localPath.c_str()) == r.size) done += r.size;
      }
    }
  }
  total += update_stage_settle(w);
  if (!w->builds.empty()) total += update_pieces_build(w);

  if (total < 1) total = 1;
  w->total = total;
  if (planned <= 0) return 1;

  std::vector<DownloadRequest> work;
  work.reserve(static_cast<size_t>(planned));
  int32_t ready = 0;
  for (const PlanItem& item : w->items) {
    if (item.present) {
      --planned;
      continue;
    }
    if (update_holds_content(item.local, item.size, item.sha256)) {
      ++ready;
      done += item.size;
      continue;
    }
    DownloadRequest r;
    r.remotePath = item.remote;
    r.localPath = item.local;
    r.size = item.size;
    std::snprintf(r.sha256, sizeof r.sha256, "%s", item.sha256);
    r.verify = 1;
    // Staged pieces are checked by digest whenever a run finds them, and the install syncs
    // the volume before its journal relies on them.
    r.syncLater = 1;
    work.push_back(std::move(r));
  }
  if (!w->platformZipComplete) {
    // A chunk the package repeats is one cache file, fetched once.
    std::unordered_set<std::string> requested;
    for (size_t j = 0; j < platform.chunks.size(); ++j) {
      const PackageChunk& chunk = platform.chunks[j];
      std::string path;
      if (!package_chunk_path(&path, cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision, chunk,
                              static_cast<uint32_t>(j))) {
        return update_fail(err, err_size, kMsgDownloadCachePathTooLong);
      }
      // Cached chunks outlive the release (the next one may repeat them), so one whose digest
      // the channel gives is checked before it goes into the package: a chunk damaged on
      // disk would otherwise be assembled into every later package, and every install
      // would fail on it.
      const bool cached = chunk.sha256[0] != '\0' ? update_holds_content(path, chunk.bytes, chunk.sha256)
                                                   : fs_file_size(path.c_str()) == chunk.bytes;
      if (cached || !requested.insert(path).second) {
        ++ready;
        done += chunk.bytes;
        continue;
      }
      DownloadRequest r;
      r.remotePath = chunk.file;
      r.localPath = path;
      r.size = chunk.bytes;
      std::snprintf(r.sha256, sizeof r.sha256, "%s", chunk.sha256);
      // Chunks are checked against the digest the channel gives, as every package chunk.
      r.verify = chunk.sha256[0] != '\0' ? 1 : 0;
      r.packageChunk = 1;
      work.push_back(std::move(r));
    }
  }
  if (!work.empty() &&
      !download_files(s, work.data(), static_cast<int32_t>(work.size()), done, total, ready, planned,
                      kStageTextDownloadChanged, progress, user, err, err_size)) {
    return 0;
  }
  return 1;
}

}  // namespace kex
