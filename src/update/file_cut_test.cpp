#include "update/file_cut.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "fs/sha256.h"
#include "support/digests.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "update/content_cuts.h"
#include "update/update_test_digests.h"

namespace kex {
namespace {

using test::noise;

const auto kAlways = [] { return true; };

// The cut of a file read from disk is the publisher's: chunks where next_content_cut puts
// them over the whole file, pieces cut from each chunk alone, digests of those bytes.
TEST(FileCut, CutOfAFileIsThePublishersCut) {
  test::TempDir dir;
  const std::string data = noise(700000, 1);
  const std::string path = dir.sub("f.bin");
  test::write_text(path, data);
  constexpr int64_t kChunk = 65536, kPiece = 16384;

  FileCut cut;
  ASSERT_TRUE(file_cut_compute(path, kChunk, kPiece, kAlways, &cut));
  EXPECT_EQ(cut.fileSize, static_cast<int64_t>(data.size()));
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t at = 0, piece = 0, chunks = 0;
  while (at < data.size()) {
    const size_t n = next_content_cut(bytes + at, data.size() - at, kChunk);
    ASSERT_LT(chunks, cut.chunks.size());
    EXPECT_EQ(cut.chunks[chunks].size, static_cast<int64_t>(n));
    EXPECT_TRUE(cut.chunks[chunks].sha == test::sha256_raw(data.substr(at, n))) << "chunk " << chunks;
    for (size_t in = 0; in < n;) {
      const size_t m = next_content_cut(bytes + at + in, n - in, kPiece);
      ASSERT_LT(piece, cut.pieces.size());
      EXPECT_EQ(cut.pieces[piece].size, static_cast<int64_t>(m));
      EXPECT_TRUE(cut.pieces[piece].sha == test::sha256_raw(data.substr(at + in, m))) << "piece " << piece;
      in += m;
      ++piece;
    }
    at += n;
    ++chunks;
  }
  EXPECT_EQ(chunks, cut.chunks.size());
  EXPECT_EQ(piece, cut.pieces.size());

  // The whole file as one chunk: no chunk list, pieces over the whole file.
  ASSERT_TRUE(file_cut_compute(path, 0, kPiece, kAlways, &cut));
  EXPECT_TRUE(cut.chunks.empty());
  int64_t sum = 0;
  for (const CutPart& p : cut.pieces) sum += p.size;
  EXPECT_EQ(sum, static_cast<int64_t>(data.size()));

  // Stopped, or nothing to read: no cut.
  EXPECT_FALSE(file_cut_compute(path, kChunk, kPiece, [] { return false; }, &cut));
  EXPECT_TRUE(cut.chunks.empty() && cut.pieces.empty());
  EXPECT_FALSE(file_cut_compute(dir.sub("missing"), kChunk, kPiece, kAlways, &cut));
}

FileCut small_cut() {
  FileCut cut;
  cut.chunkSize = 8192;
  cut.pieceSize = 4096;
  cut.fileSize = 10000;
  cut.chunks = {{6000, test::sha256_raw("a")}, {4000, test::sha256_raw("b")}};
  cut.pieces = {{4000, test::sha256_raw("p")}, {2000, test::sha256_raw("q")}, {4000, test::sha256_raw("r")}};
  return cut;
}

// A record read back is the cut written; one that is damaged or does not add up is no
// record at all (the file is then cut again).
TEST(FileCut, RecordsReadBackExactlyAndRefuseDamage) {
  const std::string good = file_cut_encode(small_cut());
  FileCut back;
  ASSERT_TRUE(file_cut_decode(good, &back));
  EXPECT_EQ(file_cut_encode(back), good);
  EXPECT_EQ(back.chunks.size(), 2u);
  EXPECT_TRUE(back.pieces[1].sha == test::sha256_raw("q"));

  struct Case {
    const char* name;
    std::function<void(FileCut&)> change;  // a consistent record of another cut
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"one byte of a digest flipped", nullptr, [](std::string& s) { s[60] ^= 1; }},
      {"cut short", nullptr, [](std::string& s) { s.resize(s.size() - 1); }},
      {"one byte more", nullptr, [](std::string& s) { s += 'x'; }},
      {"other magic", nullptr, [](std::string& s) { s[0] = 'X'; }},
      {"piece across a chunk boundary", [](FileCut& c) { c.pieces = {{4000, {}}, {4000, {}}, {2000, {}}}; }, nullptr},
      {"pieces short of the file", [](FileCut& c) { c.pieces.pop_back(); }, nullptr},
      {"chunks past the file", [](FileCut& c) { c.fileSize = 9999; }, nullptr},
      {"piece larger than its cut", [](FileCut& c) { c.pieceSize = 3999; }, nullptr},
      {"pieces without a piece size", [](FileCut& c) { c.pieceSize = 0; }, nullptr},
      {"neither chunks nor pieces", [](FileCut& c) { c.chunks.clear(), c.pieces.clear(), c.chunkSize = 0; }, nullptr},
      {"empty piece", [](FileCut& c) { c.pieces = {{4000, {}}, {0, {}}, {2000, {}}, {4000, {}}}; }, nullptr},
  };
  for (const Case& tc : cases) {
    FileCut cut = small_cut();
    if (tc.change) tc.change(cut);
    std::string bytes = file_cut_encode(cut);
    if (tc.damage) tc.damage(bytes);
    EXPECT_FALSE(file_cut_decode(bytes, &back)) << tc.name;
    EXPECT_TRUE(back.chunks.empty() && back.pieces.empty()) << tc.name;
  }
}

// Records are found under the file's digest and the cut parameters only, and pruning
// keeps exactly the files still listed.
TEST(FileCut, CacheFindsRecordsByDigestAndParametersAndPrunes) {
  test::TempDir dir;
  const std::string a = test::sha256_hex("a"), b = test::sha256_hex("b");
  const FileCut cut = small_cut();
  ASSERT_TRUE(piece_cache_store(dir.path(), a.c_str(), cut));
  ASSERT_TRUE(piece_cache_store(dir.path(), b.c_str(), cut));
  FileCut got;
  EXPECT_TRUE(piece_cache_load(dir.path(), a.c_str(), 8192, 4096, &got));
  EXPECT_EQ(file_cut_encode(got), file_cut_encode(cut));
  EXPECT_FALSE(piece_cache_load(dir.path(), a.c_str(), 8192, 8192, &got));
  EXPECT_FALSE(piece_cache_load(dir.path(), a.c_str(), 0, 4096, &got));
  EXPECT_FALSE(piece_cache_load(dir.path(), test::sha256_hex("c").c_str(), 8192, 4096, &got));

  piece_cache_prune(dir.path(), {b.c_str()});
  EXPECT_FALSE(piece_cache_load(dir.path(), a.c_str(), 8192, 4096, &got));
  EXPECT_TRUE(piece_cache_load(dir.path(), b.c_str(), 8192, 4096, &got));
}

}  // namespace
}  // namespace kex
