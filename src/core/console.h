// The console a headless run may write to. One file per OS: console_posix.cpp,
// console_win32.cpp.
#pragma once

namespace kex {

// When the process has a console window of its own (inherited from the parent), makes it
// show the UTF-8 the launcher writes. Terminals on POSIX take UTF-8 already: nothing to do.
// Main thread, before the headless run writes anything.
void console_output_utf8();

// True when standard output is a terminal (a console on Windows) rather than a pipe or a
// file: a person reads it, not a script.
bool console_stdout_is_terminal();

}  // namespace kex
