// The launcher's own identity, fixed in the build.
#pragma once

namespace kex {

// "2.4.2": printed by --print-launcher-version, compared with the channel's launcher
// release and given to the game.
inline const char* launcher_version() { return "2.4.2"; }

// "zu": this build's edition tag, the key of its launcher release in the channel.
inline const char* launcher_flavor() { return "zu"; }

}  // namespace kex
