// Clean-up of what an earlier self-update left beside the launcher executable.
#pragma once

namespace kex {

// Removes "<exe>.old" (the previous program, which its process may still hold for a
// moment: up to 20 attempts 50 ms apart, then left for the next start) and a stray
// "<exe>.new" (one attempt). Reports nothing. exe_path is the running executable.
void selfupdate_leftovers_cleanup(const char* exe_path);

// A launcher started as "<name>.old" while nothing is at "<name>": a self-update ended
// between its two renames (Windows: the running program was renamed, the new one not yet
// put in its place). Puts a program back at the name: the new one when "<name>.new" is a
// sound image of this platform (the swap is finished), else this one (the swap is
// undone, and "<name>.new" removed). Returns true when this run is such a start: its own
// path is then no launcher's name, and it must not update itself. Reports nothing; a
// rename that fails leaves the state for the next start of either name.
bool selfupdate_interrupted_swap_repair(const char* exe_path);

}  // namespace kex
