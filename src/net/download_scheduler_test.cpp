// The parallel download against the scripted server and against nginx: which files are
// split, what is resumed from disk, how a server that ignores ranges is handled, how
// errors and cancellation end a run, and what the progress reports say.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/download_scheduler.h"
#include "net/http.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::FaultRoute;
using test::FaultServer;
using test::NginxOptions;
using test::NginxServer;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr int64_t kMiB = 1024 * 1024;

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

bool exists(const std::string& path) { return fs_file_size(path.c_str()) >= 0; }

DownloadRequest request_for(const char* remote, const std::string& local, const std::string& body) {
  DownloadRequest r;
  r.remotePath = remote;
  r.localPath = local;
  r.size = static_cast<int64_t>(body.size());
  sha256_hex_of_buffer(body.data(), body.size(), r.sha256);
  r.verify = 1;
  return r;
}

void use_base(UpdateSession* s, const std::string& url) {
  std::snprintf(s->baseUrls[0], sizeof s->baseUrls[0], "%s", url.c_str());
  s->baseUrlCount = 1;
}

// Every report the monitor made, from whatever thread.
struct Reports {
  struct Report {
    int32_t stage;
    int64_t done, total;
    int32_t files, filesTotal;
    std::string text;
  };
  std::mutex lock;
  std::vector<Report> all;
  // Raises the session's cancel request once done reaches this many bytes.
  UpdateSession* cancelSession = nullptr;
  int64_t cancelAt = -1;

  static void take(int32_t stage, int64_t done, int64_t total, double, double, int32_t files,
                   int32_t files_total, const char* text, void* data) {
    auto* r = static_cast<Reports*>(data);
    std::lock_guard<std::mutex> guard(r->lock);
    r->all.push_back({stage, done, total, files, files_total, text ? text : "<null>"});
    if (r->cancelSession && r->cancelAt >= 0 && done >= r->cancelAt) session_set_cancel(r->cancelSession, true);
  }

  // Reports only move forward and never pass the totals.
  void expect_sane() {
    int64_t last = -1;
    for (const Report& r : all) {
      EXPECT_EQ(2, r.stage);
      EXPECT_LE(r.done, r.total);
      EXPECT_LE(r.files, r.filesTotal);
      EXPECT_GE(r.done, last);
      last = r.done;
    }
  }
};

// The totals are those of the requests plus what came before them, and extra bytes that
// other steps of the operation will add.
int run(UpdateSession* s, std::vector<DownloadRequest>* requests, Reports* reports, std::string* message,
        int64_t before = 0, int32_t files_before = 0, int64_t extra = 0) {
  int64_t total = before + extra;
  for (const DownloadRequest& r : *requests) total += r.size;
  char err[512] = "untouched";
  const int ok = download_files(s, requests->data(), static_cast<int32_t>(requests->size()), before, total,
                                files_before, files_before + static_cast<int32_t>(requests->size()), "下载",
                                Reports::take, reports, err, sizeof err);
  *message = err;
  return ok;
}

TEST(DownloadSchedulerTest, AnEmptyListReportsOnce) {
  UpdateSession session;
  Reports reports;
  char err[64] = "untouched";
  EXPECT_EQ(1, download_files(&session, nullptr, 0, 300, 1200, 3, 12, "下载", Reports::take, &reports, err,
                              sizeof err));
  ASSERT_EQ(1u, reports.all.size());
  EXPECT_EQ(300, reports.all[0].done);
  EXPECT_EQ(3, reports.all[0].files);
  EXPECT_EQ("下载", reports.all[0].text);
}

