// Running the built launcher and reading what it left behind (launcher_run.h).
#include "support/launcher_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "fs/fs.h"

// The test process's own environment, which child_environment copies for the launcher.
extern char** environ;

namespace kex::test::launcher_run {

namespace stdfs = std::filesystem;

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link still counts; errors go into ec
  // and then read as absent.
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

std::string read_bytes(const std::string& path) {
  std::string out;
  if (!fs_read_file(path.c_str(), int64_t{1} << 30, &out)) throw std::runtime_error("cannot read " + path);
  return out;
}

std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    // Keys are relative to dir with '/' separators, so dir/a/b.txt becomes "a/b.txt".
    if (e.is_regular_file()) out[stdfs::relative(e.path(), dir).generic_string()] = read_bytes(e.path().string());
  }
  return out;
}

int64_t bytes_under(const std::string& dir) {
  int64_t n = 0;
  for (const auto& [rel, data] : files_under(dir)) n += static_cast<int64_t>(data.size());
  return n;
}

// For example "a\n\nb" gives {"a", "", "b"}, "a\n" gives {"a"}, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string without_progress(const std::string& out) {
  std::string kept;
  for (const std::string& line : lines_of(out)) {
    // Progress lines and the STAGE=3 and STAGE=5 lines are dropped; every kept line gets a "\n",
    // even a last line that had none.
    if (line.rfind("PROGRESS ", 0) == 0 || line.rfind("STAGE=3 ", 0) == 0 || line.rfind("STAGE=5 ", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int64_t chunk_bytes_served(const std::vector<test::AccessEntry>& log) {
  int64_t n = 0;
  for (const auto& e : log) {
    // Only paths under /simple/releases/ count as chunk requests.
    if (e.path.rfind("/simple/releases/", 0) == 0) n += e.body_bytes;
  }
  return n;
}

std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& o : overrides) {
      // The name is compared up to and including '=', so the override "PATH=x" replaces "PATH=..."
      // but not "PATHX=...".
      replaced = replaced || entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  // Overrides go after the inherited entries that survived.
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

LauncherProcess::LauncherProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
                                 const std::string& out_path, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin reads /dev/null; stdout and stderr go to the given files, truncated or created with mode
  // 0644.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env_store = child_environment(env_overrides);
  std::vector<char*> env, args;
  // The pointers point into env_store, which must stay alive until posix_spawn returns.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

bool LauncherProcess::running() {
  if (pid_ <= 0) return false;
  // WNOHANG gives 0 while the child still runs; any other result marks it reaped so it is never
  // waited on again.
  if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

int LauncherProcess::wait() {
  // Once reaped (here or by running()) the process is gone; waiting on -1 again would wait
  // for any other child of the test.
  if (pid_ > 0) {
    // Retries a wait that a signal interrupted.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // For example a child killed by SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void LauncherProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaps the killed child, so it leaves no zombie and pid_ becomes -1.
  wait();
}

std::string windows_path(const std::string& unix_path) {
  // For example "/tmp/x" becomes "Z:\tmp\x".
  std::string out = "Z:" + unix_path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace kex::test::launcher_run
