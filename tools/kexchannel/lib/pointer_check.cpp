#include "kexchannel/lib/pointer_check.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "channel/channel_check.h"
#include "channel/channel_validators.h"
#include "channel/package_entry.h"
#include "json/json_doc.h"

namespace kex::publisher {
namespace {

constexpr int64_t kManifestMaxBytes = 33554432;
constexpr int64_t kManifestMaxFiles = 100000;
constexpr int64_t kManifestMaxTotalBytes = 103079215104LL;

std::string lowered(const char* s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Walk {
  std::vector<std::string>* problems;

  void report(const std::string& where, const std::string& why) {
    problems->push_back(std::string("simple/latest.json: ") + where + ": " + why);
  }

  // Parses one package entry into *entry, reporting why it fails.
  bool package(const std::string& where, const cJSON* obj, const char* entry_point, PackageEntry* entry) {
    std::string why = package_entry_problem(obj, entry_point);
    if (!why.empty()) {
      report(where, why);
      return false;
    }
    package_entry_parse(obj, entry, entry_point);
    return true;
  }

  void shared_packages(const cJSON* doc, ChannelPointer& c) {
    const cJSON* items = json_member(doc, "sharedPackages");
    if (!cJSON_IsArray(items)) return report("\"sharedPackages\"", "must be an array with schema 3");
    int n = cJSON_GetArraySize(items);
    if (n < 1 || n > MAX_SHARED_PACKAGES) return report("\"sharedPackages\"", "must hold 1 to 16 packages");
    std::set<std::string> ids;
    int i = 0;
    for (const cJSON* item = items->child; item && i < n; item = item->next, ++i) {
      std::string where = "\"sharedPackages\"[" + std::to_string(i) + "]";
      const char* id = json_string(item, "id");
      if (!id || !shared_package_id_is_valid(id)) {
        report(where + " \"id\"", "must be 1 to 31 of a-z, 0-9, '-' and '_', starting with a letter or digit");
        continue;
      }
      if (!ids.insert(id).second) {
        report(where + " \"id\"", std::string("\"") + id + "\" is used twice");
        continue;
      }
      SharedPackageSlot& slot = c.sharedPackages[c.sharedPackageCount];
      if (package(where + " (\"" + id + "\")", item, nullptr, &slot.entry)) {
        std::snprintf(slot.id, sizeof slot.id, "%s", id);
        ++c.sharedPackageCount;
      }
    }
  }

  void shared_files(const cJSON* doc, ChannelPointer& c) {
    const cJSON* files = json_member(doc, "sharedFiles");
    if (!cJSON_IsObject(files)) return report("\"sharedFiles\"", "must be an object with schema 4");
    const char* manifest = json_string(files, "manifest");
    const char* digest = json_string(files, "sha256");
    int64_t bytes = json_whole_number(json_member(files, "bytes"));
    int64_t count = json_whole_number(json_member(files, "fileCount"));
    int64_t total = json_whole_number(json_member(files, "totalBytes"));
    size_t before = problems->size();
    if (!manifest || !channel_path_is_manifest(manifest) || std::strlen(manifest) > 255) {
      report("\"sharedFiles\" \"manifest\"", "must be a safe path under simple/manifests/");
    }
    if (!digest || !sha256_hex_is_valid(digest)) {
      report("\"sharedFiles\" \"sha256\"", "must be 64 lower-case hex digits");
    }
    if (bytes < 1 || bytes > kManifestMaxBytes) report("\"sharedFiles\" \"bytes\"", "must be 1 to 33554432");
    if (count < 1 || count > kManifestMaxFiles) report("\"sharedFiles\" \"fileCount\"", "must be 1 to 100000");
    if (total < 0 || total > kManifestMaxTotalBytes) {
      report("\"sharedFiles\" \"totalBytes\"", "must be 0 to 103079215104");
    }
    if (problems->size() != before) return;
    std::snprintf(c.manifestPath, sizeof c.manifestPath, "%s", manifest);
    std::memcpy(c.manifestSha256, digest, sizeof c.manifestSha256);
    c.manifestBytes = bytes;
    c.manifestFileCount = static_cast<uint32_t>(count);
    c.manifestTotalBytes = total;
    c.hasSharedFiles = 1;
  }

  void client(const cJSON* doc, ChannelPointer& c) {
    int64_t schema = json_whole_number(json_member(doc, "schema"));
    const bool has_shared = json_member(doc, "shared") != nullptr;
    const bool has_packages = json_member(doc, "sharedPackages") != nullptr;
    const bool has_files = json_member(doc, "sharedFiles") != nullptr;
    switch (schema) {
      case 2:
        if (package("\"shared\"", json_member(doc, "shared"), nullptr, &c.sharedPackages[0].entry)) {
          std::snprintf(c.sharedPackages[0].id, sizeof c.sharedPackages[0].id, "shared");
          c.sharedPackageCount = 1;
        }
        break;
      case 3:
        if (has_shared) report("\"shared\"", "must be absent with schema 3");
        if (has_files) report("\"sharedFiles\"", "must be absent with schema 3");
        shared_packages(doc, c);
        break;
      case 4:
        if (has_shared) report("\"shared\"", "must be absent with schema 4");
        if (has_packages) report("\"sharedPackages\"", "must be absent with schema 4");
        shared_files(doc, c);
        break;
      default:
        report("\"schema\"", "must be 2, 3 or 4");
        return;
    }
    c.schema = static_cast<int32_t>(schema);

    const char* version = json_string(doc, "version");
    if (!version || !version_is_valid(version)) {
      report("\"version\"", "must be three or four dot-separated groups of digits, at most 31 characters");
    } else {
      std::snprintf(c.version, sizeof c.version, "%s", version);
    }
    const char* revision = json_string(doc, "revision");
    if (revision && !revision_is_valid(revision)) {
      report("\"revision\"", "must be empty or \"r\" followed by 1 to 14 digits");
    } else if (revision) {
      std::snprintf(c.revision, sizeof c.revision, "%s", revision);
    }
    package("\"platforms\" \"win-x64\"", json_member(json_member(doc, "platforms"), "win-x64"), "Client.exe",
            &c.platformPackage);
  }

  // The launcher ignores a launcher part it cannot use; an operator wants to hear about it.
  void launchers(const cJSON* doc, PointerContents* out) {
    const cJSON* part = json_member(doc, "launchers");
    if (!part) return;
    if (!cJSON_IsObject(part)) return report("\"launchers\"", "must be an object");
    const char* version = json_string(part, "version");
    if (!version || !version_is_valid(version)) {
      report("\"launchers\" \"version\"", "must be a version (launchers ignore the whole launcher part)");
      return;
    }
    out->launcherVersion = version;
    const cJSON* flavors = json_member(part, "flavors");
    if (!cJSON_IsObject(flavors)) return report("\"launchers\" \"flavors\"", "must be an object");
    for (const cJSON* flavor = flavors->child; flavor; flavor = flavor->next) {
      std::string where = std::string("\"launchers\" \"flavors\" \"") + flavor->string + "\"";
      const cJSON* platforms = json_member(flavor, "platforms");
      if (!cJSON_IsObject(platforms)) {
        report(where + " \"platforms\"", "must be an object");
        continue;
      }
      for (const cJSON* p = platforms->child; p; p = p->next) {
        const char* entry_point = launcher_entry_point_for(p->string);
        std::string pwhere = where + " \"platforms\" \"" + p->string + "\"";
        if (!entry_point) {
          report(pwhere, "unknown launcher platform (known: win-x64, linux-x64)");
          continue;
        }
        LauncherRelease r{flavor->string, p->string, {}};
        if (package(pwhere, p, entry_point, &r.entry)) out->launchers.push_back(std::move(r));
      }
    }
  }
};

}  // namespace

const char* launcher_entry_point_for(const std::string& platform) {
  for (const auto& p : kLauncherPlatforms) {
    if (platform == p.key) return p.entryPoint;
  }
  return nullptr;
}

bool revision_is_valid(const std::string& revision) {
  if (revision.empty()) return true;
  if (revision[0] != 'r' || revision.size() < 2 || revision.size() > 15) return false;
  for (size_t i = 1; i < revision.size(); ++i) {
    if (revision[i] < '0' || revision[i] > '9') return false;
  }
  return true;
}

bool shared_package_id_is_valid(const std::string& id) {
  if (id.empty() || id.size() > 31) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '-' && c != '_'))) return false;
  }
  return true;
}

