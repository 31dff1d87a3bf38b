#include "channel/package_entry.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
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
  // One set of rules for the launcher and the publisher: a tree is printed back to its text
  // and read the way the launcher reads the channel.
  std::unique_ptr<char, void (*)(void*)> text(cJSON_PrintUnformatted(obj), cJSON_free);
  if (!text) throw std::bad_alloc();
  JsonText doc(text.get(), std::strlen(text.get()));
  return doc.parse() && package_entry_read(doc, doc.root(), entry, entry_point);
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
