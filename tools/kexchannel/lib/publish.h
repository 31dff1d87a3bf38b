// Publishing client and launcher releases into a channel tree.
//
// Everything a release needs is stored by content first; the pointer "simple/latest.json"
// is written last, whole, through a replacing rename, so a reader sees either the previous
// release or the complete new one. Files of the previous releases stay (`prune` removes
// what the pointer no longer names), and a publish that fails removes what it added.
// A lock file in the channel directory keeps two publishers apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kexchannel/lib/client_scan.h"

namespace kex::publisher {

inline constexpr int64_t DEFAULT_CHUNK_SIZE = 25165824;  // 24 MiB, the largest chunk a launcher takes
// Pieces of 32 KiB to 128 KiB, about 64 KiB on average.
inline constexpr int64_t DEFAULT_PIECE_SIZE = 131072;
inline constexpr int64_t MIN_PIECE_SIZE = 4096;
inline constexpr int64_t MAX_PIECE_SIZE = 4194304;
// Smaller shared files are fetched whole: an index would save little.
inline constexpr int64_t PIECE_INDEX_MIN_FILE_BYTES = 1048576;

// A shared package of the slot layout: its id and the path prefixes of its files.
struct SlotSpec {
  std::string id;
  std::vector<std::string> prefixes;
};

// Reads "ID=PREFIX[,PREFIX...]".
bool parse_slot_spec(const std::string& text, SlotSpec* out, std::string* err);

struct PublishOptions {
  std::string clientDir;
  std::string channelDir;
  std::string version;
  std::string revision;  // empty, or "r" and digits
  int schema = 2;        // 2: one shared package; 3: packages by slot; 4: file-level manifest
  // Schema 3 only. Each shared file goes to the first slot with a matching prefix (ASCII
  // case ignored). Empty: one slot per shared tree the client has ("data", "map", ...).
  std::vector<SlotSpec> slots;
  int64_t chunkSize = DEFAULT_CHUNK_SIZE;  // MIN_CHUNK_SIZE to 24 MiB
  // Schema 4: the piece size of the piece indexes of large shared files, MIN_PIECE_SIZE
  // to MAX_PIECE_SIZE; 0 publishes none.
  int64_t pieceSize = DEFAULT_PIECE_SIZE;
  // Schema 4: cut every large shared file at fixed offsets, as publishers without content
  // cuts do (no "contentCuts" then). Not a command-line option: test channels of that kind.
  bool fixedCuts = false;
  NoticeFn notice;                         // progress lines and files left out
};

struct PublishStats {
  int64_t filesStored = 0;  // chunks, assets and manifests written now
  int64_t filesReused = 0;  // ...already in the channel with the same content
  int64_t bytesStored = 0;
};

// Publishes the client directory as the channel's current client release, keeping the
// launcher releases of the pointer it replaces. False with err on any problem; then the
// channel is as it was.
bool publish_client(const PublishOptions& options, PublishStats* stats, std::string* err);

struct LauncherPublishOptions {
  std::string channelDir;
  std::string launcherFile;  // the program: a PE image for win-x64, an ELF image for linux-x64
  std::string version;
  std::string flavor = "zu";
  std::string platform = "win-x64";
  int64_t chunkSize = DEFAULT_CHUNK_SIZE;
  NoticeFn notice;
};

// Adds the launcher release for one flavor and platform to the existing pointer, keeping
// the client release. The pointer names one launcher version for every edition, so
// releases of other flavors or platforms are kept only when they have this version too;
// the others are dropped (and announced), since launchers would take them for the new one.
bool publish_launcher(const LauncherPublishOptions& options, PublishStats* stats, std::string* err);

}  // namespace kex::publisher
