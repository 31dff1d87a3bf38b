// libFuzzer target for the two documents of the file-level update that come from outside
// the launcher: the shared-files manifest (from the channel's hosts) and the state cache of
// installed shared files (from the game directory, which anything may have written).
//
// Run: see tests/fuzz/CMakeLists.txt; seeds in tests/fuzz/shared_files_seeds, member names
// in shared_files.dict.
//
// The first byte chooses the document: bit 0 clear is a manifest, set is a state cache.
// A manifest is announced the way a matching channel pointer would announce it (its own
// length and digest, the size of its "files" array, the sum of its sizes; bit 1 makes the
// announced total one byte more), so the fuzzer gets past the checks of the document as a
// whole into the entry rules. Besides memory safety the target checks what the rest of the
// update relies on:
//   - a refused manifest leaves nothing behind; an accepted one has one record per entry
//     pointing at it, paths that obey the path rules and are distinct ignoring ASCII case,
//     chunk lists that add up to the file's size, and sizes that add up to the total;
//   - every remembered file of a state cache obeys the path rules, is distinct ignoring
//     ASCII case, is found under its own path, and has an mtime text that fits its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "channel/channel_validators.h"
#include "fs/ascii.h"
#include "fs/path_rules.h"
#include "fs/sha256.h"
#include "json/json_doc.h"
#include "update/shared_manifest.h"
#include "update/state_cache.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_shared_path(const char* p) { return kex::path_is_shared_resource(p) && kex::path_is_replaceable(p); }

void fuzz_manifest(const char* text, size_t n, bool total_off_by_one) {
  kex::ChannelPointer c;
  c.manifestBytes = static_cast<int64_t>(n);
  kex::sha256_hex_of_buffer(text, n, c.manifestSha256);
  int64_t total = 0;
  {
    kex::JsonPtr doc = kex::json_parse(text, n);
    const cJSON* files = kex::json_member(doc.get(), "files");
    if (cJSON_IsArray(files)) {
      c.manifestFileCount = static_cast<uint32_t>(cJSON_GetArraySize(files));
      for (const cJSON* f = files->child; f; f = f->next) {
        const int64_t size = kex::json_whole_number(kex::json_member(f, "size"));
        if (size > 0) total += size;
      }
    }
  }
  c.manifestTotalBytes = total + (total_off_by_one ? 1 : 0);

  kex::SharedFileManifest m;
  char err[512];
  if (!kex::manifest_parse(c, text, n, &m, err, sizeof err)) {
    check(m.entries.empty() && m.records.empty() && err[0] != '\0');
    return;
  }
  check(m.entries.size() == c.manifestFileCount && m.records.size() == m.entries.size());
  int64_t sum = 0;
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const kex::SharedFileEntry& e = m.entries[i];
    check(m.records[i].path == e.path.c_str() && m.records[i].sha256 == e.sha256 && m.records[i].size == e.size);
    check(is_shared_path(e.path.c_str()) && kex::sha256_hex_is_valid(e.sha256));
    check(e.chunkCount == static_cast<int32_t>(e.chunks.size()) && e.remoteFile.empty() == (e.chunkCount > 0));
    int64_t chunk_sum = 0;
    for (const kex::PackageChunk& ch : e.chunks) chunk_sum += ch.bytes;
    check(e.chunkCount == 0 || chunk_sum == e.size);
    sum += e.size;
    // Pairs are compared only for small manifests, to keep the target fast.
    for (size_t j = 0; j < i && m.entries.size() <= 64; ++j) check(!kex::ascii_iequals(m.entries[j].path, e.path));
  }
  check(sum == c.manifestTotalBytes);
}

void fuzz_state_cache(const char* text, size_t n) {
  kex::FileStateCache cache;
  kex::state_cache_parse(text, n, &cache);
  check(cache.entries.size() <= kex::STATE_CACHE_MAX_FILES);
  for (size_t i = 0; i < cache.entries.size(); ++i) {
    const kex::FileStateEntry& e = cache.entries[i];
    check(is_shared_path(e.path.c_str()) && kex::sha256_hex_is_valid(e.sha256) && e.size >= 0);
    check(std::memchr(e.mtime, '\0', sizeof e.mtime) != nullptr && e.seen == 0);
    check(cache.find(e.path) == static_cast<int32_t>(i));
  }
  kex::state_cache_free(&cache);
  check(cache.entries.empty() && cache.find("Data/a") == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  if (data[0] & 1) {
    fuzz_state_cache(text, size - 1);
  } else {
    fuzz_manifest(text, size - 1, (data[0] & 2) != 0);
  }
  return 0;
}
