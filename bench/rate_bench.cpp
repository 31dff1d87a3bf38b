// How closely the shared download rate limit holds, over the test nginx (HTTPS on loopback).
// For each setting, W workers fetch the same large file over and over through the launcher's
// transport for S seconds; a sampler counts the bytes the sinks received every 100 ms. The
// figures are the error of the whole run's average against the setting and of the worst
// 10-second window (any start on the 100 ms grid), counted from the first byte. A run without a
// limit comes first to show what the link gives.
//
// Usage: rate_bench [--seconds S] [--workers W] [--file-mib M]
// Defaults: 30 s per setting, 12 workers (the scheduler's most), a 64 MiB file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "net/http.h"
#include "net/rate_limit.h"
#include "support/nginx_server.h"
#include "support/noise.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using bench::Clock;
using bench::kMiB;

constexpr int64_t kSampleMs = 100;
constexpr int64_t kWindowMs = 10000;

std::atomic<int64_t> g_received{0};
std::atomic<int> g_stop{0};

class CountingSink final : public HttpSink {
 public:
  bool on_head(const HttpHead& head) override { return head.status == 200; }
  bool on_body(const void*, size_t n) override {
    g_received.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    return g_stop.load(std::memory_order_relaxed) == 0;
  }
};

struct Figures {
  double average = 0;      // bytes per second over the run
  double worstWindow = 0;  // the 10 s window furthest from the setting, in bytes per second
  double worstError = 0;   // its error against the setting, a fraction
};

Figures run_setting(const std::string& url, int64_t rate, int workers, int64_t seconds) {
  rate_limit_set(rate);
  g_received.store(0);
  g_stop.store(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&url] {
      while (g_stop.load() == 0) {
        CountingSink sink;
        http_request(HttpVerb::kGet, url.c_str(), 0, -1, HttpTimeouts::kLong, &sink);
      }
      http_release_thread_handles();
    });
  }
  // Samples from the first byte on, on a fixed grid so that late wake-ups do not drift.
  while (g_received.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Clock::time_point t0 = Clock::now();
  const int64_t base = g_received.load();
  std::vector<int64_t> samples{0};
  const int64_t count = seconds * 1000 / kSampleMs;
  for (int64_t k = 1; k <= count; ++k) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(k * kSampleMs));
    samples.push_back(g_received.load() - base);
  }
  g_stop.store(1);
  rate_limit_set(0);  // waiting workers stop waiting
  for (std::thread& t : threads) t.join();

  Figures f;
  f.average = static_cast<double>(samples.back()) * 1000.0 / static_cast<double>(count * kSampleMs);
  const size_t span = static_cast<size_t>(kWindowMs / kSampleMs);
  for (size_t i = 0; i + span < samples.size(); ++i) {
    const double w = static_cast<double>(samples[i + span] - samples[i]) * 1000.0 / kWindowMs;
    const double err = rate > 0 ? std::fabs(w - static_cast<double>(rate)) / static_cast<double>(rate) : 0.0;
    if (i == 0 || err > f.worstError) {
      f.worstError = err;
      f.worstWindow = w;
    }
  }
  return f;
}

std::string rate_text(double r) {
  char buf[32];
  if (r >= kMiB) {
    std::snprintf(buf, sizeof buf, "%.2f MiB/s", r / kMiB);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KiB/s", r / 1024);
  }
  return buf;
}

int run(int argc, char** argv) {
  int64_t seconds = 30, workers = 12, file_mib = 64;
  bench::CommandLine cl("rate_bench", "usage: rate_bench [--seconds S] [--workers W] [--file-mib M]\n");
  cl.parse(argc, argv, {{"--seconds", &seconds}, {"--workers", &workers}, {"--file-mib", &file_mib}});
  if (seconds * 1000 <= kWindowMs || workers < 1 || file_mib < 1) cl.usage("the run must outlast one window");

  test::TempDir dir;
  test::write_text(dir.sub("big.bin"), test::noise(static_cast<size_t>(file_mib * kMiB), 7));
  test::NginxServer server(dir.path());
  http_set_extra_ca_file(server.ca_file().c_str());
  const std::string url = server.base_url() + "/big.bin";

  std::printf("%d workers, %lld s per setting, %lld MiB file, windows of %lld s\n", static_cast<int>(workers),
              static_cast<long long>(seconds), static_cast<long long>(file_mib),
              static_cast<long long>(kWindowMs / 1000));
  std::printf("%-14s %-14s %-9s %-14s %-9s\n", "setting", "average", "error", "worst window", "error");
  const int64_t settings[] = {0, 256 * 1024, 1 * kMiB, 5 * kMiB, 20 * kMiB};
  for (int64_t rate : settings) {
    const Figures f = run_setting(url, rate, static_cast<int>(workers), seconds);
    if (rate == 0) {
      std::printf("%-14s %-14s\n", "none", rate_text(f.average).c_str());
      continue;
    }
    const double avg_err = (f.average - static_cast<double>(rate)) / static_cast<double>(rate);
    const double win_err = (f.worstWindow - static_cast<double>(rate)) / static_cast<double>(rate);
    std::printf("%-14s %-14s %+7.2f%%  %-14s %+7.2f%%\n", rate_text(static_cast<double>(rate)).c_str(),
                rate_text(f.average).c_str(), avg_err * 100, rate_text(f.worstWindow).c_str(), win_err * 100);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) {
  return kex::bench::run_main("rate_bench", [&] { return kex::run(argc, argv); });
}
