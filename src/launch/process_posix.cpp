// POSIX side of process start.
//
// A new process group is a new session (POSIX_SPAWN_SETSID), so the game outlives the
// launcher and its terminal. The working directory is entered in the child
// (posix_spawn_file_actions_addchdir_np), and the environment is passed as a block for
// the child alone; the launcher's own environment never changes. Descriptors the
// launcher opens are close-on-exec (the file primitives open everything that way).
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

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
  std::vector<char*> argv = pointers(request.argv);
  std::vector<char*> envp = pointers(request.environment);
  pid_t child = 0;
  rc = posix_spawnp(&child, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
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

std::vector<std::string> process_client_command(const std::string& runner, const std::string& client_path) {
  return {runner, client_path};
}

}  // namespace kex
