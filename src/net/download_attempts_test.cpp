// The attempts of one download unit over two scripted hosts, the single commit between a
// primary and its hedged copy, and the joining of split files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/download_attempts.h"
#include "net/http.h"
#include "support/digests.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::FaultRoute;
using test::FaultServer;
using test::read_text;
using test::TempDir;
using test::write_text;

// Builds n deterministic bytes from the index and the seed. The tests pass a second seed to get a
// body of the same length but different bytes, which passes the size check and is meant to fail
// the digest.
std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// Any negative size counts as absent, so this is true for an empty file as well.
bool exists(const std::string& path) { return fs_file_size(path.c_str()) >= 0; }

// Two hosts serving the same channel, as base URLs 0 and 1 of a session.
struct TwoHosts {
  // host[i] serves base URL i, so a preferredBase value of 0 or 1 in the tests names host[0] or
  // host[1].
  FaultServer host[2];
  UpdateSession session;
  TwoHosts() {
    for (int i = 0; i < 2; ++i) {
      std::snprintf(session.baseUrls[i], sizeof session.baseUrls[i], "%s", host[i].url("").c_str());
    }
    session.baseUrlCount = 2;
  }
};

// The size always comes from the body, so it matches what the hosts serve. With verify false the
// digest is left empty and verify is 0.
void describe(DownloadWorkItem* w, const char* remote, const std::string& local, const std::string& body,
              bool verify) {
  w->remotePath = remote;
  w->localPath = local;
  w->size = static_cast<int64_t>(body.size());
  std::snprintf(w->sha256, sizeof w->sha256, "%s", verify ? test::sha256_hex(body).c_str() : "");
  w->verify = verify ? 1 : 0;
}

TEST(DownloadAttemptsTest, HostsAreRotatedAndDeadHostsSkipped) {
  const std::string body = pattern(70000);
  const std::string corrupt = pattern(70000, 7);
  // requests holds the expected count per host, and preferredAfter holds the preferredBase
  // expected afterwards. For example, in "starts on the preferred host" the unit starts with 1,
  // host[1] answers 500, host[0] serves the body, each host gets one request, and 0 is kept.
  struct Row {
    const char* name;
    FaultRoute route[2];
    int preferred;  // preferredBase when the unit starts
    bool verify;
    int result;
    const char* message;
    int requests[2];
    int preferredAfter;
  };
  const Row rows[] = {
      {"403 on the first host", {{.status = 403}, {.body = body}}, 0, false, 1, "", {1, 1}, 1},
      {"starts on the preferred host", {{.body = body}, {.status = 500}}, 1, false, 1, "", {1, 1}, 0},
      {"wrong digest, then the other host", {{.body = corrupt}, {.body = body}}, 0, true, 1, "", {1, 1}, 1},
      // Both hosts dead after one request each: the remaining attempts are skipped at once.
      {"404 everywhere", {{.status = 404}, {.status = 404}}, 0, false, 0, "分块下载失败（状态 404）", {1, 1}, 0},
      {"dead hosts, verified unit", {{.status = 404}, {.status = 403}}, 0, true, 0,
       "资源文件下载校验失败（状态 403）", {1, 1}, 0},
  };
  // Hosts, directory and job are rebuilt for each row, so request counts and preferredBase never
  // carry over from one row to the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoHosts hosts;
    for (int i = 0; i < 2; ++i) hosts.host[i].set_route("/simple/releases/c.part", row.route[i]);
    TempDir dir;
    DownloadJob job(&hosts.session);
    job.preferredBase.store(row.preferred);
    DownloadWorkItem w;
    describe(&w, "simple/releases/c.part", dir.sub("c.part"), body, row.verify);

    // A return of 1 is expected exactly when errorSet stays 0; errorMessage stays empty on
    // success.
    EXPECT_EQ(row.result, download_work_item(&job, &w, false, nullptr));
    EXPECT_STREQ(row.message, job.errorMessage);
    EXPECT_EQ(row.result, job.errorSet.load() == 0 ? 1 : 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(row.requests[i], hosts.host[i].requests("/simple/releases/c.part"));
    EXPECT_EQ(row.preferredAfter, job.preferredBase.load());
    // read_text is expected to yield "<missing>" for an absent file, so a failed unit must leave
    // nothing under the final name.
    EXPECT_EQ(row.result == 1 ? body : "<missing>", read_text(w.localPath));
    EXPECT_FALSE(exists(w.localPath + ".pending"));  // wrong digests are not kept
    if (row.result == 1) {
      // In the wrong-digest row both hosts deliver 70000 bytes, yet progress must end at 70000:
      // the discarded attempt's bytes are not left counted.
      EXPECT_EQ(body.size(), static_cast<size_t>(job.progressBytes.load()));
    }
  }
}

