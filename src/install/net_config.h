// The network section of the game client's configuration file "Kex2Config.ini" in the game
// root.
//
// The launcher keeps that section pointed at the configured game server: an install that
// finds no such file stages a complete default file (the template), and every launch
// first brings the "[Network]" section in line while leaving every other line of the
// player's file as it was. The file is one of the player's preserved files; no package
// ever replaces it.
//
// All functions are reentrant; the merge reads and writes only the one file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kex {

inline constexpr char kNetConfigFileName[] = "Kex2Config.ini";
// A larger configuration file is not ours to rewrite.
inline constexpr int64_t kNetConfigMaxBytes = 1048576;

// The two deployment values written into the file.
struct NetConfig {
  std::string game_server_host;  // after "IPAddress="
  std::string auth_base_url;     // after "AuthBase=" (template only)
};

// The values built into this deployment (CMake cache variables KEX_GAME_SERVER_HOST and
// KEX_AUTH_BASE_URL). The start-up replaces either with the settings' value when present.
NetConfig net_config_defaults();

// The complete first-install file: seven CR LF terminated lines, no byte-order mark.
std::string net_config_template(const NetConfig& config);

// The merge on text alone. Sets *out to the new file content and returns true when the
// file must be rewritten; returns false when it already matches or holds a NUL byte (not a
// text file this merge can read, such as one saved as UTF-16); out is then unspecified.
// The output grows as needed, so rewriting many short managed lines into longer ones is
// never cut short.
//
// Lines end at LF (a CR right before it belongs to the ending); every ending is kept as
// it was. Inside "[Network]" sections (header matched exactly, ASCII case ignored) the
// managed keys "UseConfig=", "IPAddress=" and "Port=" get their required values, and
// missing ones are added before the next header or at the end of the text; a key the
// text has in an earlier Network section counts as present in later ones. A text
// without a Network section gets the Network block in front of it, or after it when a
// line above the first header sets a managed key to another value (in front, the block
// would take that line into its section and the next merge would overwrite it).
bool net_config_merge_text(std::string_view text, std::string_view host, std::string* out);

// Brings "Kex2Config.ini" under game_root in line: writes the template when the file is
// missing or empty, otherwise the merged text when it differs. Silent: a root that is not
// a directory or does not join, a file over kNetConfigMaxBytes or with a NUL byte, a read
// or write failure all leave the file as it was. Writes go through a pending sibling and a rename.
void net_config_merge(const char* game_root, const NetConfig& config);

}  // namespace kex
