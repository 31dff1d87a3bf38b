// Stand-ins for the run modes that are not built yet: they say so and fail, so scripts
// never mistake this build for one that did its work.
#include <cstdio>

#include "core/run_modes.h"

namespace kex {

int run_headless(UpdateSession* s) {
  std::fprintf(stderr, "the headless run is not available in this build (game directory: %s)\n", s->gameRoot);
  return 1;
}

int window_run(UpdateSession*) {
  std::fprintf(stderr, "the launcher window is not available in this build; use --headless\n");
  return 1;
}

}  // namespace kex
