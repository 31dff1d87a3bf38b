// Requests for a byte range of a remote file, against the scripted server: what is asked
// for and written, how a partial copy is resumed, and how a server that cannot serve the
// range ends only that request when the caller takes such failures per request. Built
// for both transports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/download_scheduler.h"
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

constexpr int64_t kMiB = 1024 * 1024;

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// The digest of a file's content, "<missing>" when there is none: short to print on failure.
std::string digest_of(const std::string& content) {
  return content == "<missing>" ? content : test::sha256_hex(content);
}

int run(UpdateSession* session, std::vector<DownloadRequest>* requests, std::string* message) {
  int64_t total = 0;
  for (const DownloadRequest& r : *requests) total += r.size;
  const auto n = static_cast<int32_t>(requests->size());
  char err[512] = "";
  const int ok = download_files(session, requests->data(), n, 0, total, 0, n, "下载", nullptr, nullptr, err,
                                sizeof err);
  *message = err;
  return ok;
}

TEST(DownloadRangesTest, AnOffsetRequestFetchesOnlyItsRangeOrFailsAlone) {
  const std::string chunk = pattern(static_cast<size_t>(2 * kMiB));  // the remote file
  const std::string other = pattern(70000, 7);                        // an ordinary request beside it
  const int64_t piece = 100000;
  const int64_t middle = 700000;
  const int64_t end = static_cast<int64_t>(chunk.size()) - piece;
  struct Row {
    const char* name;
    FaultRoute route;
    int64_t offset;
    int64_t pending;        // bytes of the range already in ".pending"; 0 for none
    bool wrongDigest;
    bool optional;          // rangeOptional
    int result;             // of download_files
    const char* message;    // when result is 0
    int32_t rangeFailed;    // the request's flag afterwards
    const char* range;      // Range of the GET, nullptr when none may be sent
    int64_t maxServed;      // body bytes the server may hand out for the chunk
  };
  const Row rows[] = {
      {"at the start", {.body = chunk}, 0, 0, false, false, 1, "", 0, "bytes=0-99999", piece},
      {"in the middle", {.body = chunk}, middle, 0, false, false, 1, "", 0, "bytes=700000-799999", piece},
      {"at the end", {.body = chunk}, end, 0, false, false, 1, "", 0, "bytes=1997152-2097151", piece},
      {"resumed from a partial copy", {.body = chunk}, middle, 40000, false, false, 1, "", 0,
       "bytes=740000-799999", piece - 40000},
      // The probe promises ranges; the GET brings the whole file, of which little is read.
      {"server ignores ranges, per request", {.body = chunk, .ignoreRanges = true, .bytesPerSecond = 2 * kMiB},
       middle, 40000, false, true, 1, "", 1, "bytes=740000-799999", 512 * 1024},
      {"server ignores ranges", {.body = chunk, .ignoreRanges = true, .bytesPerSecond = 2 * kMiB}, middle, 0,
       false, false, 0, "下载源不支持分段下载（状态 -14）", 1, "bytes=700000-799999", 512 * 1024},
      {"probe says no ranges", {.body = chunk, .acceptRanges = ""}, middle, 40000, false, true, 1, "", 1, nullptr,
       0},
      {"probe says no ranges, whole call fails", {.body = chunk, .acceptRanges = ""}, middle, 0, false, false, 0,
       "下载源不支持分段下载（状态 -14）", 1, nullptr, 0},
      {"another Content-Range", {.body = chunk, .contentRange = "bytes 700000-799999/700000"}, middle, 0, false,
       true, 1, "", 1, "bytes=700000-799999", piece},
      {"another Content-Range, whole call fails", {.body = chunk, .contentRange = "bytes 0-99999/2097152"}, middle,
       0, false, false, 0, "下载源不支持分段下载（状态 -5）", 1, "bytes=700000-799999", piece},
      {"past the end of the remote file", {.body = chunk}, static_cast<int64_t>(chunk.size()), 0, false, true, 1,
       "", 1, "bytes=2097152-2197151", 0},
      // Not a range failure: the caller's per-request fallback does not hide it.
      {"digest mismatch", {.body = chunk}, middle, 0, true, true, 0, "分块下载失败（状态 -12）", 0,
       "bytes=700000-799999", 3 * piece},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultServer server;
    server.set_route("/simple/assets/c.chunk", row.route);
    server.set_body("/simple/assets/other.bin", other);
    UpdateSession session;
    std::snprintf(session.baseUrls[0], sizeof session.baseUrls[0], "%s", server.url("").c_str());
    session.baseUrlCount = 1;
    TempDir dir;
    const std::string local = dir.sub("piece");
    const std::string want = chunk.substr(static_cast<size_t>(std::min<int64_t>(row.offset, chunk.size())),
                                          static_cast<size_t>(piece));
    if (row.pending > 0) write_text(local + ".pending", want.substr(0, static_cast<size_t>(row.pending)));

    std::vector<DownloadRequest> requests(2);
    requests[0].remotePath = "simple/assets/c.chunk";
    requests[0].localPath = local;
    requests[0].size = piece;
    requests[0].remoteOffset = row.offset;
    requests[0].rangeOptional = row.optional ? 1 : 0;
    const std::string digested = row.wrongDigest ? pattern(static_cast<size_t>(piece), 9) : want;
    sha256_hex_of_buffer(digested.data(), digested.size(), requests[0].sha256);
    requests[1].remotePath = "simple/assets/other.bin";
    requests[1].localPath = dir.sub("other.bin");
    requests[1].size = static_cast<int64_t>(other.size());

    std::string message;
    EXPECT_EQ(row.result, run(&session, &requests, &message)) << message;
    EXPECT_EQ(row.message, message);
    ASSERT_EQ(local, requests[0].localPath);  // sorted largest first, in place
    EXPECT_EQ(row.rangeFailed, requests[0].rangeFailed);
    EXPECT_EQ(digest_of(row.result == 1 && row.rangeFailed == 0 ? want : "<missing>"), digest_of(read_text(local)));
    if (row.result == 1) {
      EXPECT_EQ(digest_of(other), digest_of(read_text(dir.sub("other.bin"))));
    }
    // A copy of a range the server cannot serve is not kept for a later run.
    if (row.rangeFailed != 0) {
      EXPECT_EQ(-1, fs_file_size((local + ".pending").c_str()));
    }
    if (row.range != nullptr) {
      ASSERT_TRUE(server.last_request("/simple/assets/c.chunk").has_value());
      EXPECT_EQ(row.range, server.last_request("/simple/assets/c.chunk")->header("Range").value_or("<none>"));
    } else {
      // Only the probe.
      EXPECT_EQ(1, server.requests("/simple/assets/c.chunk"));
      EXPECT_EQ("HEAD", server.last_request("/simple/assets/c.chunk")->method);
    }
    EXPECT_LE(server.body_bytes("/simple/assets/c.chunk"), row.maxServed);
  }
}

}  // namespace
}  // namespace kex
