// The window run on Windows. Placeholder until the Win32 view is written.
#include <cstdio>

#include "core/run_modes.h"

namespace kex {

int window_run(UpdateSession* s, const GameLaunchOptions&) {
  session_cleanup(s);
  return 1;
}

}  // namespace kex
