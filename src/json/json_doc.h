// Small helpers over cJSON shared by every document the launcher reads or writes.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kex {

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Parses exactly n bytes; null when they are not one JSON value.
JsonPtr json_parse(const char* text, size_t n);

// The number rule of every channel and state document: a member counts only when it is a
// JSON number holding a whole value from 0 up to but excluding 10^15. Anything else (a
// missing member, a string, a fraction, a negative or larger value) reads as -1.
int64_t json_whole_number(const cJSON* item);

// Member lookup, case-sensitive; null for a missing member or a non-object.
inline const cJSON* json_member(const cJSON* obj, const char* name) {
  return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
}

// The member's text when it is a string, else null.
const char* json_string(const cJSON* obj, const char* name);

// Unformatted text of the document; empty on allocation failure.
std::string json_print(const cJSON* doc);

}  // namespace kex
