// SHA-256 compression on the x86 SHA extensions.
//
// Only the functions in this file carry the SHA/SSE4.1/SSSE3 target, so the rest of the
// program still runs on CPUs without them; sha256_compress_auto() makes sure this code is
// only reached on CPUs that have them.
//
// SHA256RNDS2 does two rounds and keeps the eight working variables in two registers in
// its own order, {A,B,E,F} and {C,D,G,H} (A in the highest lane), so the state is
// rearranged once on entry and once on exit instead of per block. SHA256MSG1 and
// SHA256MSG2 compute the message schedule four words at a time.

#include "fs/sha256_compress.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define KEX_SHANI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace kex {

namespace {

// Rounds 4q..4q+3 of one block. m[q % 4] holds W[4q..4q+3] when the quad starts; the
// other three registers hold the words of the neighbouring quads or partial sums for the
// coming ones. After the call abef/cdgh again hold {A,B,E,F}/{C,D,G,H}: the first RNDS2
// writes the new {A,B,E,F} into cdgh, and the old {A,B,E,F} is exactly the new
// {C,D,G,H} two rounds later, so the second RNDS2 swaps the roles back.
template <int Q>
KEX_SHANI_TARGET __attribute__((always_inline)) inline void quad_rounds(
    __m128i& abef, __m128i& cdgh, __m128i (&m)[4], const uint8_t* block, __m128i byte_swap) {
  __m128i& cur = m[Q % 4];
  if constexpr (Q < 4) {
    // The message words are big-endian.
    cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * Q)),
                           byte_swap);
  }
  const __m128i kw = _mm_add_epi32(
      cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * Q)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);

  if constexpr (Q >= 3 && Q <= 14) {
    // Finish W[4q+4..4q+7]: m[q+1] already has W[t-16] + sigma0(W[t-15]) from MSG1;
    // add W[t-7] (straddling the previous and this quad) and let MSG2 add sigma1(W[t-2]).
    __m128i& next = m[(Q + 1) % 4];
    const __m128i& prev = m[(Q + 3) % 4];
    next = _mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4));
    next = _mm_sha256msg2_epu32(next, cur);
  }

  // The upper two K+W words drive the second pair of rounds.
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(kw, 0x0E));

  if constexpr (Q >= 1 && Q <= 12) {
    // The previous quad's words are not needed any more except as the start of
    // W[4q+12..4q+15]: W[t-16] + sigma0(W[t-15]).
    __m128i& prev = m[(Q + 3) % 4];
    prev = _mm_sha256msg1_epu32(prev, cur);
  }
}

}  // namespace

KEX_SHANI_TARGET void sha256_compress_shani(uint32_t state[8], const uint8_t* blocks,
                                            size_t nblocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // Lane lists below start at lane 0; register names read from the highest lane down.
  // state[0..3] = a,b,c,d; state[4..7] = e,f,g,h.
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(abcd, 0xB1);   // lanes b,a,d,c
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);   // lanes h,g,f,e
  __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);        // lanes f,e,b,a
  __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);     // lanes h,g,d,c

  for (; nblocks > 0; --nblocks, blocks += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i m[4];
    quad_rounds<0>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<1>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<2>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<3>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<4>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<5>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<6>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<7>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<8>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<9>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<10>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<11>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<12>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<13>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<14>(abef, cdgh, m, blocks, byte_swap);
    quad_rounds<15>(abef, cdgh, m, blocks, byte_swap);
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);  // lanes a,b,e,f
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);  // lanes g,h,c,d
  abcd = _mm_blend_epi16(feba, dchg, 0xF0);            // lanes a,b,c,d
  efgh = _mm_alignr_epi8(dchg, feba, 8);               // lanes e,f,g,h
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

}  // namespace kex

#undef KEX_SHANI_TARGET

#else  // not x86

namespace kex {

// No SHA extensions to use; sha256_cpu_has_shani() is false, so this is reached only
// when a test or benchmark forces it.
void sha256_compress_shani(uint32_t state[8], const uint8_t* blocks, size_t nblocks) {
  sha256_compress_portable(state, blocks, nblocks);
}

}  // namespace kex

#endif
