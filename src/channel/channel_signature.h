// The publisher's signature of a channel: "simple/latest.json.sig" beside the pointer.
//
// A small JSON document that names the exact pointer bytes by SHA-256, a sequence number
// that only grows, when it was signed and until when it holds (UTC), optionally the
// publisher's next key, and an ECDSA P-256 / SHA-256 signature (r and s, 32 bytes each,
// base64) over a canonical text of those members. The pointer itself is unchanged, so
// launchers without keys read a signed channel as any other.
//
// A public key is one line of text, "kex-p256:" and the base64 of the uncompressed curve
// point (0x04, X, Y: 65 bytes). That is what both verifiers take without an ASN.1 reader:
// the Windows one wants X and Y as they stand, OpenSSL the point's octets.
//
// Everything here is pure and reentrant; the curve arithmetic is behind ecdsa_p256.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kex {

inline constexpr char kChannelSignaturePath[] = "simple/latest.json.sig";
inline constexpr size_t CHANNEL_SIGNATURE_MAX_BYTES = 65536;
inline constexpr char kSignatureFormat[] = "kex-channel-signature-1";
inline constexpr char kSignatureAlgorithm[] = "ecdsa-p256-sha256";
inline constexpr char kPublicKeyPrefix[] = "kex-p256:";
inline constexpr size_t P256_POINT_BYTES = 65;
inline constexpr size_t P256_SIGNATURE_BYTES = 64;

struct ChannelSignature {
  std::string keyId;          // 16 lower-case hex digits: the start of SHA-256 of the key's point
  std::string pointerSha256;  // 64 lower-case hex digits
  int64_t sequence = 0;       // 1 and up
  int64_t signedAt = 0;       // seconds since 1970-01-01 UTC
  int64_t expiresAt = 0;      // later than signedAt
  std::string nextKey;        // a public key line, or empty
  std::string signature;      // 64 bytes: r then s, big-endian
};

enum class SignatureParse {
  kOk,
  kMalformed,    // not the document: wrong shape, types, values, unknown or repeated members, too large
  kUnsupported,  // a well-formed document of another format or algorithm
};

// Reads a signature document strictly: at most CHANNEL_SIGNATURE_MAX_BYTES, one JSON object
// holding exactly the members above (nextKey optional), each of its type and form, the
// format and algorithm this launcher knows.
SignatureParse channel_signature_parse(const char* text, size_t n, ChannelSignature* out);

// The text the signature covers: one "name:value" line per member in a fixed order, the
// format first. Every value is restricted to printable ASCII without ':' ambiguity (hex,
// digits, times, base64), so two different documents never give the same text.
std::string channel_signature_signed_text(const ChannelSignature& sig);

// The whole document as written by the publisher (unformatted JSON, newline at the end).
std::string channel_signature_document(const ChannelSignature& sig);

// Public key lines. Parse is strict (prefix, canonical base64, 65 bytes starting 0x04);
// whether the point is on the curve is the verifier's business.
bool public_key_parse(const std::string& line, std::string* point);
std::string public_key_line(const std::string& point);
std::string public_key_id(const std::string& point);

// "YYYY-MM-DDTHH:MM:SSZ" <-> seconds since 1970 (years 1970 to 9999).
bool utc_time_parse(const std::string& text, int64_t* seconds);
std::string utc_time_format(int64_t seconds);

// Standard base64 with padding. Decode refuses anything else, non-canonical tail bits too.
std::string base64_encode(const std::string& bytes);
bool base64_decode(const std::string& text, std::string* bytes);

// Checks the signature of sig's canonical text with the key's point (ecdsa_p256.h).
bool channel_signature_verify(const ChannelSignature& sig, const std::string& point);

}  // namespace kex
