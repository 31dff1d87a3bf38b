// P-256 verification through CNG: the system's own primitives, no library of ours.
#include "channel/ecdsa_p256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>

namespace kex {
namespace {

// Opening a provider is the costly part of a CNG call, and the handle may be shared by
// threads: it is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE p256_provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)) ? h : nullptr;
  }();
  return handle;
}
struct KeyHandle {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~KeyHandle() {
    if (h) BCryptDestroyKey(h);
  }
};

}  // namespace

bool p256_verify_digest(const uint8_t point[65], const uint8_t digest[32], const uint8_t signature[64]) {
  if (point[0] != 0x04) return false;
  const BCRYPT_ALG_HANDLE alg = p256_provider();
  if (!alg) return false;
  // The public blob is the header followed by X and Y as they stand in the point.
  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, point + 1, 64);
  KeyHandle key;
  if (!BCRYPT_SUCCESS(BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key.h, blob, sizeof blob, 0))) {
    return false;
  }
  // CNG takes r and s as the raw 64 bytes the document carries.
  const NTSTATUS status = BCryptVerifySignature(key.h, nullptr, const_cast<PUCHAR>(digest), 32,
                                                const_cast<PUCHAR>(signature), 64, 0);
  return BCRYPT_SUCCESS(status);
}

}  // namespace kex
