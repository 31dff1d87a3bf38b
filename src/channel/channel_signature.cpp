/*
 * Parses, writes and verifies the signature document that accompanies a channel pointer. The
 * document is a JSON object with a fixed set of members: format, algorithm, keyId, the pointer's
 * SHA-256, a sequence, signedAt and expiresAt times, an optional nextKey and a base64 signature.
 * channel_signature_parse checks it strictly and fills a ChannelSignature.
 * channel_signature_signed_text turns those fields into fixed-order "name:value" lines, and
 * channel_signature_verify hashes those lines and checks the hash against a P-256 public key.
 * Helpers give one canonical base64 text per byte string, a strict UTC time format that
 * round-trips through a day count, and public key lines made of a prefix plus the base64 of the
 * key's point.
 */
#include "channel/channel_signature.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "channel/channel_validators.h"
#include "channel/ecdsa_p256.h"
#include "fs/sha256.h"
#include "json/json_doc.h"

namespace kex {
namespace {

// The standard base64 alphabet; a character's index is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet; '=' and every character outside the alphabet give -1, so the decoder
// handles padding itself.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Only exactly n characters of 0-9 and a-f pass: "AB12" fails, and so does a 15-character string
// when n is 16.
bool is_lower_hex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March so that the leap day falls at the end of the year, and uses 400-year
  // eras of 146097 days. Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080;
  // 4*146097+135080=719468, and subtracting 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil: day 0 gives 1970-01-01 and day 59 gives 1970-03-01.
void civil_from_days(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp + (mp < 10 ? 3 : -9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Reads n decimal digits starting at at, with no bounds check of its own; utc_time_parse calls it
// only after it has checked that the text has 20 characters.
bool digits(const std::string& s, size_t at, size_t n, int64_t* out) {
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Each pair of digits 0-9/a-f becomes one byte, so 64 hex digits give the 32 digest bytes; a lone
// trailing digit is dropped.
std::string hex_to_bytes(const char* hex, size_t n) {
  std::string out;
  for (size_t i = 0; i + 1 < n; i += 2) {
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out += static_cast<char>(v(hex[i]) * 16 + v(hex[i + 1]));
  }
  return out;
}

// The only nine member names a signature document may contain; parsing rejects any other name.
const char* const kMembers[] = {"format",    "algorithm", "keyId",   "pointerSha256", "sequence",
                                "signedAt",  "expiresAt", "nextKey", "signature"};

}  // namespace

// Each 3 bytes become 4 characters; a 1-byte tail gives 2 characters plus "==" and a 2-byte tail
// gives 3 plus "=". Example: "M" (0x4D) gives v>>18=19 'T' and (v>>12)&63=16 'Q', so the result is
// "TQ==".
std::string base64_encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict decoder: the length must be a multiple of 4, and '=' may appear only in the last two
// places of the last group, with nothing after it. "A===" fails because a pad in place 1 goes to
// base64_value and returns -1. An empty text decodes to no bytes.
bool base64_decode(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return false;
    }
    // Padding places count as zero bits, so w holds 18 or 12 real bits when one or two pads are
    // present.
    const uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits the padding leaves over must be zero, so every byte string has one text.
    if ((pad == 1 && (w & 0xff) != 0) || (pad == 2 && (w & 0xffff) != 0)) return false;
    // One pad yields 2 bytes and two pads yield 1; "TQ==" yields just 0x4D.
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(w & 0xff);
  }
  *bytes = std::move(out);
  return true;
}

// Accepts only "YYYY-MM-DDTHH:MM:SSZ" with exactly 20 characters: no fractions, offsets or
// lower-case letters, years from 1970 on, and seconds up to 59. The output is seconds since
// 1970-01-01T00:00:00Z.
bool utc_time_parse(const std::string& t, int64_t* seconds) {
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z') {
    return false;
  }
  int64_t y, mo, d, h, mi, s;
  if (!digits(t, 0, 4, &y) || !digits(t, 5, 2, &mo) || !digits(t, 8, 2, &d) || !digits(t, 11, 2, &h) ||
      !digits(t, 14, 2, &mi) || !digits(t, 17, 2, &s)) {
    return false;
  }
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2000-02-29 passes, and 2100-02-29 fails at the day check below.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  *seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

// Negative inputs come out as 1970-01-01T00:00:00Z. Any value utc_time_parse produced formats back
// to the same text, so the signed text matches what the document held.
std::string utc_time_format(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400, rest = seconds % 86400;
  int64_t y, m, d;
  civil_from_days(days, &y, &m, &d);
  char out[32];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return out;
}

bool public_key_parse(const std::string& line, std::string* point) {
  const size_t prefix = std::strlen(kPublicKeyPrefix);
  // The part after the prefix must not be empty; a line shorter than the prefix fails the compare.
  if (line.compare(0, prefix, kPublicKeyPrefix) != 0 || line.size() <= prefix) return false;
  std::string bytes;
  if (!base64_decode(line.substr(prefix), &bytes)) return false;
  // The key must decode to exactly P256_POINT_BYTES bytes whose first byte is 0x04, the
  // uncompressed point form.
  if (bytes.size() != P256_POINT_BYTES || bytes[0] != 0x04) return false;
  *point = std::move(bytes);
  return true;
}

std::string public_key_line(const std::string& point) { return kPublicKeyPrefix + base64_encode(point); }

// The first 16 hex characters of the SHA-256 of the point bytes, the length
// channel_signature_parse requires of keyId.
std::string public_key_id(const std::string& point) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(point.data(), point.size(), hex);
  return std::string(hex, 16);
}

SignatureParse channel_signature_parse(const char* text, size_t n, ChannelSignature* out) {
  // The size check runs before any JSON parsing, so an oversized text is never parsed.
  if (n > CHANNEL_SIGNATURE_MAX_BYTES) return SignatureParse::kMalformed;
  JsonPtr doc = json_parse(text, n);
  if (!doc || !cJSON_IsObject(doc.get())) return SignatureParse::kMalformed;
  // Members the signature does not cover would ride along unchecked, and a repeated one
  // could be read one way here and another way elsewhere: both make it not our document.
  std::set<std::string> seen;
  for (const cJSON* m = doc->child; m; m = m->next) {
    if (!m->string || !seen.insert(m->string).second) return SignatureParse::kMalformed;
    bool known = false;
    for (const char* name : kMembers) known = known || std::strcmp(name, m->string) == 0;
    if (!known) return SignatureParse::kMalformed;
  }
  const char* format = json_string(doc.get(), "format");
  const char* algorithm = json_string(doc.get(), "algorithm");
  // A format or algorithm that is missing or not a string counts as malformed; kUnsupported is
  // returned only for readable values that differ from the expected ones.
  if (!format || !algorithm) return SignatureParse::kMalformed;
  if (std::strcmp(format, kSignatureFormat) != 0 || std::strcmp(algorithm, kSignatureAlgorithm) != 0) {
    return SignatureParse::kUnsupported;
  }
  ChannelSignature s;
  const char* key_id = json_string(doc.get(), "keyId");
  const char* digest = json_string(doc.get(), "pointerSha256");
  const char* signed_at = json_string(doc.get(), "signedAt");
  const char* expires_at = json_string(doc.get(), "expiresAt");
  const char* signature = json_string(doc.get(), "signature");
  const cJSON* next = json_member(doc.get(), "nextKey");
  s.sequence = json_whole_number(json_member(doc.get(), "sequence"));
  // Every member except nextKey is required, and a sequence below 1 is rejected.
  if (!key_id || !digest || !signed_at || !expires_at || !signature || s.sequence < 1) {
    return SignatureParse::kMalformed;
  }
  s.keyId = key_id;
  s.pointerSha256 = digest;
  if (!is_lower_hex(s.keyId, 16) || !sha256_hex_is_valid(digest)) return SignatureParse::kMalformed;
  // expiresAt must be strictly later than signedAt, so equal times fail.
  if (!utc_time_parse(signed_at, &s.signedAt) || !utc_time_parse(expires_at, &s.expiresAt) ||
      s.expiresAt <= s.signedAt) {
    return SignatureParse::kMalformed;
  }
  // The signature must decode canonically to exactly P256_SIGNATURE_BYTES bytes.
  if (!base64_decode(signature, &s.signature) || s.signature.size() != P256_SIGNATURE_BYTES) {
    return SignatureParse::kMalformed;
  }
  // nextKey is optional; when present it must be a parseable public key line, and the line text is
  // stored rather than the decoded point.
  if (next) {
    std::string point;
    if (!cJSON_IsString(next) || !next->valuestring || !public_key_parse(next->valuestring, &point)) {
      return SignatureParse::kMalformed;
    }
    s.nextKey = next->valuestring;
  }
  *out = std::move(s);
  return SignatureParse::kOk;
}

// Every field except the signature goes in fixed order, one "name:value\n" line each. nextKey
// always has a line, which is "nextKey:\n" when it is absent, and the times are rebuilt from
// seconds.
std::string channel_signature_signed_text(const ChannelSignature& s) {
  std::string t;
  t += std::string("format:") + kSignatureFormat + "\n";
  t += std::string("algorithm:") + kSignatureAlgorithm + "\n";
  t += "keyId:" + s.keyId + "\n";
  t += "pointerSha256:" + s.pointerSha256 + "\n";
  t += "sequence:" + std::to_string(s.sequence) + "\n";
  t += "signedAt:" + utc_time_format(s.signedAt) + "\n";
  t += "expiresAt:" + utc_time_format(s.expiresAt) + "\n";
  t += "nextKey:" + s.nextKey + "\n";
  return t;
}

// Writes the members in kMembers order and leaves out nextKey when it is empty, matching how the
// signed text treats an absent key. Returns an empty string when cJSON fails, and otherwise the
// text with a final newline.
std::string channel_signature_document(const ChannelSignature& s) {
  JsonPtr doc(cJSON_CreateObject());
  if (!doc) return std::string();
  cJSON_AddStringToObject(doc.get(), "format", kSignatureFormat);
  cJSON_AddStringToObject(doc.get(), "algorithm", kSignatureAlgorithm);
  cJSON_AddStringToObject(doc.get(), "keyId", s.keyId.c_str());
  cJSON_AddStringToObject(doc.get(), "pointerSha256", s.pointerSha256.c_str());
  // The sequence is stored as a JSON number (a double), so it stays exact only up to 2^53.
  cJSON_AddNumberToObject(doc.get(), "sequence", static_cast<double>(s.sequence));
  cJSON_AddStringToObject(doc.get(), "signedAt", utc_time_format(s.signedAt).c_str());
  cJSON_AddStringToObject(doc.get(), "expiresAt", utc_time_format(s.expiresAt).c_str());
  if (!s.nextKey.empty()) cJSON_AddStringToObject(doc.get(), "nextKey", s.nextKey.c_str());
  cJSON_AddStringToObject(doc.get(), "signature", base64_encode(s.signature).c_str());
  std::string text = json_print(doc.get());
  if (text.empty()) return text;
  return text + "\n";
}

bool channel_signature_verify(const ChannelSignature& sig, const std::string& point) {
  // Checks the sizes first; the call does not look at expiry, sequence or keyId.
  if (point.size() != P256_POINT_BYTES || sig.signature.size() != P256_SIGNATURE_BYTES) return false;
  const std::string text = channel_signature_signed_text(sig);
  char hex[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(text.data(), text.size(), hex);
  // p256_verify_digest takes the raw 32-byte digest of the signed text, not its hex form.
  const std::string digest = hex_to_bytes(hex, 64);
  return p256_verify_digest(reinterpret_cast<const uint8_t*>(point.data()),
                            reinterpret_cast<const uint8_t*>(digest.data()),
                            reinterpret_cast<const uint8_t*>(sig.signature.data()));
}

}  // namespace kex
