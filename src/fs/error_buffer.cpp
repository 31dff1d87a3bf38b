#include "fs/error_buffer.h"

#include <cstdio>
#include <cstring>

namespace kex {

bool ErrorBuffer::fail(const char* message) const {
  if (data == nullptr || size == 0) return false;
  size_t n = std::strlen(message);
  if (n >= size) {
    n = size - 1;
    // Never leave half a character at the end: front ends convert the text strictly.
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(data, message, n);
  data[n] = '\0';
  return false;
}

bool ErrorBuffer::fail_format(const char* format, const std::string& arg) const {
  std::string text(std::strlen(format) + arg.size(), '\0');
  const int n = std::snprintf(text.data(), text.size() + 1, format, arg.c_str());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return fail(text.c_str());
}

}  // namespace kex
