#include "kexchannel/lib/range_answer.h"

#include <limits>

namespace kex::publisher {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with_bytes(std::string_view h) {
  static constexpr std::string_view kUnit = "bytes=";
  if (h.size() < kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    char c = h[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return false;
  }
  return true;
}

}  // namespace

RangeVerdict range_answer(std::string_view header, int64_t size, std::vector<ByteRange>* ranges) {
  ranges->clear();
  // Anything but a byte range set is ignored: the client gets the whole file.
  if (header.size() < 7 || !starts_with_bytes(header)) return RangeVerdict::kWhole;

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  size_t p = 6;
  auto at = [&](size_t i) { return i < header.size() ? header[i] : '\0'; };
  auto skip_spaces = [&] {
    while (at(p) == ' ') ++p;
  };
  // Reads digits into *v; false on overflow.
  auto number = [&](int64_t* v) {
    *v = 0;
    while (is_digit(at(p))) {
      int d = at(p++) - '0';
      if (*v > (kMax - d) / 10) return false;
      *v = *v * 10 + d;
    }
    return true;
  };

  int64_t total = 0;
  for (;;) {
    int64_t start = 0;
    int64_t end = 0;
    bool suffix = false;
    bool open_ended = false;
    skip_spaces();
    if (at(p) != '-') {
      if (!is_digit(at(p)) || !number(&start)) return RangeVerdict::kUnsatisfiable;
      skip_spaces();
      if (at(p++) != '-') return RangeVerdict::kUnsatisfiable;
      skip_spaces();
      if (at(p) == ',' || at(p) == '\0') {
        end = size;
        open_ended = true;
      }
    } else {
      suffix = true;
      ++p;
    }
    if (!open_ended) {
      if (!is_digit(at(p)) || !number(&end)) return RangeVerdict::kUnsatisfiable;
      skip_spaces();
      if (at(p) != ',' && at(p) != '\0') return RangeVerdict::kUnsatisfiable;
      if (suffix) {
        start = end < size ? size - end : 0;
        end = size - 1;
      }
      end = end >= size ? size : end + 1;
    }
    if (start < end) {
      if (total > kMax - (end - start)) return RangeVerdict::kUnsatisfiable;
      ranges->push_back({start, end});
      total += end - start;
    } else if (start == 0) {
      // bytes=0-... of an empty file: nothing to cut, the whole (empty) file it is.
      ranges->clear();
      return RangeVerdict::kWhole;
    }
    if (at(p++) != ',') break;
  }
  if (ranges->empty()) return RangeVerdict::kUnsatisfiable;
  // Ranges that together ask for more than the file are answered with the file.
  if (total > size) {
    ranges->clear();
    return RangeVerdict::kWhole;
  }
  return RangeVerdict::kPartial;
}

}  // namespace kex::publisher
