// SHA-256 of test data as 32 raw bytes, the form the update's cuts and copies take.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "support/digests.h"
#include "update/file_cut.h"

namespace kex::test {

inline std::array<uint8_t, 32> sha256_raw(const std::string& data) {
  std::array<uint8_t, 32> out{};
  sha256_raw_from_hex(sha256_hex(data).c_str(), &out);
  return out;
}

}  // namespace kex::test
