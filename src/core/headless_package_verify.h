// The headless verify and repair of a client installed from a package channel, for the
// run mode that asks for them after a check found the installed release current.
#pragma once

#include "session/update_session.h"

namespace kex {

// Prints "DAMAGED=<path>" for every damaged or missing file, then "VERIFY_OK" (returns 0)
// or "VERIFY_DAMAGED=<count> BYTES=<bytes to fetch>" (returns 3). With repair, a damaged
// client is then repaired with the usual progress lines and "SUCCESS" (returns 0). A
// check or repair that cannot run prints "FAILED" and its message (returns 2).
int headless_package_verify(UpdateSession* s, bool repair);

}  // namespace kex
