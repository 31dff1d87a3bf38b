// SHA-256 block compression: the implementations and the choice between them.
//
// Internal to the fs library, its tests and its benchmark. Everything else hashes through
// fs/sha256.h, which always uses sha256_compress_auto().
//
// A compression function folds nblocks consecutive 64-byte blocks into state. blocks
// need no particular alignment and may be null only when nblocks is 0. All functions
// are reentrant and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/sha256.h"

namespace kex {

using Sha256CompressFn = void (*)(uint32_t state[8], const uint8_t* blocks, size_t nblocks);

// The round constants K[0..63]: the first 32 bits of the fractional parts of the cube
// roots of the first 64 primes. Aligned so that the accelerated rounds can load four
// at a time.
alignas(16) inline constexpr uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Plain C++, runs everywhere.
void sha256_compress_portable(uint32_t state[8], const uint8_t* blocks, size_t nblocks);

// Uses the x86 SHA extensions. REQUIRES: sha256_cpu_has_shani(); calling it on a CPU
// without them faults with an illegal instruction. On builds for other architectures it
// forwards to the portable compression.
void sha256_compress_shani(uint32_t state[8], const uint8_t* blocks, size_t nblocks);

// True when this CPU executes everything sha256_compress_shani uses (SHA, SSE4.1, SSSE3).
// Always false on other architectures.
bool sha256_cpu_has_shani();

// The compression the launcher hashes with: accelerated when the CPU allows it, else
// portable. Decided on the first call (thread-safe) and fixed for the process.
Sha256CompressFn sha256_compress_auto();

// The streaming and buffer operations of fs/sha256.h with the compression named by the
// caller, so that tests and benchmarks can run each implementation on the same input.
// The public functions are these with sha256_compress_auto().
void sha256_update_with(Sha256CompressFn compress, Sha256Context* ctx, const void* data,
                        size_t count);
void sha256_final_hex_with(Sha256CompressFn compress, Sha256Context* ctx, char* out);
void sha256_hex_of_buffer_with(Sha256CompressFn compress, const void* data, size_t count,
                               char* out);

}  // namespace kex
