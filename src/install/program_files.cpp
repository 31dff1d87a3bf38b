#include "install/program_files.h"

#include <optional>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "install/incremental_install.h"
#include "json/json_scan.h"

namespace kex {

std::vector<std::string> program_files_remembered(const std::string& cache_path) {
  // The same bound as the cache's own reader.
  constexpr int64_t kMaxDocumentBytes = 33554432;
  std::vector<std::string> out;
  std::string text;
  if (!fs_read_file(cache_path.c_str(), kMaxDocumentBytes, &text)) return out;
  // Read in place: the document lists every shared file of the release before this
  // member, and a tree of 100,000 of them would cost the install a third of a second.
  JsonText doc(text.data(), text.size());
  if (!doc.parse()) return out;
  const JsonValue list = doc.member(doc.root(), kStateCacheProgramMember);
  const int64_t count = doc.array_size(list, static_cast<int64_t>(kMaxReleaseSharedFiles) + 1);
  if (count < 0 || count > kMaxReleaseSharedFiles) return out;
  doc.for_each_item(list, [&](JsonValue item) {
    const std::optional<std::string> rel = doc.string(item);
    if (rel && path_is_replaceable(rel->c_str()) && !path_is_shared_resource(rel->c_str())) out.push_back(*rel);
    return true;
  });
  return out;
}

}  // namespace kex
