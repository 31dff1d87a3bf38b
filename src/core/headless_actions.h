// The two update actions of the headless run. Each prints its announcing line, progress
// lines and its final line, and returns the run's exit code.
#pragma once

#include "session/update_session.h"

namespace kex {

// Brings the game directory to the channel's client release: 0, or 2 on failure
// (cancellation included).
int headless_client_update(UpdateSession* s);

// Replaces the launcher with the channel's launcher release: 0, or 3 on failure.
int headless_launcher_update(UpdateSession* s);

}  // namespace kex
