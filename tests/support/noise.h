// Deterministic incompressible bytes for test files: the same seed gives the same bytes on
// every machine, so expected transfers can be computed from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kex::test {

inline std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t state = (seed + 1) * 0xD1B54A32D192ED03ULL;
  for (size_t i = 0; i < n; ++i) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    out[i] = static_cast<char>(z ^ (z >> 31));
  }
  return out;
}

}  // namespace kex::test
