// Reading one downloadable package description of the channel.
#pragma once

#include <cjson/cJSON.h>

#include "json/json_scan.h"
#include "session/channel_pointer.h"

namespace kex {

inline constexpr int64_t PACKAGE_MAX_BYTES = 68719476736LL;          // 2^36
inline constexpr int64_t PACKAGE_MAX_INSTALL_BYTES = 103079215104LL; // 96 GiB
inline constexpr int64_t CHUNK_MAX_BYTES = 25165824;                 // 24 MiB
inline constexpr uint32_t PACKAGE_MAX_CHUNKS = 5000;

// Fills entry from obj when it is a valid package entry. A chunk's "sha256" may be absent
// (the chunk is then checked by size only); when present it must be 64 hex digits in
// either case, or the entry is refused. entry_point names the program
// the package must declare ("entryPoint", ASCII case ignored), or is null when the
// package must declare none. On failure entry may hold a partial chunk list; callers reset
// it (the channel record owns it either way).
bool package_entry_parse(const cJSON* obj, PackageEntry* entry, const char* entry_point);

// The same rules for the value obj of a checked JsonText, read in place: no tree of the
// chunks is built, only the entry's chunk list. Throws std::bad_alloc.
bool package_entry_read(const JsonText& doc, JsonValue obj, PackageEntry* entry, const char* entry_point);

}  // namespace kex
