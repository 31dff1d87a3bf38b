#include "kexchannel/lib/content_chunks.h"

#include <array>
#include <bit>

namespace kex::publisher {
namespace {

// One fixed random word per byte value (splitmix64 from a constant seed), so cuts are the
// same on every machine and in every release.
constexpr std::array<uint64_t, 256> make_gear() {
  std::array<uint64_t, 256> g{};
  uint64_t x = 0x4B65784368756E6BULL;
  for (auto& v : g) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    v = z ^ (z >> 31);
  }
  return g;
}
constexpr std::array<uint64_t, 256> kGear = make_gear();

}  // namespace

size_t next_content_cut(const uint8_t* data, size_t avail, size_t chunk_size) {
  size_t min = chunk_size / 4;
  size_t max = avail < chunk_size ? avail : chunk_size;
  if (max <= min) return max;
  // A cut is expected about every `min` bytes past the minimum, so chunks average about half
  // the chunk size and rarely hit the hard limit. The top bits of the hash are the ones that
  // depend on all of the last 64 bytes.
  const int bits = std::bit_width(min) - 1;
  const uint64_t mask = ((uint64_t{1} << bits) - 1) << (64 - bits);
  uint64_t h = 0;
  // Warm the hash over the 64 bytes before the first allowed cut.
  size_t start = min > 64 ? min - 64 : 0;
  for (size_t i = start; i < min; ++i) h = (h << 1) + kGear[data[i]];
  for (size_t i = min; i < max; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & mask) == 0) return i + 1;
  }
  return max;
}

int64_t content_chunks_at_most(int64_t n, int64_t chunk_size) {
  int64_t min = chunk_size / 4;
  return n / min + 1;
}

int64_t program_chunk_size_for(int64_t n, int64_t ceiling) {
  // next_content_cut averages about half the chunk size.
  constexpr int64_t kSmallest = 128 * 1024;
  constexpr int64_t kAboutChunks = 500;
  int64_t size = kSmallest;
  while (size < ceiling && n / (size / 2) > kAboutChunks) size *= 2;
  return size < ceiling ? size : ceiling;
}

}  // namespace kex::publisher
