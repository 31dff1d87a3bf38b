/*
 * Checks an installed file-level release and repairs what is damaged. verify takes the game
 * directory (lock and cache), puts back an interrupted install, loads the manifest and hashes
 * every listed file, then reports each mismatch with the bytes a repair would download. repair
 * passes the report's paths to update_run_steps through UpdateWork::repairPaths, and
 * update_mark_repairs turns them into needsUpdate flags. file_level_quick_check only compares the
 * state cache's sizes and times. The public entry points clear err first and turn an allocation
 * failure into a message.
 */
#include "update/file_level_verify.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "install/incremental_install.h"
#include "install/install_journal.h"
#include "net/package_cache.h"
#include "update/client_update.h"
#include "update/local_index.h"
#include "update/shared_manifest.h"
#include "update/state_cache.h"
#include "update/update_messages.h"
#include "update/update_steps.h"
#include "update/verify_messages.h"

namespace kex {
namespace {

// Returns 0, which the bool callers pass on as false; a null err or zero err_size leaves the
// message unwritten.
int fail(char* err, size_t err_size, const char* msg) {
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", msg);
  return 0;
}

// The game directory taken for the work: its lock held, its download cache there.
struct GameDirWork {
  std::string cacheDir;
  FsLock lock;
};

// Both names must join under gameRoot before anything is touched; the lock is taken before the
// cache directory is made and stays in out, so the caller's GameDirWork keeps it for the whole
// check or repair.
bool take_game_dir(const UpdateSession* s, GameDirWork* out, char* err, size_t err_size) {
  char cache_dir[PATH_MAX_BYTES], lock_path[PATH_MAX_BYTES];
  if (!path_join_under(s->gameRoot, ".launcher-cache", cache_dir, sizeof cache_dir) ||
      !path_join_under(s->gameRoot, ".launcher.lock", lock_path, sizeof lock_path)) {
    return fail(err, err_size, kMsgUnsafeGameRoot);
  }
  out->lock = fs_open_lock(lock_path);
  if (!out->lock) return fail(err, err_size, kMsgLauncherLockHeld);
  if (!fs_make_dirs(cache_dir)) return fail(err, err_size, kMsgCannotCreateCache);
  out->cacheDir = cache_dir;
  return true;
}

// The program package's bytes a repair would download: none when its zip or a chunk of the
// right size waits in the cache from the install.
int64_t platform_bytes_to_fetch(const UpdateSession* s, const std::string& cache_dir) {
  const ChannelPointer& c = s->channel;
  const PackageEntry& platform = c.platformPackage;
  std::string path;
  // A zip of exactly the published size means nothing to fetch; otherwise each missing or
  // wrong-sized chunk counts in full, e.g. chunks of 10, 20 and 30 bytes with only the 20 cached
  // give 40.
  if (package_zip_path(&path, cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision) &&
      fs_file_size(path.c_str()) == platform.bytes) {
    return 0;
  }
  int64_t bytes = 0;
  for (size_t j = 0; j < platform.chunks.size(); ++j) {
    const PackageChunk& chunk = platform.chunks[j];
    if (!package_chunk_path(&path, cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision, chunk,
                            static_cast<uint32_t>(j)) ||
        fs_file_size(path.c_str()) != chunk.bytes) {
      bytes += chunk.bytes;
    }
  }
  return bytes;
}

bool verify(UpdateSession* s, VerifyReport* report, ProgressCallback progress, void* user, char* err,
            size_t err_size) {
  *report = VerifyReport{};
  GameDirWork dir;
  if (!take_game_dir(s, &dir, err, err_size)) return false;
  ProgressSink{progress, user}.report(kStagePreparing, 0, 0, 0.0, 0.0, 0, 0, kStageTextVerifying);
  // A check of files an interrupted install left half switched would report its work as
  // damage; the update puts them back first, and so does the check.
  if (!install_recover_pending(s->gameRoot, err, err_size)) return false;
  SharedFileManifest manifest;
  if (!manifest_load(s, dir.cacheDir, &manifest, err, err_size)) return false;
  // No state cache: every file is read and hashed.
  if (!local_verify_scan(s, &manifest, progress, user, err, err_size)) return false;

  std::string stage_dir;
  const bool staged_known = install_join_under(dir.cacheDir, kSharedStageDirName, &stage_dir);
  for (const SharedFileEntry& e : manifest.entries) {
    if (!e.needsUpdate) continue;
    // fetchBytes starts as the file's full manifest size.
    DamagedFile d{e.path, e.size};
    std::string staged;
    // A copy staged by an earlier repair counts only if its size and digest match the manifest's.
    if (staged_known && install_join_under(stage_dir, e.path.c_str(), &staged) &&
        update_holds_content(staged, e.size, e.sha256)) {
      d.fetchBytes = 0;
    }
    report->fetchBytes += d.fetchBytes;
    report->damaged.push_back(std::move(d));
  }
  // The program package is counted only when something is damaged, since a repair installs it
  // again with the files.
  if (!report->damaged.empty()) report->fetchBytes += platform_bytes_to_fetch(s, dir.cacheDir);
  return true;
}

bool repair(UpdateSession* s, const VerifyReport& report, ProgressCallback progress, void* user, char* err,
            size_t err_size) {
  if (!check_client_not_running(s->gameRoot, ErrorBuffer{err, err_size})) return false;
  GameDirWork dir;
  if (!take_game_dir(s, &dir, err, err_size)) return false;
  // A cancel left from earlier work is cleared so it does not stop this repair at once.
  session_set_cancel(s, false);
  // w.repairPaths points at this vector, so it must live until update_run_steps returns.
  std::vector<std::string> paths;
  paths.reserve(report.damaged.size());
  for (const DamagedFile& d : report.damaged) paths.push_back(d.path);
  UpdateWork w;
  w.repairPaths = &paths;
  return update_run_steps(s, dir.cacheDir, &w, progress, user, err, err_size) != 0;
}

}  // namespace

// Paths match by exact string, letter case included; entries not named keep their flag. Clearing
// the obsolete list leaves the install with no deletions from this work. repairPaths must be set.
void update_mark_repairs(UpdateWork* w) {
  std::unordered_set<std::string> wanted(w->repairPaths->begin(), w->repairPaths->end());
  for (SharedFileEntry& e : w->manifest.entries) {
    if (wanted.count(e.path)) e.needsUpdate = 1;
  }
  w->index.obsolete.clear();
}

void file_level_quick_check(const UpdateSession* s, VerifyReport* report) try {
  *report = VerifyReport{};
  FileStateCache cache;
  state_cache_load(s->gameRoot, &cache);
  char path[PATH_MAX_BYTES];
  for (const FileStateEntry& e : cache.entries) {
    // A remembered path that does not join under gameRoot is skipped, not reported.
    if (!path_join_under(s->gameRoot, e.path.c_str(), path, sizeof path)) continue;
    int64_t size = -1, time = 0;
    const bool there = fs_file_info(path, &size, &time);
    char mtime[32];
    // The time is written as decimal text to compare with the cache's stored text; the last byte
    // is kept for the terminator.
    const auto end = std::to_chars(mtime, mtime + sizeof mtime - 1, time).ptr;
    *end = '\0';
    if (there && size == e.size && std::strcmp(mtime, e.mtime) == 0) continue;
    report->damaged.push_back(DamagedFile{e.path, e.size});
    report->fetchBytes += e.size;
  }
} catch (const std::bad_alloc&) {
  *report = VerifyReport{};
}

bool file_level_verify(UpdateSession* s, VerifyReport* report, ProgressCallback progress, void* user, char* err,
                       size_t err_size) try {
  // err is cleared first so a successful call leaves an empty message.
  if (err && err_size > 0) err[0] = '\0';
  return verify(s, report, progress, user, err, err_size);
} catch (const std::bad_alloc&) {
  return fail(err, err_size, kMsgVerifyOutOfMemory);
}

bool file_level_repair(UpdateSession* s, const VerifyReport& report, ProgressCallback progress, void* user,
                       char* err, size_t err_size) try {
  if (err && err_size > 0) err[0] = '\0';
  return repair(s, report, progress, user, err, err_size);
} catch (const std::bad_alloc&) {
  return fail(err, err_size, kMsgVerifyOutOfMemory);
}

}  // namespace kex
