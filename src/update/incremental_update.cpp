#include "update/incremental_update.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "install/incremental_install.h"
#include "install/install_journal.h"
#include "net/download_scheduler.h"
#include "net/net_messages.h"
#include "net/package_cache.h"
#include "update/client_update.h"
#include "update/local_index.h"
#include "update/manifest_fetch.h"
#include "update/shared_manifest.h"
#include "update/state_cache.h"
#include "update/update_messages.h"

namespace kex {
namespace {

constexpr char kStageDirName[] = "s4-stage";
constexpr char kChunksDirName[] = "s4-chunks";
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr int64_t kSpaceHeadroom = 67108864;
// Large files are copied and hashed in one pass, a block at a time.
constexpr size_t kAssemblyBlock = 262144;

int fail(char* err, size_t err_size, const char* msg) {
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", msg);
  return 0;
}

// A file finished by an earlier run: the expected size and digest.
bool holds_content(const std::string& path, int64_t size, const char* sha256) {
  if (fs_file_size(path.c_str()) != size) return false;
  char hex[SHA256_HEX_SIZE];
  return sha256_hex_of_file(path.c_str(), hex) && ascii_iequals(hex, sha256);
}

// "<chunks>/<entry position>-<file digest>-<chunk position>.part": the file's digest in the
// name keeps chunks of an older version of the same file from passing for current ones.
bool chunk_file_name(const std::string& chunks_dir, size_t entry, const char* sha256, size_t chunk, std::string* out) {
  char buf[PATH_MAX_BYTES];
  const int n = std::snprintf(buf, sizeof buf, "%s%c%05zu-%s-%04zu.part", chunks_dir.c_str(), kNativeSeparator, entry,
                              sha256, chunk);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

// One download unit: a whole shared file or one chunk of a large one.
struct PlanItem {
  const char* remote = nullptr;
  std::string local;
  int64_t size = 0;
  const char* sha256 = nullptr;
};

enum class Assembly { kDone, kCannotCreate, kBad };

// Copies the chunks of entry (position index) into its staging target through a ".pending"
// file, hashing as it copies. kDone when the result has the entry's size and digest; the
// chunk files are then removed. Otherwise nothing of the assembly is left.
Assembly assemble_large_file(const SharedFileEntry& e, size_t index, const std::string& chunks_dir,
                             const std::string& target) {
  std::string pending;
  if (!fs_pending_sibling(target.c_str(), &pending)) return Assembly::kCannotCreate;
  fs_remove_file(pending.c_str());
  std::FILE* out = fs_open(pending.c_str(), "wbx");
  if (out == nullptr) return Assembly::kCannotCreate;
  Sha256Context ctx;
  sha256_init(&ctx);
  std::vector<char> block(kAssemblyBlock);
  bool good = true;
  for (size_t j = 0; good && j < e.chunks.size(); ++j) {
    std::string name;
    std::FILE* in = nullptr;
    if (!chunk_file_name(chunks_dir, index, e.sha256, j, &name) || (in = fs_open(name.c_str(), "rb")) == nullptr) {
      good = false;
      break;
    }
    int64_t copied = 0;
    size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) {
      sha256_update(&ctx, block.data(), n);
      if (std::fwrite(block.data(), 1, n, out) != n) good = false;
      copied += static_cast<int64_t>(n);
    }
    if (std::ferror(in) || copied != e.chunks[j].bytes) good = false;
    std::fclose(in);
  }
  good = fs_flush_to_disk(out) && good;
  good = std::fclose(out) == 0 && good;
  char digest[SHA256_HEX_SIZE];
  sha256_final_hex(&ctx, digest);
  good = good && fs_file_size(pending.c_str()) == e.size && std::strcmp(digest, e.sha256) == 0 &&
         fs_replace_file(pending.c_str(), target.c_str());
  if (!good) {
    fs_remove_file(pending.c_str());
    return Assembly::kBad;
  }
  for (size_t j = 0; j < e.chunks.size(); ++j) {
    std::string name;
    if (chunk_file_name(chunks_dir, index, e.sha256, j, &name)) fs_remove_file(name.c_str());
  }
  return Assembly::kDone;
}

int run(UpdateSession* s, const std::string& cache_dir, ProgressCallback progress, void* user, char* err,
        size_t err_size) {
  const ChannelPointer& c = s->channel;
  const PackageEntry& platform = c.platformPackage;
  ProgressSink sink{progress, user};

  std::string stage_dir, chunks_dir;
  if (!install_join_under(cache_dir, kStageDirName, &stage_dir) ||
      !install_join_under(cache_dir, kChunksDirName, &chunks_dir)) {
    return fail(err, err_size, kMsgDownloadCachePathTooLong);
  }
  sink.report(kStagePreparing, 0, 0, 0.0, 0.0, 0, 0, kStageTextComparing);

  // What an interrupted install left is put back first: the files compared below are then
  // the ones the install will switch over.
  if (!install_recover_pending(s->gameRoot, err, err_size)) return 0;

  SharedFileManifest manifest;
  if (!manifest_load(s, cache_dir, &manifest, err, err_size)) return 0;
  std::vector<SharedFileEntry>& entries = manifest.entries;
  LocalIndexOutcome index;
  {
    FileStateCache cache;
    state_cache_load(s->gameRoot, &cache);
    if (!local_index_scan(s, &manifest, &cache, progress, user, &index, err, err_size)) return 0;
  }

  // Plan: what changed, what is staged already from an earlier run, what must travel.
  int64_t changed_bytes = 0, replaced_bytes = 0, download_bytes = 0, staged_bytes = 0;
  int32_t units = 0;
  bool any_change = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    SharedFileEntry& e = entries[i];
    if (!e.needsUpdate) continue;
    any_change = true;
    changed_bytes += e.size;
    if (index.localSizes[i] > 0) replaced_bytes += index.localSizes[i];
    std::string staged;
    if (install_join_under(stage_dir, e.path.c_str(), &staged) && holds_content(staged, e.size, e.sha256)) {
      e.staged = 1;
      continue;
    }
    download_bytes += e.size;
    units += e.chunkCount > 0 ? e.chunkCount : (e.size > 0 ? 1 : 0);
  }
  for (const ObsoleteFile& o : index.obsolete) replaced_bytes += o.size;

