#include "channel/package_entry.h"


#include <cstdio>
#include <cstring>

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

}  // namespace kex
