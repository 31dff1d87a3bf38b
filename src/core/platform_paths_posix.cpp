// POSIX side of the program paths: the executable comes from /proc/self/exe, the user's
// cache folder from $XDG_CACHE_HOME or the home directory. Never $TMPDIR or /tmp: those
// are shared by every account of the machine.
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/platform_paths.h"
#include "fs/utf8.h"

namespace kex {

// readlink does not terminate what it writes, so its returned length is used; a result filling all
// PATH_MAX bytes may have been cut and is refused, as is a name that is not valid UTF-8.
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

// A relative dir is folded after the current directory's components, so ".." can climb into them:
// with cwd "/home/u", "a/../b" gives "/home/u/b"; ".." at the root is dropped, so "/.." gives "/".
bool full_path_name(const char* dir, std::string* out) {
  if (dir == nullptr || *dir == '\0' || !utf8_is_valid(dir)) return false;
  std::string base;
  if (dir[0] != '/') {
    if (!current_directory(&base)) return false;
  }
  std::vector<std::string> parts;
  auto fold = [&parts](const std::string& path) {
    size_t i = 0;
    // Running up to i == size folds the last segment, also when the path holds no slash at all.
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

bool user_cache_directory(std::string* out) {
  std::string dir;
  const char* xdg = ::getenv("XDG_CACHE_HOME");
  const char* home = ::getenv("HOME");
  if (xdg && xdg[0] == '/') {
    dir = xdg;  // a relative value is invalid by the XDG rules and ignored
  } else {
    if (home && home[0] == '/') {
      dir = home;
    } else {
      // getpwuid_r stores the entry's strings in buf; a failed lookup or a relative home directory
      // gives false.
      std::vector<char> buf(16384);
      struct passwd pw;
      struct passwd* found = nullptr;
      if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir ||
          pw.pw_dir[0] != '/') {
        return false;
      }
      dir = pw.pw_dir;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += dir == "/" ? ".cache" : "/.cache";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!utf8_is_valid(dir.c_str())) return false;
  *out = std::move(dir);
  return true;
}

}  // namespace kex
