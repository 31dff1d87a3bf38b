// Rules for relative paths that come from outside (zip entries, manifests, journals,
// state caches, channel paths): they must stay inside the game directory, never name a
// device, survive Windows' trimming of names unchanged, and never touch the player's own
// files. The rules are the same on every platform, so a channel valid for one is valid
// for all.
//
// A relative path uses '/' as its only separator. All functions only read and are
// reentrant.
#pragma once

#include <cstddef>
#include <string>

namespace kex {

// Longest relative path accepted, in bytes.
inline constexpr size_t REL_PATH_MAX_BYTES = 219;

// True when rel cannot escape the root, name a device, or be altered by name trimming.
bool path_is_safe(const char* rel);

// Joins root, the native separator and rel into out (capacity out_size bytes). Fails when
// rel is unsafe, when strlen(root) + strlen(rel) + 2 >= out_size, when the result is not
// valid UTF-8, or when any existing component of rel below root is a link. The root's own
// components are not looked at: the game directory is resolved once when it is chosen
// (a linked /home or a library on another disk is an ordinary place for it), and what
// must never be a link is what lies inside it. Components that do not exist yet are
// accepted. On failure out may hold partial text and must not be used.
bool path_join_under(const char* root, const char* rel, char* out, size_t out_size);

// What sits on the way to a file at rel under root, looking only below root as
// path_join_under does.
enum class PathTarget {
  kClear,         // every existing component before the last is a real directory, and
                  // the last is missing or a regular file
  kUnsafe,        // rel is unsafe, or root + rel is no valid path of a path buffer
  kLink,          // a component is a link
  kNotDirectory,  // a component before the last is a file or another non-directory
  kNotFile,       // the last component is a directory or another non-file
};
// *where (when not null) receives the part of rel up to the component at fault, or rel
// itself when the target is clear or unsafe. Only reads.
PathTarget path_check_file_target(const char* root, const char* rel, std::string* where);

// True when the first segment of rel names one of the launcher's own files beside its
// executable: "KexLauncher" (the Linux program), "KexLauncher.exe", the settings document
// "KexLauncher.settings.json", or one of these with ".old", ".new" or ".pending" added
// (the self-update's and the pending writes' names), ASCII case ignored. The default game
// directory is the launcher's own, so these names are never the game's.
bool path_is_launcher_file(const char* rel);

// True when a segment of rel has the shape of a short name Windows may generate for one of
// the player's preserved files or trees or one of the launcher's own files in the same
// folder: the long name's first letters, '~', a number and the extension's first three
// letters ("KEX2CO~1.INI" beside "Kex2Config.ini", "Data/USERDA~1/x"), ASCII case ignored.
// Writing there could reach the protected file under its other name. Other names with a
// '~' ("Data/ui/btn~1.png") are ordinary. *aliased (when not null) receives the protected
// path on a hit.
bool path_is_short_name_alias(const char* rel, std::string* aliased);

// True when rel is safe, does not start with '.', is not one of the player's preserved
// files or trees, is not one of the launcher's own files (all matched at the top of the
// path, ASCII case ignored), and is no short-name alias of one of them.
bool path_is_replaceable(const char* rel);

// True when rel begins with one of the shared resource trees ("Data/", "Map/", "Sound/",
// "Localization/"), ASCII case ignored. Does not check safety by itself.
bool path_is_shared_resource(const char* rel);

}  // namespace kex
