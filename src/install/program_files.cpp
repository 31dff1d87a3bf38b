#include "install/program_files.h"

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "install/incremental_install.h"
#include "json/json_doc.h"

namespace kex {

std::vector<std::string> program_files_remembered(const std::string& cache_path) {
  // The same bound as the cache's own reader.
  constexpr int64_t kMaxDocumentBytes = 33554432;
  std::vector<std::string> out;
  std::string text;
  if (!fs_read_file(cache_path.c_str(), kMaxDocumentBytes, &text)) return out;
  JsonPtr doc = json_parse(text.data(), text.size());
  const cJSON* list = json_member(doc.get(), kStateCacheProgramMember);
  if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) > kMaxReleaseSharedFiles) return out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsString(item)) continue;
    const char* rel = item->valuestring;
    if (path_is_replaceable(rel) && !path_is_shared_resource(rel)) out.emplace_back(rel);
  }
  return out;
}

}  // namespace kex
