/*
 * Implements the window's operations by forwarding each one to the channel, update, settings, path
 * and launch functions. Every method that may reach the network releases the calling thread's HTTP
 * handles when it returns, whether it succeeded or failed, because each operation runs on a worker
 * that ends right afterwards. The launch options and an optional settings file path are stored at
 * construction; now_ms reads a steady clock.
 */
#include "ui/window_operations.h"

#include <chrono>
#include <utility>

#include "channel/channel_check.h"
#include "channel/self_update.h"
#include "core/command_line.h"
#include "core/platform_paths.h"
#include "core/settings.h"
#include "core/update_session.h"
#include "net/http.h"
#include "update/client_update.h"
#include "update/client_verify.h"
#include "update/file_level_verify.h"
#include "update/file_level_estimate.h"

namespace kex::ui {
namespace {

class LauncherOperations final : public WindowOperations {
 public:
  LauncherOperations(GameLaunchOptions launch, std::string settings_file)
      : launch_(std::move(launch)), settings_file_(std::move(settings_file)) {}

  // Each operation runs on a worker of its own that ends right after: its connection goes
  // with it.
  int check(UpdateSession* s, char* err, size_t err_size) override {
    // The size estimate replaces what the offer shows and is only computed after a successful
    // check.
    int ok = channel_check(s, err, err_size);
    // The offer names what the update will download, not what the release weighs.
    if (ok) file_level_estimate(s);
    http_release_thread_handles();
    return ok;
  }

  int client_update(UpdateSession* s, ProgressCallback progress, void* user, char* err, size_t err_size) override {
    int ok = client_update_run(s, progress, user, err, err_size);
    http_release_thread_handles();
    return ok;
  }

  int self_update(UpdateSession* s, ProgressCallback progress, void* user, char* err, size_t err_size) override {
    SelfUpdatePaths paths;
    launcher_exe_path(&paths.exe);
    user_cache_directory(&paths.cacheBase);
    // The paths give the launcher's executable and the user cache base, and the saved command line
    // is passed along with them.
    int ok = launcher_self_update(s, paths, launch_options().savedArgv, true, progress, user, err, err_size);
    http_release_thread_handles();
    return ok;
  }

  void quick_damage(const UpdateSession* s, VerifyReport* report) override {
    *report = VerifyReport{};
    // The quick pass runs only for channel schema 4 and only when client verification is possible.
    if (s->channel.schema == 4 && client_verify_possible(s)) file_level_quick_check(s, report);
  }

  int verify(UpdateSession* s, VerifyReport* report, ProgressCallback progress, void* user, char* err,
             size_t err_size) override {
    // Maps the result onto the 1/0 convention the other operations return.
    int ok = client_verify_run(s, report, progress, user, err, err_size) ? 1 : 0;
    http_release_thread_handles();
    return ok;
  }

  int repair(UpdateSession* s, const VerifyReport& report, ProgressCallback progress, void* user, char* err,
             size_t err_size) override {
    int ok = client_repair_run(s, report, progress, user, err, err_size) ? 1 : 0;
    http_release_thread_handles();
    return ok;
  }

  int launcher_dir_writable(char* err, size_t err_size) override {
    std::string exe;
    launcher_exe_path(&exe);
    // The directory tested is the one that holds the running launcher's executable.
    return launcher_dir_write_probe(exe, err, err_size);
  }

  void set_game_root(UpdateSession* s, const char* dir) override { session_set_game_root(s, dir); }

  void save_game_root(const char* dir) override {
    // An empty path selects the default settings location, and any other path writes to that file.
    if (settings_file_.empty()) {
      settings_write_game_root(dir);
    } else {
      settings_write_game_root_at(settings_file_.c_str(), dir);
    }
  }

  bool launch_game(const UpdateSession* s, char* msg, size_t msg_size) override {
    return game_launch(s, launch_, msg, msg_size);
  }

  uint64_t now_ms() override {
    // A steady clock can't jump with wall-clock changes. Its epoch has no fixed meaning, so only
    // differences between readings count.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

 private:
  GameLaunchOptions launch_;
  std::string settings_file_;
};

}  // namespace

// Returns the only WindowOperations implementation here. The launch options are copied into it and
// the settings path is moved in.
std::unique_ptr<WindowOperations> make_launcher_operations(const GameLaunchOptions& launch,
                                                           std::string settings_file) {
  return std::make_unique<LauncherOperations>(launch, std::move(settings_file));
}

}  // namespace kex::ui
