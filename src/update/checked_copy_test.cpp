#include "update/checked_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "update/file_cut.h"
#include "update/update_test_digests.h"

namespace kex {
namespace {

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
      shas.push_back(test::sha256_raw(static_cast<int>(k) == c.bad ? bytes + "x" : bytes));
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

// Several stretches in one stream, each from its own offset to its own offset: a bad one
// (damaged, or past the source's end) fails alone, and every good one lands whole where
// it belongs.
TEST(CheckedCopy, RunCopiesEverySegmentToItsPlaceAndFailsOnlyTheBadOnes) {
  constexpr int64_t kK = 1024;
  struct Seg {
    int64_t from, at, size;
    bool damaged;
    bool good;
  };
  const Seg segs[] = {
      {900 * kK, 0, 300 * kK, false, true},            // read from the middle, written first
      {0, 300 * kK, 500 * kK, true, false},            // damaged: fails, the next still copies
      {100 * kK, 800 * kK, 700 * kK, false, true},     // overlaps what others read
      {1500 * kK, 1500 * kK, 0, false, true},          // empty
      {1400 * kK, 1500 * kK, 200 * kK, false, false},  // past the source's end
      {20 * kK, 1700 * kK, 5, false, true},            // a few bytes
  };
  test::TempDir dir;
  const std::string data = test::noise(static_cast<size_t>(1500 * kK), 7);
  const std::string src = dir.sub("src"), dst = dir.sub("dst");
  test::write_text(src, data);
  test::write_text(dst, std::string(static_cast<size_t>(1700 * kK + 5), '\0'));
  std::vector<std::array<uint8_t, 32>> shas;
  for (const Seg& g : segs) {
    const std::string bytes = data.substr(static_cast<size_t>(std::min<int64_t>(g.from, 1500 * kK)),
                                          static_cast<size_t>(g.size));
    shas.push_back(test::sha256_raw(g.damaged ? bytes + "x" : bytes));
  }
  std::vector<CheckedPart> parts;
  for (size_t k = 0; k < std::size(segs); ++k) parts.push_back(CheckedPart{segs[k].size, &shas[k]});
  std::FILE* in = fs_open(src.c_str(), "rb");
  std::FILE* out = fs_open(dst.c_str(), "r+b");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::vector<CheckedCopy::Segment> segments;
  for (size_t k = 0; k < std::size(segs); ++k) {
    segments.push_back(CheckedCopy::Segment{in, segs[k].from, segs[k].at, &parts[k], 1});
  }
  CheckedCopy copy;
  std::vector<char> good;
  EXPECT_FALSE(copy.run(segments.data(), segments.size(), out, &good));
  std::fclose(in);
  ASSERT_EQ(std::fclose(out), 0);
  ASSERT_EQ(good.size(), std::size(segs));
  std::string copied;
  ASSERT_TRUE(fs_read_file(dst.c_str(), 1800 * kK, &copied));
  for (size_t k = 0; k < std::size(segs); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(good[k] != 0, segs[k].good);
    if (!segs[k].good) continue;
    EXPECT_TRUE(copied.substr(static_cast<size_t>(segs[k].at), static_cast<size_t>(segs[k].size)) ==
                data.substr(static_cast<size_t>(segs[k].from), static_cast<size_t>(segs[k].size)));
  }
}

}  // namespace
}  // namespace kex
