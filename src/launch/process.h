// Starting programs: the game client (and later the relaunched launcher).
//
// POSIX side: process_posix.cpp (posix_spawn). Windows side: process_win32.cpp
// (CreateProcessW).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kex {

using ProcessId = int64_t;

struct ProcessRequest {
  // argv[0]: a path, or a bare name looked up in the caller's PATH. Either is made
  // absolute in the caller before the child enters working_dir: a relative path against
  // the caller's current directory, a bare name through the absolute PATH entries only.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps the caller's.
  std::string working_dir;
  // The child's whole environment, "NAME=value" entries. Built for the child alone: the
  // caller's own environment is never changed.
  std::vector<std::string> environment;
  // Start the child in a session and process group of its own, so that it outlives the
  // caller and receives none of the signals meant for the caller's group.
  bool new_session = false;
};

// Starts the program without waiting for it. True with *pid set. False with *error set to
// the system's error code (errno on POSIX), for instance when the program cannot be found
// or the working directory cannot be entered. The child inherits no file handle of the
// caller besides the standard streams, and starts with default signal handling.
bool process_start(const ProcessRequest& request, ProcessId* pid, unsigned long* error);

// Why starting program failed with error (from process_start), in the words players and
// support know on each system: on Windows the system's error code ("Windows 错误 2"), on
// POSIX the program as given, a runner such as "wine" included, and the system's reason
// ("无法运行 wine：No such file or directory"). Callers put it into their own message.
std::string process_start_failure_text(const std::string& program, unsigned long error);

// Waits for a child started by process_start. True with its exit code, 128 + the signal
// number when a signal ended it. Blocks the calling thread.
bool process_wait(ProcessId pid, int* exit_code);

// The caller's environment as "NAME=value" entries.
std::vector<std::string> process_environment();

// Whether two environment variable names name the same variable: exact bytes on POSIX,
// ASCII letter case ignored on Windows (where "Path" and "PATH" are one variable).
bool process_env_name_equal(std::string_view a, std::string_view b);

// The command that starts the Windows client program at client_path. POSIX has no loader
// for it: the runner (a program name or path, such as "wine") is given the client's path.
std::vector<std::string> process_client_command(const std::string& runner, const std::string& client_path);

}  // namespace kex
