#include "channel/self_update.h"

#include <zip.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fs/ascii.h"
#include "channel/channel_messages.h"
#include "channel/cmdline_quote.h"
#include "channel/launcher_image_check.h"
#include "channel/launcher_platform.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "fs/utf8.h"
#include "launch/process.h"
#include "net/package_cache.h"

namespace kex {
namespace {

constexpr char kNoSelfUpdate[] = "--no-self-update";
constexpr char kCacheDirName[] = "KexLauncher-selfupdate-cache";

int fail(char* err, size_t err_size, const char* msg) {
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", msg);
  return 0;
}

// The relaunch line has the size of a Windows command line on every platform, so a
// launcher refuses the same arguments wherever it runs.
bool relaunch_line_fits(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(' ');
    if (!cmdline_append_quoted(&line, argv[i].c_str())) return false;
  }
  return true;
}

struct ZipTraits {
  using value_type = zip_t*;
  static value_type invalid() { return nullptr; }
  static void close(value_type z) { zip_discard(z); }
};
using ScopedZip = ScopedGeneric<ZipTraits>;

// Exactly one entry: the platform's launcher program, at the top, a plain file of a
// plausible size. Gives its size.
bool package_shape_ok(zip_t* z, int64_t* size) {
  if (zip_get_num_entries(z, 0) != 1) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, 0, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
    return false;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, 0, 0, &opsys, &attributes) != 0) return false;
  if ((attributes >> 28) == 0xA) return false;  // a symbolic link entry
  const char* name = st.name;
  size_t n = std::strlen(name);
  if (n == 0 || name[n - 1] == '/' || std::strchr(name, '/') || std::strchr(name, '\\')) return false;
  if (!ascii_iequals(name, launcher_entry_point())) return false;
  if (st.size < static_cast<zip_uint64_t>(LAUNCHER_IMAGE_MIN_BYTES) ||
      st.size > static_cast<zip_uint64_t>(LAUNCHER_IMAGE_MAX_BYTES)) {
    return false;
  }
  *size = static_cast<int64_t>(st.size);
  return true;
}

// Leaves in the cache only what can be trusted for this package: no zip (its size is all
// that would be checked), and no complete chunk whose bytes differ from its published
// digest. A chunk with a digest is downloaded again when it was removed; one without a
// digest is only as good as the cache directory, which only this user can write.
void drop_untrusted_cache_files(const std::string& cache_dir, const std::string& name, const char* version,
                                const PackageEntry& entry) {
  cache_remove_package_zips(cache_dir.c_str(), name.c_str());
  for (size_t i = 0; i < entry.chunks.size(); ++i) {
    const PackageChunk& chunk = entry.chunks[i];
    if (chunk.sha256[0] == '\0') continue;
    std::string path;
    if (!package_chunk_path(&path, cache_dir.c_str(), name.c_str(), version, "", chunk, static_cast<uint32_t>(i)) ||
        !fs_size_equals(path.c_str(), chunk.bytes)) {
      continue;
    }
    char digest[SHA256_HEX_SIZE];
    if (!sha256_hex_of_file(path.c_str(), digest) || !ascii_iequals(digest, chunk.sha256)) {
      fs_remove_file(path.c_str());
    }
  }
}

// Streams entry 0 into path; the reader checks the CRC when the entry ends.
bool extract_program(zip_t* z, const std::string& path) {
  zip_file_t* zf = zip_fopen_index(z, 0, 0);
  if (!zf) return false;
  std::FILE* out = fs_open(path.c_str(), "wbx");
  bool ok = out != nullptr;
  char buf[65536];
  while (ok) {
    zip_int64_t got = zip_fread(zf, buf, sizeof buf);
    if (got < 0) ok = false;
    if (got <= 0) break;
    ok = std::fwrite(buf, 1, static_cast<size_t>(got), out) == static_cast<size_t>(got);
  }
  zip_fclose(zf);
  if (out) {
    ok = fs_flush_to_disk(out) && ok;
    ok = std::fclose(out) == 0 && ok;
  }
  return ok && fs_set_executable(path.c_str());
}

}  // namespace

int launcher_dir_write_probe(const std::string& exe, char* err, size_t err_size) {
  size_t cut = exe.find_last_of(kNativeSeparator);
  if (cut == std::string::npos) cut = exe.find_last_of('/');
  if (exe.empty() || cut == std::string::npos) return fail(err, err_size, kMsgLauncherDirUnknown);
  char probe[2120];
  int n = std::snprintf(probe, sizeof probe, "%s%c.kex-launcher-write-probe.%lu", exe.substr(0, cut).c_str(),
                        kNativeSeparator, launcher_process_id());
  if (n < 0 || static_cast<size_t>(n) >= sizeof probe) return fail(err, err_size, kMsgLauncherPathEncoding);
  if (!utf8_is_valid(probe)) return fail(err, err_size, kMsgLauncherPathEncoding);
  if (!fs_write_probe(probe)) return fail(err, err_size, kMsgLauncherDirReadOnly);
  return 1;
}

std::vector<std::string> relaunch_arguments(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {exe};
  bool has_flag = false;
  for (size_t i = 1; i < args.size(); ++i) {
    argv.push_back(args[i]);
    has_flag = has_flag || args[i] == kNoSelfUpdate;
  }
  if (!has_flag) argv.emplace_back(kNoSelfUpdate);
  return argv;
}

