// Hedging: an idle worker duplicates a large unit that has been crawling for eight seconds
// on another host. Labelled slow for the eight seconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/download_scheduler.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::FaultServer;
using test::read_text;
using test::TempDir;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

struct Last {
  int64_t done = -1;
  int64_t total = 0;
  bool overshoot = false;
};

void take(int32_t, int64_t done, int64_t total, double, double, int32_t, int32_t, const char*, void* data) {
  auto* last = static_cast<Last*>(data);
  if (done > total) last->overshoot = true;
  last->done = done;
  last->total = total;
}

TEST(DownloadSchedulerSlowTest, AStragglerIsHedgedOnTheOtherHostAndCommittedOnce) {
  const std::string body = pattern(5 * 1024 * 1024);  // whole (below 6 MiB), hedgeable
  FaultServer crawling;  // base 0, where the primary starts
  FaultServer fast;
  crawling.set_route("/simple/releases/c.part", {.body = body, .bytesPerSecond = 128 * 1024});
  fast.set_body("/simple/releases/c.part", body);
  UpdateSession session;
  std::snprintf(session.baseUrls[0], sizeof session.baseUrls[0], "%s", crawling.url("").c_str());
  std::snprintf(session.baseUrls[1], sizeof session.baseUrls[1], "%s", fast.url("").c_str());
  session.baseUrlCount = 2;
  TempDir dir;
  std::vector<DownloadRequest> requests(1);
  requests[0].remotePath = "simple/releases/c.part";
  requests[0].localPath = dir.sub("c.part");
  requests[0].size = static_cast<int64_t>(body.size());
  requests[0].verify = 1;
  sha256_hex_of_buffer(body.data(), body.size(), requests[0].sha256);

  Last last;
  char err[512] = "";
  ASSERT_EQ(1, download_files(&session, requests.data(), 1, 0, requests[0].size, 0, 1, "下载", take, &last, err,
                              sizeof err))
      << err;
  EXPECT_EQ(body, read_text(dir.sub("c.part")));
  EXPECT_EQ(1, crawling.requests("/simple/releases/c.part"));
  EXPECT_EQ(1, fast.requests("/simple/releases/c.part"));
  // The loser leaves nothing behind: neither the hedge file nor a pending copy nobody needs.
  std::vector<FsDirEntry> left;
  ASSERT_TRUE(fs_list_directory(dir.path().c_str(), &left));
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ("c.part", left[0].name);
  EXPECT_FALSE(last.overshoot);
  EXPECT_EQ(last.total, last.done);
}

// The same for a range of a larger remote file: the duplicate asks the other host for the
// same bytes.
TEST(DownloadSchedulerSlowTest, AStragglingOffsetRequestIsHedgedForTheSameRange) {
  const std::string chunk = pattern(12 * 1024 * 1024);
  const int64_t offset = 3 * 1024 * 1024 + 17;
  const int64_t size = 5 * 1024 * 1024;
  const std::string want = chunk.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
  FaultServer crawling;
  FaultServer fast;
  crawling.set_route("/simple/assets/c.chunk", {.body = chunk, .bytesPerSecond = 128 * 1024});
  fast.set_body("/simple/assets/c.chunk", chunk);
  UpdateSession session;
  std::snprintf(session.baseUrls[0], sizeof session.baseUrls[0], "%s", crawling.url("").c_str());
  std::snprintf(session.baseUrls[1], sizeof session.baseUrls[1], "%s", fast.url("").c_str());
  session.baseUrlCount = 2;
  TempDir dir;
  std::vector<DownloadRequest> requests(1);
  requests[0].remotePath = "simple/assets/c.chunk";
  requests[0].localPath = dir.sub("piece");
  requests[0].size = size;
  requests[0].remoteOffset = offset;
  sha256_hex_of_buffer(want.data(), want.size(), requests[0].sha256);

  Last last;
  char err[512] = "";
  ASSERT_EQ(1, download_files(&session, requests.data(), 1, 0, size, 0, 1, "下载", take, &last, err, sizeof err))
      << err;
  EXPECT_TRUE(read_text(dir.sub("piece")) == want);
  EXPECT_EQ(0, requests[0].rangeFailed);
  const std::string range = "bytes=3145745-8388624";
  // The crawling host was probed (HEAD) and asked for the range; the fast one only asked.
  EXPECT_EQ(2, crawling.requests("/simple/assets/c.chunk"));
  EXPECT_EQ(range, crawling.last_request("/simple/assets/c.chunk")->header("Range").value_or(""));
  EXPECT_EQ(1, fast.requests("/simple/assets/c.chunk"));
  EXPECT_EQ(range, fast.last_request("/simple/assets/c.chunk")->header("Range").value_or(""));
  std::vector<FsDirEntry> left;
  ASSERT_TRUE(fs_list_directory(dir.path().c_str(), &left));
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ("piece", left[0].name);
  EXPECT_FALSE(last.overshoot);
  EXPECT_EQ(last.total, last.done);
}

}  // namespace
}  // namespace kex
