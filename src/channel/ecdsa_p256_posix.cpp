// P-256 verification through OpenSSL's libcrypto (3.x), the library libcurl's TLS already
// brings along on Linux.
#include "channel/ecdsa_p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace kex {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> public_key(const uint8_t point[65]) {
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point), 65),
      OSSL_PARAM_construct_end(),
  };
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    return nullptr;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> owned(key);
  // A point off the curve must never reach a verify. P-256 has cofactor 1, so being on the
  // curve is the whole check; the full one multiplies by the order and costs as much again
  // as the verify itself.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new(key, nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) <= 0) return nullptr;
  return owned;
}

}  // namespace

bool p256_verify_digest(const uint8_t point[65], const uint8_t digest[32], const uint8_t signature[64]) {
  if (point[0] != 0x04) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key = public_key(point);
  if (!key) return false;
  // OpenSSL takes the DER form of (r, s).
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  if (!sig) return false;
  BIGNUM* r = BN_bin2bn(signature, 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature + 32, 32, nullptr);
  if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  int ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) > 0
               ? EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), digest, 32)
               : 0;
  OPENSSL_free(der);
  return ok == 1;
}

}  // namespace kex
