/*
 * Takes one launcher process from its arguments to the chosen front end. It parses options and
 * returns early when the parser has already chosen an exit code, stores them, and repairs or
 * removes self-update leftovers beside the executable. It then applies settings to the default
 * base URLs, extra CA file, rate limit, channel trust and network configuration before
 * initialising the single process-wide session. The headless output style is set after the rate
 * limit because the human renderer reads the limit when it is created.
 */
#include "core/launcher_main.h"

#include <cstdio>
#include <string>

#include "channel/self_update_leftovers.h"
#include "core/channel_keys.h"
#include "core/command_line.h"
#include "core/console.h"
#include "core/headless_output.h"
#include "core/messages.h"
#include "core/platform_paths.h"
#include "core/run_modes.h"
#include "core/settings.h"
#include "core/update_session.h"
#include "net/http.h"
#include "net/rate_limit.h"
#include "update/client_update.h"

namespace kex {
namespace {

// The one session of the process.
UpdateSession g_session;

}  // namespace

std::string startup_game_root(const std::string& root_arg, const std::string& settings_file,
                              const std::string& exe_dir) {
  // Settings are read only when the root argument is empty.
  if (!root_arg.empty()) return root_arg;
  char from_settings[GAME_ROOT_MAX_BYTES];
  if (!settings_file.empty() &&
      settings_read_game_root_at(settings_file.c_str(), from_settings, sizeof from_settings)) {
    // A read that fails, as the tests show for a missing, malformed or over-long document, falls
    // back to the executable directory; a successful read of an empty value returns the empty
    // string.
    return from_settings;
  }
  return exe_dir;
}

int launcher_main(int argc, const char* const* argv) {
  LaunchOptions opts;
  StartupArgs args;
  if (argc > 1) {
    // A negative result means the run continues; zero or more is the exit code for an option the
    // parser has already answered.
    int code = command_line_parse(argc, argv, &opts, &args, stdout, stderr);
    if (code >= 0) return code;
  } else {
    opts.savedArgc = argc;
    // With no options the arguments are still saved, so the self-update can later be handed them.
    for (int i = 0; i < argc; ++i) opts.savedArgv.emplace_back(argv[i]);
  }
  launch_options_store(opts);

  std::string exe;
  bool swap_repaired = false;
  if (launcher_exe_path(&exe)) {
    // A repaired swap also disables self-update for this run, further below.
    swap_repaired = selfupdate_interrupted_swap_repair(exe.c_str());
    selfupdate_leftovers_cleanup(exe.c_str());
  }

  if (args.headless) {
    // Workers print progress while the main thread reports; every line is one write.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    console_output_utf8();
  }

  LauncherSettings settings;
  settings_read_options(&settings);
  session_set_default_base_urls(settings.primaryBaseUrl.c_str(), settings.fallbackBaseUrl.c_str());
  if (!settings.caFile.empty()) http_set_extra_ca_file(settings.caFile.c_str());
  // Only a negative command-line rate defers to the rate from the settings.
  rate_limit_set(opts.limitRate >= 0 ? opts.limitRate : settings.maxDownloadRate);
  if (args.headless) {
    // In auto mode the human form is chosen only when stdout is a terminal.
    headless_output_set_human(opts.progress == ProgressStyle::kHuman ||
                              (opts.progress == ProgressStyle::kAuto && console_stdout_is_terminal()));
  }
  configure_channel_trust(settings.channelKeys);
  NetConfig net_config = net_config_defaults();
  if (!settings.gameServerHost.empty()) net_config.game_server_host = settings.gameServerHost;
  if (!settings.authBaseUrl.empty()) net_config.auth_base_url = settings.authBaseUrl;
  client_update_set_net_config(net_config);
  GameLaunchOptions game_launch_options{net_config, settings.gameRunner};

  std::string settings_file, exe_dir;
  settings_path(&settings_file);
  launcher_exe_dir(&exe_dir);
  session_init(&g_session, startup_game_root(args.root, settings_file, exe_dir).c_str());
  // Started under the old program's spare name: whatever this run does, it does not swap
  // programs from there.
  g_session.selfUpdateDisabled = args.noSelfUpdate || swap_repaired ? 1 : 0;

  // A source override is looked for only when there are at least two arguments. It replaces the
  // base URL list with one entry, which snprintf truncates to the buffer.
  if (argc > 2) {
    std::string source;
    if (command_line_source(argc, argv, &source)) {
      if (!args.headless) {
        std::fputs(kMsgSourceHeadlessOnly, stderr);
        session_cleanup(&g_session);
        // A source given to a window run ends with exit 64 after the session is cleaned up.
        return 64;
      }
      std::snprintf(g_session.baseUrls[0], sizeof g_session.baseUrls[0], "%s", source.c_str());
      g_session.baseUrlCount = 1;
    }
  }

  return args.headless ? run_headless(&g_session) : window_run(&g_session, game_launch_options);
}

}  // namespace kex
