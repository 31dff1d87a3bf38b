// Whether the game client of a game directory is running.
//
// Files of a running client must not be replaced. Only the client started from the given
// directory counts: a client of another installation running at the same time does not
// block an update of this one. Every doubt counts as running.
//
// The check is a snapshot: a client started right after it returns is not seen, which is
// why the installs repeat it immediately before they switch files.
//
// Linux side: running_game_linux.cpp (/proc). Windows side: running_game_win32.cpp
// (process snapshot).
#pragma once

namespace kex {

// True when no process runs the "Client.exe" of game_root. False when one does, when a
// process named "Client.exe" (ASCII case ignored) cannot be inspected, when the process
// list cannot be read, or when the client program does not join under game_root (a link
// inside the game directory, an unsafe root). Installs refuse such a link with its own
// message before they ask. Reentrant; any thread.
bool game_not_running(const char* game_root);

}  // namespace kex
