// What the launcher remembers about the shared files it installed: ".simple-files-state.json"
// in the game root, one object per file with its size, last-write time and digest, written
// by the incremental install after every switch. An update trusts a remembered file whose
// size and time are still those on disk and whose digest the manifest still publishes, and
// does not read it; and only remembered files are ever deleted as obsolete. The install
// also keeps the program files it put there in the document ("program", program_files.h);
// the update does not read that member.
//
// The document lies in a directory the player controls, so reading it never fails: any
// fault means fewer remembered files, which only costs hashing time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/path_fold_set.h"
#include "install/install_journal.h"

namespace kex {

// The file name is the install's, which writes the document (install_journal.h).
inline constexpr const char* kStateCacheFileName = kFileStateCacheName;
inline constexpr int64_t STATE_CACHE_MAX_BYTES = 33554432;  // 32 MiB, inclusive
inline constexpr size_t STATE_CACHE_MAX_FILES = 100000;

struct FileStateEntry {
  std::string path;      // relative, as the manifest spelled it when it was installed
  int64_t size = 0;
  char mtime[32] = {};   // last-write time (Windows file time) as decimal text
  char sha256[65] = {};  // the manifest's digest of the file, lowercase hex
  int32_t seen = 0;      // set by the local index when the current manifest lists the path
};

struct FileStateCache {
  std::vector<FileStateEntry> entries;  // document order, first of equal paths only
  PathFoldSet table;                    // entries by path, ASCII case ignored

  // Index of the entry remembered under path (ASCII case ignored), or -1.
  int32_t find(std::string_view path) const {
    return table.find(path, [this](int32_t i) -> const std::string& { return entries[static_cast<size_t>(i)].path; });
  }
};

// Reads kStateCacheFileName under game_root into *out, replacing what it held. Never fails:
// a document that is missing, unreadable, over STATE_CACHE_MAX_BYTES, not JSON, or without
// a "files" array of 1 to STATE_CACHE_MAX_FILES elements leaves *out empty. An element is
// skipped unless its "path" is a replaceable path in the shared trees not seen before in
// the document (ASCII case ignored), its "size" a whole number, its "sha256" 64 lowercase
// hex digits and its "mtime" a string of at most 31 bytes or a number of 0 or more (taken
// as the decimal text of its integer part). Running out of memory keeps what was read.
// Reentrant.
void state_cache_load(const char* game_root, FileStateCache* out);

// The same from a document already in memory.
void state_cache_parse(const char* text, size_t n, FileStateCache* out);

// Releases what the cache holds.
void state_cache_free(FileStateCache* cache);

}  // namespace kex
