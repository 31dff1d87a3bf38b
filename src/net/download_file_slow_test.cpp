// The slow-transfer check of the resumable download. A transfer is judged only after four
// seconds, so the cases run side by side on their own threads; they are labelled slow.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "net/download_file.h"
#include "net/http.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using namespace std::chrono_literals;
using test::FaultRoute;
using test::FaultServer;
using test::TempDir;

TEST(DownloadFileSlowTest, SlowTransfersOfLargerFilesAreAbandoned) {
  struct Row {
    const char* name;
    int64_t length;
    FaultRoute route;
    int32_t result;
  };
  // A 5 s stall after 16 KiB: far below 48 KiB/s over the window, but only files above
  // 512 KiB are judged. The throttled row keeps moving at 40 KiB/s.
  const Row rows[] = {
      {"512 KiB is never judged", 524288, {.pauseAfter = 16384, .pause = 5s}, DL_OK},
      {"one byte more is", 524289, {.pauseAfter = 16384, .pause = 5s}, DL_TOO_SLOW},
      {"steady 40 KiB/s", 524289, {.bytesPerSecond = 40 * 1024}, DL_TOO_SLOW},
  };
  FaultServer server;
  TempDir dir;
  std::vector<int32_t> results(std::size(rows), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(rows); ++i) {
    FaultRoute route = rows[i].route;
    route.body = std::string(static_cast<size_t>(rows[i].length), 'x');
    const std::string path = "/f" + std::to_string(i);
    server.set_route(path, route);
    threads.emplace_back([&, i, path] {
      DownloadOptions o;
      o.abortIfSlow = 1;
      results[i] = download_to_file(server.url(path).c_str(), dir.sub("f" + std::to_string(i)).c_str(),
                                    rows[i].length, nullptr, nullptr, nullptr, &o);
      http_release_thread_handles();
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i].result, results[i]);
    // What arrived before the verdict stays for the next attempt.
    if (results[i] == DL_TOO_SLOW) {
      EXPECT_GT(fs_file_size(dir.sub("f" + std::to_string(i) + ".pending").c_str()), 0);
    }
  }
}

}  // namespace
}  // namespace kex
