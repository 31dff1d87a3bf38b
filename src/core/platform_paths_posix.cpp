// POSIX side of the program paths: the executable comes from /proc/self/exe, the
// temporary folder from $TMPDIR with /tmp as the fallback.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/platform_paths.h"
#include "fs/utf8.h"

namespace kex {

bool launcher_exe_path(std::string* out) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1) return false;
  out->assign(buf.data(), static_cast<size_t>(n));
  return utf8_is_valid(out->c_str());
}

bool launcher_exe_dir(std::string* out) {
  std::string exe;
  if (!launcher_exe_path(&exe)) return false;
  size_t slash = exe.find_last_of('/');
  if (slash == std::string::npos) return false;
  *out = slash == 0 ? std::string("/") : exe.substr(0, slash);
  return true;
}

bool current_directory(std::string* out) {
  std::vector<char> buf(PATH_MAX + 1);
  if (!::getcwd(buf.data(), buf.size())) return false;
  out->assign(buf.data());
  return true;
}

bool full_path_name(const char* dir, std::string* out) {
  if (dir == nullptr || *dir == '\0' || !utf8_is_valid(dir)) return false;
  std::string base;
  if (dir[0] != '/') {
    if (!current_directory(&base)) return false;
  }
  std::vector<std::string> parts;
  auto fold = [&parts](const std::string& path) {
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      std::string seg = path.substr(i, j - i);
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.push_back(std::move(seg));
      }
      i = j + 1;
    }
  };
  fold(base);
  fold(dir);
  std::string result;
  for (const auto& p : parts) {
    result += '/';
    result += p;
  }
  if (result.empty()) result = "/";
  *out = std::move(result);
  return true;
}

bool temp_directory(std::string* out) {
  const char* t = ::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  *out = std::move(dir);
  return true;
}

}  // namespace kex
