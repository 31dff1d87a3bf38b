// Stand-ins until the update pipeline is built: a run that would update stops after its
// report, says why, and fails with the action's own exit code.
#include <cstdio>

#include "core/headless_actions.h"

namespace kex {

int headless_client_update(UpdateSession*) {
  std::printf("FAILED\n%s\n", "client updates are not available in this build");
  return 2;
}

int headless_launcher_update(UpdateSession*) {
  std::printf("FAILED\n%s\n", "launcher self-update is not available in this build");
  return 3;
}

}  // namespace kex
