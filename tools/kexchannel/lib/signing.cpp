/*
 * Loads, generates and uses the publisher's P-256 ECDSA keys through OpenSSL, and writes and
 * checks the channel's signature document. SigningKey keeps the OpenSSL key behind Impl and caches
 * its 65-byte uncompressed public point once load succeeds, and sign turns OpenSSL's DER signature
 * into a fixed 64-byte r then s. sign_channel refuses a key file inside the channel tree, loads
 * the key, takes the channel lock, hashes the pointer file and writes a document whose sequence
 * never falls below the previous one's plus one. check_channel_signature reads that document back
 * and tests its shape, pointer digest, key, signature and expiry, in that order.
 */
#include "kexchannel/lib/signing.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "kexchannel/lib/channel_store.h"

namespace kex::publisher {
namespace {

// Deleters for std::unique_ptr, so each OpenSSL object is freed on every early return below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Whole seconds since the Unix epoch from the system clock; sign_channel uses it only when
// SignOptions.now is 0.
int64_t clock_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key must be P-256: a key of another curve would sign documents no launcher accepts.
bool point_of(EVP_PKEY* key, std::string* point) {
  char group[64] = {};
  size_t group_len = 0;
  // prime256v1 is OpenSSL's name for P-256; a key of another group, or one with no group at all,
  // fails either the getter or the compare.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    return false;
  }
  // One byte larger than a point, and the checks then demand exactly P256_POINT_BYTES bytes
  // starting with 0x04, the uncompressed form, so a compressed encoding is refused.
  unsigned char buf[P256_POINT_BYTES + 1];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &n) != 1 ||
      n != P256_POINT_BYTES || buf[0] != 0x04) {
    return false;
  }
  point->assign(reinterpret_cast<const char*>(buf), n);
  return true;
}

// Compares the paths component by component after weakly_canonical resolves dot segments and the
// symlinks that exist. Example: dir /srv/chan and file /srv/chan/keys/k.pem match on every
// component of dir and give true; /srv/chan2/k.pem differs at chan2 and gives false. A filesystem
// error gives false.
bool inside(const std::string& file, const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path f = std::filesystem::weakly_canonical(file, ec);
  if (ec) return false;
  const std::filesystem::path d = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return false;
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
    if (di->empty()) continue;  // the trailing separator of a directory
    if (fi == f.end() || *fi != *di) return false;
  }
  return true;
}

// Whatever is in the channel tree is served to anyone.
bool key_outside_channel(const std::string& channel_dir, const std::string& key_file, std::string* err) {
  if (!inside(key_file, channel_dir)) return true;
  *err = key_file + ": the private key is inside the channel tree, where it would be served; keep it elsewhere";
  return false;
}

}  // namespace

// Keeps the OpenSSL key type out of the header; null until load succeeds.
struct SigningKey::Impl {
  Pkey key;
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

bool SigningKey::load(const std::string& path, std::string* err) {
  std::string text;
  // At most 65536 bytes are read; a larger file fails here as unreadable.
  if (!fs_read_file(path.c_str(), 65536, &text)) {
    *err = path + ": cannot read the key";
    return false;
  }
  // A read-only memory BIO over text, so text must stay alive and unchanged until the parse is
  // done; no passphrase callback is given.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Wipes the PEM text as soon as it is parsed, on success and failure alike, so the private key's
  // text does not linger in freed memory.
  OPENSSL_cleanse(text.data(), text.size());
  // point_of writes point_ only on success; on failure impl_->key keeps whatever it held before.
  if (!key || !point_of(key.get(), &point_)) {
    *err = path + ": not a P-256 private key in PEM";
    return false;
  }
  impl_->key = std::move(key);
  return true;
}

// An empty string means no key is loaded or some OpenSSL step failed; callers test for empty.
std::string SigningKey::sign(const std::string& text) const {
  if (!impl_->key) return std::string();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t der_len = 0;
  // The first EVP_DigestSign, with a null buffer, only sizes the DER signature; the second fills
  // it and sets der_len to the length actually written, which can be shorter.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    return std::string();
  }
  std::string der(der_len, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(ctx.get(), p, &der_len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return std::string();
  }
  const unsigned char* q = p;
  // Parses the DER back into an ECDSA_SIG only to reach r and s as big numbers.
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der_len)));
  if (!sig) return std::string();
  unsigned char raw[P256_SIGNATURE_BYTES];
  // Each number is padded on the left to 32 bytes, so an r of 31 bytes gets one leading zero and
  // the result is always 64 bytes; a number wider than 32 bytes makes BN_bn2binpad fail.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

