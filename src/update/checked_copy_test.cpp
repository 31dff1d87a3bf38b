#include "update/checked_copy.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "update/file_cut.h"

namespace kex {
namespace {

std::array<uint8_t, 32> raw_of(const std::string& data) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(data.data(), data.size(), hex);
  std::array<uint8_t, 32> out{};
  sha256_raw_from_hex(hex, &out);
  return out;
}

// Every case copies parts laid back to back from the start of the source. One copier
// serves the whole table, as one serves a whole update: a pass that failed must leave
// nothing behind for the next.
TEST(CheckedCopy, CopiesOnlyWhatMatchesItsDigests) {
  constexpr int64_t kK = 1024;
  struct Case {
    const char* name;
    int64_t source;               // bytes in the source file
    std::vector<int64_t> sizes;   // the parts, back to back from offset 0
    int bad;                      // part whose digest is of other bytes, or -1
    bool write;                   // out given, or only checked
    bool good;
  };
  const Case cases[] = {
      {"many blocks, many parts", 1700 * kK, {100 * kK, 7, 900 * kK - 7, 700 * kK}, -1, true, true},
      {"a middle part damaged", 1700 * kK, {100 * kK, 7, 900 * kK - 7, 700 * kK}, 2, true, false},
      {"the last part damaged", 1700 * kK, {100 * kK, 900 * kK, 700 * kK}, 2, true, false},
      {"good again after a failure", 1700 * kK, {1700 * kK}, -1, true, true},
      {"one part across blocks", 1300 * kK, {1300 * kK}, -1, true, true},
      {"a small copy", 40 * kK, {16 * kK, 24 * kK}, -1, true, true},
      {"a small copy damaged", 40 * kK, {16 * kK, 24 * kK}, 0, true, false},
      {"the source ends early", 900 * kK, {600 * kK, 600 * kK}, -1, true, false},
      {"an empty part at the end", 300 * kK, {300 * kK, 0}, -1, true, true},
      {"an empty part damaged", 300 * kK, {300 * kK, 0}, 1, true, false},
      {"checked only", 1100 * kK, {500 * kK, 600 * kK}, -1, false, true},
      {"checked only, damaged", 1100 * kK, {500 * kK, 600 * kK}, 1, false, false},
  };
  test::TempDir dir;
  CheckedCopy copy;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = test::noise(static_cast<size_t>(c.source), static_cast<uint64_t>(++n));
    const std::string src = dir.sub("src" + std::to_string(n));
    const std::string dst = dir.sub("dst" + std::to_string(n));
    test::write_text(src, data);
    std::vector<std::array<uint8_t, 32>> shas;
    int64_t at = 0;
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      const std::string bytes = at < c.source ? data.substr(static_cast<size_t>(at), static_cast<size_t>(c.sizes[k]))
                                              : std::string();
      shas.push_back(raw_of(static_cast<int>(k) == c.bad ? bytes + "x" : bytes));
      at += c.sizes[k];
    }
    std::vector<CheckedPart> parts;
    for (size_t k = 0; k < c.sizes.size(); ++k) parts.push_back(CheckedPart{c.sizes[k], &shas[k]});

    std::FILE* in = fs_open(src.c_str(), "rb");
    std::FILE* out = c.write ? fs_open(dst.c_str(), "wb") : nullptr;
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(copy.pass(in, out, parts.data(), parts.size()), c.good);
    std::fclose(in);
    if (out == nullptr) continue;
    std::fclose(out);
    if (!c.good) continue;
    std::string copied;
    ASSERT_TRUE(fs_read_file(dst.c_str(), c.source, &copied));
    EXPECT_TRUE(copied == data) << "the copy differs from its source";
  }
}

}  // namespace
}  // namespace kex
