#include "update/file_level_estimate.h"

#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "channel/download_estimate.h"
#include "fs/fs.h"
#include "install/install_journal.h"
#include "net/package_cache.h"
#include "update/local_index.h"
#include "update/shared_manifest.h"
#include "update/state_cache.h"
#include "update/update_steps.h"

namespace kex {
namespace {

constexpr char kCacheDirName[] = ".launcher-cache";
constexpr char kLockName[] = ".launcher.lock";

// The digests the game directory holds without reading a file: unchanged files hold the
// published one, and a file the state cache remembers at its present size and time holds
// the remembered one. Exactly the files the update looks among for whole files to copy.
class HeldDigests {
 public:
  HeldDigests(const char* game_root, const FileStateCache& cache) : root_(game_root), cache_(cache) {}

  void add(const char* sha256) { held_.insert(sha256); }

  void add_remembered(const std::string& rel, int64_t size, int64_t time) {
    const int32_t k = cache_.find(rel);
    if (k < 0) return;
    const FileStateEntry& f = cache_.entries[static_cast<size_t>(k)];
    char mtime[32];
    *std::to_chars(mtime, mtime + sizeof mtime - 1, time).ptr = '\0';
    if (f.size == size && std::strcmp(f.mtime, mtime) == 0) held_.insert(f.sha256);
  }

  void add_remembered(const std::string& rel) {
    std::string abs;
    int64_t size = 0, time = 0;
    if (install_join_under(root_, rel.c_str(), &abs) && fs_file_info(abs.c_str(), &size, &time) && size > 0) {
      add_remembered(rel, size, time);
    }
  }

  bool holds(const char* sha256) const { return held_.count(sha256) != 0; }

 private:
  std::string root_;
  const FileStateCache& cache_;
  std::unordered_set<std::string> held_;
};

bool at_size(const std::string& path, int64_t size) { return fs_file_size(path.c_str()) == size; }

// The bytes the update of s->channel would fetch, or -1 when that cannot be told.
int64_t travelling_bytes(UpdateSession* s) {
  const ChannelPointer& c = s->channel;
  std::string cache_dir, lock_path, journal, stage_dir, chunks_dir;
  if (!install_join_under(s->gameRoot, kCacheDirName, &cache_dir) ||
      !install_join_under(s->gameRoot, kLockName, &lock_path) ||
      !install_join_under(s->gameRoot, kJournalRelPath, &journal) ||
      !install_join_under(cache_dir, kSharedStageDirName, &stage_dir) ||
      !install_join_under(cache_dir, kSharedChunksDirName, &chunks_dir)) {
    return -1;
  }
  // A directory with nothing of the client has nothing to reuse, and is left as it is.
  if (s->installedVersion[0] == '\0' && fs_kind(cache_dir.c_str()) != FsKind::kDirectory) return -1;
  // Files an interrupted install left half switched are put back by the update first.
  if (fs_kind(journal.c_str()) != FsKind::kMissing) return -1;
  // An update at work in this directory owns its cache.
  FsLock lock = fs_open_lock(lock_path.c_str());
  if (!lock) return -1;

  char err[256];
  SharedFileManifest manifest;
  if (!manifest_load(s, cache_dir, &manifest, err, sizeof err)) return -1;
  FileStateCache cache;
  state_cache_load(s->gameRoot, &cache);
  LocalIndexOutcome index;
  if (!local_index_scan(s, &manifest, &cache, nullptr, nullptr, &index, err, sizeof err)) return -1;

  const std::vector<SharedFileEntry>& entries = manifest.entries;
  HeldDigests held(s->gameRoot, cache);
  for (size_t i = 0; i < entries.size(); ++i) {
    const SharedFileEntry& e = entries[i];
    if (index.localSizes[i] <= 0) continue;
    if (!e.needsUpdate) {
      held.add(e.sha256);
    } else {
      held.add_remembered(e.path, index.localSizes[i], index.localTimes[i]);
    }
  }
  for (const ObsoleteFile& o : index.obsolete) held.add_remembered(o.path);

  int64_t bytes = package_bytes_to_fetch(cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision,
                                         c.platformPackage);
  for (size_t i = 0; i < entries.size(); ++i) {
    const SharedFileEntry& e = entries[i];
    if (!e.needsUpdate || e.size <= 0 || held.holds(e.sha256)) continue;
    std::string staged;
    if (install_join_under(stage_dir, e.path.c_str(), &staged) && at_size(staged, e.size)) continue;
    if (e.chunkCount == 0) {
      bytes += e.size;
      continue;
    }
    for (size_t j = 0; j < e.chunks.size(); ++j) {
      std::string part;
      if (update_chunk_file_name(chunks_dir, i, e.sha256, j, &part) && at_size(part, e.chunks[j].bytes)) continue;
      bytes += e.chunks[j].bytes;
    }
  }
  return bytes;
}

}  // namespace

void file_level_estimate(UpdateSession* s) try {
  const ChannelPointer& c = s->channel;
  // A launcher that replaces itself first leaves the client to the new one's check.
  if (!c.checkCompleted || !c.clientReleaseValid || !s->clientUpdateAvailable || s->launcherUpdateRequired ||
      c.schema != 4 || !c.hasSharedFiles) {
    return;
  }
  const int64_t bytes = travelling_bytes(s);
  if (bytes >= 0) s->downloadEstimate = bytes;
} catch (const std::bad_alloc&) {
  // Only the refinement is lost: the check's own figure stays.
}

}  // namespace kex
