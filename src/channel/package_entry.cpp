#include "channel/package_entry.h"


#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "fs/ascii.h"
#include "channel/channel_validators.h"
#include "json/json_doc.h"

namespace kex {

bool package_entry_parse(const cJSON* obj, PackageEntry* entry, const char* entry_point) {
  if (!cJSON_IsObject(obj)) return false;
  const cJSON* ep = json_member(obj, "entryPoint");
  const cJSON* chunks = json_member(obj, "chunks");
  int64_t bytes = json_whole_number(json_member(obj, "bytes"));
  int64_t install_bytes = json_whole_number(json_member(obj, "installBytes"));

  if (entry_point) {
    if (!cJSON_IsString(ep) || !ascii_iequals(ep->valuestring, entry_point)) return false;
  } else if (ep != nullptr) {
    return false;
  }
  if (!cJSON_IsArray(chunks)) return false;
  int count = cJSON_GetArraySize(chunks);
  if (count < 1 || static_cast<uint32_t>(count) > PACKAGE_MAX_CHUNKS) return false;
  if (bytes < 1 || bytes > PACKAGE_MAX_BYTES) return false;
  if (install_bytes < 1 || install_bytes > PACKAGE_MAX_INSTALL_BYTES) return false;

  entry->chunks.assign(static_cast<size_t>(count), PackageChunk{});
  entry->bytes = bytes;
  entry->installBytes = install_bytes;
  entry->chunkCount = static_cast<uint32_t>(count);

  int64_t sum = 0;
  int i = 0;
  for (const cJSON* c = chunks->child; c && i < count; c = c->next, ++i) {
    const char* file = json_string(c, "file");
    int64_t chunk_bytes = json_whole_number(json_member(c, "bytes"));
    if (!file || !channel_path_is_release(file) || std::strlen(file) > 255) return false;
    if (chunk_bytes < 1 || chunk_bytes > CHUNK_MAX_BYTES) return false;
    // Two chunks with names differing only in case would be one file on Windows.
    for (int k = 0; k < i; ++k) {
      if (ascii_iequals(entry->chunks[static_cast<size_t>(k)].file, file)) return false;
    }
    PackageChunk& out = entry->chunks[static_cast<size_t>(i)];
    std::snprintf(out.file, sizeof out.file, "%s", file);
    out.bytes = chunk_bytes;
    // A chunk may come without a digest; one that has a "sha256" it cannot read is broken,
    // not unverified: taking it as absent would install whatever bytes arrive.
    const cJSON* digest = json_member(c, "sha256");
    if (digest != nullptr) {
      if (!cJSON_IsString(digest) || !sha256_hex_any_case(digest->valuestring)) return false;
      std::memcpy(out.sha256, digest->valuestring, 65);
    }
    sum += chunk_bytes;
  }
  return sum == bytes;
}

bool package_entry_read(const JsonText& doc, JsonValue obj, PackageEntry* entry, const char* entry_point) {
  if (!doc.is_object(obj)) return false;
  static const char* const kEntryNames[] = {"entryPoint", "chunks", "bytes", "installBytes"};
  JsonValue m[4];
  doc.members(obj, kEntryNames, 4, m);
  const JsonValue ep = m[0];
  const JsonValue chunks = m[1];
  const int64_t bytes = doc.whole_number(m[2]);
  const int64_t install_bytes = doc.whole_number(m[3]);

  if (entry_point) {
    const std::optional<std::string> name = doc.string(ep);
    if (!name || !ascii_iequals(name->c_str(), entry_point)) return false;
  } else if (ep.present()) {
    return false;
  }
  if (!doc.is_array(chunks)) return false;
  // Counting stops past the limit: a hostile list is not walked to its end.
  const int64_t count = doc.array_size(chunks, static_cast<int64_t>(PACKAGE_MAX_CHUNKS) + 1);
  if (count < 1 || count > static_cast<int64_t>(PACKAGE_MAX_CHUNKS)) return false;
  if (bytes < 1 || bytes > PACKAGE_MAX_BYTES) return false;
  if (install_bytes < 1 || install_bytes > PACKAGE_MAX_INSTALL_BYTES) return false;

  entry->chunks.assign(static_cast<size_t>(count), PackageChunk{});
  entry->bytes = bytes;
  entry->installBytes = install_bytes;
  entry->chunkCount = static_cast<uint32_t>(count);

  int64_t sum = 0;
  size_t i = 0;
  bool good = true;
  // Names seen so far, folded: a pointer may hold 85,000 chunks, too many to compare in pairs.
  std::unordered_set<std::string> seen;
  seen.reserve(static_cast<size_t>(count));
  doc.for_each_item(chunks, [&](JsonValue c) {
    static const char* const kChunkNames[] = {"file", "bytes", "sha256"};
    JsonValue f[3];
    doc.members(c, kChunkNames, 3, f);
    const std::optional<std::string> file = doc.string(f[0]);
    const int64_t chunk_bytes = doc.whole_number(f[1]);
    good = file && channel_path_is_release(file->c_str()) && file->size() <= 255 && chunk_bytes >= 1 &&
           chunk_bytes <= CHUNK_MAX_BYTES;
    if (!good) return false;
    // Two chunks with names differing only in case would be one file on Windows.
    std::string folded = *file;
    for (char& ch : folded) ch = ascii_lower(ch);
    if (!seen.insert(std::move(folded)).second) {
      good = false;
      return false;
    }
    PackageChunk& out = entry->chunks[i];
    std::snprintf(out.file, sizeof out.file, "%s", file->c_str());
    out.bytes = chunk_bytes;
    // As above: a digest that cannot be read is broken, not absent.
    if (f[2].present()) {
      const std::optional<std::string> digest = doc.string(f[2]);
      if (!digest || !sha256_hex_any_case(digest->c_str())) {
        good = false;
        return false;
      }
      std::memcpy(out.sha256, digest->c_str(), 65);
    }
    sum += chunk_bytes;
    ++i;
    return i < static_cast<size_t>(count);
  });
  return good && sum == bytes;
}

}  // namespace kex
