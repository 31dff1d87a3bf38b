/*
 * Verifies a client installed from a package channel and optionally repairs it. Its lines go
 * straight to stdout with printf and puts.
 */
#include "core/headless_package_verify.h"

#include <cstdio>

#include "core/progress.h"
#include "update/install_verify.h"

namespace kex {

int headless_package_verify(UpdateSession* s, bool repair) {
  char err[512] = {};
  VerifyReport report;
  if (!package_channel_verify(s, &report, headless_progress, s, err, sizeof err)) {
    std::printf("FAILED\n%s\n", err);
    return 2;
  }
  for (const DamagedFile& d : report.damaged) std::printf("DAMAGED=%s\n", d.path.c_str());
  if (report.damaged.empty()) {
    std::puts("VERIFY_OK");
    return 0;
  }
  std::printf("VERIFY_DAMAGED=%lld BYTES=%lld\n", static_cast<long long>(report.damaged.size()),
              static_cast<long long>(report.fetchBytes));
  // Exit 3 marks a damaged install when no repair was asked; 2 stays reserved for a check or
  // repair that could not run.
  if (!repair) return 3;
  // On this path a repair is announced as UPDATING, not as the REPAIRING line of the other verify
  // path.
  std::puts("UPDATING");
  if (!package_channel_repair(s, report, headless_progress, s, err, sizeof err)) {
    std::printf("FAILED\n%s\n", err);
    return 2;
  }
  std::puts("SUCCESS");
  return 0;
}

}  // namespace kex
