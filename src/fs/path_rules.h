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

namespace kex {

// Longest relative path accepted, in bytes.
inline constexpr size_t REL_PATH_MAX_BYTES = 219;

// True when rel cannot escape the root, name a device, or be altered by name trimming.
bool path_is_safe(const char* rel);

// Joins root, the native separator and rel into out (capacity out_size bytes). Fails when
// rel is unsafe, when strlen(root) + strlen(rel) + 2 >= out_size, when the result is not
// valid UTF-8, or when any existing component of the joined path, the root's own
// components included, is a link. Components that do not exist yet are accepted.
// On failure out may hold partial text and must not be used.
bool path_join_under(const char* root, const char* rel, char* out, size_t out_size);

// True when rel is safe, does not start with '.', and is not one of the player's
// preserved files or trees (matched at the top of the path, ASCII case ignored).
bool path_is_replaceable(const char* rel);

// True when rel begins with one of the shared resource trees ("Data/", "Map/", "Sound/",
// "Localization/"), ASCII case ignored. Does not check safety by itself.
bool path_is_shared_resource(const char* rel);

}  // namespace kex
