// The two update actions of the headless run. Each prints its announcing line, progress
// lines and its final line, and returns the run's exit code.
#pragma once

#include "session/update_session.h"

namespace kex {

// Brings the game directory to the channel's client release: 0, or 2 on failure
// (cancellation included).
int headless_client_update(UpdateSession* s);

// Checks the installed release's files against the channel ("DAMAGED=<path>" per damaged
// or missing file, then "VERIFY_OK" or "VERIFY_DAMAGED=<count> BYTES=<bytes to fetch>"):
// 0 when intact, 3 when damaged, 2 when the check could not run. With repair, what is
// damaged is then fetched and switched in ("REPAIRING", progress, "SUCCESS"): 0, or 2 on
// failure.
int headless_verify(UpdateSession* s, bool repair);

// Replaces the launcher with the channel's launcher release: 0, or 3 on failure.
int headless_launcher_update(UpdateSession* s);

}  // namespace kex
