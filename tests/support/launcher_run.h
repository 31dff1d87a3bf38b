// Running the built launcher as a script would, and reading what it left behind: shared by
// the end-to-end tests of the Linux program and of the Windows program under Wine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/nginx_server.h"

namespace kex::test::launcher_run {

// Anything at path, a dangling link included.
bool exists(const std::string& path);
// Whole file; throws std::runtime_error when it cannot be read.
std::string read_bytes(const std::string& path);
// Every regular file below dir: '/'-separated relative path -> content.
std::map<std::string, std::string> files_under(const std::string& dir);
int64_t bytes_under(const std::string& dir);
// Lines without their "\n" (a "\r" before it stays).
std::vector<std::string> lines_of(const std::string& text);
// The protocol lines of a run without its download progress.
std::string without_progress(const std::string& out);
bool ends_with(const std::string& text, const std::string& tail);
// Body bytes nginx sent for package chunks.
int64_t chunk_bytes_served(const std::vector<AccessEntry>& log);
// The Windows name of a path of this machine under Wine, whose drive Z: is the file-system
// root.
std::string windows_path(const std::string& unix_path);
// The test's environment with the given "NAME=value" entries replacing any of the same name
// (a duplicate would lose to the inherited entry).
std::vector<std::string> child_environment(const std::vector<std::string>& overrides);

// One launcher process with its output going to files. Runs that must overlap with another
// one keep it in the background; it is stopped by its own process id.
class LauncherProcess {
 public:
  LauncherProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
                  const std::string& out_path, const std::string& err_path);
  ~LauncherProcess() { stop(); }
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  bool running();
  // Exit code, or 128 + the signal that ended it; also after running() saw the end.
  int wait();
  void stop();

 private:
  pid_t pid_ = -1;
  int status_ = 0;  // of the ended process, once reaped
};

}  // namespace kex::test::launcher_run
