// What the window does to the world, behind one interface so the controller can be
// tested without a network, a game directory or a clock. The real implementation calls
// the launcher's operations; tests substitute their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "launch/game_launch.h"
#include "net/progress_callback.h"
#include "session/update_session.h"
#include "update/install_verify.h"

namespace kex::ui {

class WindowOperations {
 public:
  virtual ~WindowOperations() = default;

  // On the worker thread. Each returns 1, or 0 with a message in err.
  virtual int check(UpdateSession* s, char* err, size_t err_size) = 0;
  virtual int client_update(UpdateSession* s, ProgressCallback progress, void* user, char* err, size_t err_size) = 0;
  // Replaces and restarts the launcher; after success the window must end.
  virtual int self_update(UpdateSession* s, ProgressCallback progress, void* user, char* err, size_t err_size) = 0;
  // After a check that found the installed release current: the files the state cache's
  // quick pass finds changed (no network, no file read). Default: none.
  virtual void quick_damage(const UpdateSession* s, VerifyReport* report) {
    (void)s;
    *report = VerifyReport{};
  }
  // Hashes every file of the installed release; repairs what a report names.
  virtual int verify(UpdateSession* s, VerifyReport* report, ProgressCallback progress, void* user, char* err,
                     size_t err_size) = 0;
  virtual int repair(UpdateSession* s, const VerifyReport& report, ProgressCallback progress, void* user, char* err,
                     size_t err_size) = 0;

  // On the UI thread.
  // 1 when the launcher's directory takes new files, else 0 with a message.
  virtual int launcher_dir_writable(char* err, size_t err_size) = 0;
  virtual void set_game_root(UpdateSession* s, const char* dir) = 0;
  // Remembers the folder the player picked for the next start.
  virtual void save_game_root(const char* dir) = 0;
  virtual bool launch_game(const UpdateSession* s, char* msg, size_t msg_size) = 0;
  // Milliseconds of a monotonic clock.
  virtual uint64_t now_ms() = 0;
};

// The launcher's own operations. settings_file is where the picked folder is saved
// (empty: the settings document beside the executable).
std::unique_ptr<WindowOperations> make_launcher_operations(const GameLaunchOptions& launch,
                                                           std::string settings_file = "");

}  // namespace kex::ui
