/*
 * Checks JSON text in place by recursive descent over a Cursor that holds an offset and a nesting
 * depth. It then answers lookups by walking the text again from a value's stored offset. A value
 * is only the offset of its first character, and the type tests read that character alone. parse()
 * has to succeed first: members, walk_array and string ignore the results of string_at and value,
 * because the text under them has already passed. string_at and number_at serve both the check
 * (out null) and the extraction (out given), so both accept the same text.
 */
#include "json/json_scan.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kex {
namespace {

// cJSON's own limit.
constexpr int kNestingLimit = 1000;

// Four hex digits; 0 when any is not one (cJSON reads such an escape as U+0000).
unsigned hex4(const unsigned char* p) {
  unsigned h = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = p[i];
    if (c >= '0' && c <= '9') {
      h += c - '0';
    } else if (c >= 'A' && c <= 'F') {
      h += 10u + c - 'A';
    } else if (c >= 'a' && c <= 'f') {
      h += 10u + c - 'a';
    } else {
      return 0;
    }
    // Shifting after only the first three digits leaves the fourth in the low nibble: "00e9" gives
    // 0xE9 and "1A2b" gives 0x1A2B.
    if (i < 3) h <<= 4;
  }
  return h;
}

// A \u escape (or a pair of them) at p, before end, as UTF-8 appended to out (when given).
// The length of the escape text, 0 when it is refused.
size_t utf16_escape(const unsigned char* p, const unsigned char* end, std::string* out) {
  // Six bytes are the backslash, the 'u' and four hex digits.
  if (end - p < 6) return 0;
  const unsigned first = hex4(p + 2);
  // A low surrogate with no high one before it is refused.
  if (first >= 0xDC00 && first <= 0xDFFF) return 0;
  unsigned long code = first;
  size_t length = 6;
  if (first >= 0xD800 && first <= 0xDBFF) {
    const unsigned char* second = p + 6;
    if (end - second < 6 || second[0] != '\\' || second[1] != 'u') return 0;
    const unsigned low = hex4(second + 2);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    code = 0x10000 + (((first & 0x3FF) << 10) | (low & 0x3FF));
    length = 12;
  }
  // With no output the call only checks the escape and measures it.
  if (out == nullptr) return length;
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return length;
}

}  // namespace

bool JsonText::parse() {
  // The root is reset first, so after a failed parse root() is absent.
  root_ = JsonValue{};
  if (text_ == nullptr || n_ == 0) return false;
  Cursor c{0, 0};
  // The byte order mark is skipped only when the text is longer than four bytes.
  if (n_ > 4 && std::memcmp(text_, "\xEF\xBB\xBF", 3) == 0) c.offset = 3;
  skip_whitespace(&c);
  // The root is recorded after leading white space, so it points at the value's first character.
  const size_t at = c.offset;
  if (!value(&c)) return false;
  root_ = JsonValue{at};
  return true;
}

void JsonText::skip_whitespace(Cursor* c) const {
  if (!can_access(c, 0)) return;
  while (can_access(c, 0) && static_cast<unsigned char>(text_[c->offset]) <= 32) ++c->offset;
  // When white space runs to the end, the cursor steps back onto the last byte so it stays inside
  // the text. value() then meets that white space and refuses: "   " ends at offset 2.
  if (c->offset == n_) --c->offset;
}

bool JsonText::value(Cursor* c) const {
  // left is 0 when the cursor is already past the end, so no literal comparison reads beyond the
  // text.
  const size_t left = c->offset <= n_ ? n_ - c->offset : 0;
  const char* p = text_ + c->offset;
  // Literals match as prefixes: in "truex" the root "true" is accepted and "x" is trailing text,
  // while {"a":truex} fails at 'x'.
  if (left >= 4 && std::memcmp(p, "null", 4) == 0) {
    c->offset += 4;
    return true;
  }
  if (left >= 5 && std::memcmp(p, "false", 5) == 0) {
    c->offset += 5;
    return true;
  }
  if (left >= 4 && std::memcmp(p, "true", 4) == 0) {
    c->offset += 4;
    return true;
  }
  if (left == 0) return false;
  if (*p == '"') return string_at(c, nullptr);
  if (*p == '-' || (*p >= '0' && *p <= '9')) return number_at(c, nullptr);
  if (*p == '[') return array_at(c);
  if (*p == '{') return object_at(c);
  return false;
}

