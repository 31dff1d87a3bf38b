#include "net/rate_limit.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace kex {
namespace {

constexpr int64_t kMicro = 1000000;
// A waiting taker looks at its cancel flags at least this often.
constexpr int64_t kWaitSliceUs = 20000;
constexpr size_t kSmallestBlock = 16384;

using Clock = std::chrono::steady_clock;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

std::mutex g_lock;
TokenBucket g_bucket;               // guarded by g_lock
std::atomic<int64_t> g_rate{0};     // mirrors the bucket's rate for the path without a limit
thread_local int64_t t_waited_us = 0;
thread_local RateLimitCancelScope* t_scope = nullptr;

}  // namespace

void TokenBucket::set_rate(int64_t bytes_per_second, int64_t now_us) {
  rate_ = std::max<int64_t>(bytes_per_second, 0);
  // A tenth of a second: enough to absorb the scheduling jitter of the takers, too little
  // to show in any window a player looks at.
  burst_ = rate_ > 0 ? std::max<int64_t>(rate_ / 10, 1) : 0;
  credit_ = burst_ * kMicro;
  last_us_ = now_us;
}

int64_t TokenBucket::take(int64_t n, int64_t now_us) {
  if (rate_ <= 0) return 0;
  const int64_t elapsed = now_us - last_us_;
  if (elapsed > 0) {
    last_us_ = now_us;
    const int64_t cap = burst_ * kMicro;
    // Past the time a full refill takes, the bucket is full whatever the debt was not:
    // bounded first so the product cannot overflow after a long idle while.
    const int64_t room = cap - credit_;
    credit_ = elapsed >= room / rate_ + 1 ? cap : std::min(cap, credit_ + elapsed * rate_);
  }
  credit_ -= n * kMicro;
  if (credit_ >= 0) return 0;
  return (-credit_ + rate_ - 1) / rate_;
}

void rate_limit_set(int64_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_bucket.set_rate(bytes_per_second, now_us());
  g_rate.store(g_bucket.rate(), std::memory_order_relaxed);
}

int64_t rate_limit_get() { return g_rate.load(std::memory_order_relaxed); }

void rate_limit_take(size_t n) {
  if (n == 0 || g_rate.load(std::memory_order_relaxed) <= 0) return;
  const int64_t start = now_us();
  int64_t wait;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    wait = g_bucket.take(static_cast<int64_t>(n), start);
  }
  if (wait <= 0) return;
  const int64_t until = start + wait;
  for (int64_t now = start; now < until; now = now_us()) {
    if ((t_scope != nullptr && t_scope->cancelled()) || g_rate.load(std::memory_order_relaxed) <= 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(until - now, kWaitSliceUs)));
  }
  t_waited_us += now_us() - start;
}

size_t rate_limit_block(size_t largest) {
  const int64_t rate = g_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return largest;
  const size_t step = std::max(static_cast<size_t>(rate / 16), kSmallestBlock);
  return std::min(largest, step);
}

int64_t rate_limit_unthrottled_ms(int64_t now_ms) { return now_ms - t_waited_us / 1000; }

RateLimitCancelScope::RateLimitCancelScope(const int32_t* cancel, const std::atomic<int32_t>* stop)
    : cancel_(cancel), stop_(stop), outer_(t_scope) {
  t_scope = this;
}

RateLimitCancelScope::~RateLimitCancelScope() { t_scope = outer_; }

bool RateLimitCancelScope::cancelled() const {
  if (stop_ != nullptr && stop_->load(std::memory_order_relaxed) != 0) return true;
  return cancel_ != nullptr &&
         std::atomic_ref<int32_t>(const_cast<int32_t&>(*cancel_)).load(std::memory_order_relaxed) != 0;
}

}  // namespace kex
