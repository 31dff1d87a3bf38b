// Many small byte ranges against one whole file, from the same nginx on loopback, in one run:
//   - ranges: one download_files call with N offset requests of S bytes each (every digest
//     checked), which together cover a file of N * S bytes; 12 workers share them;
//   - whole:  one download_files call for that file (fetched in 4 MiB parts as usual);
//   - stream: one download_to_file of that file, a single stream.
// Reports requests per second for the ranges, and bytes per second of all three, over
// HTTPS and plain HTTP. Runs in process; nginx is the test fixture's.
//
// Usage: range_bench [--pieces N] [--piece-bytes S] [--rounds R]
// Defaults: 200 pieces of 64 KiB (12.5 MiB), best of 5 rounds.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/download_file.h"
#include "net/download_scheduler.h"
#include "net/http.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using bench::Clock;
using bench::kMiB;

// Printed by CommandLine for parse errors and for the later range check on the values.
constexpr char kUsage[] = "usage: range_bench [--pieces N] [--piece-bytes BYTES] [--rounds R]\n";
// The path is relative to both the served root and the base URL, so the same string names the file
// written to disk and the one requested.
constexpr char kRemote[] = "simple/assets/c.chunk";

// Fills n bytes from a fixed seed with a shift-and-multiply generator, keeping the top byte of
// each product. The same n always gives the same body, so every round and scheme serves identical
// bytes.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    s[i] = static_cast<char>((state * 2685821657736338717ull) >> 56);
  }
  return s;
}

// Points the session at one server, copying base into the first slot with snprintf, which
// truncates to the slot size.
void use_base(UpdateSession* session, const std::string& base) {
  std::snprintf(session->baseUrls[0], sizeof session->baseUrls[0], "%s", base.c_str());
  session->baseUrlCount = 1;
}

// Called before each client run, so each run writes into an empty directory.
void fresh_dir(const std::string& dir) {
  fs_remove_tree(dir.c_str());
  if (!fs_make_dirs(dir.c_str())) throw std::runtime_error("mkdir " + dir);
}

// Returns wall seconds for a single download_files call over all pieces.
double run_ranges(const std::string& base, const std::string& body, int64_t pieces, int64_t piece_bytes,
                  const std::string& out) {
  fresh_dir(out);
  UpdateSession session;
  use_base(&session, base);
  std::vector<DownloadRequest> requests(static_cast<size_t>(pieces));
  for (int64_t i = 0; i < pieces; ++i) {
    DownloadRequest& r = requests[static_cast<size_t>(i)];
    r.remotePath = kRemote;
    r.localPath = out + "/p" + std::to_string(i);
    // The pieces tile the body with no gap or overlap: with 64 KiB pieces, piece 3 starts at
    // 196608.
    r.remoteOffset = i * piece_bytes;
    r.size = piece_bytes;
    // Each expected digest is taken from the in-memory body at the same offset, which matches the
    // served file because that file was written from this body.
    sha256_hex_of_buffer(body.data() + r.remoteOffset, static_cast<size_t>(piece_bytes), r.sha256);
  }
  // The sum of all request sizes, which equals the body size.
  const int64_t total = pieces * piece_bytes;
  char err[512] = "";
  const auto t0 = Clock::now();
  if (!download_files(&session, requests.data(), static_cast<int32_t>(pieces), 0, total, 0,
                      static_cast<int32_t>(pieces), "bench", nullptr, nullptr, err, sizeof err)) {
    throw std::runtime_error(std::string("ranges: ") + err);
  }
  // The clock stops before the size checks, so they are not counted in the time.
  const double s = bench::since(t0);
  for (const DownloadRequest& r : requests) {
    // Besides download_files' own result, each piece file must be exactly piece_bytes long.
    if (fs_file_size(r.localPath.c_str()) != piece_bytes) throw std::runtime_error("ranges left a bad piece");
  }
  return s;
}

double run_whole(const std::string& base, const std::string& body, const std::string& out) {
  fresh_dir(out);
  UpdateSession session;
  use_base(&session, base);
  DownloadRequest r;
  r.remotePath = kRemote;
  r.localPath = out + "/whole";
  r.size = static_cast<int64_t>(body.size());
  // One digest over the whole body, with verify set on this request.
  sha256_hex_of_buffer(body.data(), body.size(), r.sha256);
  r.verify = 1;
  char err[512] = "";
  const auto t0 = Clock::now();
  if (!download_files(&session, &r, 1, 0, r.size, 0, 1, "bench", nullptr, nullptr, err, sizeof err)) {
    throw std::runtime_error(std::string("whole: ") + err);
  }
  return bench::since(t0);
}