bool generate_signing_key(const std::string& out_file, std::string* public_line, std::string* err) {
  Pkey key(EVP_EC_gen("P-256"));
  std::string point;
  if (!key || !point_of(key.get(), &point)) {
    *err = "cannot generate a P-256 key";
    return false;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    *err = "cannot encode the key";
    return false;
  }
  char* pem = nullptr;
  // pem points into the BIO's own memory and stays valid only while bio lives, which covers the
  // write loop below.
  const long pem_len = BIO_get_mem_data(bio.get(), &pem);
  // Created here, for this user alone, and never over anything: an existing key may be the
  // only copy of the one launchers trust.
  const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = out_file + (errno == EEXIST ? ": exists already; a key is never overwritten" : ": cannot create: ") +
           (errno == EEXIST ? "" : std::strerror(errno));
    return false;
  }
  // Sets the mode to exactly 0600 whatever the umask did to the mode given to open.
  bool ok = ::fchmod(fd, 0600) == 0;
  // Resumes after partial writes; a write returning zero or less ends the loop with ok false.
  for (long at = 0; ok && at < pem_len;) {
    const ssize_t n = ::write(fd, pem + at, static_cast<size_t>(pem_len - at));
    if (n <= 0) ok = false;
    at += n > 0 ? n : 0;
  }
  // fsync comes before close so the key is on disk before success is reported; each result is
  // combined into ok rather than skipped after a failure.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(out_file.c_str());
    *err = out_file + ": cannot write the key";
    return false;
  }
  *public_line = public_key_line(point);
  return true;
}

// Example: "30d" gives unit 86400 and v 30, so 2592000 seconds. Leading zeros pass ("007h" is
// 25200). At most 11 digits reach v, so v times 86400 stays far inside int64 before the 3660-day
// limit is checked.
bool parse_duration(const std::string& text, int64_t* seconds) {
  if (text.size() < 2 || text.size() > 12) return false;
  int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return false;
  }
  int64_t v = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (v < 1 || v * unit > 3660LL * 86400) return false;
  *seconds = v * unit;
  return true;
}

bool signing_key_usable(const std::string& channel_dir, const std::string& key_file, std::string* err) {
  SigningKey key;
  // The key is loaded into a throwaway SigningKey only to test it; the short circuit leaves the
  // file unread when it lies inside the channel tree.
  return key_outside_channel(channel_dir, key_file, err) && key.load(key_file, err);
}