TEST(DownloadSchedulerTest, LargeFilesOfShortListsAreFetchedInFourMiBParts) {
  struct Row {
    const char* name;
    int count;
    int64_t size;
    bool firstPartOnDisk;
    int requests;          // HEAD probes and GETs together
    const char* lastRange;  // Range of the last request, "" for none
  };
  const Row rows[] = {
      {"twelve files are never split", 12, 6291456, false, 12, ""},
      {"eleven may be", 11, 6291456, false, 1 + 22, nullptr},
      {"below 6 MiB stays whole", 1, 6291455, false, 1, ""},
      // 4 MiB + 2 MiB; the first part is on disk already under its name.
      {"6 MiB is two parts", 1, 6291456, true, 1 + 1, "bytes=4194304-6291455"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body = pattern(static_cast<size_t>(row.size));
    FaultServer server;
    server.set_body("/simple/releases/big.zip", body);
    UpdateSession session;
    use_base(&session, server.url(""));
    TempDir dir;
    std::vector<DownloadRequest> requests;
    for (int i = 0; i < row.count; ++i) {
      requests.push_back(request_for("simple/releases/big.zip", dir.sub("out/f" + std::to_string(i)), body));
    }
    if (row.firstPartOnDisk) write_text(dir.sub("out/f0.s0000.part"), body.substr(0, 4194304));

    Reports reports;
    std::string message;
    ASSERT_EQ(1, run(&session, &requests, &reports, &message)) << message;
    EXPECT_EQ(row.requests, server.requests("/simple/releases/big.zip"));
    if (row.lastRange) {
      EXPECT_EQ(row.lastRange,
                server.last_request("/simple/releases/big.zip")->header("Range").value_or(""));
    }
    for (int i = 0; i < row.count; ++i) {
      const std::string f = dir.sub("out/f" + std::to_string(i));
      EXPECT_EQ(row.size, fs_file_size(f.c_str()));
      EXPECT_FALSE(exists(f + ".s0000.part"));
      EXPECT_FALSE(exists(f + ".s0001.part"));
    }
    EXPECT_EQ(body, read_text(dir.sub("out/f0")));
    reports.expect_sane();
    EXPECT_EQ(reports.all.back().total, reports.all.back().done);
    EXPECT_EQ(row.count, reports.all.back().files);
  }
}

TEST(DownloadSchedulerTest, WhatIsOnDiskIsNeverFetchedAgain) {
  const std::string a = pattern(200000, 1), b = pattern(300000, 2), c = pattern(400000, 3);
  FaultServer server;
  server.set_body("/a", a);
  server.set_body("/b", b);
  server.set_body("/c", c);
  UpdateSession session;
  use_base(&session, server.url(""));
  TempDir dir;
  write_text(dir.sub("a.pending"), a + "stale tail");  // longer than the file: useless
  write_text(dir.sub("b.pending"), b);                 // complete: only the rename is left
  write_text(dir.sub("c.pending"), c.substr(0, 150000));
  std::vector<DownloadRequest> requests = {request_for("a", dir.sub("a"), a), request_for("b", dir.sub("b"), b),
                                           request_for("c", dir.sub("c"), c)};
  Reports reports;
  std::string message;
  // The caller's total is short of the real bytes: the reports stop at it.
  ASSERT_EQ(1, run(&session, &requests, &reports, &message, 1000, 2, -400000)) << message;

  EXPECT_EQ(a, read_text(dir.sub("a")));
  EXPECT_EQ(b, read_text(dir.sub("b")));
  EXPECT_EQ(c, read_text(dir.sub("c")));
  EXPECT_EQ(1, server.requests("/a"));
  EXPECT_FALSE(server.last_request("/a")->header("Range").has_value());
  EXPECT_EQ(0, server.requests("/b"));
  EXPECT_EQ("bytes=150000-", server.last_request("/c")->header("Range").value_or(""));
  // Sorted largest first, in place.
  EXPECT_EQ(dir.sub("c"), requests[0].localPath);
  reports.expect_sane();
  EXPECT_EQ(1000 + 900000 - 400000, reports.all.back().done);
  EXPECT_EQ(5, reports.all.back().files);
  EXPECT_EQ("下载 (5/5)…", reports.all.back().text);
}

// A run with twelve or more files left fetches every file whole; the next, with fewer left,
// splits the large ones. What the whole ".pending" copy of such a file holds is not
// fetched again, nor what a part's own ".pending" holds.
TEST(DownloadSchedulerTest, AWholeCopyLeftByAnEarlierRunIsTakenOverByTheParts) {
  const int64_t size = 10 * kMiB + 5;  // three parts
  const std::string body = pattern(static_cast<size_t>(size));
  const int64_t part = 4 * kMiB;
  struct Row {
    const char* name;
    int64_t whole;     // bytes of the whole-file copy on disk; -1 for none
    int64_t second;    // bytes of the second part's own copy on disk; -1 for none
    int64_t fetched;   // body bytes the server sends
  };
  const Row rows[] = {
      {"first part and some of the second", part + 100, -1, size - part - 100},
      {"the part's own copy holds more", part + 100, 3000, size - part - 3000},
      {"the whole copy holds more", part + 5000, 3000, size - part - 5000},
      {"into the last part", 2 * part + 7, -1, size - 2 * part - 7},
      {"complete: only checked", size, -1, 0},
      {"longer than the file: useless", size + 1, -1, size},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultServer server;
    server.set_body("/simple/releases/big.part", body);
    UpdateSession session;
    use_base(&session, server.url(""));
    TempDir dir;
    const std::string local = dir.sub("big");
    if (row.whole >= 0) {
      write_text(local + ".pending", row.whole <= size ? body.substr(0, static_cast<size_t>(row.whole))
                                                       : body + "x");
    }
    if (row.second >= 0) {
      write_text(local + ".s0001.part.pending", body.substr(static_cast<size_t>(part), static_cast<size_t>(row.second)));
    }
    std::vector<DownloadRequest> requests = {request_for("simple/releases/big.part", local, body)};
    Reports reports;
    std::string message;
    ASSERT_EQ(1, run(&session, &requests, &reports, &message)) << message;
    EXPECT_EQ(body, read_text(local));
    EXPECT_EQ(row.fetched, server.body_bytes("/simple/releases/big.part"));
    std::vector<FsDirEntry> left;
    ASSERT_TRUE(fs_list_directory(dir.path().c_str(), &left));
    std::string names;
    for (const FsDirEntry& e : left) names += e.name + " ";
    EXPECT_EQ("big ", names);
    reports.expect_sane();
    EXPECT_EQ(size, reports.all.back().done);
  }
}

TEST(DownloadSchedulerTest, ASplitFileThatCannotBeJoinedFromRangesIsFetchedWhole) {
  const int64_t size = 10 * kMiB + 5;
  const std::string body = pattern(static_cast<size_t>(size));
  struct Row {
    const char* name;
    FaultRoute route;
    bool stalePartsOnDisk;  // all three parts present, but not this file's bytes
  };
  const Row rows[] = {
      // The probe promises ranges, the GETs answer 200 with the whole file.
      {"ranges ignored", {.body = body, .ignoreRanges = true}, false},
      {"parts on disk do not match", {.body = body}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultServer server;
    server.set_route("/simple/assets/big.pak", row.route);
    UpdateSession session;
    use_base(&session, server.url(""));
    TempDir dir;
    const std::string local = dir.sub("big.pak");
    if (row.stalePartsOnDisk) {
      const std::string other = pattern(static_cast<size_t>(size), 5);
      for (int i = 0; i < 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, ".s%04d.part", i);
        write_text(local + name, other.substr(static_cast<size_t>(i) * 4 * kMiB, i < 2 ? 4 * kMiB : 2 * kMiB + 5));
      }
    }
    std::vector<DownloadRequest> requests = {request_for("simple/assets/big.pak", local, body)};
    Reports reports;
    std::string message;
    ASSERT_EQ(1, run(&session, &requests, &reports, &message, 0, 0, size)) << message;
    EXPECT_EQ(body, read_text(local));
    std::vector<FsDirEntry> left;
    ASSERT_TRUE(fs_list_directory(dir.path().c_str(), &left));
    std::string names;
    for (const FsDirEntry& e : left) names += e.name + " ";
    EXPECT_EQ("big.pak ", names);  // no part, pending or hedge file left
    reports.expect_sane();
    EXPECT_EQ(size, reports.all.back().done);
    EXPECT_EQ(1, reports.all.back().files);
  }
}

TEST(DownloadSchedulerTest, TheFirstErrorEndsTheRun) {
  const std::string body = pattern(100000);
  FaultServer server;
  server.set_body("/ok1", body);
  server.set_body("/ok2", body);
  UpdateSession session;
  use_base(&session, server.url(""));
  TempDir dir;
  write_text(dir.sub("blocked"), "a file where a directory is needed");
  struct Row {
    const char* name;
    std::vector<DownloadRequest> requests;
    const char* message;
  };
  std::vector<Row> rows;
  rows.push_back({"a missing file",
                  {request_for("ok1", dir.sub("1/ok1"), body), request_for("missing", dir.sub("1/missing"), body),
                   request_for("ok2", dir.sub("1/ok2"), body)},
                  "分块下载失败（状态 404）"});
  rows.back().requests[1].verify = 0;
  rows.push_back({"a staging directory that cannot be made",
                  {request_for("ok1", dir.sub("2/ok1"), body), request_for("ok2", dir.sub("blocked/ok2"), body)},
                  "无法创建资源暂存目录"});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reports reports;
    std::string message;
    EXPECT_EQ(0, run(&session, &row.requests, &reports, &message));
    EXPECT_EQ(row.message, message);
    reports.expect_sane();
  }
}

