// gzip in tests, straight from zlib: to build the compressed copies servers send, and to
// read back what a publisher wrote without the code under test.
#pragma once

#include <string>

namespace kex::test {

// The gzip form of text at the given zlib level.
std::string gzip_text(const std::string& text, int level = 6);

// The decoded form of one or more gzip members; throws std::runtime_error when gz is not
// whole, valid gzip.
std::string gunzip_text(const std::string& gz);

}  // namespace kex::test
