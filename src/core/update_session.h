// Initialising and resetting the session record.
#pragma once

#include "session/update_session.h"

namespace kex {

// Default download base URLs used by session_init. Start-up replaces them when the
// settings document carries its own; empty values keep the built-in defaults.
void session_set_default_base_urls(const char* primary, const char* fallback);

// Resets the whole record, sets the default base URLs and the game root (dir, or the
// current directory when dir is null or empty).
void session_init(UpdateSession* s, const char* dir);

// Makes dir absolute (".." folded as written, then links followed as far as the
// directory exists), stores it as gameRoot without trailing separators, clears the client identity and the channel comparison, and discovers the
// client there or one level below. Invalid UTF-8 or an absolute form of 1024 bytes or
// more changes nothing.
void session_set_game_root(UpdateSession* s, const char* dir);

}  // namespace kex