  // Space for the downloads, the copies the install keeps of what it replaces or deletes
  // until the switch is done, the platform package and its files, and some headroom.
  const int64_t needed = platform.bytes + platform.installBytes + kSpaceHeadroom + download_bytes + replaced_bytes;
  uint64_t free_bytes = 0;
  if (!fs_free_space(s->gameRoot, &free_bytes) || free_bytes < static_cast<uint64_t>(needed)) {
    return fail(err, err_size, kMsgDiskFull);
  }

  std::vector<const char*> changed;
  if (any_change && (!fs_make_dirs(stage_dir.c_str()) || !fs_make_dirs(chunks_dir.c_str()))) {
    return fail(err, err_size, kMsgIncrementalStageDirFailed);
  }
  std::vector<PlanItem> plan;
  plan.reserve(static_cast<size_t>(units));
  for (size_t i = 0; i < entries.size(); ++i) {
    SharedFileEntry& e = entries[i];
    if (!e.needsUpdate) continue;
    changed.push_back(e.path.c_str());
    if (e.staged) {
      staged_bytes += e.size;
      continue;
    }
    if (e.size == 0) {
      std::string target;
      if (!ascii_iequals(e.sha256, kEmptyDigest) || !install_join_under(stage_dir, e.path.c_str(), &target) ||
          !fs_write_file(target.c_str(), "", 0)) {
        return fail(err, err_size, kMsgEmptyFileFailed);
      }
      e.staged = 1;
      continue;
    }
    if (e.chunkCount == 0) {
      PlanItem item{e.remoteFile.c_str(), {}, e.size, e.sha256};
      if (!install_join_under(stage_dir, e.path.c_str(), &item.local)) return fail(err, err_size, kMsgStagePathTooLong);
      plan.push_back(std::move(item));
      continue;
    }
    for (size_t j = 0; j < e.chunks.size(); ++j) {
      PlanItem item{e.chunks[j].file, {}, e.chunks[j].bytes, e.chunks[j].sha256};
      if (!chunk_file_name(chunks_dir, i, e.sha256, j, &item.local)) return fail(err, err_size, kMsgPartPathTooLong);
      plan.push_back(std::move(item));
    }
  }