int launcher_self_update(UpdateSession* s, const SelfUpdatePaths& paths, const std::vector<std::string>& args,
                         bool relaunch, ProgressCallback progress, void* user, char* err, size_t err_size) {
  if (err && err_size > 0) err[0] = '\0';
  const ChannelPointer& c = s->channel;
  if (!c.hasLauncherPackage || !s->launcherUpdateRequired) return fail(err, err_size, kMsgNoLauncherUpdate);
  const std::string& exe = paths.exe;
  if (exe.empty() || exe.size() >= PATH_MAX_BYTES) return fail(err, err_size, kMsgLauncherPathUnknown);
  const std::string new_file = exe + ".new";
  const std::string old_file = exe + ".old";
  if (!launcher_dir_write_probe(exe, err, err_size)) return 0;

  std::string base = paths.cacheBase;
  while (base.size() > 1 && fs_is_separator(base.back())) base.pop_back();
  if (base.empty()) return fail(err, err_size, kMsgSelfUpdateCacheFailed);
  const std::string cache_dir = base + kNativeSeparator + kCacheDirName;
  switch (private_cache_dir_prepare(cache_dir)) {
    case CacheDirStatus::kReady:
      break;
    case CacheDirStatus::kCannotCreate:
      return fail(err, err_size, kMsgSelfUpdateCacheFailed);
    case CacheDirStatus::kNotPrivate:
      return fail(err, err_size, kMsgSelfUpdateCacheNotPrivate);
  }

  session_set_cancel(s, false);
  const std::string name = std::string("launcher-") + launcher_platform_key();
  const PackageEntry& entry = c.launcherPackage;
  drop_untrusted_cache_files(cache_dir, name, c.launcherVersion, entry);
  const PackageRequest package_request{cache_dir.c_str(), name.c_str(), c.launcherVersion, "", &entry};
  ProgressSink sink{progress, user};
  const ErrorBuffer error{err, err_size};
  PartedFile package;
  if (!package_download(s, package_request, PackageProgress{0, entry.bytes, sink}, &package, error)) return 0;
  // The launcher's package is one small zip: joining it costs little, and the checks below
  // read it as the one file they always had.
  const std::string& zip_path = package.path;
  if (!package.whole() && !package_assemble(package_request, zip_path, error)) return 0;
  if (session_cancel_requested(s)) return fail(err, err_size, kMsgSelfUpdateCancelled);

  sink.report(kStageSwitching, entry.bytes, entry.bytes, 0.0, 100.0, 0, 0, kStageTextVerifyLauncher);

  const char* problem = nullptr;
  {
    int zip_error = 0;
    ScopedZip z(zip_open(zip_path.c_str(), ZIP_RDONLY, &zip_error));
    int64_t size = 0;
    if (!z) {
      problem = kMsgLauncherPackageUnreadable;
    } else if (!package_shape_ok(z.get(), &size)) {
      problem = kMsgLauncherPackageInvalid;
    } else {
      fs_remove_file(new_file.c_str());
      if (!extract_program(z.get(), new_file) || !launcher_image_ok(new_file.c_str(), size)) {
        fs_remove_file(new_file.c_str());
        problem = kMsgLauncherImageInvalid;
      }
    }
  }
  // The zip is only a means: chunks whose digests the release still names stay for a
  // later attempt, the zip goes either way.
  cache_remove_package_zips(cache_dir.c_str(), name.c_str());
  cache_remove_stale_chunks(cache_dir.c_str(), name.c_str(), entry);
  if (problem) return fail(err, err_size, problem);

  sink.report(kStageInstalling, entry.bytes, entry.bytes, 0.0, 100.0, 0, 0, kStageTextSwapLauncher);
  switch (launcher_swap_in(exe, new_file, old_file)) {
    case LauncherSwap::kDone:
      break;
    case LauncherSwap::kOldNotKept:
      return fail(err, err_size, kMsgLauncherRenameFailed);
    case LauncherSwap::kNewNotPlaced:
      return fail(err, err_size, kMsgLauncherSwapFailed);
  }
  // The new program has not run, so one rename of the old one over it puts it back, and
  // the name holds a program throughout.
  auto restore = [&]() {
    fs_replace_file(old_file.c_str(), exe.c_str());
    fs_remove_file(new_file.c_str());
  };

  if (relaunch) {
    ProcessRequest request;
    request.argv = relaunch_arguments(exe, args);
    if (!relaunch_line_fits(request.argv)) {
      restore();
      return fail(err, err_size, kMsgRelaunchTooLong);
    }
    request.environment = process_environment();
    ProcessId pid = 0;
    unsigned long os_error = 0;
    if (!process_start(request, &pid, &os_error)) {
      restore();
      if (err && err_size > 0) std::snprintf(err, err_size, kMsgRelaunchFailed, process_start_failure_text(request.argv[0], os_error).c_str());
      return 0;
    }
  }
  sink.report(kStageFinished, entry.bytes, entry.bytes, 0.0, 100.0, 0, 0, kStageTextLauncherDone);
  return 1;
}

}  // namespace kex
