// The two ways a launcher run continues after start-up. Each returns the exit code.
#pragma once

#include "core/update_session.h"
#include "launch/game_launch.h"

namespace kex {

// Machine-readable protocol on standard output for scripts and tests.
int run_headless(UpdateSession* s);

// The player's window; returns when it closes. launch says how the game is started.
// Without a display it says so on standard error and returns 1.
int window_run(UpdateSession* s, const GameLaunchOptions& launch);

}  // namespace kex
