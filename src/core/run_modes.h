// The two ways a launcher run continues after start-up. Each returns the exit code.
#pragma once

#include "core/update_session.h"

namespace kex {

// Machine-readable protocol on standard output for scripts and tests.
int run_headless(UpdateSession* s);

// The player's window; returns when it closes.
int window_run(UpdateSession* s);

}  // namespace kex
