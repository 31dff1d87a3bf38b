#include "net/rate_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kex {
namespace {

TEST(TokenBucket, ChargesAndWaitsFollowTheRate) {
  struct Take {
    int64_t at_us;
    int64_t bytes;
    int64_t wait_us;
  };
  struct Row {
    const char* name;
    int64_t rate;
    std::vector<Take> takes;
  };
  constexpr int64_t kHour = 3600LL * 1000000;
  const Row rows[] = {
      {"zero is no limit", 0, {{0, 1 << 30, 0}, {0, 1 << 30, 0}}},
      {"negative is no limit", -5, {{0, 1 << 20, 0}}},
      // 1000 B/s holds a tenth of a second: 100 bytes pass at once, the next byte waits 1 ms.
      {"burst passes, then the rate", 1000, {{0, 100, 0}, {0, 1, 1000}}},
      {"a block larger than the burst waits for its excess", 1000, {{0, 1100, 1000000}}},
      // Takers at the same moment queue up: the second waits for the first's block too.
      {"takers queue behind each other", 1000, {{0, 100, 0}, {0, 500, 500000}, {0, 500, 1000000}}},
      {"debt is paid by time", 1000, {{0, 600, 500000}, {500000, 100, 100000}}},
      // An hour idle refills the bucket, and no more than the bucket: the hour is not banked.
      {"idle time refills up to the burst only", 1000, {{0, 100, 0}, {kHour, 100, 0}, {kHour, 50, 50000}}},
      {"idle after debt", 1000, {{0, 5000, 4900000}, {kHour, 100, 0}, {kHour, 1, 1000}}},
      {"large rate, long idle, no overflow", int64_t{1} << 40, {{0, 1, 0}, {100 * kHour, int64_t{1} << 36, 0}}},
      {"a clock that steps back charges without refilling", 1000, {{1000000, 100, 0}, {0, 100, 100000}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TokenBucket b;
    b.set_rate(r.rate, 0);
    for (size_t i = 0; i < r.takes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(b.take(r.takes[i].bytes, r.takes[i].at_us), r.takes[i].wait_us);
    }
  }
}

// Takers that each wait out what they are told, many blocks long: the bytes over the time
// they took stay at the rate, whatever the block size, far beyond the first burst.
TEST(TokenBucket, LongRunAverageIsTheRate) {
  struct Row {
    int64_t rate;
    int64_t block;
    int takers;
  };
  const Row rows[] = {
      {262144, 16384, 1}, {262144, 16384, 8}, {1048576, 131072, 4}, {20971520, 131072, 8}, {100000, 7, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.rate << " B/s in blocks of " << r.block << " by " << r.takers);
    TokenBucket b;
    b.set_rate(r.rate, 0);
    std::vector<int64_t> free_at(static_cast<size_t>(r.takers), 0);
    int64_t bytes = 0;
    int64_t end = 0;
    // Each step the taker that is free first takes its next block.
    while (end < 60LL * 1000000) {
      size_t next = 0;
      for (size_t i = 1; i < free_at.size(); ++i) {
        if (free_at[i] < free_at[next]) next = i;
      }
      const int64_t at = free_at[next];
      free_at[next] = at + b.take(r.block, at);
      bytes += r.block;
      end = free_at[next];
    }
    const double rate = static_cast<double>(bytes - b.burst()) * 1e6 / static_cast<double>(end);
    EXPECT_NEAR(rate, static_cast<double>(r.rate), static_cast<double>(r.rate) * 0.001);
  }
}

TEST(RateLimit, BlocksShrinkWithTheLimit) {
  struct Row {
    int64_t rate;
    size_t block;
  };
  const Row rows[] = {{0, 131072}, {262144, 16384}, {1048576, 65536}, {20971520, 131072}, {1024, 16384}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rate);
    rate_limit_set(r.rate);
    EXPECT_EQ(rate_limit_block(131072), r.block);
  }
  rate_limit_set(0);
}

}  // namespace
}  // namespace kex
