#include "update/content_cuts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs/sha256.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::TempDir;
using test::write_text;

std::string noise(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

struct Piece {
  int64_t off;
  int64_t size;
  std::string sha;  // hex
  int32_t chunk;
  bool operator==(const Piece&) const = default;
};

std::string hex(const uint8_t* sha) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += digits[sha[i] >> 4];
    s += digits[sha[i] & 15];
  }
  return s;
}

std::vector<Piece> cut_file(const std::string& path, int64_t chunk, int64_t piece) {
  std::vector<Piece> out;
  std::string err;
  bool ok = cut_file_pieces(
      path.c_str(), chunk, piece,
      [&](int64_t off, int64_t size, const uint8_t* sha, int32_t c) {
        out.push_back({off, size, hex(sha), c});
        return true;
      },
      &err);
  EXPECT_TRUE(ok) << err;
  return out;
}

// The same cuts made the plain way, over the whole file in memory.
std::vector<Piece> cut_in_memory(const std::string& data, size_t chunk, size_t piece) {
  std::vector<Piece> out;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  int32_t index = 0;
  for (size_t at = 0; at < data.size(); ++index) {
    size_t chunk_len = chunk ? next_content_cut(p + at, data.size() - at, chunk) : data.size();
    for (size_t in = 0; in < chunk_len;) {
      size_t len = next_content_cut(p + at + in, chunk_len - in, piece);
      char digest[SHA256_HEX_SIZE];
      sha256_hex_of_buffer(p + at + in, len, digest);
      out.push_back({static_cast<int64_t>(at + in), static_cast<int64_t>(len), digest, index});
      in += len;
    }
    at += chunk_len;
  }
  return out;
}

// The streamed pass holds a chunk (or, for whole-file cutting, a window of a few pieces),
// so files many times that size show whether pieces are carried correctly across refills.
TEST(ContentCuts, StreamedCutsEqualTheCutsOfTheWholeFileInMemory) {
  TempDir t;
  // Runs of zeros cut at the hard limit, noise by content: both across refills.
  std::string data = noise(1500000, 1) + std::string(300000, '\0') + noise(1700001, 2);
  write_text(t.sub("f"), data);
  struct Case {
    int64_t chunk, piece;
  } cases[] = {{0, 4096}, {0, 65536}, {65536, 4096}, {262144, 16384}, {4096, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunk) + "/" + std::to_string(c.piece));
    std::vector<Piece> got = cut_file(t.sub("f"), c.chunk, c.piece);
    ASSERT_EQ(cut_in_memory(data, static_cast<size_t>(c.chunk), static_cast<size_t>(c.piece)), got);
    ASSERT_GT(got.size(), 20u);
    EXPECT_EQ(static_cast<int64_t>(data.size()), got.back().off + got.back().size);
  }
}

// An edit changes only the pieces around it; everything behind it is cut on the same bytes
// as before, whether bytes were overwritten, inserted or deleted.
TEST(ContentCuts, CutsSurviveAnEdit) {
  TempDir t;
  const std::string old = noise(3 << 20, 7);
  write_text(t.sub("old"), old);
  struct Edit {
    const char* name;
    size_t at;
    size_t remove;
    size_t insert;
  } edits[] = {
      {"overwrite near the start", 1000, 3000, 3000},   {"overwrite in the middle", 1500000, 16384, 16384},
      {"overwrite near the end", old.size() - 500, 100, 100}, {"insert near the start", 10, 0, 1024},
      {"insert in the middle", 1600000, 0, 1},          {"insert near the end", old.size() - 9000, 0, 70000},
      {"delete near the start", 0, 5000, 0},            {"delete in the middle", 1234567, 40000, 0},
      {"delete near the end", old.size() - 2, 2, 0},
  };
  struct Cuts {
    int64_t chunk, piece;
    size_t changed_at_most;  // pieces of the new file found nowhere in the old one
  } cuts[] = {{0, 65536, 3}, {262144, 16384, 6}};
  for (const Cuts& c : cuts) {
    std::set<std::string> before;
    for (const Piece& p : cut_file(t.sub("old"), c.chunk, c.piece)) before.insert(p.sha);
    for (const Edit& e : edits) {
      SCOPED_TRACE(std::string(e.name) + " chunk " + std::to_string(c.chunk));
      std::string now = old.substr(0, e.at) + noise(e.insert, 99) + old.substr(e.at + e.remove);
      write_text(t.sub("new"), now);
      std::vector<Piece> after = cut_file(t.sub("new"), c.chunk, c.piece);
      size_t fresh = 0;
      for (const Piece& p : after) fresh += before.count(p.sha) ? 0 : 1;
      EXPECT_LE(fresh, c.changed_at_most + e.insert / static_cast<size_t>(c.piece / 4)) << "of " << after.size();
    }
  }
}

TEST(ContentCuts, ReportsWhatCannotBeReadAndStopsWhenAsked) {
  TempDir t;
  std::string err;
  auto never = [](int64_t, int64_t, const uint8_t*, int32_t) { return true; };
  EXPECT_FALSE(cut_file_pieces(t.sub("missing").c_str(), 0, 4096, never, &err));
  EXPECT_NE(std::string::npos, err.find("cannot open")) << err;
  // A directory opens on some systems but never reads.
  err.clear();
  EXPECT_FALSE(cut_file_pieces(t.path().c_str(), 65536, 4096, never, &err));
  EXPECT_FALSE(err.empty());

  write_text(t.sub("f"), noise(200000, 3));
  int calls = 0;
  err.clear();
  EXPECT_FALSE(cut_file_pieces(
      t.sub("f").c_str(), 65536, 4096, [&](int64_t, int64_t, const uint8_t*, int32_t) { return ++calls < 3; }, &err));
  EXPECT_EQ(3, calls);
  EXPECT_TRUE(err.empty());
}

}  // namespace
}  // namespace kex
