/*
 * Walks the bytes one sequence at a time: the lead byte fixes the length and the leading bits,
 * each continuation byte adds six bits, and the decoded value is then refused when it is overlong,
 * a surrogate or above U+10FFFF.
 */
#include "fs/utf8.h"

#include <cstdint>
#include <cstring>

namespace kex {

bool utf8_is_valid(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte in lead position, C0/C1 overlong leads, F5..FF
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Example: E0 80 AF decodes to 0x2F, which is below 0x800, so it is refused as overlong.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

bool utf8_is_valid(const char* s) { return s != nullptr && utf8_is_valid(s, std::strlen(s)); }

}  // namespace kex
