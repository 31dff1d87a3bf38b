/*
 * Tests piece_index_encode and piece_index_decode. One test pins the exact bytes of a four-piece
 * index and decodes them back unchanged. The other alters a good encoding one field at a time and
 * expects a refusal with a message and an emptied output. sample, decode and set_u32 build
 * indexes, feed strings to the decoder and patch little-endian fields.
 */
#include "update/piece_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kex {
namespace {

PieceIndex sample(std::vector<uint32_t> sizes, int64_t piece_size = 4096) {
  PieceIndex p;
  p.pieceSize = piece_size;
  p.sizes = std::move(sizes);
  for (size_t i = 0; i < p.sizes.size(); ++i) {
    std::array<uint8_t, 32> d{};
    // Fills each piece's digest with i*7+1 (1, 8, 15, ...), so records that were swapped or
    // misread compare unequal.
    d.fill(static_cast<uint8_t>(i * 7 + 1));
    p.sha.push_back(d);
  }
  return p;
}

bool decode(const std::string& bytes, int64_t file_size, const std::vector<int64_t>* assets, PieceIndex* out,
            std::string* err) {
  return piece_index_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), file_size, assets, out, err);
}

void set_u32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(PieceIndex, RoundTripsInTheFixedLayout) {
  PieceIndex in = sample({4096, 1, 3000, 4096});
  std::string bytes = piece_index_encode(in);
  ASSERT_EQ(16u + 4 * 36, bytes.size());
  // After the magic come pieceSize 4096 as 00 10 00 00 and the count 4 as 04 00 00 00.
  EXPECT_EQ(0, std::memcmp(bytes.data(), "KEXPCS1\n\x00\x10\x00\x00\x04\x00\x00\x00", 16));
  EXPECT_EQ(std::string("\xb8\x0b\x00\x00", 4), bytes.substr(16 + 2 * 36, 4));  // 3000, little-endian

  // The sizes sum to 11193. The first asset covers 4096+1 and the second 3000+4096.
  std::vector<int64_t> assets{4097, 7096};
  PieceIndex out;
  std::string err;
  ASSERT_TRUE(decode(bytes, 11193, &assets, &out, &err)) << err;
  EXPECT_EQ(in.pieceSize, out.pieceSize);
  EXPECT_EQ(in.sizes, out.sizes);
  EXPECT_EQ(in.sha, out.sha);
  // Without asset sizes only the total is checked; without a file size not even that.
  EXPECT_TRUE(decode(bytes, 11193, nullptr, &out, &err)) << err;
  EXPECT_TRUE(decode(bytes, -1, nullptr, &out, &err)) << err;
}

TEST(PieceIndex, RefusesMalformedIndexes) {
  const std::string good = piece_index_encode(sample({4096, 1, 3000, 4096}));
  const std::vector<int64_t> assets{4097, 7096};
  auto with = [&](size_t at, uint32_t v) {
    std::string s = good;
    set_u32(&s, at, v);
    return s;
  };
  std::string bad_magic = good;
  bad_magic[6] = '2';
  // Keeping only the header makes a zero count fail the count check rather than the length check.
  std::string count_zero = good.substr(0, 16);
  set_u32(&count_zero, 12, 0);
  // Where a case edits a piece size, file_size and assets are moved to match, for example 4096+0
  // for the first asset. This way only the named check can fail.
  struct Case {
    const char* name;
    std::string bytes;
    int64_t file_size;
    std::vector<int64_t> assets;
  } cases[] = {
      {"empty", "", 11193, assets},
      {"header only", good.substr(0, 12), 11193, assets},
      {"bad magic", bad_magic, 11193, assets},
      {"count 0", count_zero, 0, {}},
      {"count beyond the limit", with(12, PIECE_INDEX_MAX_COUNT + 1), 11193, assets},
      {"piece size 0 in the header", with(8, 0), 11193, assets},
      {"a piece of size 0", with(16 + 36, 0), 11192, {4096, 7096}},
      {"a piece larger than the piece size", with(16, 4097), 11194, {4098, 7096}},
      {"truncated", good.substr(0, good.size() - 1), 11193, assets},
      {"one record short", good.substr(0, good.size() - 36), 11193, assets},
      {"trailing bytes", good + "x", 11193, assets},
      {"count says more than there is", with(12, 5), 11193, assets},
      {"sum below the file size", good, 11194, {4097, 7097}},
      {"sum above the file size", good, 11192, {4097, 7095}},
      {"a piece crosses an asset end", good, 11193, {4100, 7093}},
      {"more assets than pieces reach", good, 11193, {4097, 7096, 1}},
      {"fewer assets than pieces", good, 11193, {4097}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts non-empty, so the check below shows that the decoder cleared it.
    PieceIndex out = sample({1});
    std::string err;
    EXPECT_FALSE(decode(c.bytes, c.file_size, &c.assets, &out, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(out.sizes.empty() && out.sha.empty() && out.pieceSize == 0);
  }
}

}  // namespace
}  // namespace kex
