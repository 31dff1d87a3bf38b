#include "update/shared_manifest.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "channel/channel_check.h"
#include "channel/channel_messages.h"
#include "channel/channel_validators.h"
#include "channel/package_entry.h"
#include "fs/path_fold_set.h"
#include "fs/path_rules.h"
#include "fs/sha256.h"
#include "json/json_doc.h"
#include "update/manifest_fetch.h"

namespace kex {
namespace {

int fail(SharedFileManifest* out, char* err, size_t err_size, const char* msg) {
  manifest_free(out);
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", msg);
  return 0;
}

// Reads the chunks of a chunked entry; returns the failure message or null.
const char* read_chunks(const cJSON* chunks, SharedFileEntry* e) {
  int count = cJSON_IsArray(chunks) ? cJSON_GetArraySize(chunks) : 0;
  if (count < 1 || count > MANIFEST_MAX_CHUNKS_PER_FILE) return kMsgManifestChunkCount;
  e->chunks.assign(static_cast<size_t>(count), PackageChunk{});
  e->chunkCount = count;
  int64_t sum = 0;
  size_t j = 0;
  for (const cJSON* c = chunks->child; c && j < e->chunks.size(); c = c->next, ++j) {
    const char* file = json_string(c, "file");
    const char* digest = json_string(c, "sha256");
    int64_t bytes = json_whole_number(json_member(c, "bytes"));
    if (!file || !channel_path_is_asset(file) || std::strlen(file) > 255 || !sha256_hex_is_valid(digest) ||
        bytes < 1 || bytes > CHUNK_MAX_BYTES) {
      return kMsgManifestChunkMeta;
    }
    PackageChunk& out = e->chunks[j];
    std::snprintf(out.file, sizeof out.file, "%s", file);
    out.bytes = bytes;
    std::memcpy(out.sha256, digest, sizeof out.sha256);
    sum += bytes;
  }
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
ContentCuts read_content_cuts(const cJSON* member) {
  ContentCuts cuts;
  const char* method = json_string(member, "method");
  const int64_t chunk = json_whole_number(json_member(member, "chunkSize"));
  const int64_t piece = json_whole_number(json_member(member, "pieceSize"));
  if (!method || std::strcmp(method, "gear64") != 0 || chunk < kSmallestCut || chunk > CHUNK_MAX_BYTES ||
      (piece != 0 && piece < kSmallestCut) || piece > CHUNK_MAX_BYTES) {
    return cuts;
  }
  cuts.valid = true;
  cuts.chunkSize = chunk;
  cuts.pieceSize = piece;
  return cuts;
}

// An entry's piece index reference; none when any part of it is malformed.
PieceIndexRef read_piece_index(const cJSON* member) {
  PieceIndexRef ref;
  const char* file = json_string(member, "file");
  const char* digest = json_string(member, "sha256");
  const int64_t bytes = json_whole_number(json_member(member, "bytes"));
  if (!file || !channel_path_is_asset(file) || std::strlen(file) > 255 || !sha256_hex_is_valid(digest) ||
      bytes < kPieceIndexHeader + kPieceIndexRecord ||
      bytes > kPieceIndexHeader + kPieceIndexRecord * kPieceIndexMaxPieces ||
      (bytes - kPieceIndexHeader) % kPieceIndexRecord != 0) {
    return ref;
  }
  ref.file = file;
  std::memcpy(ref.sha256, digest, sizeof ref.sha256);
  ref.bytes = bytes;
  return ref;
}

// Null when the n bytes are the document the pointer announced, else the message.
const char* check_announced(const ChannelPointer& channel, const char* body, size_t n) {
  if (channel.manifestBytes < 0 || n != static_cast<uint64_t>(channel.manifestBytes)) return kMsgManifestDownload;
  char digest[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(body, n, digest);
  return std::strcmp(digest, channel.manifestSha256) == 0 ? nullptr : kMsgManifestDigest;
}

// Builds *out from the parsed document (null when the text was no JSON).
int build_manifest(const ChannelPointer& channel, const JsonPtr& doc, SharedFileManifest* out, char* err,
                   size_t err_size) {
  const cJSON* files = json_member(doc.get(), "files");
  if (!doc || json_whole_number(json_member(doc.get(), "schema")) != 4 || !cJSON_IsArray(files) ||
      static_cast<int64_t>(cJSON_GetArraySize(files)) != static_cast<int64_t>(channel.manifestFileCount)) {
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
  for (const cJSON* f = files->child; f && i < count; f = f->next, ++i) {
    const char* path = json_string(f, "path");
    const char* sha = json_string(f, "sha256");
    int64_t size = json_whole_number(json_member(f, "size"));
    const char* remote = json_string(f, "file");
    const cJSON* chunks = json_member(f, "chunks");
    if (!path || !path_is_shared_resource(path) || !path_is_replaceable(path) || size < 0 ||
        !sha256_hex_is_valid(sha) || (remote != nullptr) == (chunks != nullptr)) {
      return fail(out, err, err_size, kMsgManifestEntry);
    }

    if (!seen.insert(path, static_cast<int32_t>(i), path_at)) return fail(out, err, err_size, kMsgManifestDuplicate);
    SharedFileEntry& e = out->entries[i];
    e.path = path;
    e.size = size;
    std::memcpy(e.sha256, sha, sizeof e.sha256);
    out->records[i] = SharedFileRecord{e.path.c_str(), e.sha256, e.size};

    if (remote) {
      if (!channel_path_is_asset(remote)) return fail(out, err, err_size, kMsgManifestRemotePath);
      e.remoteFile = remote;
    } else if (const char* msg = read_chunks(chunks, &e)) {
      return fail(out, err, err_size, msg);
    }
    if (size > 0) e.pieces = read_piece_index(json_member(f, "pieces"));
    total = total > std::numeric_limits<int64_t>::max() - size ? std::numeric_limits<int64_t>::max()
                                                              : total + size;
  }

  if (total != channel.manifestTotalBytes) return fail(out, err, err_size, kMsgManifestTotal);
  out->cuts = read_content_cuts(json_member(doc.get(), "contentCuts"));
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
  return build_manifest(channel, json_parse(body, n), out, err, err_size);
} catch (const std::bad_alloc&) {
  return fail(out, err, err_size, kMsgOutOfMemory);
}

int manifest_load(const UpdateSession* s, const std::string& cacheDir, SharedFileManifest* out, char* err,
                  size_t err_size) try {
  manifest_free(out);
  std::string body;
  // The fetch proves the length and the digest; a document that fails either came from a
  // host that answered, and is refused as it is, not retried elsewhere.
  if (const char* msg = manifest_fetch(s, cacheDir, &body)) return fail(out, err, err_size, msg);
  JsonPtr doc = json_parse(body.data(), body.size());
  // The text is not needed once parsed; a 100,000-file manifest is tens of megabytes.
  std::string().swap(body);
  return build_manifest(s->channel, doc, out, err, err_size);
} catch (const std::bad_alloc&) {
  return fail(out, err, err_size, kMsgOutOfMemory);
}

}  // namespace kex
