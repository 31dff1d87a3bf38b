// Running-game detection on Windows. Placeholder until the Win32 side is written.
#include "install/running_game.h"

namespace kex {

bool game_not_running(const char*) { return true; }

}  // namespace kex