// A 3 MiB body gives both the primary and the hedge time to overlap. The two threads share one job
// and one work item, and only the third argument tells them apart.
TEST(DownloadAttemptsTest, PrimaryAndHedgeCommitExactlyOnce) {
  const std::string body = pattern(3 * 1024 * 1024);
  TwoHosts hosts;
  for (FaultServer& h : hosts.host) h.set_body("/simple/releases/big.part", body);
  TempDir dir;
  // Many rounds, so that both orders and both "finished together" and "stopped midway"
  // interleavings occur.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    DownloadJob job(&hosts.session);
    DownloadWorkItem w;
    // A fresh path each round, so an earlier round's finished file cannot be taken as already
    // complete.
    describe(&w, "simple/releases/big.part", dir.sub("big" + std::to_string(round) + ".part"), body, true);
    int committed[2] = {0, 0};
    std::thread primary([&] {
      committed[0] = download_work_item(&job, &w, false, nullptr);
      // Releases the HTTP handles this thread used before the thread ends.
      http_release_thread_handles();
    });
    std::thread hedge([&] {
      committed[1] = download_work_item(&job, &w, true, nullptr);
      http_release_thread_handles();
    });
    primary.join();
    hedge.join();
    // Exactly one of the two calls may report the commit.
    EXPECT_EQ(1, committed[0] + committed[1]);
    EXPECT_EQ(0, job.errorSet.load()) << job.errorMessage;
    EXPECT_EQ(body, read_text(w.localPath));
    EXPECT_FALSE(exists(w.localPath + ".pending"));
    EXPECT_FALSE(exists(w.localPath + ".hedge"));
    EXPECT_EQ(body.size(), static_cast<size_t>(job.progressBytes.load()));  // never counted twice
  }
}

// Bytes 4000-7999 of the 10000-byte "big.bin", as the second part of a split file.
void make_middle_part_of_big_bin(DownloadWorkItem* part, const TempDir& dir, SplitFile* file) {
  // The range is inclusive: 7999 - 4000 + 1 = 4000 bytes, hence size 4000.
  part->remotePath = "big.bin";
  part->localPath = dir.sub("big.bin.s0001.part");
  part->rangeStart = 4000;
  part->rangeEnd = 7999;
  part->size = 4000;
  part->splitFile = file;
}

TEST(DownloadAttemptsTest, APartWhoseRangeIsIgnoredIsReportedNotFailed) {
  const std::string body = pattern(10000);
  TwoHosts hosts;
  // Both hosts answer with the whole 10000-byte body. With an explicit range end, the file sink
  // refuses a 200 answer as DL_RANGE_IGNORED.
  for (FaultServer& h : hosts.host) h.set_route("/big.bin", {.body = body, .ignoreRanges = true});
  TempDir dir;
  DownloadJob job(&hosts.session);
  SplitFile file;
  DownloadWorkItem part;
  make_middle_part_of_big_bin(&part, dir, &file);
  // A 10-byte partial copy is planted so the test can check that it is removed, not resumed.
  write_text(part.localPath + ".pending", body.substr(4000, 10));

  int32_t unsupported = 0;
  // This is expected to fail without setting errorSet, reporting through the out-flag instead. The
  // single request asserted below means the other host is not tried.
  EXPECT_EQ(0, download_work_item(&job, &part, false, &unsupported));
  EXPECT_EQ(1, unsupported);
  EXPECT_EQ(0, job.errorSet.load());
  EXPECT_FALSE(exists(part.localPath + ".pending"));
  EXPECT_FALSE(exists(part.localPath));
  EXPECT_EQ(1, hosts.host[0].requests("/big.bin") + hosts.host[1].requests("/big.bin"));
}

