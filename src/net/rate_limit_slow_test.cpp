// The shared rate limit over real transfers. Each run takes seconds, so they are labelled
// slow; the bounds on time are loose on purpose (the exact figures are the bench's).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/download_file.h"
#include "net/http.h"
#include "net/rate_floor.h"
#include "net/rate_limit.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FaultRoute;
using test::FaultServer;
using test::TempDir;

struct LimitGuard {
  explicit LimitGuard(int64_t rate) { rate_limit_set(rate); }
  ~LimitGuard() { rate_limit_set(0); }
};

// Four workers share 128 KiB/s: each gets about 32 KiB/s, below the download's own floor of
// 48 KiB/s. The floor must judge the link, not the limit, so every file arrives; and the
// four together take about as long as the limit says.
TEST(RateLimitSlowTest, ParallelDownloadsShareOneBudgetAndKeepTheirFloor) {
  constexpr int64_t kRate = 131072;
  constexpr int kWorkers = 4;
  constexpr int64_t kLength = 262144;
  FaultServer server;
  TempDir dir;
  server.set_route("/f", FaultRoute{.body = std::string(static_cast<size_t>(kLength), 'r')});
  LimitGuard limit(kRate);

  std::vector<int32_t> results(kWorkers, 1);
  std::vector<std::thread> threads;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&, i] {
      DownloadOptions o;
      o.rateFloor = &RATE_FLOOR_DOWNLOAD;
      results[static_cast<size_t>(i)] = download_to_file(server.url("/f").c_str(),
                                                         dir.sub("f" + std::to_string(i)).c_str(), kLength,
                                                         nullptr, nullptr, nullptr, &o);
      http_release_thread_handles();
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(results[static_cast<size_t>(i)], DL_OK) << "worker " << i;
  const double expected = static_cast<double>(kWorkers * kLength) / kRate;  // 8 s
  EXPECT_GT(seconds, expected * 0.85) << "the four together ran past the limit";
  EXPECT_LT(seconds, expected * 3.0);
}

// A transfer waiting for its share ends its wait when the player cancels, not when the
// budget would have let its block through (16 s at 1 KiB/s).
TEST(RateLimitSlowTest, CancelEndsTheWait) {
  FaultServer server;
  TempDir dir;
  server.set_route("/f", FaultRoute{.body = std::string(65536, 'c')});
  LimitGuard limit(1024);
  int32_t cancel = 0;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    std::atomic_ref<int32_t>(cancel).store(1);
  });
  const Clock::time_point t0 = Clock::now();
  const int32_t r = download_to_file(server.url("/f").c_str(), dir.sub("f").c_str(), 65536, nullptr, nullptr,
                                     &cancel, nullptr);
  const auto waited = Clock::now() - t0;
  canceller.join();
  http_release_thread_handles();
  EXPECT_EQ(r, DL_STOPPED);
  EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace kex
