#include "update/file_level_estimate.h"

#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "channel/download_estimate.h"
#include "fs/fs.h"
#include "install/install_journal.h"
#include "net/package_cache.h"
#include "update/local_index.h"
#include "update/content_cuts.h"
#include "update/file_cut.h"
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
    if (const char* sha256 = remembered(rel, size, time)) held_.insert(sha256);
  }

  // The digest the state cache remembers for the file at rel while it is at this size and
  // time, or null.
  const char* remembered(const std::string& rel, int64_t size, int64_t time) const {
    const int32_t k = cache_.find(rel);
    if (k < 0) return nullptr;
    const FileStateEntry& f = cache_.entries[static_cast<size_t>(k)];
    char mtime[32];
    *std::to_chars(mtime, mtime + sizeof mtime - 1, time).ptr = '\0';
    return f.size == size && std::strcmp(f.mtime, mtime) == 0 ? f.sha256 : nullptr;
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

// The bytes of a download into path that are still to travel: none when the file is
// there, and what an interrupted download left under its pending name stays (the next
// download resumes from it; a copy that got every byte but its rename travels no more).
int64_t left_to_fetch(const std::string& path, int64_t size) {
  if (at_size(path, size)) return 0;
  const int64_t have = fs_file_size((path + ".pending").c_str());
  return have > 0 && have <= size ? size - have : size;
}

// The chunks of a changed large file's old copy that the update will copy instead of
// fetching, as far as the launcher knows them without reading the file: the cut it
// remembers for the copy the state cache vouches for (kept for channels that publish their
// cut parameters). A chunk is held where the old cut has its digest: anywhere in the file
// when the release cuts it by content, at the same offset and size when its cuts are fixed
// (beyond the format's chunk limit). Knows nothing, and holds nothing, without a record.
class OldChunks {
 public:
  OldChunks(const std::string& cache_dir, const SharedFileEntry& e, const ContentCuts& cuts, const char* old_sha256) {
    FileCut old;
    if (!cuts.valid || old_sha256 == nullptr ||
        !piece_cache_load(cache_dir, old_sha256, cuts.chunkSize, cuts.pieceSize, &old)) {
      return;
    }
    by_content_ = content_chunks_at_most(e.size, cuts.chunkSize) <= MANIFEST_MAX_CHUNKS_PER_FILE;
    int64_t offset = 0;
    for (const CutPart& c : old.chunks) {
      held_.emplace(by_content_ ? 0 : offset, c.size, c.sha);
      offset += c.size;
    }
  }

  bool holds(int64_t offset, const PackageChunk& chunk) const {
    std::array<uint8_t, 32> sha{};
    return !held_.empty() && sha256_raw_from_hex(chunk.sha256, &sha) &&
           held_.count({by_content_ ? 0 : offset, chunk.bytes, sha}) != 0;
  }

 private:
  bool by_content_ = false;
  std::set<std::tuple<int64_t, int64_t, std::array<uint8_t, 32>>> held_;  // offset (0 by content), size, digest
};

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
    const bool stage_path = install_join_under(stage_dir, e.path.c_str(), &staged);
    if (stage_path && at_size(staged, e.size)) continue;
    if (e.chunkCount == 0) {
      bytes += stage_path ? left_to_fetch(staged, e.size) : e.size;
      continue;
    }
    const OldChunks old(cache_dir, e, manifest.cuts,
                        held.remembered(e.path, index.localSizes[i], index.localTimes[i]));
    bool fetches_chunks = false;
    int64_t offset = 0;
    for (size_t j = 0; j < e.chunks.size(); ++j) {
      const int64_t at = offset;
      offset += e.chunks[j].bytes;
      std::string part;
      const bool part_named = update_chunk_file_name(chunks_dir, i, e.sha256, j, &part);
      if (part_named && at_size(part, e.chunks[j].bytes)) continue;
      if (old.holds(at, e.chunks[j])) continue;
      const int64_t left = part_named ? left_to_fetch(part, e.chunks[j].bytes) : e.chunks[j].bytes;
      if (left == 0) continue;
      bytes += left;
      fetches_chunks = true;
    }
    // A chunk it cannot copy whole is fetched piece by piece after the file's piece index:
    // the chunk counts whole, the index too.
    if (fetches_chunks && e.pieces) bytes += e.pieces->bytes;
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