std::string package_entry_problem(const cJSON* obj, const char* entry_point) {
  PackageEntry probe;
  if (package_entry_parse(obj, &probe, entry_point)) return "";
  if (!obj) return "missing";
  if (!cJSON_IsObject(obj)) return "must be an object";
  const char* ep = json_string(obj, "entryPoint");
  if (entry_point && (!ep || lowered(ep) != lowered(entry_point))) {
    return std::string("\"entryPoint\" must be \"") + entry_point + "\"";
  }
  if (!entry_point && json_member(obj, "entryPoint")) return "\"entryPoint\" must be absent";
  const cJSON* chunks = json_member(obj, "chunks");
  int count = cJSON_IsArray(chunks) ? cJSON_GetArraySize(chunks) : 0;
  if (count < 1 || count > static_cast<int>(PACKAGE_MAX_CHUNKS)) return "\"chunks\" must be an array of 1 to 5000 chunks";
  int64_t bytes = json_whole_number(json_member(obj, "bytes"));
  if (bytes < 1 || bytes > PACKAGE_MAX_BYTES) return "\"bytes\" must be 1 to 68719476736";
  int64_t install = json_whole_number(json_member(obj, "installBytes"));
  if (install < 1 || install > PACKAGE_MAX_INSTALL_BYTES) return "\"installBytes\" must be 1 to 103079215104";
  std::set<std::string> files;
  int64_t sum = 0;
  int i = 0;
  for (const cJSON* c = chunks->child; c; c = c->next, ++i) {
    std::string where = "chunk " + std::to_string(i) + ": ";
    const char* file = json_string(c, "file");
    if (!file || !channel_path_is_release(file) || std::strlen(file) > 255) {
      return where + "\"file\" must be a safe path under simple/releases/";
    }
    int64_t b = json_whole_number(json_member(c, "bytes"));
    if (b < 1 || b > CHUNK_MAX_BYTES) return where + "\"bytes\" must be 1 to 25165824";
    if (!files.insert(lowered(file)).second) return where + "\"file\" repeats an earlier chunk (letter case ignored)";
    const cJSON* digest = json_member(c, "sha256");
    if (digest && (!cJSON_IsString(digest) || !sha256_hex_any_case(digest->valuestring))) {
      return where + "\"sha256\" must be 64 hex digits when present";
    }
    sum += b;
  }
  if (sum != bytes) return "the chunk sizes add up to " + std::to_string(sum) + ", not to \"bytes\"";
  return "not a valid package entry";
}

