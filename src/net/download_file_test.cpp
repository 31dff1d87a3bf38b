// The resumable download of one file or range against the scripted server: what it asks
// for when resuming, which answers it refuses, what each outcome leaves on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/download_file.h"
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

// Bytes that differ from block to block, so a lost, repeated or shifted block shows.
std::string pattern(size_t n) {
  // Each byte comes from its index times a fixed odd multiplier, shifted right by 13 and cut to a
  // char, so the content depends on position and a misplaced block changes it.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// fs_file_size gives -1 for an absent file, which the rows' pendingAfter of -1 also relies on; a
// file of zero bytes still counts as existing.
bool exists(const std::string& path) { return fs_file_size(path.c_str()) >= 0; }

// Every bytesDone the progress callback saw, in order, and the last total it was given.
struct Reports {
  std::vector<int64_t> done;
  int64_t total = 0;
};

// A ByteProgressFn that ignores the speed and appends to the Reports passed as userData.
void record(int64_t done, int64_t total, double, void* data) {
  auto* r = static_cast<Reports*>(data);
  r->done.push_back(done);
  r->total = total;
}

// Each row starts from a 1000-byte ".pending" copy of a 5000-byte file, so every request must ask
// for "bytes=1000-"; only an answer that continues at byte 1000, or a 200 that restarts at 0, may
// touch the copy.
TEST(DownloadFileTest, ResumesFromThePendingCopyOnlyWhenTheAnswerFits) {
  const std::string body = pattern(5000);
  struct Row {
    const char* name;
    FaultRoute route;
    int32_t result;
    // After DL_OK the copy has been renamed onto dest, so its size reads -1; on refusal it must
    // still hold its 1000 bytes.
    int64_t pendingAfter;  // -1: gone
  };
  const Row rows[] = {
      {"206 for the rest appends", {.body = body}, DL_OK, -1},
      {"200 rewrites from the start", {.body = body, .ignoreRanges = true}, DL_OK, -1},
      {"206 naming another start", {.body = body, .contentRange = "bytes 0-4999/5000"}, DL_BAD_CONTENT_RANGE, 1000},
      {"206 with an unknown total", {.body = body, .contentRange = "bytes 1000-4999/*"}, DL_BAD_CONTENT_RANGE, 1000},
      {"206 without Content-Range", {.body = body, .contentRange = ""}, DL_BAD_CONTENT_RANGE, 1000},
      {"404 leaves the copy alone", {.status = 404}, 404, 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultServer server;
    server.set_route("/f.bin", row.route);
    TempDir dir;
    const std::string dest = dir.sub("f.bin");
    // The first 1000 bytes of the real body, so an appended tail yields exactly the body.
    write_text(dest + ".pending", body.substr(0, 1000));

    Reports reports;
    const int32_t r = download_to_file(server.url("/f.bin").c_str(), dest.c_str(), 5000, record, &reports,
                                       nullptr, nullptr);
    EXPECT_EQ(row.result, r);
    // Checked on every row, the 404 included: the request goes out before the answer is judged.
    EXPECT_EQ("bytes=1000-", server.last_request("/f.bin")->header("Range").value_or("<none>"));
    EXPECT_EQ(row.pendingAfter, fs_file_size((dest + ".pending").c_str()));
    if (r == DL_OK) {
      EXPECT_EQ(body, read_text(dest));
      ASSERT_FALSE(reports.done.empty());
      EXPECT_EQ(5000, reports.done.back());  // the last block is always reported
    } else {
      // No failure may create the destination; only the final rename does.
      EXPECT_FALSE(exists(dest));
    }
  }
}

TEST(DownloadFileTest, APendingCopyOfFullLengthIsUsedWithoutAsking) {
  const std::string body = pattern(3000);
  FaultServer server;
  server.set_body("/f.bin", body);
  TempDir dir;
  const std::string dest = dir.sub("f.bin");
  const std::string pending = dest + ".pending";

  // The copy already has the expected 3000 bytes, so neither call below may reach the server.
  write_text(pending, body);
  DownloadOptions keep;
  keep.leaveInTemp = 1;
  keep.computeSha256 = 1;
  EXPECT_EQ(DL_OK, download_to_file(server.url("/f.bin").c_str(), dest.c_str(), 3000, nullptr, nullptr, nullptr,
                                    &keep));
  EXPECT_EQ(body, read_text(pending));
  EXPECT_FALSE(exists(dest));
  EXPECT_STREQ("", keep.sha256Out);  // nothing was hashed: the caller hashes the file

  // Without options the same full copy is renamed into place; the request count stays 0 over both
  // calls.
  EXPECT_EQ(DL_OK, download_to_file(server.url("/f.bin").c_str(), dest.c_str(), 3000, nullptr, nullptr, nullptr,
                                    nullptr));
  EXPECT_EQ(body, read_text(dest));
  EXPECT_FALSE(exists(pending));
  EXPECT_EQ(0, server.requests("/f.bin"));

  // A copy longer than the file is worthless: start over from byte 0.
  write_text(pending, body + "xyz");
  EXPECT_EQ(DL_OK, download_to_file(server.url("/f.bin").c_str(), dest.c_str(), 3000, nullptr, nullptr, nullptr,
                                    nullptr));
  EXPECT_EQ(body, read_text(dest));
  // No Range header shows the oversized copy was dropped and the fetch began at byte 0.
  EXPECT_FALSE(server.last_request("/f.bin")->header("Range").has_value());
}

TEST(DownloadFileTest, BodyLengthAndExplicitRangeRules) {
  const std::string body = pattern(4000);
  struct Row {
    const char* name;
    FaultRoute route;
    int64_t length;
    int64_t rangeStart;
    int64_t rangeEnd;
    int32_t result;
    std::string expected;  // destination content on success
  };
  // Rows with rangeEnd 1499 ask for bytes 500-1499, 1000 bytes; the others fetch all 4000. A total
  // of 1499 cannot hold byte 1499, so that Content-Range is refused like a wrong end or an unknown
  // total.
  const Row rows[] = {
      {"explicit range", {.body = body}, 1000, 500, 1499, DL_OK, body.substr(500, 1000)},
      {"explicit range answered whole", {.body = body, .ignoreRanges = true}, 1000, 500, 1499, DL_RANGE_IGNORED, ""},
      {"explicit range, other end", {.body = body, .contentRange = "bytes 500-1498/4000"}, 1000, 500, 1499,
       DL_BAD_CONTENT_RANGE, ""},
      {"explicit range, total unknown", {.body = body, .contentRange = "bytes 500-1499/*"}, 1000, 500, 1499,
       DL_BAD_CONTENT_RANGE, ""},
      {"explicit range, total too short for it", {.body = body, .contentRange = "bytes 500-1499/1499"}, 1000, 500,
       1499, DL_BAD_CONTENT_RANGE, ""},
      {"body one byte longer", {.body = body + "!"}, 4000, 0, -1, DL_WRITE_FAILED, ""},
      {"body one byte shorter", {.body = body.substr(0, 3999)}, 4000, 0, -1, DL_READ_FAILED, ""},
      {"connection closed mid-body", {.body = body, .truncateAfter = 2000}, 4000, 0, -1, DL_READ_FAILED, ""},
      {"416", {.status = 416}, 4000, 0, -1, 416, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultServer server;
    server.set_route("/f.bin", row.route);
    TempDir dir;
    const std::string dest = dir.sub("f.bin");
    // A throw-away copy: nothing of it may outlive a failure.
    DownloadOptions o;
    o.rangeStart = row.rangeStart;
    o.rangeEnd = row.rangeEnd;
    // Any suffix other than ".pending" makes the copy throw-away, so it must be gone after every
    // row, successes included.
    o.tempSuffix = ".hedge";
    const int32_t r =
        download_to_file(server.url("/f.bin").c_str(), dest.c_str(), row.length, nullptr, nullptr, nullptr, &o);
    EXPECT_EQ(row.result, r);
    EXPECT_FALSE(exists(dest + ".hedge"));
    // read_text yields "<missing>" for an absent file, so every failing row proves the destination
    // was never created.
    EXPECT_EQ(r == DL_OK ? row.expected : "<missing>", read_text(dest));
    // Only explicit-range rows send a fixed Range; the others start at byte 0 with no copy.
    if (row.rangeEnd >= 0) {
      EXPECT_EQ("bytes=500-1499", server.last_request("/f.bin")->header("Range").value_or("<none>"));
    }
  }
}

// 300000 bytes fetched fresh are hashed as written; the same download resumed from 123 bytes is
// not.
TEST(DownloadFileTest, HashesOnlyWhatItWroteFromTheStart) {
  const std::string body = pattern(300000);
  FaultServer server;
  server.set_body("/f.bin", body);
  TempDir dir;
  const std::string dest = dir.sub("f.bin");

  DownloadOptions fresh;
  fresh.computeSha256 = 1;
  ASSERT_EQ(DL_OK, download_to_file(server.url("/f.bin").c_str(), dest.c_str(), 300000, nullptr, nullptr, nullptr,
                                    &fresh));
  // The digest of the bytes written must equal the digest of the body itself.
  EXPECT_EQ(test::sha256_hex(body), fresh.sha256Out);

  fs_remove_file(dest.c_str());
  // Any non-empty ".pending" makes the download a resumed one, which leaves sha256Out empty.
  write_text(dest + ".pending", body.substr(0, 123));
  DownloadOptions resumed;
  resumed.computeSha256 = 1;
  ASSERT_EQ(DL_OK, download_to_file(server.url("/f.bin").c_str(), dest.c_str(), 300000, nullptr, nullptr, nullptr,
                                    &resumed));
  EXPECT_STREQ("", resumed.sha256Out);
  EXPECT_EQ(body, read_text(dest));
}

// The flag is raised by the first progress report, so the transfer stops after its first
// block whatever the speed of the machine.
struct Raiser {
  int32_t* cancel = nullptr;
  std::atomic<int32_t>* stop = nullptr;
};

// The cancel flag is a plain int32_t that the download reads atomically, so it is written through
// atomic_ref; the stop flag is already atomic.
void raise_on_progress(int64_t, int64_t, double, void* data) {
  auto* r = static_cast<Raiser*>(data);
  if (r->cancel) std::atomic_ref<int32_t>(*r->cancel).store(1);
  if (r->stop) r->stop->store(1);
}

// A throw-away copy stopped midway is deleted, while a ".pending" copy cancelled midway keeps what
// it had and the next call continues from there.
TEST(DownloadFileTest, StopAndCancelKeepOnlyAResumableCopy) {
  const std::string body = pattern(2 * 1024 * 1024);
  const int64_t length = static_cast<int64_t>(body.size());
  FaultServer server;
  server.set_body("/f.bin", body);
  TempDir dir;
  const std::string dest = dir.sub("f.bin");

  std::atomic<int32_t> stop{0};
  Raiser stopper{nullptr, &stop};
  DownloadOptions hedge;
  hedge.tempSuffix = ".hedge";
  hedge.stopFlag = &stop;
  EXPECT_EQ(DL_STOPPED, download_to_file(server.url("/f.bin").c_str(), dest.c_str(), length, raise_on_progress,
                                         &stopper, nullptr, &hedge));
  // Stopped through stopFlag with a ".hedge" suffix: nothing of the partial copy may stay.
  EXPECT_FALSE(exists(dest + ".hedge"));

  // Cancelled through cancelFlag with no options, so the default ".pending" copy is used.
  int32_t cancel = 0;
  Raiser canceller{&cancel, nullptr};
  EXPECT_EQ(DL_STOPPED, download_to_file(server.url("/f.bin").c_str(), dest.c_str(), length, raise_on_progress,
                                         &canceller, &cancel, nullptr));
  const int64_t kept = fs_file_size((dest + ".pending").c_str());
  ASSERT_GT(kept, 0);
  // The copy must be partial: more than nothing, less than the 2 MiB body.
  ASSERT_LT(kept, length);
  EXPECT_FALSE(exists(dest));

  // The next call asks only for the missing tail.
  EXPECT_EQ(DL_OK, download_to_file(server.url("/f.bin").c_str(), dest.c_str(), length, nullptr, nullptr, nullptr,
                                    nullptr));
  // The resumed request starts at exactly the size that was kept.
  EXPECT_EQ("bytes=" + std::to_string(kept) + "-",
            server.last_request("/f.bin")->header("Range").value_or("<none>"));
  EXPECT_EQ(body, read_text(dest));
}

// Each of these calls must return before any request reaches the scripted server.
TEST(DownloadFileTest, RefusesBadArgumentsBeforeAnyRequest) {
  FaultServer server;
  server.set_body("/f.bin", "abc");
  TempDir dir;
  // The destination is 2041 characters long whatever the directory's length: d + 1 + (2040 - d).
  const std::string too_long = dir.path() + "/" + std::string(2040 - dir.path().size(), 'n');  // 2048 with suffix
  EXPECT_EQ(DL_BAD_REQUEST, download_to_file(server.url("/f.bin").c_str(), too_long.c_str(), 3, nullptr, nullptr,
                                             nullptr, nullptr));
  // An expected length of 0 is refused up front.
  EXPECT_EQ(DL_BAD_REQUEST, download_to_file(server.url("/f.bin").c_str(), dir.sub("f").c_str(), 0, nullptr,
                                             nullptr, nullptr, nullptr));
  // An ftp URL gets no answer at all rather than a status.
  EXPECT_EQ(DL_NO_RESPONSE, download_to_file("ftp://127.0.0.1/f.bin", dir.sub("f").c_str(), 3, nullptr, nullptr,
                                             nullptr, nullptr));
  // None of the three calls above may have reached the route.
  EXPECT_EQ(0, server.requests("/f.bin"));
}

// A document fetched as a file: its head has a deadline, its body a rate floor of its own,
// judged whatever its length. A body slower than the head deadline still finishes; a
// trickle ends with what arrived kept for the next attempt. The answer's head tells the
// resource's length, so a caller can tell another document from a broken transfer.
TEST(DownloadFileTest, ADocumentHasAHeadDeadlineAndARateFloor) {
  using std::chrono::milliseconds;
  // Ten header lines sent 100 ms apart take about a second, far past the 300 ms head deadline; the
  // 4000-byte body at 4000 B/s also takes about a second, which only the head deadline would
  // forbid.
  const std::string slow = pattern(4000);
  std::vector<std::pair<std::string, std::string>> lines;
  for (int i = 0; i < 10; ++i) lines.emplace_back("X-Line-" + std::to_string(i), "dripped");
  struct Row {
    const char* name;
    FaultRoute route;
    int64_t length;
    int32_t result;
    int64_t resourceLength;
  };
  // The dripped head ends with no answer, so resourceLength stays -1; every other row reports the
  // Content-Length it got, 3999 for the shortened body.
  const Row rows[] = {
      {"head dripped line by line", {.body = slow, .headLineGap = milliseconds(100), .headers = lines}, 4000,
       DL_NO_RESPONSE, -1},
      {"a slow body that keeps moving", {.body = slow, .bytesPerSecond = 4000}, 4000, DL_OK, 4000},
      {"a body that trickles", {.body = slow, .bytesPerSecond = 100}, 4000, DL_TOO_SLOW, 4000},
      {"another length", {.body = slow.substr(1)}, 4000, DL_READ_FAILED, 3999},
  };
  // One floor shared by all rows; it is judged whatever the file's length, unlike abortIfSlow.
  const RateFloor floor{300.0, 500, 500, 50};
  // One server serves every row; set_route replaces "/doc" each time.
  FaultServer server;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    server.set_route("/doc", row.route);
    DownloadOptions o;
    o.rateFloor = &floor;
    o.headDeadline = milliseconds(300);
    EXPECT_EQ(row.result, download_to_file(server.url("/doc").c_str(), dir.sub("doc").c_str(), row.length, nullptr,
                                           nullptr, nullptr, &o));
    // Both a success and a failure after the head must have filled in resourceLength.
    EXPECT_EQ(row.resourceLength, o.resourceLength);
    if (row.result == DL_OK) {
      EXPECT_EQ(slow, read_text(dir.sub("doc")));
    }
    if (row.result == DL_TOO_SLOW) {
      // A too-slow document keeps its partial ".pending" copy for the next attempt.
      EXPECT_GT(fs_file_size(dir.sub("doc.pending").c_str()), 0);
    }
  }
}

}  // namespace
}  // namespace kex
