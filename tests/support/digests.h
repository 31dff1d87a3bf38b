// SHA-256 of test data as the code under test writes it: lowercase hex text.
#pragma once

#include <string>

#include "fs/sha256.h"

namespace kex::test {

inline std::string sha256_hex(const std::string& data) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(data.data(), data.size(), hex);
  return hex;
}

}  // namespace kex::test
