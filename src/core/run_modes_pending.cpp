// Stand-in for the window, which is not built yet: it says so and fails, so nobody
// mistakes this build for one that did its work.
#include <cstdio>

#include "core/run_modes.h"

namespace kex {

int window_run(UpdateSession*) {
  std::fprintf(stderr, "the launcher window is not available in this build; use --headless\n");
  return 1;
}

}  // namespace kex
