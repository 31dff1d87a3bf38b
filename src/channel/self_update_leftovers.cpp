#include "channel/self_update_leftovers.h"

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace kex
