// Stand-in until the launcher's self-update is built: a run that would replace the
// launcher stops after its report, says why, and fails with the action's exit code.
#include <cstdio>

#include "core/headless_actions.h"

namespace kex {

int headless_launcher_update(UpdateSession*) {
  std::printf("FAILED\n%s\n", "launcher self-update is not available in this build");
  return 3;
}

}  // namespace kex