double run_stream(const std::string& base, const std::string& body, const std::string& out) {
  fresh_dir(out);
  const std::string url = base + "/" + kRemote;
  const std::string dest = out + "/stream";
  const auto t0 = Clock::now();
  // The expected size is the whole body; any result other than DL_OK fails the run.
  const int32_t r = download_to_file(url.c_str(), dest.c_str(), static_cast<int64_t>(body.size()), nullptr, nullptr,
                                     nullptr, nullptr);
  const double s = bench::since(t0);
  // Runs after the clock has stopped and before the result check, so the connection is dropped
  // even when the stream failed.
  http_drop_connection();
  if (r != DL_OK) throw std::runtime_error("stream: result " + std::to_string(r));
  return s;
}

int run(int argc, char** argv) {
  int64_t pieces = 200;
  int64_t piece_bytes = 64 * 1024;
  int64_t rounds = 5;
  bench::CommandLine(argv[0], kUsage)
      .parse(argc, argv, {{"--pieces", &pieces}, {"--piece-bytes", &piece_bytes}, {"--rounds", &rounds}});
  // All three values must be at least 1; pieces * piece_bytes sizes the body.
  if (pieces < 1 || piece_bytes < 1 || rounds < 1) bench::CommandLine(argv[0], kUsage).usage("values must be >= 1");

  test::TempDir work;
  const std::string body = noise(static_cast<size_t>(pieces * piece_bytes));
  const std::string root = work.sub("www");
  if (!fs_make_parent_dirs((root + "/" + kRemote).c_str())) throw std::runtime_error("mkdir");
  std::FILE* f = fs_open((root + "/" + kRemote).c_str(), "wb");
  // All three steps are checked, so a short write or a failed close both stop the run.
  if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size() || std::fclose(f) != 0) {
    throw std::runtime_error("cannot write the served file");
  }
  test::NginxServer server(root);
  // Gives the HTTP layer the fixture's CA file before any HTTPS request is made.
  http_set_extra_ca_file(server.ca_file().c_str());
  // Decimal megabytes, unlike the MiB in the heading: the default 13,107,200 bytes print as 12.50
  // MiB but give 13.11 MB here.
  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("%" PRId64 " pieces of %" PRId64 " bytes = %.2f MiB, best of %" PRId64 " rounds\n", pieces,
              piece_bytes, static_cast<double>(body.size()) / kMiB, rounds);
  std::printf("%-6s %-8s %9s %10s %10s\n", "scheme", "client", "wall ms", "MB/s", "requests/s");

  for (const std::string& base : {server.base_url(), server.base_url_http()}) {
    // rfind with position 0 is a prefix test.
    const char* scheme = base.rfind("https", 0) == 0 ? "https" : "http";
    // The large start value makes the first round's time always become the minimum.
    double best_ranges = 1e9, best_whole = 1e9, best_stream = 1e9;
    for (int64_t round = 0; round < rounds; ++round) {
      // The three clients alternate within each round and reuse one output directory, which
      // fresh_dir empties each time.
      best_ranges = std::min(best_ranges, run_ranges(base, body, pieces, piece_bytes, work.sub("out")));
      best_whole = std::min(best_whole, run_whole(base, body, work.sub("out")));
      best_stream = std::min(best_stream, run_stream(base, body, work.sub("out")));
    }
    // requests/s is pieces divided by the best time: 200 pieces in 0.5 s give 400.
    std::printf("%-6s %-8s %9.1f %10.1f %10.0f\n", scheme, "ranges", best_ranges * 1e3, mb / best_ranges,
                static_cast<double>(pieces) / best_ranges);
    std::printf("%-6s %-8s %9.1f %10.1f %10s\n", scheme, "whole", best_whole * 1e3, mb / best_whole, "-");
    std::printf("%-6s %-8s %9.1f %10.1f %10s\n", scheme, "stream", best_stream * 1e3, mb / best_stream, "-");
    // A ratio above 1 means the ranges took longer than the other client.
    std::printf("%-6s ranges take x%.2f the time of the whole file (x%.2f of one stream)\n", scheme,
                best_ranges / best_whole, best_ranges / best_stream);
    std::fflush(stdout);
  }
  fs_remove_tree(work.sub("out").c_str());
  return 0;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) {
  return kex::bench::run_main("range_bench", [&] { return kex::run(argc, argv); });
}
