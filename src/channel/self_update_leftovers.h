// Clean-up of what an earlier self-update left beside the launcher executable.
#pragma once

namespace kex {

// Removes "<exe>.old" (the previous program, which its process may still hold for a
// moment: up to 20 attempts 50 ms apart, then left for the next start) and a stray
// "<exe>.new" (one attempt). Reports nothing. exe_path is the running executable.
void selfupdate_leftovers_cleanup(const char* exe_path);

}  // namespace kex
