// SHA-256 throughput of the portable and the accelerated compression against OpenSSL's
// SHA-256 on the same 1 MiB buffer, with the ratios to OpenSSL printed at the end.
//
// Useful flags: --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// (the ratios then use the median of the repetitions, which shrugs off a noisy neighbour).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fs/sha256.h"
#include "fs/sha256_compress.h"

namespace {

constexpr size_t kInputSize = 1 << 20;

const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kInputSize);
    std::mt19937 gen(42);
    for (uint8_t& b : v) b = static_cast<uint8_t>(gen());
    return v;
  }();
  return data;
}

void hash_with(benchmark::State& state, kex::Sha256CompressFn compress) {
  const std::vector<uint8_t>& data = input();
  char out[kex::SHA256_HEX_SIZE];
  for (auto _ : state) {
    kex::sha256_hex_of_buffer_with(compress, data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void BM_Portable(benchmark::State& state) { hash_with(state, kex::sha256_compress_portable); }

void BM_Accelerated(benchmark::State& state) {
  if (!kex::sha256_cpu_has_shani()) {
    state.SkipWithError("this CPU has no SHA extensions");
    return;
  }
  hash_with(state, kex::sha256_compress_shani);
}

// One fetched digest and one reused context, so OpenSSL pays no per-call lookup that
// our side does not pay either.
struct OpenSslSha256 {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~OpenSslSha256() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  bool ok() const { return md != nullptr && ctx != nullptr; }
  bool digest(const void* data, size_t count, unsigned char out[32]) {
    unsigned int len = 0;
    return EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, data, count) == 1 &&
           EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
  }
};

void BM_OpenSSL(benchmark::State& state) {
  const std::vector<uint8_t>& data = input();
  OpenSslSha256 sha;
  if (!sha.ok()) {
    state.SkipWithError("OpenSSL has no SHA256");
    return;
  }
  unsigned char out[32];
  for (auto _ : state) {
    if (!sha.digest(data.data(), data.size(), out)) {
      state.SkipWithError("OpenSSL digest failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Accelerated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSL)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's throughput for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the output usually ends up in a log or a review, not a terminal.
  RatioReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(reports);
  }

  // Median bytes per second of the runs of one benchmark; 0 when it did not run.
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

// A benchmark of a wrong digest is worthless; refuse to report one.
bool digests_agree() {
  const std::vector<uint8_t>& data = input();
  OpenSslSha256 sha;
  unsigned char raw[32];
  if (!sha.ok() || !sha.digest(data.data(), data.size(), raw)) return false;
  char expected[kex::SHA256_HEX_SIZE];
  for (int i = 0; i < 32; ++i) std::snprintf(expected + 2 * i, 3, "%02x", raw[i]);

  std::vector<kex::Sha256CompressFn> mine = {kex::sha256_compress_portable};
  if (kex::sha256_cpu_has_shani()) mine.push_back(kex::sha256_compress_shani);
  for (kex::Sha256CompressFn compress : mine) {
    char got[kex::SHA256_HEX_SIZE];
    kex::sha256_hex_of_buffer_with(compress, data.data(), data.size(), got);
    if (std::strcmp(got, expected) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!digests_agree()) {
    std::fprintf(stderr, "sha256_bench: digests differ from OpenSSL's; not measuring\n");
    return 1;
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double openssl = reporter.rate("BM_OpenSSL");
  const double accelerated = reporter.rate("BM_Accelerated");
  const double portable = reporter.rate("BM_Portable");
  std::printf("\nSHA-256 throughput on %zu-byte buffers, MB = 10^6 bytes"
              " (median of the runs above):\n",
              kInputSize);
  std::printf("  %-12s %10.1f MB/s\n", "portable", portable / 1e6);
  std::printf("  %-12s %10.1f MB/s\n", "accelerated", accelerated / 1e6);
  std::printf("  %-12s %10.1f MB/s\n", "OpenSSL", openssl / 1e6);
  if (openssl > 0) {
    if (accelerated > 0) std::printf("accelerated / OpenSSL: %.3f\n", accelerated / openssl);
    if (portable > 0) std::printf("portable / OpenSSL:    %.3f\n", portable / openssl);
  }
  return 0;
}
