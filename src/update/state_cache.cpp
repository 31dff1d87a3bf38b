#include "update/state_cache.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "channel/channel_validators.h"
#include "fs/fs.h"
#include "fs/path_rules.h"
#include "json/json_scan.h"

namespace kex {
namespace {

// The "mtime" member as the text the index compares with the formatted file time; false
// when the element must be skipped.
bool read_mtime(const JsonText& doc, JsonValue item, char (&out)[32]) {
  if (const std::optional<std::string> text = doc.string(item)) {
    if (text->size() >= sizeof out) return false;
    std::memcpy(out, text->c_str(), text->size() + 1);
    return true;
  }
  const std::optional<double> number = doc.number(item);
  if (!number) return false;
  const double v = *number;
  // Past the 64-bit range the truncation has no value; no file carries such a time.
  if (!(v >= 0.0) || v >= 9223372036854775808.0) return false;
  std::snprintf(out, sizeof out, "%lld", static_cast<long long>(v));
  return true;
}

// Fills the emptied *out from the n bytes of text, read in place.
void build_cache(const char* text, size_t n, FileStateCache* out) {
  JsonText doc(text, n);
  if (!doc.parse()) return;
  const JsonValue files = doc.member(doc.root(), "files");
  const int64_t count = doc.array_size(files, static_cast<int64_t>(STATE_CACHE_MAX_FILES) + 1);
  if (count < 1 || static_cast<size_t>(count) > STATE_CACHE_MAX_FILES) return;

  std::vector<FileStateEntry>& entries = out->entries;
  try {
    entries.reserve(static_cast<size_t>(count));
    out->table.reset(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    state_cache_free(out);
    return;
  }
  auto path_at = [&entries](int32_t i) -> const std::string& { return entries[static_cast<size_t>(i)].path; };

  static const char* const kNames[] = {"path", "sha256", "size", "mtime"};
  auto read_element = [&](JsonValue f) {
    JsonValue m[4];
    doc.members(f, kNames, 4, m);
    FileStateEntry e;
    std::optional<std::string> path = doc.string(m[0]);
    const std::optional<std::string> sha = doc.string(m[1]);
    const int64_t size = doc.whole_number(m[2]);
    if (!path || !path_is_shared_resource(path->c_str()) || !path_is_replaceable(path->c_str()) || size < 0 ||
        !sha || !sha256_hex_is_valid(sha->c_str())) {
      return true;
    }
    if (!read_mtime(doc, m[3], e.mtime)) return true;
    if (out->find(*path) >= 0) return true;  // the first of equal paths counts
    e.path = std::move(*path);
    e.size = size;
    std::memcpy(e.sha256, sha->c_str(), sizeof e.sha256);
    // Neither can allocate: the array has room for every element and the table for
    // as many paths.
    out->table.insert(e.path, static_cast<int32_t>(entries.size()), path_at);
    entries.push_back(std::move(e));
    return true;
  };
  try {
    doc.for_each_item(files, read_element);
  } catch (const std::bad_alloc&) {
    // What was read so far is still a valid, smaller cache.
  }
}

}  // namespace

void state_cache_free(FileStateCache* cache) {
  std::vector<FileStateEntry>().swap(cache->entries);
  cache->table.clear();
}

void state_cache_parse(const char* text, size_t n, FileStateCache* out) {
  state_cache_free(out);
  build_cache(text, n, out);
}

void state_cache_load(const char* game_root, FileStateCache* out) {
  state_cache_free(out);
  char path[PATH_MAX_BYTES];
  if (!path_join_under(game_root, kStateCacheFileName, path, sizeof path)) return;
  std::string text;
  try {
    if (!fs_read_file(path, STATE_CACHE_MAX_BYTES, &text)) return;
  } catch (const std::bad_alloc&) {
    return;
  }
  build_cache(text.data(), text.size(), out);
}

}  // namespace kex
