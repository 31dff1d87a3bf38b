/*
 * Runs the three update actions of a headless run against one UpdateSession. Each action prints an
 * announcing line, then calls its worker routine with headless_progress as the callback and the
 * session as that callback's context. On failure it prints FAILED and the routine's message from a
 * 512-byte buffer. Verify prints every damaged file before it either stops or repairs from the
 * same report.
 */
#include "core/headless_actions.h"

#include <cstdio>

#include "channel/self_update.h"
#include "core/command_line.h"
#include "core/headless_output.h"
#include "core/platform_paths.h"
#include "core/progress.h"
#include "update/client_update.h"
#include "update/client_verify.h"

namespace kex {

int headless_client_update(UpdateSession* s) {
  headless_puts("UPDATING");
  char err[512] = {};
  if (!client_update_run(s, headless_progress, s, err, sizeof err)) {
    headless_printf("FAILED\n%s\n", err);
    return 2;
  }
  headless_puts("SUCCESS");
  return 0;
}

int headless_verify(UpdateSession* s, bool repair) {
  headless_puts("VERIFYING");
  char err[512] = {};
  VerifyReport report;
  if (!client_verify_run(s, &report, headless_progress, s, err, sizeof err)) {
    headless_printf("FAILED\n%s\n", err);
    return 2;
  }
  for (const DamagedFile& d : report.damaged) headless_printf("DAMAGED=%s\n", d.path.c_str());
  if (report.damaged.empty()) {
    headless_puts("VERIFY_OK");
    return 0;
  }
  headless_printf("VERIFY_DAMAGED=%lld BYTES=%lld\n", static_cast<long long>(report.damaged.size()),
                  static_cast<long long>(report.fetchBytes));
  // Without repair, a damaged install ends the run with 3, which keeps it apart from 2, the code
  // for a check that could not run at all.
  if (!repair) return 3;
  headless_puts("REPAIRING");
  // The repair is given the report the check just produced, so it works from the same list of
  // damaged files and byte count that were printed.
  if (!client_repair_run(s, report, headless_progress, s, err, sizeof err)) {
    headless_printf("FAILED\n%s\n", err);
    return 2;
  }
  headless_puts("SUCCESS");
  return 0;
}

int headless_launcher_update(UpdateSession* s) {
  headless_puts("LAUNCHER_UPDATING");
  char err[512] = {};
  SelfUpdatePaths paths;
  launcher_exe_path(&paths.exe);
  user_cache_directory(&paths.cacheBase);
  const LaunchOptions& opts = launch_options();
  // Passes the arguments saved at parse time and asks for a relaunch unless noRelaunch is set. A
  // failure here exits with 3, not the 2 of the client actions.
  if (!launcher_self_update(s, paths, opts.savedArgv, !opts.noRelaunch, headless_progress, s, err, sizeof err)) {
    headless_printf("FAILED\n%s\n", err);
    return 3;
  }
  headless_puts("LAUNCHER_SELF_UPDATED");
  return 0;
}

}  // namespace kex
