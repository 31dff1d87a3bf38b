// The Linux launcher is one ELF executable named "KexLauncher" in the "linux-x64" package.
#include "channel/launcher_platform.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs.h"
#include "fs/utf8.h"

namespace kex {

const char* launcher_platform_key() { return "linux-x64"; }
const char* launcher_entry_point() { return "KexLauncher"; }

}  // namespace kex

#include "channel/launcher_image_check.h"

namespace kex {

bool launcher_image_ok(const char* path, int64_t expected_size) { return launcher_elf_image_ok(path, expected_size); }

}  // namespace kex

namespace kex {

unsigned long launcher_process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace kex

namespace kex {
namespace {

// Missing parents are made as "mkdir -p" makes them, for this user alone; existing ones
// may be links (a ~/.cache kept on another disk is common).
bool make_parents(const std::string& dir) {
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] != '/') continue;
    if (::mkdir(dir.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

CacheDirStatus private_cache_dir_prepare(const std::string& dir) {
  if (dir.empty() || dir.size() >= PATH_MAX_BYTES || !utf8_is_valid(dir.c_str())) {
    return CacheDirStatus::kCannotCreate;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !make_parents(dir)) return CacheDirStatus::kCannotCreate;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return CacheDirStatus::kCannotCreate;
    // Whatever is there now is checked like a directory that was there before: another
    // account may have made it in between.
    if (::lstat(dir.c_str(), &st) != 0) return CacheDirStatus::kCannotCreate;
  }
  if (S_ISLNK(st.st_mode)) return CacheDirStatus::kNotPrivate;
  if (!S_ISDIR(st.st_mode)) return CacheDirStatus::kCannotCreate;
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return CacheDirStatus::kNotPrivate;
  return CacheDirStatus::kReady;
}

}  // namespace kex

#include "fs/fs_fault.h"

namespace kex {
namespace {

// A second name for the program at exe, so that exe never has to be empty. The link
// counts as a file operation of the fault seam like the primitives around it.
bool keep_second_name(const std::string& exe, const std::string& old_file) {
  if (fs_fault_operation()) return false;
  if (::link(exe.c_str(), old_file.c_str()) == 0) return true;
  // File systems without hard links (and a name that could not be cleared) still get
  // the old program kept, by a copy.
  return fs_copy_file(exe.c_str(), old_file.c_str());
}

}  // namespace

LauncherSwap launcher_swap_in(const std::string& exe, const std::string& new_file, const std::string& old_file) {
  fs_remove_file(old_file.c_str());
  if (!keep_second_name(exe, old_file)) {
    fs_remove_file(old_file.c_str());
    fs_remove_file(new_file.c_str());
    return LauncherSwap::kOldNotKept;
  }
  if (!fs_replace_file(new_file.c_str(), exe.c_str())) {
    fs_remove_file(old_file.c_str());
    fs_remove_file(new_file.c_str());
    return LauncherSwap::kNewNotPlaced;
  }
  return LauncherSwap::kDone;
}

}  // namespace kex
