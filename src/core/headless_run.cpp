// The headless protocol: name=value lines on standard output for scripts and tests, and
// an exit code that says how the run ended.
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/channel_check.h"
#include "core/command_line.h"
#include "core/headless_output.h"
#include "core/headless_actions.h"
#include "core/messages.h"
#include "core/run_modes.h"
#include "session/launcher_identity.h"

namespace kex {
namespace {

void print_failed(const char* message) { headless_printf("FAILED\n%s\n", message); }

// Checks the channel and prints what a script needs to decide. It then picks one action in
// priority order: check-only stops, then a required launcher update, then self-update-only, then
// verify or repair, then a client update.
int run_after_identity(UpdateSession* s) {
  headless_puts("CHECKING");
  char err[512] = {};
  if (!channel_check(s, err, sizeof err)) {
    print_failed(err);
    return 1;
  }

  const ChannelPointer& c = s->channel;
  headless_printf("LAUNCHER_UPDATE_AVAILABLE=%d\n", s->launcherUpdateRequired ? 1 : 0);
  if (c.hasLauncherPackage) headless_printf("LAUNCHER_TARGET_VERSION=%s\n", c.launcherVersion);
  if (c.clientReleaseValid) {
    // An empty channel version is printed as a fixed placeholder rather than an empty label; the
    // revision is printed on its own line below.
    std::string label = c.version[0] ? channel_release_label(c.version, c.revision) : std::string("未知");
    headless_printf("POINTER_VERSION=%s\n", label.c_str());
    headless_printf("POINTER_REVISION=%s\n", c.revision);
    headless_printf("UPDATE_AVAILABLE=%d\n", s->clientUpdateAvailable ? 1 : 0);
    headless_puts("CHANNEL=simple-full");
    headless_printf("LOCAL_EXE_VERSION=%s\n", s->clientExeVersion);
    headless_printf("LOCAL_REVISION=%s\n", s->installedRevision);
  }

  const LaunchOptions& opts = launch_options();
  if (opts.checkOnly) return 0;
  // A launcher that must be updated is updated before anything else, even when verify or repair
  // was asked, and that action's code is the run's exit code.
  if (s->launcherUpdateRequired) return headless_launcher_update(s);
  if (opts.selfUpdateOnly) {
    headless_puts("LAUNCHER_UP_TO_DATE");
    return 0;
  }
  if (!c.clientReleaseValid) {
    // Without a usable client release, the failure message is the launcher notice when the channel
    // gave one, and the generic incompatibility message otherwise.
    print_failed(s->launcherNotice[0] ? s->launcherNotice : kMsgChannelIncompatible);
    return 1;
  }
  if (opts.verify || opts.repair) return headless_verify(s, opts.repair);
  if (s->clientUpdateAvailable) return headless_client_update(s);
  headless_puts("UP_TO_DATE");
  return 0;
}

}  // namespace

int run_headless(UpdateSession* s) {
  headless_printf("LAUNCHER_VERSION=%s\n", launcher_version());
  headless_printf("LAUNCHER_FLAVOR=%s\n", launcher_flavor());
  int code = run_after_identity(s);
  // Cleanup and finish run whatever the outcome, so in human mode an open updating line is ended
  // with a newline before the code is returned.
  session_cleanup(s);
  headless_output_finish();
  return code;
}

}  // namespace kex
