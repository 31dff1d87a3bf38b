#include "fs/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kex {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsEveryMalformedShape) {
  struct Row {
    std::string bytes;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain ascii/path.txt", true},
      {"\xE6\xB8\xB8\xE6\x88\x8F", true},          // two CJK characters
      {"\xF0\x9F\x8E\xAE", true},                  // U+1F3AE, four bytes
      {"\xF4\x8F\xBF\xBF", true},                  // U+10FFFF, the last code point
      {"\xED\x9F\xBF", true},                      // U+D7FF, just below the surrogates
      {"\x80", false},                             // lone continuation byte
      {"a\xBF" "b", false},                        // continuation byte mid-string
      {"\xC0\xAF", false},                         // overlong '/'
      {"\xC1\xBF", false},                         // overlong
      {"\xE0\x80\xAF", false},                     // overlong three-byte '/'
      {"\xF0\x80\x80\xAF", false},                 // overlong four-byte '/'
      {"\xED\xA0\x80", false},                     // U+D800, a surrogate
      {"\xED\xBF\xBF", false},                     // U+DFFF
      {"\xF4\x90\x80\x80", false},                 // U+110000
      {"\xF5\x80\x80\x80", false},                 // lead byte past F4
      {"\xFF", false},
      {"\xE6\xB8", false},                         // truncated sequence at the end
      {"\xE6" "a" "\x8F", false},                  // sequence broken by ASCII
  };
  for (const Row& r : rows) {
    EXPECT_EQ(utf8_is_valid(r.bytes.data(), r.bytes.size()), r.valid) << "row: " << testing::PrintToString(r.bytes);
  }
}

TEST(Utf8, NulTerminatedFormStopsAtNulAndRefusesNull) {
  EXPECT_TRUE(utf8_is_valid("abc\0\xFF"));
  EXPECT_FALSE(utf8_is_valid(static_cast<const char*>(nullptr)));
}

}  // namespace
}  // namespace kex
