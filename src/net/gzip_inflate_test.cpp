// Streamed gzip decoding: what the transports run a compressed body through.
#include "net/gzip_inflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/gzip_text.h"

namespace kex {
namespace {

struct Collected {
  std::string text;
  size_t stop_after = std::string::npos;  // refuse the block that would pass this length
};

bool collect(const void* data, size_t n, void* user) {
  Collected* c = static_cast<Collected*>(user);
  if (c->text.size() + n > c->stop_after) return false;
  c->text.append(static_cast<const char*>(data), n);
  return true;
}

// Feeds bytes in pieces of `step` (0: all at once).
GzipInflater::Status feed_all(GzipInflater* g, const std::string& bytes, size_t step, Collected* out) {
  if (step == 0) step = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += step) {
    const GzipInflater::Status st = g->feed(bytes.data() + at, std::min(step, bytes.size() - at), collect, out);
    if (st != GzipInflater::Status::kOk) return st;
  }
  return GzipInflater::Status::kOk;
}

TEST(GzipInflater, DecodesWholeBodiesAndTellsWhatIsWrongWithTheRest) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "entry " + std::to_string(i * 7919 % 1000) + "\n";
  const std::string gz = test::gzip_text(text);
  std::string corrupt = gz;
  corrupt[gz.size() / 2] ^= 0x55;
  std::string bad_crc = gz;
  bad_crc[gz.size() - 6] ^= 1;
  using S = GzipInflater::Status;
  struct Row {
    const char* name;
    std::string bytes;
    size_t step;
    S status;
    bool complete;
    std::string decoded;  // checked when complete
  } rows[] = {
      {"one feed", gz, 0, S::kOk, true, text},
      {"a byte at a time", gz, 1, S::kOk, true, text},
      {"two members", gz + test::gzip_text("tail"), 1000, S::kOk, true, text + "tail"},
      {"cut before its trailer", gz.substr(0, gz.size() - 4), 0, S::kOk, false, ""},
      {"cut mid-way", gz.substr(0, gz.size() / 2), 0, S::kOk, false, ""},
      {"nothing fed", "", 0, S::kOk, false, ""},
      {"damaged data", corrupt, 0, S::kCorrupt, false, ""},
      {"damaged checksum", bad_crc, 0, S::kCorrupt, false, ""},
      {"not gzip at all", text.substr(0, 100), 0, S::kCorrupt, false, ""},
      {"garbage after a member", gz + "garbage!", 0, S::kCorrupt, false, ""},
  };
  for (const Row& r : rows) {
    GzipInflater g;
    Collected out;
    EXPECT_EQ(r.status, feed_all(&g, r.bytes, r.step, &out)) << r.name;
    EXPECT_EQ(r.complete, g.complete()) << r.name;
    if (r.complete) {
      EXPECT_EQ(r.decoded, out.text) << r.name;
    }
  }
}

// A small body that decodes to a great deal: the receiver stops it at its limit, and the
// inflater has decoded no more than one block past what was taken.
TEST(GzipInflater, AReceiverThatStopsEndsTheDecoding) {
  const std::string bomb = test::gzip_text(std::string(16 << 20, '\0'), 9);
  GzipInflater g;
  Collected out;
  out.stop_after = 1 << 20;
  EXPECT_EQ(GzipInflater::Status::kStopped, feed_all(&g, bomb, 0, &out));
  EXPECT_LE(out.text.size(), size_t{1} << 20);
  EXPECT_GT(out.text.size(), size_t{1} << 19);
  const char more = 0;
  EXPECT_EQ(GzipInflater::Status::kStopped, g.feed(&more, 1, collect, &out));
  EXPECT_FALSE(g.complete());
}

}  // namespace
}  // namespace kex
