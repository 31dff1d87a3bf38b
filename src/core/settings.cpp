#include "core/settings.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/platform_paths.h"
#include "fs/ascii.h"
#include "fs/fs.h"

namespace kex {
namespace {

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The whole document as a parsed object, or null when it is missing, too large, not
// JSON or not an object.
JsonPtr load_object(const char* settings_file) {
  std::string text;
  if (!fs_read_file(settings_file, SETTINGS_MAX_BYTES, &text)) return nullptr;
  JsonPtr doc(cJSON_ParseWithLength(text.data(), text.size()));
  if (!doc || !cJSON_IsObject(doc.get())) return nullptr;
  return doc;
}

void read_string(const cJSON* doc, const char* name, std::string* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc, name);
  if (cJSON_IsString(item) && item->valuestring) *out = item->valuestring;
}

// A plain-http base URL turns TLS off for every document and package of the channel, so
// it takes the operator's explicit word; any other scheme is never a channel.
void keep_base_url_if_secure(std::string* url, bool allow_http) {
  if (url->empty() || ascii_istarts_with(*url, "https://")) return;
  if (allow_http && ascii_istarts_with(*url, "http://")) return;
  url->clear();
}

// The values go into Kex2Config.ini one per line: a CR or LF would add lines of its own.
void keep_if_single_line(std::string* value) {
  for (unsigned char c : *value) {
    if (c < 0x20 || c == 0x7f) {
      value->clear();
      return;
    }
  }
}

}  // namespace

bool settings_path(std::string* out) {
  std::string dir;
  if (!launcher_exe_dir(&dir)) return false;
  std::string p = dir;
  if (!fs_is_separator(p.back())) p += kNativeSeparator;
  p += SETTINGS_FILE_NAME;
  if (p.size() >= PATH_MAX_BYTES) return false;
  *out = std::move(p);
  return true;
}

bool settings_read_game_root_at(const char* settings_file, char* out, size_t size) {
  JsonPtr doc = load_object(settings_file);
  if (!doc) return false;
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc.get(), "gameRoot");
  if (!cJSON_IsString(item) || !item->valuestring) return false;
  size_t n = std::strlen(item->valuestring);
  if (n >= size) return false;
  std::memcpy(out, item->valuestring, n + 1);
  return true;
}

bool settings_read_game_root(char* out, size_t size) {
  std::string p;
  return settings_path(&p) && settings_read_game_root_at(p.c_str(), out, size);
}

void settings_write_game_root_at(const char* settings_file, const char* game_root) {
  JsonPtr doc = load_object(settings_file);
  if (!doc) doc.reset(cJSON_CreateObject());
  if (!doc) return;
  cJSON* value = cJSON_CreateString(game_root);
  if (!value) return;
  // Matched with case, like the replace below: "GameRoot" is some other member, and taking
  // it for ours would make the replace find nothing and the folder never be stored.
  if (cJSON_GetObjectItemCaseSensitive(doc.get(), "gameRoot") != nullptr) {
    cJSON_ReplaceItemInObjectCaseSensitive(doc.get(), "gameRoot", value);
  } else {
    cJSON_AddItemToObject(doc.get(), "gameRoot", value);
  }
  char* text = cJSON_PrintUnformatted(doc.get());
  if (!text) return;
  fs_write_file(settings_file, text, std::strlen(text));
  cJSON_free(text);
}

void settings_write_game_root(const char* game_root) {
  std::string p;
  if (settings_path(&p)) settings_write_game_root_at(p.c_str(), game_root);
}

bool settings_read_options_at(const char* settings_file, LauncherSettings* out) {
  *out = LauncherSettings{};
  JsonPtr doc = load_object(settings_file);
  if (!doc) return false;
  read_string(doc.get(), "primaryBaseUrl", &out->primaryBaseUrl);
  read_string(doc.get(), "fallbackBaseUrl", &out->fallbackBaseUrl);
  read_string(doc.get(), "caFile", &out->caFile);
  read_string(doc.get(), "gameRunner", &out->gameRunner);
  read_string(doc.get(), "gameServerHost", &out->gameServerHost);
  read_string(doc.get(), "authBaseUrl", &out->authBaseUrl);
  const cJSON* keys = cJSON_GetObjectItemCaseSensitive(doc.get(), "channelKeys");
  if (cJSON_IsArray(keys)) {
    // Kept as written: a line that is not a key then trusts nothing, so a typo refuses
    // channels instead of quietly turning the check off.
    for (const cJSON* k = keys->child; k; k = k->next) {
      if (cJSON_IsString(k) && k->valuestring) out->channelKeys.emplace_back(k->valuestring);
    }
  }
  const cJSON* rate = cJSON_GetObjectItemCaseSensitive(doc.get(), "maxDownloadRate");
  if (cJSON_IsNumber(rate) && rate->valuedouble >= 0 && rate->valuedouble <= 9007199254740992.0) {
    out->maxDownloadRate = static_cast<int64_t>(rate->valuedouble);
  }
  out->allowInsecureHttp = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc.get(), "allowInsecureHttp"));
  keep_base_url_if_secure(&out->primaryBaseUrl, out->allowInsecureHttp);
  keep_base_url_if_secure(&out->fallbackBaseUrl, out->allowInsecureHttp);
  keep_if_single_line(&out->gameServerHost);
  keep_if_single_line(&out->authBaseUrl);
  return true;
}

bool settings_read_options(LauncherSettings* out) {
  std::string p;
  if (!settings_path(&p)) {
    *out = LauncherSettings{};
    return false;
  }
  return settings_read_options_at(p.c_str(), out);
}

}  // namespace kex
