// A caller's message buffer, as every operation that can fail takes one: the operation
// writes one message into it and returns false (or 0), and the caller shows the message
// unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace kex {

// fail() copies the message, cut at a whole UTF-8 character when it does not fit, and
// returns false so that failure paths read "return err.fail(..)". A buffer without
// storage (null or size 0) takes nothing.
struct ErrorBuffer {
  char* data = nullptr;
  size_t size = 0;
  bool fail(const char* message) const;
  // format holds one "%s", which receives arg.
  bool fail_format(const char* format, const std::string& arg) const;
  // Empties the buffer, for operations that promise an empty message on success.
  void clear() const {
    if (data != nullptr && size > 0) data[0] = '\0';
  }
};

}  // namespace kex
