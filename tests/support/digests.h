// SHA-256 of test data in the forms the code under test takes: lowercase hex text and the
// 32 raw bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fs/sha256.h"

namespace kex::test {

inline std::string sha256_hex(const std::string& data) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(data.data(), data.size(), hex);
  return hex;
}

inline std::array<uint8_t, 32> sha256_raw(const std::string& data) {
  const std::string hex = sha256_hex(data);
  const auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

}  // namespace kex::test
