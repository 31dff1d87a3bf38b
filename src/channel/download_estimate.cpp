/*
 * Estimates how many bytes an update still has to download by comparing a release's package
 * entries with the files already in the game directory's download cache. download_estimate joins
 * the cache directory under the game root. It then sums package_bytes_to_fetch over the platform
 * package and, unless the release is of schema 4, over each shared package. When no cache
 * directory can be joined, every package counts in full.
 */
#include "channel/download_estimate.h"

#include <string>
#include <unordered_set>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "net/package_cache.h"

namespace kex {

int64_t package_bytes_to_fetch(const char* cache_dir, const char* name, const char* version, const char* revision,
                               const PackageEntry& entry) {
  std::string path;
  if (cache_dir == nullptr) return entry.bytes;
  if (package_zip_path(&path, cache_dir, name, version, revision) && fs_size_equals(path.c_str(), entry.bytes)) {
    return 0;
  }
  // Worked example: an entry of 300 bytes in three 100-byte chunks, where chunk 0 is complete,
  // chunk 1 has 40 bytes pending and chunk 2 is absent, gives 300 - 100 - 40 = 160.
  int64_t remaining = entry.bytes;
  std::unordered_set<std::string> counted;
  for (size_t i = 0; i < entry.chunks.size(); ++i) {
    const PackageChunk& chunk = entry.chunks[i];
    // A chunk whose path cannot be formed keeps all of its bytes in the estimate.
    if (!package_chunk_path(&path, cache_dir, name, version, revision, chunk, static_cast<uint32_t>(i))) continue;
    if (!counted.insert(path).second || fs_size_equals(path.c_str(), chunk.bytes)) {
      remaining -= chunk.bytes;
      continue;
    }
    // What an interrupted download left under the chunk's pending name stays: the next
    // download fetches only the rest (nothing, when it got every byte but the rename).
    const int64_t have = fs_file_size((path + ".pending").c_str());
    if (have > 0 && have <= chunk.bytes) remaining -= have;
  }
  // The result is never negative, whatever the subtractions add up to.
  return remaining > 0 ? remaining : 0;
}

int64_t download_estimate(const char* game_root, const ChannelPointer& c) {
  char cache_buffer[PATH_MAX_BYTES];
  const char* cache_dir =
      path_join_under(game_root, ".launcher-cache", cache_buffer, sizeof cache_buffer) ? cache_buffer : nullptr;
  int64_t estimate = package_bytes_to_fetch(cache_dir, PACKAGE_NAME_PLATFORM, c.version, c.revision, c.platformPackage);
  // Schema 4 adds manifestTotalBytes in place of the shared packages.
  if (c.schema == 4) return estimate + c.manifestTotalBytes;
  for (int i = 0; i < c.sharedPackageCount && i < MAX_SHARED_PACKAGES; ++i) {
    std::string name;
    const PackageEntry& entry = c.sharedPackages[i].entry;
    estimate += package_name_for_slot(c.sharedPackages[i], &name)
                    ? package_bytes_to_fetch(cache_dir, name.c_str(), c.version, c.revision, entry)
                    : entry.bytes;
  }
  return estimate;
}

}  // namespace kex
