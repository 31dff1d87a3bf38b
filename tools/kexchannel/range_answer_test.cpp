/*
 * Checks range_answer, which reads an HTTP Range header against a file size and returns a verdict
 * plus the byte ranges to send. shown turns that result into the status code nginx would give,
 * followed by each range written inclusively, so each case in the table is one readable string.
 */
#include "kexchannel/lib/range_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kex::publisher {
namespace {

std::string shown(RangeVerdict v, const std::vector<ByteRange>& ranges) {
  switch (v) {
    case RangeVerdict::kWhole: return "200";
    case RangeVerdict::kUnsatisfiable: return "416";
    case RangeVerdict::kPartial: break;
  }
  std::string s = "206";
  // ByteRange ends are exclusive and are printed inclusively: bytes=-3 of 10 gives {7,10}, which
  // shows as "206 7-9".
  for (const ByteRange& r : ranges) s += " " + std::to_string(r.start) + "-" + std::to_string(r.end - 1);
  return s;
}

// What nginx answers for a 10-byte and an empty file.
TEST(RangeAnswer, DecidesLikeNginx) {
  struct Case {
    const char* header;
    int64_t size;
    const char* answer;
  } cases[] = {
      {"", 10, "200"},
      {"bytes=0-2", 10, "206 0-2"},
      {"bytes=3-3", 10, "206 3-3"},
      {"bytes=0-", 10, "206 0-9"},
      {"bytes=0-100", 10, "206 0-9"},
      {"bytes=-3", 10, "206 7-9"},
      {"bytes=-20", 10, "206 0-9"},
      {"bytes=9-9,0-0", 10, "206 9-9 0-0"},
      {"bytes=0-1,3-4", 10, "206 0-1 3-4"},
      {"Bytes=1-2", 10, "206 1-2"},
      {"bytes= 1 - 2", 10, "206 1-2"},
      {"bytes=0-5,3-9", 10, "200"},  // more bytes than the file: the whole file
      {"items=0-5", 10, "200"},
      {"bytes=", 10, "200"},
      {"bytes=10-", 10, "416"},
      {"bytes=5-2", 10, "416"},
      {"bytes=abc", 10, "416"},
      {"bytes=-0", 10, "416"},
      {"bytes=1-2;x", 10, "416"},
      {"bytes=99999999999999999999-", 10, "416"},
      {"bytes=0-2", 0, "200"},
      {"bytes=-3", 0, "200"},
      {"bytes=0-", 0, "200"},
      {"bytes=3-3", 0, "416"},
      {"bytes=10-", 0, "416"},
  };
  // For an empty file, a satisfiable-looking range gets 200, while any start at or after the first
  // byte gets 416.
  for (const auto& tc : cases) {
    std::vector<ByteRange> ranges;
    RangeVerdict v = range_answer(tc.header, tc.size, &ranges);
    EXPECT_EQ(tc.answer, shown(v, ranges)) << "Range: " << tc.header << " of " << tc.size << " bytes";
  }
}

}  // namespace
}  // namespace kex::publisher
