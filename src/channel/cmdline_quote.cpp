#include "channel/cmdline_quote.h"

namespace kex {

bool cmdline_append_quoted(std::string* line, const char* arg) {
  // Each backslash, plain character and the closing quote needs room for itself and the
  // terminator after the quote: L + 2 must stay within the last usable index.
  auto room = [line]() { return line->size() + 2 <= CMDLINE_MAX_BYTES - 1; };
  auto put = [&](char c) {
    if (!room()) return false;
    line->push_back(c);
    return true;
  };
  line->push_back('"');
  const char* p = arg;
  for (;;) {
    size_t backslashes = 0;
    while (*p == '\\') {
      ++backslashes;
      ++p;
    }
    if (*p == '\0') {
      // Backslashes before the closing quote are doubled so they stay literal.
      for (size_t i = 0; i < 2 * backslashes; ++i) {
        if (!put('\\')) return false;
      }
      break;
    }
    if (*p == '"') {
      for (size_t i = 0; i < 2 * backslashes + 1; ++i) {
        if (!put('\\')) return false;
      }
    } else {
      for (size_t i = 0; i < backslashes; ++i) {
        if (!put('\\')) return false;
      }
    }
    if (!put(*p)) return false;
    ++p;
  }
  return put('"');
}

}  // namespace kex
