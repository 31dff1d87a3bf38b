#include "channel/self_update_leftovers.h"

#include <chrono>
#include <string>
#include <thread>

#include "channel/launcher_image_check.h"
#include "channel/launcher_platform.h"
#include "fs/ascii.h"
#include "fs/fs.h"

namespace kex {

void selfupdate_leftovers_cleanup(const char* exe_path) {
  if (exe_path == nullptr || *exe_path == '\0') return;
  std::string old_file = std::string(exe_path) + ".old";
  std::string new_file = std::string(exe_path) + ".new";
  if (old_file.size() >= 2080) return;

  int failures = 0;
  while (fs_file_size(old_file.c_str()) >= 0 && !fs_remove_file(old_file.c_str())) {
    if (++failures >= 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fs_remove_file(new_file.c_str());
}

bool selfupdate_interrupted_swap_repair(const char* exe_path) {
  static constexpr char kOldSuffix[] = ".old";
  const size_t suffix = sizeof kOldSuffix - 1;
  if (exe_path == nullptr) return false;
  const std::string self = exe_path;
  if (self.size() <= suffix || !ascii_iequals(self.substr(self.size() - suffix), kOldSuffix)) return false;
  const std::string name = self.substr(0, self.size() - suffix);
  if (fs_kind(name.c_str()) != FsKind::kMissing) return false;
  const std::string new_file = name + ".new";
  const int64_t size = fs_file_size(new_file.c_str());
  // The new program passed every check before the swap began; its image is looked at
  // again in case the ".new" is a leftover of an extraction that never finished.
  if (size > 0 && launcher_image_ok(new_file.c_str(), size) && fs_replace_file(new_file.c_str(), name.c_str())) {
    return true;
  }
  if (fs_replace_file(self.c_str(), name.c_str())) fs_remove_file(new_file.c_str());
  return true;
}

}  // namespace kex
