// Linux side of the running-game check: a walk over /proc.
//
// A process counts when its name ("comm") is "Client.exe", ASCII case ignored, and it runs
// this game root's "Client.exe":
//  - as its own executable (the "exe" link; a program replaced while running shows
//    " (deleted)" after its path and still counts), or
//  - as the program a runner was given: an argument whose last component is
//    "Client.exe". Runners such as wine show the Windows form of the path
//    ("Z:\games\Client.exe"); drive letters are mapped as wine maps them, through the "dosdevices"
//    links of the process's prefix (WINEPREFIX, else ~/.wine), with Z: as "/" when the
//    prefix has no mapping for it. A relative argument is taken from the process's
//    working directory.
// Paths are compared without regard to ASCII case, like the Windows side, so a doubtful
// case difference counts as running rather than as another installation. The game root
// is compared in its resolved form, as the kernel shows executables.
//
// "Cannot tell", which counts as running, is any process named "Client.exe" whose
// executable link, arguments, working directory or prefix cannot be read when they are
// needed. A process that vanishes during the walk (or is a zombie) is skipped.
#include "install/running_game_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/path_rules.h"
#include "install/client_identity.h"
#include "install/running_game.h"

namespace kex {
namespace {

enum class Verdict { kOther, kOurs, kUnknown, kGone };

bool process_gone(int err) { return err == ENOENT || err == ESRCH; }

// Reads a small /proc file whole. False with errno set on failure.
bool read_proc_file(const std::string& path, std::string* out, size_t limit = 1 << 20) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) break;
  }
  ::close(fd);
  return true;
}

bool read_link(const std::string& path, std::string* out) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= buf.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  out->assign(buf.data(), static_cast<size_t>(n));
  return true;
}

// Removes ".", ".." and empty components of an absolute path without touching the disk.
std::string normalize(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// The canonical form of an existing path when it can be resolved, else its lexical form.
std::string canonical(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    ::free(real);
    return out;
  }
  return normalize(path);
}

std::string_view last_component(std::string_view arg) {
  size_t cut = arg.find_last_of("/\\");
  return cut == std::string_view::npos ? arg : arg.substr(cut + 1);
}

bool is_drive_path(std::string_view arg) {
  return arg.size() >= 3 && ((arg[0] >= 'A' && arg[0] <= 'Z') || (arg[0] >= 'a' && arg[0] <= 'z')) &&
         arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
}

// What the process knows lazily: read only when an argument needs it.
class ProcessView {
 public:
  explicit ProcessView(std::string dir) : dir_(std::move(dir)) {}

  // Working directory, or false (errno set).
  bool cwd(std::string* out) { return read_link(dir_ + "/cwd", out); }

  // The wine prefix the process uses. False when its environment cannot be read.
  bool wine_prefix(std::string* out) {
    std::string env;
    if (!read_proc_file(dir_ + "/environ", &env)) return false;
    std::string home;
    size_t pos = 0;
    while (pos < env.size()) {
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      std::string_view var(env.data() + pos, end - pos);
      if (var.starts_with("WINEPREFIX=") && var.size() > 11) {
        *out = std::string(var.substr(11));
        return true;
      }
      if (var.starts_with("HOME=")) home = std::string(var.substr(5));
      pos = end + 1;
    }
    if (home.empty()) {
      errno = ENOENT;
      return false;
    }
    *out = home + "/.wine";
    return true;
  }

 private:
  std::string dir_;
};

// Maps a wine drive path to the Unix path it names. False when the drive cannot be
// mapped from what can be read.
bool map_drive_path(ProcessView* process, std::string_view arg, std::string* out) {
  const char drive = ascii_lower(arg[0]);
  std::string rest(arg.substr(3));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string target;
  std::string prefix;
  if (process->wine_prefix(&prefix)) {
    std::string link = prefix + "/dosdevices/" + drive + ":";
    if (char* real = ::realpath(link.c_str(), nullptr)) {
      target = real;
      ::free(real);
    }
  }
  if (target.empty()) {
    if (drive != 'z') return false;
    target = "/";
  }
  *out = canonical(target + "/" + rest);
  return true;
}

Verdict inspect(const std::string& dir, const std::string& want) {
  std::string comm;
  if (!read_proc_file(dir + "/comm", &comm)) return Verdict::kGone;
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  if (!ascii_iequals(comm, kClientExeName)) return Verdict::kOther;

  std::string exe;
  if (!read_link(dir + "/exe", &exe)) {
    // Zombies and processes that just ended have no executable left.
    return process_gone(errno) ? Verdict::kGone : Verdict::kUnknown;
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(exe).ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  if (ascii_iequals(normalize(exe), want)) return Verdict::kOurs;

  std::string cmdline;
  if (!read_proc_file(dir + "/cmdline", &cmdline)) {
    return process_gone(errno) ? Verdict::kGone : Verdict::kUnknown;
  }
  ProcessView process(dir);
  size_t pos = 0;
  while (pos < cmdline.size()) {
    size_t end = cmdline.find('\0', pos);
    if (end == std::string::npos) end = cmdline.size();
    std::string_view arg(cmdline.data() + pos, end - pos);
    pos = end + 1;
    if (!ascii_iequals(last_component(arg), kClientExeName)) continue;

    std::string path;
    if (is_drive_path(arg)) {
      if (!map_drive_path(&process, arg, &path)) return Verdict::kUnknown;
    } else if (arg.starts_with("/")) {
      path = canonical(std::string(arg));
    } else {
      std::string cwd;
      if (!process.cwd(&cwd)) return process_gone(errno) ? Verdict::kGone : Verdict::kUnknown;
      path = canonical(cwd + "/" + std::string(arg));
    }
    if (ascii_iequals(path, want)) return Verdict::kOurs;
  }
  return Verdict::kOther;
}

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

bool game_not_running_in(const char* proc_dir, const char* game_root) {
  try {
    if (game_root == nullptr) return false;
    const std::string name = client_exe_name(game_root);
    char joined[PATH_MAX_BYTES];
    if (!path_join_under(game_root, name.c_str(), joined, sizeof joined)) return false;
    // The system reports running programs by their resolved paths, so the root is
    // resolved too: a root on a linked disk must still recognise its own client.
    const std::string want = normalize(canonical(game_root) + "/" + name);

    DIR* d = ::opendir(proc_dir);
    if (!d) return false;
    bool not_running = true;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) not_running = false;  // an incomplete walk cannot vouch for anything
        break;
      }
      if (!all_digits(e->d_name)) continue;
      Verdict v = inspect(std::string(proc_dir) + "/" + e->d_name, want);
      if (v == Verdict::kOurs || v == Verdict::kUnknown) {
        not_running = false;
        break;
      }
    }
    ::closedir(d);
    return not_running;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool game_not_running(const char* game_root) { return game_not_running_in("/proc", game_root); }

}  // namespace kex
