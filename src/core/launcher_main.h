#pragma once

#include <string>

namespace kex {

// Parses the command line, answers informational options, then chooses the game
// directory, initialises the session and runs the headless protocol or the window.
// argv is UTF-8; argv[0] is the program path. Returns the process exit code.
int launcher_main(int argc, const char* const* argv);

// The game directory a run starts with, first match wins: a non-empty "--root" value;
// the "gameRoot" of the settings document (read only when no "--root" was given; an
// empty one is valid and means the current directory); the executable's directory.
std::string startup_game_root(const std::string& root_arg, const std::string& settings_file,
                              const std::string& exe_dir);

}  // namespace kex
