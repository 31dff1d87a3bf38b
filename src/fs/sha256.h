// SHA-256 exactly as FIPS 180-4 defines it; digests leave as 64 lowercase hex digits.
//
// Contexts belong to their caller and are never shared; every function is reentrant.
// The block compression uses the CPU's SHA extensions when the processor has them
// (detected once at run time) and a portable implementation otherwise; both give the
// same digests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kex {

inline constexpr size_t SHA256_HEX_SIZE = 65;  // 64 hex digits and a NUL

struct Sha256Context {
  uint32_t state[8];
  uint64_t bitCount;     // message bits compressed so far
  uint8_t block[64];
  uint32_t blockUsed;    // bytes waiting in block (0..63 between calls)
};

void sha256_init(Sha256Context* ctx);
void sha256_update(Sha256Context* ctx, const void* data, size_t count);
// Writes the digest as hex into out (at least SHA256_HEX_SIZE bytes). The context is
// spent afterwards and must be initialised again before reuse.
void sha256_final_hex(Sha256Context* ctx, char* out);

void sha256_hex_of_buffer(const void* data, size_t count, char* out);

// Hashes the whole file in 64 KiB blocks. False (out untouched) when the file cannot be
// opened or a read fails.
bool sha256_hex_of_file(const char* path, char* out);

}  // namespace kex
