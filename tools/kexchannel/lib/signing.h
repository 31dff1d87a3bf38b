// The publisher's keys and signatures (OpenSSL). Keys are P-256 private keys in PEM
// (PKCS#8) files that only their owner can read; the channel carries only signature
// documents and, for a rotation, the next public key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channel/channel_signature.h"

namespace kex::publisher {

inline constexpr int64_t DEFAULT_SIGNATURE_LIFETIME = 30LL * 86400;

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  // Reads a P-256 private key from a PEM file. False with err otherwise.
  bool load(const std::string& path, std::string* err);
  const std::string& point() const { return point_; }  // 65 bytes, uncompressed
  std::string public_line() const { return public_key_line(point_); }
  // r then s (64 bytes) of an ECDSA signature of the SHA-256 of text; empty on failure.
  std::string sign(const std::string& text) const;

 private:
  friend bool generate_signing_key(const std::string&, std::string*, std::string*);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string point_;
};

// Writes a new private key to out_file, created with mode 0600 and never over an existing
// file, and gives its public key line. False with err otherwise.
bool generate_signing_key(const std::string& out_file, std::string* public_line, std::string* err);

// "90s", "12h", "30d": a positive whole number of seconds, hours or days, at most 10 years.
bool parse_duration(const std::string& text, int64_t* seconds);

struct SignOptions {
  std::string channelDir;
  std::string keyFile;
  int64_t lifetime = DEFAULT_SIGNATURE_LIFETIME;
  std::string nextKey;  // a public key line to hand over to, or empty
  int64_t now = 0;      // seconds since 1970; 0 takes the clock
};

// Signs the channel's current pointer: writes simple/latest.json.sig whole through a
// replacing rename, with a sequence number of the later of the previous document's + 1 and
// the current time. Holds the channel's lock while it works. Refuses a key file inside the
// channel tree (whatever is there is served). False with err; the old document then stays.
bool sign_channel(const SignOptions& options, ChannelSignature* out, std::string* err);

// The checks sign_channel makes of its key before it signs: outside the channel tree, and a
// P-256 private key. False with err.
bool signing_key_usable(const std::string& channel_dir, const std::string& key_file, std::string* err);

// Reads the channel's signature document and checks it against its pointer: shape,
// pointer digest, the signature (when the public key is given, or the document's own key
// is among the given ones), expiry at now. Empty problem when sound; *present says whether
// there is a document at all.
std::string check_channel_signature(const std::string& channel_dir, const std::string& public_line, int64_t now,
                                    bool* present, ChannelSignature* sig);

}  // namespace kex::publisher