// A real server with a rate limit, so that the run is surely cancelled midway; the second
// run comes from an unlimited server over the same tree and must fetch only what is missing.
TEST(DownloadSchedulerTest, ACancelledRunIsResumedWithoutFetchingFinishedBytesAgain) {
  TempDir root;
  const std::string big = pattern(static_cast<size_t>(10 * kMiB), 1);  // three parts
  const std::string small1 = pattern(static_cast<size_t>(3 * kMiB), 2);
  const std::string small2 = pattern(static_cast<size_t>(3 * kMiB + 7), 3);
  write_text(root.sub("simple/releases/big.part"), big);
  write_text(root.sub("simple/releases/a.part"), small1);
  write_text(root.sub("simple/releases/b.part"), small2);
  const int64_t total = static_cast<int64_t>(big.size() + small1.size() + small2.size());

  TempDir out;
  auto requests = [&] {
    return std::vector<DownloadRequest>{request_for("simple/releases/big.part", out.sub("cache/big"), big),
                                        request_for("simple/releases/a.part", out.sub("cache/a"), small1),
                                        request_for("simple/releases/b.part", out.sub("cache/b"), small2)};
  };
  auto bytes_on_disk = [&] {
    std::vector<FsDirEntry> entries;
    int64_t sum = 0;
    if (fs_list_directory(out.sub("cache").c_str(), &entries)) {
      for (const FsDirEntry& e : entries) sum += fs_file_size(out.sub("cache/" + e.name).c_str());
    }
    return sum;
  };

  UpdateSession session;
  {
    NginxServer limited(root.path(), NginxOptions{.extra_server_config = "limit_rate 1m;"});
    http_set_extra_ca_file(limited.ca_file().c_str());
    use_base(&session, limited.base_url());
    std::vector<DownloadRequest> list = requests();
    Reports reports;
    reports.cancelSession = &session;
    reports.cancelAt = 1 * kMiB;
    std::string message;
    EXPECT_EQ(0, run(&session, &list, &reports, &message));
    EXPECT_EQ("下载已取消，可重试继续", message);
  }
  const int64_t kept = bytes_on_disk();
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, total);

  session_set_cancel(&session, false);
  NginxServer server(root.path());
  use_base(&session, server.base_url());
  std::vector<DownloadRequest> list = requests();
  Reports reports;
  std::string message;
  ASSERT_EQ(1, run(&session, &list, &reports, &message)) << message;
  EXPECT_EQ(big, read_text(out.sub("cache/big")));
  EXPECT_EQ(small1, read_text(out.sub("cache/a")));
  EXPECT_EQ(small2, read_text(out.sub("cache/b")));
  EXPECT_EQ(total, bytes_on_disk());  // no part or pending file left

  // nginx logs a request just after its last byte went out: give the log a moment.
  int64_t served = 0;
  for (int wait = 0; wait < 100; ++wait) {
    served = 0;
    for (const test::AccessEntry& e : server.access_log()) {
      if (e.method == "GET") served += e.body_bytes;
    }
    if (served >= total - kept) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(total - kept, served);
  reports.expect_sane();
  EXPECT_EQ(total, reports.all.back().done);
}

