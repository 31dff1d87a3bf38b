// Portable SHA-256 compression (FIPS 180-4, section 6.2.2) and the run-time choice of
// the compression the launcher hashes with.

#include "fs/sha256_compress.h"

#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kex {

namespace {

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint32_t big_sigma0(uint32_t x) {
  return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
inline uint32_t big_sigma1(uint32_t x) {
  return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
inline uint32_t small_sigma0(uint32_t x) {
  return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
}
inline uint32_t small_sigma1(uint32_t x) {
  return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
}

// Ch and Maj in the forms with one operation fewer; same truth tables as the
// definitions (e&f ^ ~e&g, a&b ^ a&c ^ b&c).
inline uint32_t choose(uint32_t e, uint32_t f, uint32_t g) { return g ^ (e & (f ^ g)); }
inline uint32_t majority(uint32_t a, uint32_t b, uint32_t c) { return (a & b) | (c & (a | b)); }

// One round with the working variables renamed instead of shifted: the caller rotates
// the argument order, so only d and h change. kw is K[t] + W[t].
inline void one_round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f,
                      uint32_t g, uint32_t& h, uint32_t kw) {
  const uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + kw;
  d += t1;
  h = t1 + big_sigma0(a) + majority(a, b, c);
}

}  // namespace

void sha256_compress_portable(uint32_t state[8], const uint8_t* blocks, size_t nblocks) {
  const uint32_t* k = kSha256RoundConstants;
  for (; nblocks > 0; --nblocks, blocks += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];
    }

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; t += 8) {
      one_round(a, b, c, d, e, f, g, h, k[t + 0] + w[t + 0]);
      one_round(h, a, b, c, d, e, f, g, k[t + 1] + w[t + 1]);
      one_round(g, h, a, b, c, d, e, f, k[t + 2] + w[t + 2]);
      one_round(f, g, h, a, b, c, d, e, k[t + 3] + w[t + 3]);
      one_round(e, f, g, h, a, b, c, d, k[t + 4] + w[t + 4]);
      one_round(d, e, f, g, h, a, b, c, k[t + 5] + w[t + 5]);
      one_round(c, d, e, f, g, h, a, b, k[t + 6] + w[t + 6]);
      one_round(b, c, d, e, f, g, h, a, k[t + 7] + w[t + 7]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

bool sha256_cpu_has_shani() {
#if defined(__x86_64__) || defined(__i386__)
  // Feature bits: leaf 1 ECX bit 9 SSSE3 (pshufb for the byte swap), bit 19 SSE4.1
  // (pblendw for the state shuffle); leaf 7 sub-leaf 0 EBX bit 29 SHA. Only XMM
  // registers are used, whose state every x86-64 OS saves, so no XGETBV check.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

Sha256CompressFn sha256_compress_auto() {
  // A function-local static: initialised exactly once even when several hashing threads
  // arrive together, and never asked again.
  static const Sha256CompressFn chosen =
      sha256_cpu_has_shani() ? sha256_compress_shani : sha256_compress_portable;
  return chosen;
}

}  // namespace kex