// The primary's host ignores ranges but answers late; meanwhile the hedged copy on the
// other host has committed the part. That part is on disk and its file may be joining:
// giving the split file up now would delete the parts under the join, or fetch a file
// that was already counted once more.
TEST(DownloadAttemptsTest, APartCommittedByItsHedgeIsNotGivenUpForAnIgnoredRange) {
  const std::string body = pattern(10000);
  TwoHosts hosts;
  hosts.host[0].set_route("/big.bin",
                          {.body = body, .ignoreRanges = true, .headDelay = std::chrono::milliseconds(2000)});
  hosts.host[1].set_body("/big.bin", body);
  TempDir dir;
  DownloadJob job(&hosts.session);
  SplitFile file;
  DownloadWorkItem part;
  make_middle_part_of_big_bin(&part, dir, &file);

  // Starts at -1 so the test can see that the primary writes 0 here.
  int32_t unsupported = -1;
  int primary_result = -1;
  std::thread primary([&] {
    primary_result = download_work_item(&job, &part, false, &unsupported);
    http_release_thread_handles();
  });
  while (hosts.host[0].requests("/big.bin") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(1, download_work_item(&job, &part, true, nullptr));
  http_release_thread_handles();
  primary.join();

  EXPECT_EQ(0, primary_result);
  EXPECT_EQ(0, unsupported);
  EXPECT_EQ(0, job.errorSet.load()) << job.errorMessage;
  // Only bytes 4000-7999 may be on disk, not the whole 10000 that host[0] sends.
  EXPECT_EQ(body.substr(4000, 4000), read_text(part.localPath));
  EXPECT_FALSE(exists(part.localPath + ".pending"));
  EXPECT_FALSE(exists(part.localPath + ".hedge"));
}

TEST(DownloadAttemptsTest, SplitFilesJoinOnlyWhenEveryPartIsWhole) {
  const std::string body = pattern(9000);
  enum Fault { kNone, kMissingThird, kShortSecond, kWrongDigest };
  struct Row {
    const char* name;
    Fault fault;
    int result;
    const char* message;
  };
  const Row rows[] = {
      {"all parts", kNone, 1, ""},
      {"third part missing", kMissingThird, 0, "分片组装失败，请重试"},
      {"second part short", kShortSecond, 0, "分片组装失败，请重试"},
      {"digest differs", kWrongDigest, 0, "分片组装校验失败"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    UpdateSession session;
    DownloadJob job(&session);
    SplitFile file;
    describe(&file, "big.bin", dir.sub("out/big.bin"), body, true);
    // Changes the first hex digit of the expected digest, keeping its length, so only the digest
    // check can fail.
    if (row.fault == kWrongDigest) file.sha256[0] = file.sha256[0] == 'a' ? 'b' : 'a';
    DownloadWorkItem parts[3];
    for (int i = 0; i < 3; ++i) {
      // Three parts of 3000 bytes make up the 9000-byte body.
      parts[i].localPath = dir.sub("big.bin.s000" + std::to_string(i) + ".part");
      parts[i].size = 3000;
      file.parts.push_back(&parts[i]);
      std::string content = body.substr(static_cast<size_t>(i) * 3000, 3000);
      // The second part becomes 2999 bytes against a declared size of 3000.
      if (i == 1 && row.fault == kShortSecond) content.pop_back();
      if (!(i == 2 && row.fault == kMissingThird)) write_text(parts[i].localPath, content);
      // A stale partial copy is placed beside every part; each row expects it removed.
      write_text(parts[i].localPath + ".pending", "left by an earlier attempt");
    }
    file.partCount = 3;

    EXPECT_EQ(row.result, split_file_assemble(&job, &file));
    EXPECT_STREQ(row.message, job.errorMessage);
    EXPECT_EQ(row.result == 1 ? body : "<missing>", read_text(file.localPath));
    EXPECT_FALSE(exists(file.localPath + ".pending"));
    for (const DownloadWorkItem& p : parts) {
      EXPECT_FALSE(exists(p.localPath)) << p.localPath;  // joined, or useless now
      EXPECT_FALSE(exists(p.localPath + ".pending")) << p.localPath;
    }
  }
}

// The join runs ahead of the last part: each part that lands next in order is appended at
// once, whatever order the parts land in and however many threads land them.
TEST(DownloadAttemptsTest, SplitFilesJoinAsTheirPartsLand) {
  constexpr int kParts = 6;
  constexpr size_t kPart = 2000;
  // 6 × 2000 − 500 = 11500 bytes, so the last part holds only 1500; substr clamps it.
  const std::string body = pattern(kParts * kPart - 500, 7);
  struct Fixture {
    TempDir dir;
    UpdateSession session;
    DownloadJob job{&session};
    SplitFile file;
    DownloadWorkItem parts[kParts];
    Fixture(const std::string& body, int short_part) {
      describe(&file, "big.bin", dir.sub("out/big.bin"), body, true);
      for (int i = 0; i < kParts; ++i) {
        parts[i].localPath = dir.sub("big.bin.s000" + std::to_string(i) + ".part");
        std::string content = body.substr(static_cast<size_t>(i) * kPart, kPart);
        // The size is taken before any byte is dropped, so the short part ends one byte below its
        // declared size.
        parts[i].size = static_cast<int64_t>(content.size());
        parts[i].partIndex = static_cast<uint32_t>(i);
        if (i == short_part) content.pop_back();
        write_text(parts[i].localPath, content);
        file.parts.push_back(&parts[i]);
      }
      file.partCount = kParts;
      // One landing flag per part, indexed by partIndex.
      file.partLanded = std::make_unique<std::atomic<int32_t>[]>(kParts);
    }
    // The join in progress is the output name plus ".pending".
    std::string joined() const { return read_text(file.localPath + ".pending"); }
  };

  {
    SCOPED_TRACE("one thread, out of order");
    Fixture f(body, -1);
    const int order[kParts] = {2, 0, 1, 5, 3, 4};
    // Trace: part 2 lands first while part 0 is absent, so nothing is joined and no pending file
    // exists. Part 0 then joins 1 part, and part 1 joins parts 1 and 2 for 3. Part 5 waits, part 3
    // makes 4, and part 4 brings in 4 and 5 for 6.
    const size_t prefix_after[kParts] = {0, 1, 3, 3, 4, 6};  // parts joined after each landing
    for (int k = 0; k < kParts; ++k) {
      ASSERT_EQ(1, split_file_part_landed(&f.job, &f.file, static_cast<uint32_t>(order[k])));
      // For the last step, 6 × 2000 = 12000 is clamped to the 11500-byte body.
      const std::string want = body.substr(0, std::min(body.size(), prefix_after[k] * kPart));
      EXPECT_TRUE((prefix_after[k] == 0 ? "<missing>" : want) == f.joined()) << "after part " << order[k];
    }
    // The flag is set before split_file_assemble, as in each case here that finishes the join.
    f.file.assembling.store(1);
    EXPECT_EQ(1, split_file_assemble(&f.job, &f.file));
    EXPECT_TRUE(body == read_text(f.file.localPath));
    EXPECT_FALSE(exists(f.file.localPath + ".pending"));
    for (const DownloadWorkItem& p : f.parts) EXPECT_FALSE(exists(p.localPath));
  }
  {
    SCOPED_TRACE("one thread per part");
    for (int round = 0; round < 20; ++round) {
      Fixture f(body, -1);
      std::vector<std::thread> threads;
      // Threads start from the last part downwards across 20 rounds, so landings often arrive out
      // of order.
      for (int i = kParts - 1; i >= 0; --i) {
        threads.emplace_back([&f, i] { split_file_part_landed(&f.job, &f.file, static_cast<uint32_t>(i)); });
      }
      for (std::thread& t : threads) t.join();
      f.file.assembling.store(1);
      ASSERT_EQ(1, split_file_assemble(&f.job, &f.file)) << f.job.errorMessage;
      ASSERT_TRUE(body == read_text(f.file.localPath));
    }
  }
  {
    SCOPED_TRACE("a short part fails the join when it lands");
    Fixture f(body, 1);
    EXPECT_EQ(1, split_file_part_landed(&f.job, &f.file, 0));
    // The short part fails at once. The join, part 0 (already appended) and the parts still
    // waiting are all expected to be gone.
    EXPECT_EQ(0, split_file_part_landed(&f.job, &f.file, 1));
    EXPECT_STREQ("分片组装失败，请重试", f.job.errorMessage);
    EXPECT_FALSE(exists(f.file.localPath + ".pending"));
    for (const DownloadWorkItem& p : f.parts) EXPECT_FALSE(exists(p.localPath));
  }
  {
    SCOPED_TRACE("dropped join");
    Fixture f(body, -1);
    EXPECT_EQ(1, split_file_part_landed(&f.job, &f.file, 0));
    EXPECT_EQ(1, split_file_part_landed(&f.job, &f.file, 1));
    EXPECT_TRUE(body.substr(0, 2 * kPart) == f.joined());
    // After the join is dropped, later landings still return 1 but must not recreate the pending
    // file or set an error.
    split_file_drop_join(&f.file);
    EXPECT_FALSE(exists(f.file.localPath + ".pending"));
    EXPECT_EQ(1, split_file_part_landed(&f.job, &f.file, 2));
    EXPECT_FALSE(exists(f.file.localPath + ".pending"));  // the whole file's download owns the name now
    EXPECT_STREQ("", f.job.errorMessage);
  }
}

}  // namespace
}  // namespace kex
