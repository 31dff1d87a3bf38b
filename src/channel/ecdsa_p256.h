// ECDSA verification on the P-256 curve, by the platform's own cryptography: OpenSSL's
// libcrypto on POSIX (ecdsa_p256_posix.cpp), CNG on Windows (ecdsa_p256_win32.cpp).
// Signing happens only in the publisher's tool, never in the launcher.
//
// Reentrant; any thread may call it.
#pragma once

#include <cstdint>

namespace kex {

// True when signature (r then s, 32 bytes each, big-endian) is a valid signature of the
// SHA-256 digest (32 bytes) under the public key point (65 bytes: 0x04, X, Y). False for
// a bad signature, a point not on the curve, r or s out of range, or any library failure.
bool p256_verify_digest(const uint8_t point[65], const uint8_t digest[32], const uint8_t signature[64]);

}  // namespace kex
