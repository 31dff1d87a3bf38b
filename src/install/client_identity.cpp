/*
 * Reports on the installed client from two sources: the fixed file version of the client program,
 * found under its exact or ASCII case-insensitive name, and the install result JSON in the game
 * root. Dotted version texts are compared through a reader that parses each part as %u would, caps
 * overflow at the top of the range and leaves unread parts at zero. The two functions that fill
 * caller buffers catch bad_alloc and treat it as failure.
 */
#include "install/client_identity.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/path_root.h"
#include "fs/path_rules.h"
#include "install/pe_version.h"

namespace kex {
namespace {

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space as the C locale's isspace sees it, which is what %u skips.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one part at *p the way %u does and advances past it. False (with *p unchanged)
// when no digits follow the optional white space and sign.
bool read_version_part(const char** p, uint32_t* out) {
  const char* s = *p;
  while (is_c_space(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') {
    negative = *s == '-';
    ++s;
  }
  // Returning here leaves *p where it was, so the caller stops at this part; "1.x" yields parts 1,
  // 0, 0, 0.
  if (!is_digit(*s)) return false;
  uint64_t value = 0;
  bool overflow = false;
  for (; is_digit(*s); ++s) {
    if (overflow) continue;  // consume the remaining digits, as %u does
    value = value * 10 + static_cast<uint64_t>(*s - '0');
    overflow = value > UINT32_MAX;
  }
  // Example: "-1" reads the value 1, which then wraps to 4294967295; "99999999999" overflows and
  // stays 4294967295 even after a minus sign.
  uint32_t part = overflow ? UINT32_MAX : static_cast<uint32_t>(value);
  // A negated in-range value wraps modulo 2^32, as the unsigned conversion does.
  if (negative && !overflow) part = 0u - part;
  *out = part;
  *p = s;
  return true;
}

// "%u.%u.%u.%u": up to four parts, stopping at the first that does not match.
void read_version_parts(const char* text, uint32_t parts[4]) {
  for (int i = 0; i < 4; ++i) parts[i] = 0;
  if (!text) return;
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return;
      ++p;
    }
    if (!read_version_part(&p, &parts[i])) return;
  }
}

}  // namespace

std::string client_exe_name(const char* dir) {
  std::string name = kClientExeName;
  if (dir == nullptr) return name;
  std::string exact = dir;
  // A separator is added only when dir does not already end in one, so the probed path never gets
  // a doubled separator.
  if (!path_ends_with_separator(dir)) exact += kNativeSeparator;
  if (fs_kind((exact + name).c_str()) != FsKind::kMissing) return name;
  std::vector<FsDirEntry> entries;
  if (!fs_list_directory(dir, &entries)) return name;
  const std::string* best = nullptr;
  for (const FsDirEntry& e : entries) {
    // Keeping the smallest name in byte order makes the choice independent of listing order: with
    // both "CLIENT.EXE" and "client.exe" present, "CLIENT.EXE" wins.
    if (ascii_iequals(e.name, kClientExeName) && (best == nullptr || e.name < *best)) best = &e.name;
  }
  // best points into entries, so the name is copied here, before entries is destroyed on return.
  if (best != nullptr) name = *best;
  return name;
}

bool client_file_version(const char* dir, char* buf, size_t buf_size) {
  if (!dir || !buf) return false;
  if (buf_size < 8) return false;

  uint16_t v[4];
  try {
    char path[PATH_MAX_BYTES];
    if (!path_join_under(dir, client_exe_name(dir).c_str(), path, sizeof path)) return false;
    if (!pe_read_file_fixed_file_version(path, v)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // This line is reached only after both lookups succeed, so buf is untouched on every failure;
  // each 16-bit part prints at most five digits.
  std::snprintf(buf, buf_size, "%u.%u.%u.%u", static_cast<unsigned>(v[0]),
                static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]),
                static_cast<unsigned>(v[3]));
  return true;
}

int version_compare(const char* a, const char* b) {
  uint32_t pa[4], pb[4];
  read_version_parts(a, pa);
  read_version_parts(b, pb);
  for (int i = 0; i < 4; ++i) {
    // The first differing part decides: "1.10" against "1.9" compares 10 with 9, giving 1.
    if (pa[i] != pb[i]) return pa[i] > pb[i] ? 1 : -1;
  }
  return 0;
}

bool install_result_read(const char* root, char* version, size_t version_size, char* revision,
                         size_t revision_size) {
  // These checks come before the buffers are emptied, so failing any of them leaves the caller's
  // contents as they were.
  if (!version || !revision || version_size <= 1 || revision_size <= 1 || !root) return false;
  char path[PATH_MAX_BYTES];
  if (!path_join_under(root, kInstallResultFileName, path, sizeof path)) return false;
  version[0] = '\0';
  revision[0] = '\0';

  try {
    std::string text;
    if (!fs_read_file(path, kInstallResultMaxBytes, &text)) return false;
    JsonPtr doc(cJSON_ParseWithLength(text.data(), text.size()));
    if (!doc) return false;

    const cJSON* state = cJSON_GetObjectItemCaseSensitive(doc.get(), "state");
    if (!cJSON_IsString(state) || !state->valuestring ||
        std::strcmp(state->valuestring, "installed") != 0) {
      return false;
    }
    const cJSON* ver = cJSON_GetObjectItemCaseSensitive(doc.get(), "version");
    if (!cJSON_IsString(ver) || !ver->valuestring) return false;
    const size_t ver_len = std::strlen(ver->valuestring);
    // An empty version fails, as does one that would not fit with its NUL: a version_size of 8
    // takes at most 7 characters.
    if (ver_len == 0 || ver_len >= version_size) return false;

    // A revision that is absent, null or not a string means the install had none.
    const cJSON* rev = cJSON_GetObjectItemCaseSensitive(doc.get(), "revision");
    const char* rev_text = cJSON_IsString(rev) && rev->valuestring ? rev->valuestring : "";
    const size_t rev_len = std::strlen(rev_text);
    if (rev_len >= revision_size) return false;

    std::memcpy(version, ver->valuestring, ver_len + 1);
    std::memcpy(revision, rev_text, rev_len + 1);
    return true;
  } catch (const std::bad_alloc&) {
    // The buffers are emptied again so that an allocation failure also leaves both of them empty.
    version[0] = '\0';
    revision[0] = '\0';
    return false;
  }
}

}  // namespace kex
