#include "update/shared_manifest.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "channel/channel_check.h"
#include "channel/channel_messages.h"
#include "channel/channel_validators.h"
#include "channel/package_entry.h"
#include "fs/path_fold_set.h"
#include "fs/path_rules.h"
#include "fs/sha256.h"
#include "json/json_scan.h"
#include "update/manifest_fetch.h"

namespace kex {
namespace {

int fail(SharedFileManifest* out, char* err, size_t err_size, const char* msg) {
  manifest_free(out);
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", msg);
  return 0;
}

// Reads the chunks of a chunked entry; returns the failure message or null.
const char* read_chunks(const JsonText& doc, JsonValue chunks, SharedFileEntry* e) {
  const int64_t count = doc.array_size(chunks, MANIFEST_MAX_CHUNKS_PER_FILE + 1);
  if (count < 1 || count > MANIFEST_MAX_CHUNKS_PER_FILE) return kMsgManifestChunkCount;
  e->chunks.assign(static_cast<size_t>(count), PackageChunk{});
  e->chunkCount = static_cast<int32_t>(count);
  int64_t sum = 0;
  size_t j = 0;
  const char* fault = nullptr;
  static const char* const kNames[] = {"file", "sha256", "bytes"};
  doc.for_each_item(chunks, [&](JsonValue c) {
    JsonValue m[3];
    doc.members(c, kNames, 3, m);
    const std::optional<std::string> file = doc.string(m[0]);
    const std::optional<std::string> digest = doc.string(m[1]);
    const int64_t bytes = doc.whole_number(m[2]);
    if (!file || !channel_path_is_asset(file->c_str()) || file->size() > 255 || !digest ||
        !sha256_hex_is_valid(digest->c_str()) || bytes < 1 || bytes > CHUNK_MAX_BYTES) {
      fault = kMsgManifestChunkMeta;
      return false;
    }
    PackageChunk& out = e->chunks[j];
    std::snprintf(out.file, sizeof out.file, "%s", file->c_str());
    out.bytes = bytes;
    std::memcpy(out.sha256, digest->c_str(), sizeof out.sha256);
    sum += bytes;
    return ++j < e->chunks.size();
  });
  if (fault) return fault;
  return sum == e->size ? nullptr : kMsgManifestChunkSum;
}

// Smallest cut a content-defined cutter takes (its minimum chunk size).
constexpr int64_t kSmallestCut = 4096;
// Header and one piece of a piece index; at most 2^24 pieces.
constexpr int64_t kPieceIndexHeader = 16;
constexpr int64_t kPieceIndexRecord = 36;
constexpr int64_t kPieceIndexMaxPieces = 16777216;

// The publisher's cut parameters, when they are ones this launcher can repeat (piece size
// 0: the channel publishes no piece indexes).
ContentCuts read_content_cuts(const JsonText& doc, JsonValue member) {
  ContentCuts cuts;
  static const char* const kNames[] = {"method", "chunkSize", "pieceSize"};
  JsonValue m[3];
  doc.members(member, kNames, 3, m);
  const std::optional<std::string> method = doc.string(m[0]);
  const int64_t chunk = doc.whole_number(m[1]);
  const int64_t piece = doc.whole_number(m[2]);
  if (!method || *method != "gear64" || chunk < kSmallestCut || chunk > CHUNK_MAX_BYTES ||
      (piece != 0 && piece < kSmallestCut) || piece > CHUNK_MAX_BYTES) {
    return cuts;
  }
  cuts.valid = true;
  cuts.chunkSize = chunk;
  cuts.pieceSize = piece;
  return cuts;
}

// An entry's piece index reference; null when any part of it is malformed.
std::unique_ptr<PieceIndexRef> read_piece_index(const JsonText& doc, JsonValue member) {
  static const char* const kNames[] = {"file", "sha256", "bytes"};
  JsonValue m[3];
  doc.members(member, kNames, 3, m);
  const std::optional<std::string> file = doc.string(m[0]);
  const std::optional<std::string> digest = doc.string(m[1]);
  const int64_t bytes = doc.whole_number(m[2]);
  if (!file || !channel_path_is_asset(file->c_str()) || file->size() > 255 || !digest ||
      !sha256_hex_is_valid(digest->c_str()) || bytes < kPieceIndexHeader + kPieceIndexRecord ||
      bytes > kPieceIndexHeader + kPieceIndexRecord * kPieceIndexMaxPieces ||
      (bytes - kPieceIndexHeader) % kPieceIndexRecord != 0) {
    return nullptr;
  }
  auto ref = std::make_unique<PieceIndexRef>();
  ref->file = std::move(*file);
  std::memcpy(ref->sha256, digest->c_str(), sizeof ref->sha256);
  ref->bytes = bytes;
  return ref;
}

// Null when the n bytes are the document the pointer announced, else the message.
const char* check_announced(const ChannelPointer& channel, const char* body, size_t n) {
  if (channel.manifestBytes < 0 || n != static_cast<uint64_t>(channel.manifestBytes)) return kMsgManifestDownload;
  char digest[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(body, n, digest);
  return std::strcmp(digest, channel.manifestSha256) == 0 ? nullptr : kMsgManifestDigest;
}

// Builds *out from the n bytes of text, read in place.
int build_manifest(const ChannelPointer& channel, const char* text, size_t n, SharedFileManifest* out, char* err,
                   size_t err_size) {
  JsonText doc(text, n);
  const bool parsed = doc.parse();
  static const char* const kTop[] = {"schema", "files", "contentCuts"};
  JsonValue top[3];
  if (parsed) doc.members(doc.root(), kTop, 3, top);
  const JsonValue files = top[1];
  if (!parsed || doc.whole_number(top[0]) != 4 || !doc.is_array(files) ||
      doc.array_size(files, static_cast<int64_t>(channel.manifestFileCount) + 1) !=
          static_cast<int64_t>(channel.manifestFileCount)) {
    return fail(out, err, err_size, kMsgManifestFormat);
  }

  const size_t count = channel.manifestFileCount;
  out->entries.resize(count);
  out->records.resize(count);
  // One probe sequence per entry, whatever the count: never a comparison of every pair.
  PathFoldSet seen(count);
  auto path_at = [out](int32_t k) -> const std::string& { return out->entries[static_cast<size_t>(k)].path; };

  // Each size is below 10^15 but 100,000 of them can pass the 64-bit range; the sum stops
  // growing once it is past any total a pointer can announce.
  int64_t total = 0;
  size_t i = 0;
  const char* fault = nullptr;
  static const char* const kNames[] = {"path", "sha256", "size", "file", "chunks", "pieces"};
  doc.for_each_item(files, [&](JsonValue f) {
    JsonValue m[6];
    doc.members(f, kNames, 6, m);
    std::optional<std::string> path = doc.string(m[0]);
    const std::optional<std::string> sha = doc.string(m[1]);
    const int64_t size = doc.whole_number(m[2]);
    std::optional<std::string> remote = doc.string(m[3]);
    const JsonValue chunks = m[4];
    if (!path || !path_is_shared_resource(path->c_str()) || !path_is_replaceable(path->c_str()) || size < 0 ||
        !sha || !sha256_hex_is_valid(sha->c_str()) || remote.has_value() == chunks.present()) {
      fault = kMsgManifestEntry;
      return false;
    }

    SharedFileEntry& e = out->entries[i];
    e.path = std::move(*path);
    if (!seen.insert(e.path, static_cast<int32_t>(i), path_at)) {
      fault = kMsgManifestDuplicate;
      return false;
    }
    e.size = size;
    std::memcpy(e.sha256, sha->c_str(), sizeof e.sha256);
    out->records[i] = SharedFileRecord{e.path.c_str(), e.sha256, e.size};

    if (remote) {
      if (!channel_path_is_asset(remote->c_str())) {
        fault = kMsgManifestRemotePath;
        return false;
      }
      e.remoteFile = std::move(*remote);
    } else if (const char* msg = read_chunks(doc, chunks, &e)) {
      fault = msg;
      return false;
    }
    if (size > 0) e.pieces = read_piece_index(doc, m[5]);
    total = total > std::numeric_limits<int64_t>::max() - size ? std::numeric_limits<int64_t>::max()
                                                              : total + size;
    return ++i < count;
  });
  if (fault) return fail(out, err, err_size, fault);

  if (total != channel.manifestTotalBytes) return fail(out, err, err_size, kMsgManifestTotal);
  out->cuts = read_content_cuts(doc, top[2]);
  return 1;
}

}  // namespace

void manifest_free(SharedFileManifest* manifest) {
  if (!manifest) return;
  manifest->records.clear();
  manifest->records.shrink_to_fit();
  manifest->entries.clear();
  manifest->entries.shrink_to_fit();
  manifest->cuts = ContentCuts{};
}

int manifest_parse(const ChannelPointer& channel, const char* body, size_t n, SharedFileManifest* out,
                   char* err, size_t err_size) try {
  manifest_free(out);
  if (const char* msg = check_announced(channel, body, n)) return fail(out, err, err_size, msg);
  return build_manifest(channel, body, n, out, err, err_size);
} catch (const std::bad_alloc&) {
  return fail(out, err, err_size, kMsgOutOfMemory);
}

int manifest_load(const UpdateSession* s, const std::string& cacheDir, SharedFileManifest* out, char* err,
                  size_t err_size) try {
  manifest_free(out);
  FsFileView body;
  // The fetch proves the length and the digest; a document that fails either came from a
  // host that answered, and is refused as it is, not retried elsewhere.
  if (const char* msg = manifest_fetch(s, cacheDir, &body)) return fail(out, err, err_size, msg);
  return build_manifest(s->channel, body.data(), body.size(), out, err, err_size);
} catch (const std::bad_alloc&) {
  return fail(out, err, err_size, kMsgOutOfMemory);
}

}  // namespace kex