bool JsonText::string_at(Cursor* c, std::string* out) const {
  const unsigned char* base = reinterpret_cast<const unsigned char*>(text_);
  if (!can_access(c, 0) || base[c->offset] != '"') return false;
  // The closing quote: the first one not escaped by a backslash. Most strings hold no
  // backslash at all, and then it is simply the next quote.
  const size_t start = c->offset + 1;
  // Fast path: with no backslash before the next quote, that quote closes the string.
  const void* quote = start < n_ ? std::memchr(base + start, '"', n_ - start) : nullptr;
  size_t end = quote != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(quote) - base) : n_;
  const bool escaped = std::memchr(base + start, '\\', end - start) != nullptr;
  if (escaped) {
    end = start;
    // Slow path: the byte after each backslash is skipped, so \" does not close the string.
    while (end < n_ && base[end] != '"') {
      if (base[end] == '\\') {
        // A backslash as the very last byte leaves no escape letter.
        if (end + 1 >= n_) return false;
        ++end;
      }
      ++end;
    }
  }
  // No closing quote before the end of the text.
  if (end >= n_) return false;

  const unsigned char* p = base + start;
  const unsigned char* stop = base + end;
  if (!escaped) {
    if (out != nullptr) out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    c->offset = end + 1;
    return true;
  }
  if (out != nullptr) {
    out->clear();
    out->reserve(static_cast<size_t>(stop - p));
  }
  // Decoding only happens when a backslash was seen; plain bytes are copied as they are.
  while (p < stop) {
    if (*p != '\\') {
      if (out != nullptr) out->push_back(static_cast<char>(*p));
      ++p;
      continue;
    }
    size_t length = 2;
    char plain = 0;
    switch (p[1]) {
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case '"':
      case '\\':
      case '/': plain = static_cast<char>(p[1]); break;
      case 'u':
        // utf16_escape is bounded by the closing quote, so both halves of a surrogate pair must
        // lie inside this string.
        length = utf16_escape(p, stop, out);
        if (length == 0) return false;
        break;
      default:
        // Any other escape letter, such as \q, refuses the string.
        return false;
    }
    // utf16_escape has already appended its UTF-8, so plain is written only for the other escapes.
    if (p[1] != 'u' && out != nullptr) out->push_back(plain);
    p += length;
  }
  c->offset = end + 1;
  return true;
}

