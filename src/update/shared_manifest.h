// The shared-files manifest of the file-level channel layout: one JSON document that lists
// every shared resource file of a client release with its size, digest and where it lies
// on the channel (whole, or as chunks).
//
// The document is accepted whole or not at all. The rules live here once, so the launcher's
// incremental update and the publisher's `kexchannel verify` judge a manifest the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "install/shared_file_record.h"
#include "session/channel_pointer.h"
#include "session/update_session.h"

namespace kex {

inline constexpr int32_t MANIFEST_MAX_CHUNKS_PER_FILE = 2000;

// Texts of the manifest checks, as players and scripts see them.
inline constexpr char kMsgManifestDownload[] = "下载共享资源清单失败";
inline constexpr char kMsgManifestDigest[] = "共享资源清单校验失败";
inline constexpr char kMsgManifestFormat[] = "共享资源清单格式不合法";
inline constexpr char kMsgManifestEntry[] = "共享资源清单条目不合法";
inline constexpr char kMsgManifestDuplicate[] = "共享资源清单存在重复文件";
inline constexpr char kMsgManifestRemotePath[] = "共享资源远端路径不合法";
inline constexpr char kMsgManifestChunkCount[] = "大文件分片数量不合法";
inline constexpr char kMsgManifestChunkMeta[] = "大文件分片元数据不合法";
inline constexpr char kMsgManifestChunkSum[] = "大文件分片总长度不一致";
inline constexpr char kMsgManifestTotal[] = "共享资源清单总大小不匹配";

// Where the publisher cut the content: the chunks of every chunked entry by
// next_content_cut(chunkSize) over the whole file, and the pieces of every piece index by
// cutting each chunk (or a whole-file asset) alone with next_content_cut(pieceSize). Known
// only to launchers that can repeat the cut on the player's old copy of a file; valid is
// false when the document has no such member or one this launcher cannot follow.
struct ContentCuts {
  bool valid = false;
  int64_t chunkSize = 0;
  int64_t pieceSize = 0;  // 0 when the channel publishes no piece indexes
};

// A file's index of its content-defined pieces, published beside its assets.
struct PieceIndexRef {
  std::string file;       // channel path under simple/assets/
  char sha256[65] = {};   // of the index file, lowercase hex
  int64_t bytes = 0;      // length of the index file
};

struct SharedFileEntry {
  std::string path;          // relative to the game root, '/'-separated, letter case as published
  int64_t size = 0;
  char sha256[65] = {};      // 64 lowercase hex digits of the whole file
  std::string remoteFile;    // channel path of a whole-file entry; empty for a chunked one
  int32_t chunkCount = 0;    // 0 for a whole-file entry
  std::vector<PackageChunk> chunks;  // chunked entry: the file is their concatenation, in order
  // Optional, and rare among a release's many small files: held apart, so an entry stays
  // small (a manifest of 100,000 entries is built whole in memory).
  std::unique_ptr<PieceIndexRef> pieces;  // null when the entry has none (or one this
                                          // launcher cannot follow)
  int32_t needsUpdate = 0;   // decided by the local index
  int32_t staged = 0;        // set once the new content waits in the staging directory
};

// Move-only: records point into entries, so a copy would point into the original.
struct SharedFileManifest {
  std::vector<SharedFileEntry> entries;  // document order
  std::vector<SharedFileRecord> records; // parallel to entries
  ContentCuts cuts;                      // optional

  SharedFileManifest() = default;
  SharedFileManifest(SharedFileManifest&&) = default;
  SharedFileManifest& operator=(SharedFileManifest&&) = default;
  SharedFileManifest(const SharedFileManifest&) = delete;
  SharedFileManifest& operator=(const SharedFileManifest&) = delete;
};

// Checks that the n bytes of body are the manifest the channel pointer announced (exactly
// manifestBytes long, SHA-256 equal to manifestSha256, manifestFileCount files whose sizes
// add up to manifestTotalBytes) and that every entry is valid, and builds *out from it.
// Returns 1, or 0 with the message of the first fault in err (truncated to err_size);
// on failure *out is empty. The checks run entry by entry in document order, so a
// manifest with several faults is reported by the first fault of its first bad entry.
// The optional members "contentCuts" (top level) and "pieces" (per entry) are kept when
// they are well formed and otherwise left out: they only save bytes, so they never fail a
// manifest. Reentrant; the caller owns *out.
int manifest_parse(const ChannelPointer& channel, const char* body, size_t n, SharedFileManifest* out,
                   char* err, size_t err_size);

// Fetches the manifest s->channel announces into the download cache cacheDir
// (update/manifest_fetch.h: manifestPath under each base URL in turn, resumed where an
// earlier attempt stopped) and checks and builds it as manifest_parse does. Returns 1, or 0
// with the message in err; on failure *out is empty. No host delivering it is
// "下载共享资源清单失败"; a host that answers with the wrong length or digest is not
// followed by the next one. Blocking; any thread that may make requests.
int manifest_load(const UpdateSession* s, const std::string& cacheDir, SharedFileManifest* out, char* err,
                  size_t err_size);

// Releases everything the manifest holds; a partly built or empty one is fine.
void manifest_free(SharedFileManifest* manifest);

}  // namespace kex
