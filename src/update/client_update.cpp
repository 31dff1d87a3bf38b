/*
 * Runs a client update for the session's channel. After the preconditions it takes a lock file in
 * the game directory, clears cache leftovers of other releases, and then goes the incremental way
 * for schema 4 channels; otherwise it downloads every shared package and the platform package and
 * installs them together. Network settings live in one process-wide value that the package path
 * reads. On success the session records the new release and the installed packages' zips and stale
 * chunks leave the cache.
 */
#include "update/client_update.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "install/client_identity.h"
#include "install/full_install.h"
#include "install/install_journal.h"
#include "net/package_cache.h"
#include "update/incremental_update.h"
#include "update/update_messages.h"

namespace kex {
namespace {

NetConfig& net_config_storage() {
  // Created from the defaults on first use; the setter and getter below share this one instance.
  static NetConfig config = net_config_defaults();
  return config;
}

int fail(char* err, size_t err_size, const char* msg) {
  // A null buffer or zero size only drops the message; the result is always 0, so callers return
  // it as their failure.
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", msg);
  return 0;
}

// The zip names the current release needs; every other "simple-*.zip" and every
// ".zip.pending" in the cache is a leftover.
void sweep_zips(const UpdateSession* s, const std::string& cache_dir) {
  const ChannelPointer& c = s->channel;
  std::vector<std::string> expected;
  auto expect = [&](const char* name) {
    std::string path;
    if (package_zip_path(&path, cache_dir.c_str(), name, c.version, c.revision)) {
      expected.push_back(path.substr(path.find_last_of(kNativeSeparator) + 1));
    }
  };
  // Slots past MAX_SHARED_PACKAGES or whose name cannot be formed add no expected name, so their
  // zips count as leftovers.
  for (int i = 0; i < c.sharedPackageCount && i < MAX_SHARED_PACKAGES; ++i) {
    std::string name;
    if (package_name_for_slot(c.sharedPackages[i], &name)) expect(name.c_str());
  }
  expect(PACKAGE_NAME_PLATFORM);
  cache_remove_zips_except(cache_dir.c_str(), expected);
}

void remove_stale_chunks_of_release(const ChannelPointer& c, const std::string& cache_dir) {
  for (int i = 0; i < c.sharedPackageCount && i < MAX_SHARED_PACKAGES; ++i) {
    std::string name;
    if (package_name_for_slot(c.sharedPackages[i], &name)) {
      cache_remove_stale_chunks(cache_dir.c_str(), name.c_str(), c.sharedPackages[i].entry);
    }
  }
  cache_remove_stale_chunks(cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.platformPackage);
}


bool run_package_path(UpdateSession* s, const std::string& cache_dir, ProgressSink sink, const ErrorBuffer& err) {
  const ChannelPointer& c = s->channel;

  // 64 MiB of margin plus each package's download and installed size. A 100 MiB platform package
  // installing to 300 MiB and one 50 MiB shared package installing to 200 MiB need 714 MiB free,
  // while total, the bytes downloaded, is 150 MiB.
  uint64_t needed = 67108864;
  int64_t total = c.platformPackage.bytes;
  needed += static_cast<uint64_t>(c.platformPackage.bytes + c.platformPackage.installBytes);
  for (int i = 0; i < c.sharedPackageCount; ++i) {
    const PackageEntry& e = c.sharedPackages[i].entry;
    needed += static_cast<uint64_t>(e.bytes + e.installBytes);
    total += e.bytes;
  }
  uint64_t free_bytes = 0;
  if (!fs_free_space(s->gameRoot, &free_bytes) || free_bytes < needed) return err.fail(kMsgDiskFull);

  session_set_cancel(s, false);
  // bytesBefore grows by each finished package's size, so progress runs across the whole release
  // instead of restarting per package.
  PackageProgress progress_of_package{0, total, sink};
  FullInstallRequest request;
  request.game_root = s->gameRoot;
  request.version = c.version;
  request.revision = c.revision;
  request.net_config = client_update_net_config();
  request.progress = install_progress_adapter;
  request.progress_context = &sink;
  // Each package is validated and staged as soon as its download ends, while the next one
  // downloads; the game directory changes only in finish, after all of them.
  FullInstall install;
  if (!install.begin(request, static_cast<size_t>(c.sharedPackageCount) + 1, err)) return false;
  // Copies are kept here because each package is moved into install; the clean-up after a failed
  // finish needs them.
  std::vector<PartedFile> packages;
  auto download = [&](const char* name, const PackageEntry& entry) {
    const PackageRequest package_request{cache_dir.c_str(), name, c.version, c.revision, &entry};
    PartedFile package;
    if (!package_download(s, package_request, progress_of_package, &package, err)) return false;
    packages.push_back(package);
    install.add(std::move(package));
    progress_of_package.bytesBefore += entry.bytes;
    return true;
  };
  // Downloads stop once install reports a failed package; the cancel check and finish still run.
  for (int i = 0; i < c.sharedPackageCount && !install.failed(); ++i) {
    std::string name;
    if (!package_name_for_slot(c.sharedPackages[i], &name)) return err.fail(kMsgSharedIdTooLong);
    if (!download(name.c_str(), c.sharedPackages[i].entry)) return false;
  }
  if (!install.failed() && !download(PACKAGE_NAME_PLATFORM, c.platformPackage)) return false;
  // Cancellation is honoured only after all downloads, before finish changes the game directory.
  if (session_cancel_requested(s)) return err.fail(kMsgUpdateCancelled);

  sink.report(kStageSwitching, total, total, 0.0, 100.0, 0, 0, kStageTextStaging);
  if (!install.finish(err)) {
    // A package the zip reader cannot open is fetched afresh next time: its files go,
    // for that package and no other (the rest of the release stays for the next run).
    if (err.data != nullptr && std::strstr(err.data, kMsgCannotOpenPackage)) {
      for (const PartedFile& package : packages) {
        if (!install_package_opens(package)) cache_remove_package_files(package);
      }
    }
    return false;
  }

  // The session takes the new release before the now-installed packages' zips and chunks are
  // removed from the cache.
  client_update_record_success(s);
  for (int i = 0; i < c.sharedPackageCount; ++i) {
    std::string name;
    if (!package_name_for_slot(c.sharedPackages[i], &name)) continue;
    cache_remove_package_zips(cache_dir.c_str(), name.c_str());
    cache_remove_stale_chunks(cache_dir.c_str(), name.c_str(), c.sharedPackages[i].entry);
  }
  cache_remove_unlisted_shared(cache_dir.c_str(), c);
  cache_remove_package_zips(cache_dir.c_str(), PACKAGE_NAME_PLATFORM);
  cache_remove_stale_chunks(cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.platformPackage);
  sink.report(kStageFinished, total, total, 0.0, 100.0, 0, 0, kStageTextDone);
  return true;
}

}  // namespace

void client_update_record_success(UpdateSession* s) {
  const ChannelPointer& c = s->channel;
  std::snprintf(s->installedVersion, sizeof s->installedVersion, "%s", c.version);
  std::snprintf(s->installedRevision, sizeof s->installedRevision, "%s", c.revision);
  // Cleared first, so a failed read of the executable's version leaves it empty instead of stale.
  s->clientExeVersion[0] = '\0';
  s->clientExeFound = client_file_version(s->gameRoot, s->clientExeVersion, sizeof s->clientExeVersion) ? 1 : 0;
  s->clientUpdateAvailable = 0;
}

void client_update_set_net_config(const NetConfig& config) { net_config_storage() = config; }
const NetConfig& client_update_net_config() { return net_config_storage(); }

int client_update_run(UpdateSession* s, ProgressCallback progress, void* user, char* err, size_t err_size) try {
  if (err && err_size > 0) err[0] = '\0';
  const ChannelPointer& c = s->channel;
  // Schema 4 channels mark shared files with a flag; older schemas must list at least one shared
  // package.
  bool described = c.schema == 4 ? c.hasSharedFiles != 0 : c.sharedPackageCount >= 1;
  if (!c.checkCompleted || !s->clientUpdateAvailable || !described) return fail(err, err_size, kMsgCheckFirst);
  if (!check_client_not_running(s->gameRoot, ErrorBuffer{err, err_size})) return 0;

  char cache_dir[PATH_MAX_BYTES], lock_path[PATH_MAX_BYTES];
  if (!path_join_under(s->gameRoot, ".launcher-cache", cache_dir, sizeof cache_dir) ||
      !path_join_under(s->gameRoot, ".launcher.lock", lock_path, sizeof lock_path)) {
    return fail(err, err_size, kMsgUnsafeGameRoot);
  }
  // The game root is made before the lock because the lock file lives in it; the lock object lives
  // until this function returns.
  if (!fs_make_dirs(s->gameRoot)) return fail(err, err_size, kMsgCannotCreateGameRoot);
  FsLock lock = fs_open_lock(lock_path);
  if (!lock) return fail(err, err_size, kMsgLauncherLockHeld);
  if (!fs_make_dirs(cache_dir)) return fail(err, err_size, kMsgCannotCreateCache);

  // Leftovers go before either path runs, so only the current release's zips and chunks remain in
  // the cache.
  cache_remove_unlisted_shared(cache_dir, c);
  sweep_zips(s, cache_dir);
  remove_stale_chunks_of_release(c, cache_dir);
  // Clears any cancel request left from before, so it cannot stop this run.
  session_set_cancel(s, false);

  if (c.schema == 4) return incremental_update_run(s, cache_dir, progress, user, err, err_size);
  return run_package_path(s, cache_dir, ProgressSink{progress, user}, ErrorBuffer{err, err_size}) ? 1 : 0;
} catch (const std::bad_alloc&) {
  return fail(err, err_size, "内存不足");
}

}  // namespace kex
