// The launcher's rules for the channel pointer "simple/latest.json", told line by line.
//
// The launcher only says whether it accepts a pointer; an operator needs to know which
// member is wrong. This walk applies the same rules in the same order (through the same
// package entry parser and validators) and names every member that breaks one.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "session/channel_pointer.h"

namespace kex::publisher {

inline constexpr char kProduct[] = "kex-tessary-simple-update";

// Launcher editions this tool publishes, by platform key; the entry point is the one file
// of a launcher package.
struct LauncherPlatform {
  const char* key;
  const char* entryPoint;
};
inline constexpr LauncherPlatform kLauncherPlatforms[] = {
    {"win-x64", "KexLauncher.exe"},
    {"linux-x64", "KexLauncher"},
};
// Entry point for a platform key, or null for a platform this tool does not know.
const char* launcher_entry_point_for(const std::string& platform);

struct LauncherRelease {
  std::string flavor;
  std::string platform;
  PackageEntry entry;
};

struct PointerContents {
  ChannelPointer client;  // schema, version, revision, shared slots, manifest fields, platform package
  std::string launcherVersion;
  std::vector<LauncherRelease> launchers;  // every usable flavor/platform entry
};

// Checks the pointer text. Every broken rule adds one line to problems (none when the
// launcher accepts the client release and every launcher release in it). What passes is
// recorded in *out.
void pointer_check(const std::string& text, PointerContents* out, std::vector<std::string>* problems);

// The launcher's own update check applied to the pointer text, as a launcher that never
// updates itself would apply it: "" when it accepts the client release, else its message.
// game_root only has to be a directory without an installed client.
std::string launcher_verdict(const std::string& text, const std::string& game_root);

// "" when package_entry_parse accepts obj with this entry point (null: none); otherwise why
// not, in words.
std::string package_entry_problem(const cJSON* obj, const char* entry_point);

// The revision rule: empty, or "r" and 1 to 14 ASCII digits.
bool revision_is_valid(const std::string& revision);

// The shared package id rule: 1 to 31 of a-z, 0-9, '-', '_', not starting with '-' or '_'.
bool shared_package_id_is_valid(const std::string& id);

}  // namespace kex::publisher