bool JsonText::number_at(Cursor* c, double* out) const {
  // The whole run of characters a number may hold goes to strtod, however long it is.
  size_t length = 0;
  bool has_point = false;
  // The run takes digits, signs, e, E and points in any order. "1-2" gives the run "1-2", strtod
  // consumes "1", and the enclosing object then meets '-' where it needs ',' or '}'.
  for (; can_access(c, length); ++length) {
    const char ch = text_[c->offset + length];
    if (ch == '.') {
      has_point = true;
    } else if (!((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == 'e' || ch == 'E')) {
      break;
    }
  }
  // Numbers are short: a copy on the stack unless one is not.
  char small[64];
  std::string large;
  char* digits = small;
  if (length >= sizeof small) {
    large.assign(length + 1, '\0');
    digits = large.data();
  }
  std::memcpy(digits, text_ + c->offset, length);
  digits[length] = '\0';
  // JSON's '.' becomes the locale's decimal point, so strtod reads "4.5" as 4.5 under a locale
  // that writes 4,5.
  if (has_point) {
    const char point = *std::localeconv()->decimal_point;
    for (size_t i = 0; i < length; ++i) {
      if (digits[i] == '.') digits[i] = point;
    }
  }
  char* after = nullptr;
  const double number = std::strtod(digits, &after);
  // strtod consuming nothing, as for a lone "-", refuses the number.
  if (after == digits) return false;
  if (out != nullptr) *out = number;
  // The cursor advances by what strtod consumed, not by the whole run.
  c->offset += static_cast<size_t>(after - digits);
  return true;
}

bool JsonText::array_at(Cursor* c) const {
  // The depth is tested before it is raised: 1000 nested arrays pass, and the 1001st '[' meets
  // depth 1000 and is refused.
  if (c->depth >= kNestingLimit) return false;
  ++c->depth;
  ++c->offset;  // '['
  skip_whitespace(c);
  if (can_access(c, 0) && text_[c->offset] == ']') {
    --c->depth;
    ++c->offset;
    return true;
  }
  // Text ending right after '[' is refused.
  if (!can_access(c, 0)) return false;
  // Stepping back one lets the loop's increment move past '[' on the first pass and past ',' on
  // the later ones.
  --c->offset;
  do {
    ++c->offset;
    skip_whitespace(c);
    // A missing item fails here: in "[,1]" and "[1,2,]" a ',' or ']' stands where a value must be.
    if (!value(c)) return false;
    skip_whitespace(c);
  } while (can_access(c, 0) && text_[c->offset] == ',');
  if (!can_access(c, 0) || text_[c->offset] != ']') return false;
  --c->depth;
  ++c->offset;
  return true;
}

bool JsonText::object_at(Cursor* c) const {
  if (c->depth >= kNestingLimit) return false;
  ++c->depth;
  if (!can_access(c, 0) || text_[c->offset] != '{') return false;
  ++c->offset;
  skip_whitespace(c);
  if (can_access(c, 0) && text_[c->offset] == '}') {
    --c->depth;
    ++c->offset;
    return true;
  }
  if (!can_access(c, 0)) return false;
  --c->offset;
  do {
    // An object needs at least one byte after its opening brace or after a comma.
    if (!can_access(c, 1)) return false;  // nothing after the brace or comma
    ++c->offset;
    skip_whitespace(c);
    // Keys must be strings, so {1:2} is refused.
    if (!string_at(c, nullptr)) return false;
    skip_whitespace(c);
    // Key and value must be joined by a colon: {"a" 1} fails here.
    if (!can_access(c, 0) || text_[c->offset] != ':') return false;
    ++c->offset;
    skip_whitespace(c);
    if (!value(c)) return false;
    skip_whitespace(c);
  } while (can_access(c, 0) && text_[c->offset] == ',');
  if (!can_access(c, 0) || text_[c->offset] != '}') return false;
  --c->depth;
  ++c->offset;
  return true;
}

bool JsonText::is_number(JsonValue v) const {
  const char ch = first(v);
  if (ch != '-' && !(ch >= '0' && ch <= '9')) return false;
  // "null", "false" and "true" begin with none of these, so the first character decides.
  return true;
}

JsonValue JsonText::member(JsonValue v, const char* name) const {
  JsonValue found;
  members(v, &name, 1, &found);
  return found;
}

void JsonText::members(JsonValue v, const char* const* names, size_t count, JsonValue* out) const {
  // Every slot is cleared first, so a name that is never found reads as absent.
  for (size_t i = 0; i < count; ++i) out[i] = JsonValue{};
  if (!is_object(v)) return;
  Cursor c{v.at, 0};
  ++c.offset;  // '{'
  skip_whitespace(&c);
  if (can_access(&c, 0) && text_[c.offset] == '}') return;
  --c.offset;
  std::string key;
  size_t missing = count;
  do {
    ++c.offset;
    skip_whitespace(&c);
    // The key is decoded so it can be compared by its text rather than its escapes.
    string_at(&c, &key);
    skip_whitespace(&c);
    // The colon is stepped over unchecked; parse() has already checked it.
    ++c.offset;  // ':'
    skip_whitespace(&c);
    // Names compare as C strings (one with an escaped NUL ends there); the first wins.
    for (size_t i = 0; i < count; ++i) {
      if (!out[i].present() && std::strcmp(key.c_str(), names[i]) == 0) {
        // The slot holds the offset where the member's value begins, taken before value() skips
        // it.
        out[i] = JsonValue{c.offset};
        --missing;
      }
    }
    // The walk ends as soon as every name has been found.
    if (missing == 0) return;
    value(&c);
    skip_whitespace(&c);
  } while (can_access(&c, 0) && text_[c.offset] == ',');
}

std::optional<std::string> JsonText::string(JsonValue v) const {
  if (!is_string(v)) return std::nullopt;
  Cursor c{v.at, 0};
  std::string out;
  string_at(&c, &out);
  const size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}

std::optional<double> JsonText::number(JsonValue v) const {
  if (!is_number(v)) return std::nullopt;
  Cursor c{v.at, 0};
  double d = 0.0;
  if (!number_at(&c, &d)) return std::nullopt;
  return d;
}

int64_t JsonText::whole_number(JsonValue v) const {
  const std::optional<double> n = number(v);
  if (!n) return -1;
  const double d = *n;
  // The same rule as json_whole_number: -0 reads 0, because -0.0 >= 0.0 holds.
  if (!(d >= 0.0) || d >= 1e15 || std::floor(d) != d) return -1;
  return static_cast<int64_t>(d);
}

int64_t JsonText::array_size(JsonValue v, int64_t cap) const {
  if (!is_array(v)) return -1;
  int64_t count = 0;
  // The callback stops once count reaches cap: cap 2 over [1,2,3] returns 2, and [] returns 0.
  for_each_item(v, [&](JsonValue) { return ++count < cap; });
  return count;
}

}  // namespace kex
