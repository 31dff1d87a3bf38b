// Test seam of the Linux running-game check: the same check on a process tree laid out
// like /proc (one directory per process id holding "comm", "exe", "cmdline", "cwd" and
// "environ"), so that tests can build processes that cannot be created for real, such as
// ones that cannot be inspected.
#pragma once

namespace kex {

bool game_not_running_in(const char* proc_dir, const char* game_root);

}  // namespace kex
