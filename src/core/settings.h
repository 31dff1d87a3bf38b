// The launcher's settings document, "KexLauncher.settings.json" beside the executable.
//
// The launcher itself writes only "gameRoot" (the folder the player picked) and keeps
// every other member as it found it. Operators may add optional members for deployment
// values and platform options; a missing, malformed or mistyped optional member is
// ignored, never fatal:
//   "primaryBaseUrl", "fallbackBaseUrl"  download base URLs replacing the built-in ones;
//                                        https only, unless "allowInsecureHttp" is true
//   "allowInsecureHttp"                  true also lets the base URLs be http (local tests)
//   "caFile"                             an extra CA bundle for private channels
//   "gameRunner"                         program that starts Client.exe on Linux (wine)
//   "gameServerHost", "authBaseUrl"      values written into the client configuration;
//                                        ignored when they hold a control character
//   "channelKeys"                        the publisher's public key lines the channel must
//                                        be signed with (an array of strings)
//   "maxDownloadRate"                    the cap on the total download rate, bytes per
//                                        second (a number; 0 means none); "--limit-rate"
//                                        wins over it
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kex {

inline constexpr char SETTINGS_FILE_NAME[] = "KexLauncher.settings.json";
inline constexpr int64_t SETTINGS_MAX_BYTES = 65536;

struct LauncherSettings {
  std::string primaryBaseUrl;
  std::string fallbackBaseUrl;
  std::string caFile;
  std::string gameRunner;
  std::string gameServerHost;
  std::string authBaseUrl;
  bool allowInsecureHttp = false;
  std::vector<std::string> channelKeys;
  int64_t maxDownloadRate = 0;  // 0 when absent, not a number, negative or past 2^53
};

// Path of the settings document beside the running executable. False when the
// executable's directory cannot be determined or the path would not fit a path buffer.
bool settings_path(std::string* out);

// Copies "gameRoot" into out when the document is readable (at most 64 KiB), parses,
// and holds it as a string shorter than size. False otherwise; out is then untouched.
bool settings_read_game_root(char* out, size_t size);
bool settings_read_game_root_at(const char* settings_file, char* out, size_t size);

// Stores "gameRoot", keeping the document's other members, through a pending sibling.
// Failures are silent: the old document stays.
void settings_write_game_root(const char* game_root);
void settings_write_game_root_at(const char* settings_file, const char* game_root);

// Reads the optional members. Members that are absent, not strings (for "channelKeys": not
// an array; entries that are not strings are skipped), or refused stay empty:
// a base URL that is not https (nor http with "allowInsecureHttp": true), a game server
// host or authentication URL with a control character (a line break would add lines to
// the client's configuration file). False (and *out all empty) when there is no usable
// document.
bool settings_read_options(LauncherSettings* out);
bool settings_read_options_at(const char* settings_file, LauncherSettings* out);

}  // namespace kex
