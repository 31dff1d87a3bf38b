// What a static file server answers to a Range header, decided the way nginx decides it,
// so a channel served for a demo behaves like one served in production.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kex::publisher {

struct ByteRange {
  int64_t start = 0;  // first byte
  int64_t end = 0;    // one past the last byte
};

enum class RangeVerdict {
  kWhole,          // 200 with the whole file (no Range header, another unit, or ranges that are no use)
  kPartial,        // 206 with the ranges (one: Content-Range; several: multipart/byteranges)
  kUnsatisfiable,  // 416 with "Content-Range: bytes */size"
};

// header: the Range header's value, or empty when there is none. size: the file's length.
// On kPartial *ranges holds the ranges in request order.
RangeVerdict range_answer(std::string_view header, int64_t size, std::vector<ByteRange>* ranges);

}  // namespace kex::publisher
