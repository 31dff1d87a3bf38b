// Attempts that have to wait: back-off between retries of one host, and a host abandoned
// for being too slow. Each case takes a few seconds; they are labelled slow.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/download_attempts.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::FaultRoute;
using test::FaultServer;
using test::read_text;
using test::TempDir;

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

void add_base(UpdateSession* s, const FaultServer& server) {
  std::snprintf(s->baseUrls[s->baseUrlCount], sizeof s->baseUrls[0], "%s", server.url("").c_str());
  ++s->baseUrlCount;
}

TEST(DownloadAttemptsSlowTest, ACorruptBodyIsRetriedThenReportedWithStatusMinus12) {
  const std::string body = pattern(50000);
  FaultServer server;
  server.set_body("/c.part", pattern(50000, 9));  // right length, wrong bytes
  UpdateSession session;
  add_base(&session, server);
  TempDir dir;
  DownloadJob job(&session);
  DownloadWorkItem w;
  w.remotePath = "c.part";
  w.localPath = dir.sub("c.part");
  w.size = 50000;
  w.verify = 1;
  sha256_hex_of_buffer(body.data(), body.size(), w.sha256);

  EXPECT_EQ(0, download_work_item(&job, &w, false, nullptr));
  EXPECT_STREQ("资源文件下载校验失败（状态 -12）", job.errorMessage);
  EXPECT_EQ(3, server.requests("/c.part"));  // three rounds over the one host
  EXPECT_EQ(-1, fs_file_size((w.localPath + ".pending").c_str()));
  EXPECT_EQ(-1, fs_file_size(w.localPath.c_str()));
}

TEST(DownloadAttemptsSlowTest, ASlowHostIsLeftForTheNextOne) {
  const std::string body = pattern(600000);  // large enough to be judged
  FaultServer slow;
  FaultServer fast;
  slow.set_route("/c.part", {.body = body, .bytesPerSecond = 16 * 1024});
  fast.set_body("/c.part", body);
  UpdateSession session;
  add_base(&session, slow);
  add_base(&session, fast);
  TempDir dir;
  DownloadJob job(&session);
  DownloadWorkItem w;
  w.remotePath = "c.part";
  w.localPath = dir.sub("c.part");
  w.size = 600000;

  EXPECT_EQ(1, download_work_item(&job, &w, false, nullptr)) << job.errorMessage;
  EXPECT_EQ(body, read_text(w.localPath));
  EXPECT_EQ(1, slow.requests("/c.part"));
  EXPECT_EQ(1, fast.requests("/c.part"));
  // The fast host resumed what the slow one had delivered.
  EXPECT_TRUE(fast.last_request("/c.part")->header("Range").has_value());
  EXPECT_EQ(1, job.preferredBase.load());
}

}  // namespace
}  // namespace kex
