// The player's cap on the launcher's download rate: one budget shared by every transfer of
// the process (documents, packages, pieces, the launcher's own package), however many
// workers run. The transports take from it before they accept a block of a body, so a
// waiting transfer leaves its bytes in the socket and the server is held back by TCP.
//
// The budget is a token bucket that may run into debt: a taker is charged at once and waits
// until the budget has paid for its block. Takers waiting at the same time queue up behind
// each other, so the sum over all of them holds the rate, and a taker never waits longer
// than the blocks taken before its own need.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kex {

// The bucket's arithmetic, with the clock passed in. Not thread-safe.
class TokenBucket {
 public:
  // bytes_per_second 0 (or below) turns the limit off. The bucket starts full.
  void set_rate(int64_t bytes_per_second, int64_t now_us);
  int64_t rate() const { return rate_; }
  // Largest amount the bucket holds: what may pass at once after an idle while.
  int64_t burst() const { return burst_; }
  // Charges n bytes at now_us; returns the microseconds the caller waits before using them
  // (0 when the budget covered them, always 0 without a limit).
  int64_t take(int64_t n, int64_t now_us);

 private:
  int64_t rate_ = 0;
  int64_t burst_ = 0;
  // Bytes times 1e6 (so a microsecond of rate is a whole number); negative in debt.
  int64_t credit_ = 0;
  int64_t last_us_ = 0;
};

// Sets the process's limit in bytes per second; 0 means none. Any thread, any time: the
// next block taken follows the new setting.
void rate_limit_set(int64_t bytes_per_second);
// The limit in force, 0 when none.
int64_t rate_limit_get();

// Waits until n more bytes fit the budget; returns at once without a limit. The wait ends
// early when a flag of the calling thread's RateLimitCancelScope is set (the bytes still
// count, and the caller's own check of the flag ends its transfer) or when the limit is
// turned off.
void rate_limit_take(size_t n);

// The block a transport should read at once under the limit: largest without one, else a
// sixteenth of a second of the rate (at least 16 KiB), so a slow limit is met in small
// steps rather than in long pauses between large blocks.
size_t rate_limit_block(size_t largest);

// now_ms less every millisecond the calling thread has spent waiting in rate_limit_take:
// a clock that stands still while the launcher holds a transfer back. Rate floors judge
// the link on it, so that the launcher's own limit is never taken for a slow host.
int64_t rate_limit_unthrottled_ms(int64_t now_ms);

// While it lives, waits of this thread end when *cancel or *stop becomes non-zero (either
// may be null; cancel is read atomically). Scopes nest; the innermost counts.
class RateLimitCancelScope {
 public:
  RateLimitCancelScope(const int32_t* cancel, const std::atomic<int32_t>* stop);
  ~RateLimitCancelScope();
  RateLimitCancelScope(const RateLimitCancelScope&) = delete;
  RateLimitCancelScope& operator=(const RateLimitCancelScope&) = delete;

  bool cancelled() const;

 private:
  const int32_t* cancel_;
  const std::atomic<int32_t>* stop_;
  RateLimitCancelScope* outer_;
};

}  // namespace kex
