#include "update/state_cache.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "channel/channel_validators.h"
#include "fs/fs.h"
#include "fs/path_rules.h"
#include "json/json_doc.h"

namespace kex {
namespace {

// The "mtime" member as the text the index compares with the formatted file time; false
// when the element must be skipped.
bool read_mtime(const cJSON* item, char (&out)[32]) {
  if (cJSON_IsString(item)) {
    const size_t n = std::strlen(item->valuestring);
    if (n >= sizeof out) return false;
    std::memcpy(out, item->valuestring, n + 1);
    return true;
  }
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  // Past the 64-bit range the truncation has no value; no file carries such a time.
  if (!(v >= 0.0) || v >= 9223372036854775808.0) return false;
  std::snprintf(out, sizeof out, "%lld", static_cast<long long>(v));
  return true;
}

// Fills the emptied *out from the parsed document (null when the text was no JSON).
void build_cache(const JsonPtr& doc, FileStateCache* out) {
  const cJSON* files = json_member(doc.get(), "files");
  if (!cJSON_IsArray(files)) return;
  const int count = cJSON_GetArraySize(files);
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

  for (const cJSON* f = files->child; f; f = f->next) {
    const char* path = json_string(f, "path");
    const char* sha = json_string(f, "sha256");
    const int64_t size = json_whole_number(json_member(f, "size"));
    if (!path || !path_is_shared_resource(path) || !path_is_replaceable(path) || size < 0 ||
        !sha256_hex_is_valid(sha)) {
      continue;
    }
    FileStateEntry e;
    if (!read_mtime(json_member(f, "mtime"), e.mtime)) continue;
    if (out->find(path) >= 0) continue;  // the first of equal paths counts
    try {
      e.path = path;
    } catch (const std::bad_alloc&) {
      break;  // what was read so far is still a valid, smaller cache
    }
    e.size = size;
    std::memcpy(e.sha256, sha, sizeof e.sha256);
    // Neither can allocate: the array has room for every element and the table for
    // as many paths.
    out->table.insert(e.path, static_cast<int32_t>(entries.size()), path_at);
    entries.push_back(std::move(e));
  }
}

}  // namespace

void state_cache_free(FileStateCache* cache) {
  std::vector<FileStateEntry>().swap(cache->entries);
  cache->table.clear();
}

void state_cache_parse(const char* text, size_t n, FileStateCache* out) {
  state_cache_free(out);
  build_cache(json_parse(text, n), out);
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
  JsonPtr doc = json_parse(text.data(), text.size());
  std::string().swap(text);  // a large cache is megabytes of text, needed no more
  build_cache(doc, out);
}

}  // namespace kex