std::string launcher_verdict(const std::string& text, const std::string& game_root) {
  auto session = std::make_unique<UpdateSession>();
  // A launcher due for its own update accepts a client part it cannot read; this one must not.
  session->selfUpdateDisabled = 1;
  std::snprintf(session->gameRoot, sizeof session->gameRoot, "%s", game_root.c_str());
  char err[512] = "";
  return channel_apply_pointer(session.get(), text.data(), text.size(), err, sizeof err) ? "" : err;
}

void pointer_check(const std::string& text, PointerContents* out, std::vector<std::string>* problems) {
  *out = PointerContents{};
  Walk walk{problems};
  if (text.size() > CHANNEL_POINTER_MAX_BYTES) {
    walk.report("document", std::to_string(text.size()) + " bytes, more than launchers read (" +
                                std::to_string(CHANNEL_POINTER_MAX_BYTES) + ")");
  }
  JsonPtr doc = json_parse(text.data(), text.size());
  if (!doc || !cJSON_IsObject(doc.get())) return walk.report("document", "not a JSON object");
  const char* product = json_string(doc.get(), "product");
  if (!product || std::strcmp(product, kProduct) != 0) {
    return walk.report("\"product\"", std::string("must be \"") + kProduct + "\"");
  }
  walk.client(doc.get(), out->client);
  walk.launchers(doc.get(), out);
}

}  // namespace kex::publisher
