// POSIX side of process start.
//
// A new process group is a new session (POSIX_SPAWN_SETSID), so the game outlives the
// launcher and its terminal. The working directory is entered in the child
// (posix_spawn_file_actions_addchdir_np), and the environment is passed as a block for
// the child alone; the launcher's own environment never changes. Descriptors the
// launcher opens are close-on-exec (the file primitives open everything that way).
//
// The program is found before the child exists. posix_spawnp searches PATH in the child,
// after it entered the working directory: a relative program path, or an empty or "."
// PATH entry, would then run a file from the game directory, which a package fills.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "launch/launch_messages.h"
#include "launch/process.h"

extern char** environ;

namespace kex {
namespace {

struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  SpawnSetup() {
    attr_ok = posix_spawnattr_init(&attr) == 0;
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The search path when PATH is unset, as the C library's own exec functions use it.
constexpr char kDefaultSearchPath[] = "/bin:/usr/bin";

bool is_runnable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The absolute path of program: a path with a slash is taken against the launcher's
// current directory; a bare name is looked up in the absolute entries of PATH only
// (empty, "." and other relative entries name whatever directory the child is in).
// False with *error (ENOENT, or EACCES when only files that cannot run were found).
bool resolve_program(const std::string& program, std::string* out, int* error) {
  if (program.find('/') != std::string::npos) {
    if (program[0] == '/') {
      *out = program;
      return true;
    }
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) {
        *error = errno;
        return false;
      }
      cwd.resize(cwd.size() * 2);
    }
    *out = std::string(cwd.data()) + "/" + program;
    return true;
  }
  const char* env_path = ::getenv("PATH");
  const std::string_view search = env_path ? env_path : kDefaultSearchPath;
  bool found_unrunnable = false;
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    const std::string_view dir = search.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    if (is_runnable_file(candidate)) {
      *out = std::move(candidate);
      return true;
    }
    struct stat st;
    found_unrunnable = found_unrunnable || ::stat(candidate.c_str(), &st) == 0;
  }
  *error = found_unrunnable ? EACCES : ENOENT;
  return false;
}

}  // namespace

bool process_start(const ProcessRequest& request, ProcessId* pid, unsigned long* error) {
  *error = 0;
  if (request.argv.empty() || request.argv[0].empty()) {
    *error = ENOENT;
    return false;
  }
  SpawnSetup setup;
  if (!setup.attr_ok || !setup.actions_ok) {
    *error = ENOMEM;
    return false;
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(&setup.attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  // Signals the launcher ignores (SIGPIPE for its downloads) must not stay ignored in the game.
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0 && !request.working_dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir.c_str());
  }
  if (rc != 0) {
    *error = static_cast<unsigned long>(rc);
    return false;
  }
  std::string program;
  int resolve_error = 0;
  if (!resolve_program(request.argv[0], &program, &resolve_error)) {
    *error = static_cast<unsigned long>(resolve_error);
    return false;
  }
  std::vector<char*> argv = pointers(request.argv);
  std::vector<char*> envp = pointers(request.environment);
  pid_t child = 0;
  rc = posix_spawn(&child, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    *error = static_cast<unsigned long>(rc);
    return false;
  }
  *pid = child;
  return true;
}

bool process_wait(ProcessId pid, int* exit_code) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  if (WIFEXITED(status)) {
    *exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    *exit_code = 128 + WTERMSIG(status);
  } else {
    *exit_code = -1;
  }
  return true;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string process_start_failure_text(const std::string& program, unsigned long error) {
  char reason_buf[256];
  // The GNU strerror_r: thread-safe, and gives its own text or one written into the buffer.
  const char* reason = ::strerror_r(static_cast<int>(error), reason_buf, sizeof reason_buf);
  const int n = std::snprintf(nullptr, 0, kMsgStartFailedPosix, program.c_str(), reason);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(text.data(), text.size() + 1, kMsgStartFailedPosix, program.c_str(), reason);
  return text;
}

std::vector<std::string> process_client_command(const std::string& runner, const std::string& client_path) {
  return {runner, client_path};
}

}  // namespace kex

namespace kex {

bool process_env_name_equal(std::string_view a, std::string_view b) { return a == b; }

}  // namespace kex