bool sign_channel(const SignOptions& o, ChannelSignature* out, std::string* err) {
  // Checked before the key is read, so a key inside the tree is refused without being parsed.
  if (!key_outside_channel(o.channelDir, o.keyFile, err)) return false;
  SigningKey key;
  if (!key.load(o.keyFile, err)) return false;
  std::string point;
  // The next key is validated before the lock is taken, so bad usage never blocks other kexchannel
  // runs.
  if (!o.nextKey.empty() && !public_key_parse(o.nextKey, &point)) {
    *err = "--next-key is not a public key line (" + std::string(kPublicKeyPrefix) + "...)";
    return false;
  }
  // Taken before the pointer is read, so the pointer, the previous document and the new one are
  // all handled under one lock.
  FsLock lock = fs_open_lock(channel_file(o.channelDir, kLockName).c_str());
  if (!lock.is_valid()) {
    *err = o.channelDir + ": another kexchannel works on this channel";
    return false;
  }
  std::string pointer;
  const std::string pointer_file = channel_file(o.channelDir, kPointerPath);
  if (!fs_read_file(pointer_file.c_str(), 64LL * 1024 * 1024, &pointer)) {
    *err = std::string(kPointerPath) + ": cannot read the pointer";
    return false;
  }
  const int64_t now = o.now > 0 ? o.now : clock_now();
  ChannelSignature s;
  s.keyId = public_key_id(key.point());
  char digest[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(pointer.data(), pointer.size(), digest);
  s.pointerSha256 = digest;
  s.sequence = now;
  // The sequence only grows, even when the clock went back or two signatures fall in one
  // second: launchers refuse anything not above what they accepted.
  std::string previous;
  ChannelSignature before;
  const std::string sig_file = channel_file(o.channelDir, kChannelSignaturePath);
  // Example: previous sequence 1000, now 990 after the clock went back, so 1001 is used; with now
  // 2000 the sequence stays 2000. A previous document that is missing, unreadable or does not
  // parse leaves the sequence at now.
  if (fs_read_file(sig_file.c_str(), CHANNEL_SIGNATURE_MAX_BYTES, &previous) &&
      channel_signature_parse(previous.data(), previous.size(), &before) == SignatureParse::kOk &&
      before.sequence + 1 > s.sequence) {
    s.sequence = before.sequence + 1;
  }
  s.signedAt = now;
  // The lifetime is added to now as given, with no check of its range here.
  s.expiresAt = now + o.lifetime;
  s.nextKey = o.nextKey;
  // The signed text is built from s before its signature member is set.
  s.signature = key.sign(channel_signature_signed_text(s));
  if (s.signature.empty()) {
    *err = "signing failed";
    return false;
  }
  const std::string doc = channel_signature_document(s);
  if (doc.empty() || !fs_write_file(sig_file.c_str(), doc.data(), doc.size())) {
    *err = std::string(kChannelSignaturePath) + ": cannot write the signature";
    return false;
  }
  if (out) *out = s;
  return true;
}

std::string check_channel_signature(const std::string& channel_dir, const std::string& public_line, int64_t now,
                                    bool* present, ChannelSignature* sig) {
  *present = false;
  const std::string sig_file = channel_file(channel_dir, kChannelSignaturePath);
  // A file with no size is taken as no document at all: *present stays false and no problem is
  // returned.
  if (fs_file_size(sig_file.c_str()) < 0) return std::string();
  *present = true;
  std::string text, pointer;
  if (!fs_read_file(sig_file.c_str(), CHANNEL_SIGNATURE_MAX_BYTES, &text)) {
    return std::string(kChannelSignaturePath) + ": unreadable or larger than " +
           std::to_string(CHANNEL_SIGNATURE_MAX_BYTES) + " bytes";
  }
  switch (channel_signature_parse(text.data(), text.size(), sig)) {
    case SignatureParse::kOk: break;
    case SignatureParse::kMalformed: return std::string(kChannelSignaturePath) + ": malformed";
    case SignatureParse::kUnsupported: return std::string(kChannelSignaturePath) + ": unknown format or algorithm";
  }
  const std::string pointer_file = channel_file(channel_dir, kPointerPath);
  // An unreadable pointer returns no problem here.
  if (!fs_read_file(pointer_file.c_str(), 64LL * 1024 * 1024, &pointer)) return std::string();
  char digest[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(pointer.data(), pointer.size(), digest);
  if (sig->pointerSha256 != digest) {
    return std::string(kChannelSignaturePath) + ": names another pointer (" + sig->pointerSha256 + ", the pointer is " +
           digest + "); sign again";
  }
  // Without a public key line only the shape, pointer digest and expiry are checked. With one, the
  // key id is compared first, so a wrong key is reported as such rather than as a bad signature.
  if (!public_line.empty()) {
    std::string point;
    if (!public_key_parse(public_line, &point)) return "--public-key is not a public key line";
    if (public_key_id(point) != sig->keyId) {
      return std::string(kChannelSignaturePath) + ": signed by key " + sig->keyId + ", not by the given one (" +
             public_key_id(point) + ")";
    }
    if (!channel_signature_verify(*sig, point)) return std::string(kChannelSignaturePath) + ": bad signature";
  }
  // An expiry equal to now already counts as expired.
  if (sig->expiresAt <= now) {
    return std::string(kChannelSignaturePath) + ": expired at " + utc_time_format(sig->expiresAt) +
           "; launchers with keys refuse the channel until it is signed again";
  }
  return std::string();
}

}  // namespace kex::publisher