  std::string zip;
  if (!package_zip_path(&zip, cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision)) {
    return fail(err, err_size, kMsgPackagePathTooLong);
  }
  const int64_t zip_size = fs_file_size(zip.c_str());
  const bool zip_complete = zip_size == platform.bytes;
  int64_t total = 0, done = staged_bytes;
  auto planned = static_cast<int32_t>(plan.size());
  if (zip_complete) {
    total = changed_bytes + zip_size;
    done += zip_size;
  } else {
    fs_remove_file(zip.c_str());
    total = changed_bytes + platform.bytes;
    planned += static_cast<int32_t>(platform.chunkCount);
  }
  if (total < 1) total = 1;

  if (planned > 0) {
    std::vector<DownloadRequest> work;
    work.reserve(static_cast<size_t>(planned));
    int32_t ready = 0;
    for (const PlanItem& item : plan) {
      if (holds_content(item.local, item.size, item.sha256)) {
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
      work.push_back(std::move(r));
    }
    if (!zip_complete) {
      // A chunk the package repeats is one cache file, fetched once.
      std::unordered_set<std::string> requested;
      for (size_t j = 0; j < platform.chunks.size(); ++j) {
        const PackageChunk& chunk = platform.chunks[j];
        std::string path;
        if (!package_chunk_path(&path, cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision, chunk,
                                static_cast<uint32_t>(j))) {
          return fail(err, err_size, kMsgDownloadCachePathTooLong);
        }
        // Cached chunks outlive the release (the next one may repeat them), so one whose digest
        // the channel gives is checked before it goes into the package: a chunk damaged on
        // disk would otherwise be assembled into every later package, and every install
        // would fail on it.
        const bool cached = chunk.sha256[0] != '\0' ? holds_content(path, chunk.bytes, chunk.sha256)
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
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    SharedFileEntry& e = entries[i];
    if (!e.needsUpdate || e.staged || e.chunkCount == 0) continue;
    if (session_cancel_requested(s)) return fail(err, err_size, kMsgUpdateCancelled);
    std::string target;
    if (!install_join_under(stage_dir, e.path.c_str(), &target) || !fs_make_parent_dirs(target.c_str())) {
      return fail(err, err_size, kMsgAssemblyPathTooLong);
    }
    sink.report(kStageAssembling, changed_bytes, total, 0.0, changed_bytes * 100.0 / static_cast<double>(total), 0, 0,
                e.path.c_str());
    switch (assemble_large_file(e, i, chunks_dir, target)) {
      case Assembly::kDone: break;
      case Assembly::kCannotCreate: return fail(err, err_size, kMsgAssemblyCreateFailed);
      case Assembly::kBad: return fail(err, err_size, kMsgAssemblyFailed);
    }
    e.staged = 1;
  }

  // The install reads the platform package where it lies: the zip an older run joined, or
  // its chunk files in order.
  PartedFile platform_package{zip, {FilePart{zip, zip_size}}};
  if (!zip_complete) {
    sink.report(kStageAssembling, total, total, 0.0, 100.0, 0, 0, kStageTextAssemblePlatform);
    const PackageRequest request{cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision, &platform};
    if (!package_parts(request, &platform_package, ErrorBuffer{err, err_size})) return 0;
  }
  if (session_cancel_requested(s)) return fail(err, err_size, kMsgUpdateCancelled);

  sink.report(kStageSwitching, total, total, 0.0, 100.0, 0, 0, kStageTextSwitchIncremental);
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
  request.shared_stage_dir = stage_dir.c_str();
  request.changed_paths = changed.data();
  request.changed_count = static_cast<int32_t>(changed.size());
  request.deletions = deletions.data();
  request.deletion_count = static_cast<int32_t>(deletions.size());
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
  fs_remove_tree(stage_dir.c_str());
  fs_remove_tree(chunks_dir.c_str());
  cache_remove_unlisted_shared(cache_dir.c_str(), c);
  cache_remove_package_zips(cache_dir.c_str(), PACKAGE_NAME_PLATFORM);
  cache_remove_stale_chunks(cache_dir.c_str(), PACKAGE_NAME_PLATFORM, platform);
  manifest_cache_remove_except(cache_dir, "");
  sink.report(kStageFinished, total, total, 0.0, 100.0, 0, 0, kStageTextDone);
  return 1;
}

}  // namespace

int incremental_update_run(UpdateSession* s, const std::string& cache_dir, ProgressCallback progress, void* user,
                           char* err, size_t err_size) try {
  return run(s, cache_dir, progress, user, err, err_size);
} catch (const std::bad_alloc&) {
  return fail(err, err_size, kMsgUpdateOutOfMemory);
}

}  // namespace kex