// Ranges of a real server's file: each request gets its own bytes, and the server sends
// nothing but them (the rest of the file never travels), over TLS and plain HTTP alike.
TEST(DownloadSchedulerTest, OffsetRequestsFromNginxMoveOnlyTheirBytes) {
  TempDir root;
  const std::string chunk = pattern(static_cast<size_t>(6 * kMiB + 3), 4);
  write_text(root.sub("simple/assets/c.chunk"), chunk);
  NginxServer server(root.path());
  http_set_extra_ca_file(server.ca_file().c_str());
  struct Piece {
    int64_t offset, size;
    const char* range;
  };
  const Piece pieces[] = {
      {0, 65536, "bytes=0-65535"},
      {3 * kMiB + 1, 200000, "bytes=3145729-3345728"},
      {6 * kMiB + 3 - 70001, 70001, "bytes=6221458-6291458"},
  };
  for (const std::string& base : {server.base_url(), server.base_url_http()}) {
    SCOPED_TRACE(base);
    const size_t logged = server.access_log().size();
    UpdateSession session;
    use_base(&session, base);
    TempDir dir;
    std::vector<DownloadRequest> requests;
    int64_t sum = 0;
    for (const Piece& p : pieces) {
      const std::string want = chunk.substr(static_cast<size_t>(p.offset), static_cast<size_t>(p.size));
      requests.push_back(request_for("simple/assets/c.chunk", dir.sub(std::string(p.range + 6)), want));
      requests.back().remoteOffset = p.offset;
      sum += p.size;
    }
    Reports reports;
    std::string message;
    ASSERT_EQ(1, run(&session, &requests, &reports, &message)) << message;
    for (const Piece& p : pieces) {
      EXPECT_TRUE(read_text(dir.sub(p.range + 6)) ==
                  chunk.substr(static_cast<size_t>(p.offset), static_cast<size_t>(p.size)))
          << p.range;
    }
    // One probe, then one GET per piece, each answered with exactly its range.
    const std::vector<test::AccessEntry> log = server.access_log(logged + 4);
    ASSERT_EQ(logged + 4, log.size());
    std::vector<std::string> ranges;
    int64_t served = 0;
    for (size_t i = logged; i < log.size(); ++i) {
      if (log[i].method != "GET") continue;
      EXPECT_EQ(206, log[i].status);
      ranges.push_back(log[i].range);
      served += log[i].body_bytes;
    }
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ((std::vector<std::string>{pieces[0].range, pieces[1].range, pieces[2].range}), ranges);
    EXPECT_EQ(sum, served);
    reports.expect_sane();
    EXPECT_EQ(sum, reports.all.back().done);
  }
}

}  // namespace
}  // namespace kex
