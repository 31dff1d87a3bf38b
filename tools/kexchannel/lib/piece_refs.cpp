#include "kexchannel/lib/piece_refs.h"

#include "channel/channel_validators.h"
#include "json/json_doc.h"

namespace kex::publisher {

std::vector<PieceRef> manifest_piece_refs(const std::string& text) {
  std::vector<PieceRef> refs;
  JsonPtr doc = json_parse(text.data(), text.size());
  const cJSON* files = json_member(doc.get(), "files");
  if (!cJSON_IsArray(files)) return refs;
  for (const cJSON* f = files->child; f; f = f->next) {
    PieceRef& r = refs.emplace_back();
    const cJSON* member = json_member(f, "pieces");
    if (!member) continue;
    r.present = true;
    const char* file = json_string(member, "file");
    const char* sha = json_string(member, "sha256");
    r.file = file ? file : "";
    r.sha256 = sha ? sha : "";
    r.bytes = json_whole_number(json_member(member, "bytes"));
    const std::string suffix = ".pieces";
    r.wellFormed = file && channel_path_is_asset(file) && r.file.size() > suffix.size() &&
                   r.file.compare(r.file.size() - suffix.size(), suffix.size(), suffix) == 0 && sha &&
                   sha256_hex_is_valid(sha) && r.bytes > 0;
  }
  return refs;
}

}  // namespace kex::publisher
