/*
 * Deletes channel files that the current pointer no longer references. prune_channel takes the
 * channel lock, reads the pointer and runs pointer_check on it, and stops before deleting anything
 * if a single problem is reported. It then builds one keep set: every chunk file of the shared
 * packages, the platform package and each launcher release, plus, when the pointer has shared
 * files, the manifest, its gzip copy, and every asset, chunk and well-formed piece reference the
 * manifest names. Sweep walks the three content trees depth-first against that set, counting into
 * PruneStats and removing directories left empty.
 */
#include "kexchannel/lib/prune.h"

#include <set>
#include <vector>

#include "fs/fs.h"
#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/piece_refs.h"
#include "kexchannel/lib/gzip_copy.h"
#include "kexchannel/lib/pointer_check.h"
#include "update/shared_manifest.h"

namespace kex::publisher {
namespace {

// Read cap shared by the pointer and the manifest; a longer file fails to read, and the prune
// stops with nothing removed.
constexpr int64_t kReadLimit = 64 * 1024 * 1024;

// Keep-set entries are paths relative to the channel directory, the same form Sweep builds from
// "simple/..." plus entry names, so they compare as plain strings.
void add_package(const PackageEntry& e, std::set<std::string>* keep) {
  for (const PackageChunk& c : e.chunks) keep->insert(c.file);
}

// Holds references to the caller's keep set, notice and stats, so it must not outlive
// prune_channel's locals.
struct Sweep {
  const std::string& dir;
  const std::set<std::string>& keep;
  bool dryRun;
  const NoticeFn& notice;
  PruneStats* stats;

  // True when the directory is empty afterwards.
  bool walk(const std::string& rel_dir) {
    std::vector<FsDirEntry> entries;
    std::string abs_dir = channel_file(dir, rel_dir);
    // An unlistable directory reports not-empty, so its parent is never removed over it.
    if (!fs_list_directory(abs_dir.c_str(), &entries)) return false;
    // Counts entries still present; each removal, or would-be removal in a dry run, takes one off,
    // and only a count of zero lets the parent remove this directory.
    size_t left = entries.size();
    for (const FsDirEntry& e : entries) {
      std::string rel = rel_dir + "/" + e.name;
      std::string abs = channel_file(dir, rel);
      if (e.kind == FsKind::kDirectory) {
        // In a dry run a subdirectory that would empty out counts as gone, so the report shows its
        // parents as removable too; for real it is removed only after walk found it empty.
        if (walk(rel) && (dryRun || fs_remove_tree(abs.c_str()))) --left;
        continue;
      }
      if (keep.count(rel)) {
        ++stats->filesKept;
        continue;
      }
      // Size is taken before removal; if fs_file_info fails it stays 0 and adds nothing to
      // bytesRemoved.
      int64_t size = 0;
      fs_file_info(abs.c_str(), &size, nullptr);
      // A file that cannot be removed stays counted in left, so its directory is kept.
      if (dryRun || fs_remove_file(abs.c_str())) {
        ++stats->filesRemoved;
        stats->bytesRemoved += size > 0 ? size : 0;
        if (notice) notice((dryRun ? "would remove " : "removed ") + rel);
        --left;
      }
    }
    return left == 0;
  }
};

}  // namespace

bool prune_channel(const std::string& channel_dir, bool dry_run, const NoticeFn& notice, PruneStats* stats,
                   std::string* err) {
  *stats = PruneStats{};
  FsLock lock = fs_open_lock(channel_file(channel_dir, kLockName).c_str());
  if (!lock.is_valid()) {
    *err = channel_dir + ": another kexchannel is working on this channel (or it is not a channel directory)";
    return false;
  }
  std::string text;
  if (!fs_read_file(channel_file(channel_dir, kPointerPath).c_str(), kReadLimit, &text)) {
    *err = std::string(kPointerPath) + ": cannot be read; nothing removed";
    return false;
  }
  PointerContents contents;
  std::vector<std::string> problems;
  pointer_check(text, &contents, &problems);
  // Only the first problem goes into err; the full list comes from kexchannel verify.
  if (!problems.empty()) {
    *err = problems.front() + "; nothing removed (see kexchannel verify)";
    return false;
  }

  std::set<std::string> keep;
  const ChannelPointer& c = contents.client;
  for (int i = 0; i < c.sharedPackageCount; ++i) add_package(c.sharedPackages[i].entry, &keep);
  add_package(c.platformPackage, &keep);
  for (const LauncherRelease& r : contents.launchers) add_package(r.entry, &keep);
  if (c.hasSharedFiles) {
    std::string manifest;
    SharedFileManifest m;
    char msg[512];
    // Without a readable, accepted manifest the assets it names are unknown, so nothing is swept
    // rather than deleting assets launchers may still fetch.
    if (!fs_read_file(channel_file(channel_dir, c.manifestPath).c_str(), kReadLimit, &manifest) ||
        !manifest_parse(c, manifest.data(), manifest.size(), &m, msg, sizeof msg)) {
      *err = std::string(c.manifestPath) + ": the shared-files manifest is missing or refused; nothing removed";
      return false;
    }
    keep.insert(c.manifestPath);
    keep.insert(c.manifestPath + std::string(kGzipSuffix));
    for (const SharedFileEntry& e : m.entries) {
      if (!e.remoteFile.empty()) keep.insert(e.remoteFile);
      for (const PackageChunk& chunk : e.chunks) keep.insert(chunk.file);
    }
    // Piece index references are read from the manifest text; only well-formed ones are kept, and
    // the rest are left for the sweep.
    for (const PieceRef& r : manifest_piece_refs(manifest)) {
      if (r.wellFormed) keep.insert(r.file);
    }
  }

  Sweep sweep{channel_dir, keep, dry_run, notice, stats};
  // Each walk's result is ignored, so the three top directories themselves are never removed.
  for (const char* tree : {"simple/releases", "simple/assets", "simple/manifests"}) sweep.walk(tree);
  // Scratch files of a publish that was killed.
  if (!dry_run) fs_remove_tree(channel_file(channel_dir, kWorkDirName).c_str());
  return true;
}

}  // namespace kex::publisher
