/*
 * Checks the shape of strings taken from a channel without touching the disk. Paths must start
 * with one of three fixed prefixes, pass path_is_replaceable and fit the path buffer after a drive
 * root. Versions are dotted digit groups, and SHA-256 digests are 64 hex digits, either lower case
 * only or any case.
 */
#include "channel/channel_validators.h"

#include <cstring>

#include "fs/fs.h"
#include "fs/path_rules.h"

namespace kex {
namespace {

bool channel_path_has_prefix(const char* path, const char* prefix) {
  if (path == nullptr) return false;
  if (std::strncmp(path, prefix, std::strlen(prefix)) != 0) return false;
  if (!path_is_replaceable(path)) return false;
  // The trial join under "C:\" with a 2048-byte buffer: the path is safe already, so what
  // is left to check is that "C:\" + "\" + path fits. No disk is consulted.
  constexpr size_t kDriveRootLen = 3;
  // The +2 covers the separator and the terminator. Taking the existing comment's 2048 bytes, a
  // 2042-byte path gives 3 + 2042 + 2 = 2047 and passes, while 2043 bytes reaches 2048 and fails.
  return kDriveRootLen + std::strlen(path) + 2 < PATH_MAX_BYTES;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

}  // namespace

bool channel_path_is_manifest(const char* path) { return channel_path_has_prefix(path, "simple/manifests/"); }
bool channel_path_is_release(const char* path) { return channel_path_has_prefix(path, "simple/releases/"); }
bool channel_path_is_asset(const char* path) { return channel_path_has_prefix(path, "simple/assets/"); }

bool version_is_valid(const char* text) {
  if (text == nullptr) return false;
  size_t n = std::strlen(text);
  if (n < 1 || n > 31) return false;
  int groups = 1;
  size_t group_len = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '.') {
      if (group_len == 0) return false;
      ++groups;
      group_len = 0;
    } else if (is_digit(text[i])) {
      ++group_len;
    } else {
      return false;
    }
  }
  return group_len > 0 && (groups == 3 || groups == 4);
}

bool sha256_hex_is_valid(const char* text) {
  // The length check comes first, so the loop never reads past the terminator.
  if (text == nullptr || std::strlen(text) != 64) return false;
  for (int i = 0; i < 64; ++i) {
    if (!is_lower_hex(text[i])) return false;
  }
  return true;
}

bool sha256_hex_any_case(const char* text) {
  if (text == nullptr || std::strlen(text) != 64) return false;
  for (int i = 0; i < 64; ++i) {
    if (!is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace kex
