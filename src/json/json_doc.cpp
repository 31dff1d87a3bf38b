/*
 * Thin wrappers over cJSON: parse into an owning pointer, read a member as a bounded whole number
 * or as a string, and print a document into a std::string.
 */
#include "json/json_doc.h"

#include <cmath>

namespace kex {

JsonPtr json_parse(const char* text, size_t n) { return JsonPtr(cJSON_ParseWithLength(text, n)); }

int64_t json_whole_number(const cJSON* item) {
  if (!cJSON_IsNumber(item)) return -1;
  double v = item->valuedouble;
  // The negated test also turns NaN away: 4.0 reads 4, while 4.5, -3 and 1e15 each read -1.
  if (!(v >= 0.0) || v >= 1e15 || std::floor(v) != v) return -1;
  return static_cast<int64_t>(v);
}

const char* json_string(const cJSON* obj, const char* name) {
  const cJSON* item = json_member(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

std::string json_print(const cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  if (!text) return std::string();
  std::string s(text);
  // The printed buffer comes from cJSON's allocator, so it is copied first and then released with
  // cJSON_free.
  cJSON_free(text);
  return s;
}

}  // namespace kex
