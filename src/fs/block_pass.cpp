/*
 * Cuts n items into ceil(n / block) blocks and lets the calling thread and at most one helper
 * claim them through the shared counter next_. A per-block atomic state records open, looked or
 * left, and wait_for consumes blocks in order, claiming later ones itself while it waits.
 */
#include "fs/block_pass.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace kex {

// n = 513 and block = 512 give 2 blocks. A negative n counts as 0 and a block below 1 as 1.
BlockPass::BlockPass(int32_t n, int32_t block, const std::function<Looker()>& make)
    : n_(std::max(n, 0)), block_(std::max(block, 1)), blocks_((n_ + block_ - 1) / block_) {
  own_ = make();
  state_.reset(new std::atomic<uint8_t>[static_cast<size_t>(blocks_) + 1]);
  for (int32_t b = 0; b <= blocks_; ++b) state_[b].store(kOpen, std::memory_order_relaxed);
  // With 0 or 1 block no helper is started, and wait_for looks at the block itself.
  if (blocks_ < 2) return;
  try {
    // make is captured by copy because the helper calls it after the constructor has returned.
    helper_ = std::thread([this, make] { help(make); });
  } catch (const std::system_error&) {
    // Without a helper this thread looks at every block itself.
  }
}

BlockPass::~BlockPass() { end(); }

void BlockPass::end() {
  stop_.store(true);
  if (helper_.joinable()) helper_.join();
}

void BlockPass::look(const Looker& looker, int32_t b) {
  // The last block is clipped to n_: for n = 513 and block = 512, block 1 covers [512, 513).
  looker(b * block_, std::min(n_, (b + 1) * block_));
  // This release store pairs with the acquire load in wait_for, which then sees the looker's
  // writes.
  state_[b].store(kLooked, std::memory_order_release);
}

void BlockPass::help(const std::function<Looker()>& make) {
  int32_t b = -1;
  try {
    const Looker looker = make();
    while (!stop_.load(std::memory_order_relaxed)) {
      // The counter may pass blocks_; any claim at or past it is dropped.
      b = next_.fetch_add(1);
      if (b >= blocks_) return;
      look(looker, b);
      b = -1;
    }
  } catch (const std::bad_alloc&) {
    // Only the block being looked at is marked left. If make itself throws, b is still -1, and
    // blocks never claimed stay open for wait_for.
    if (b >= 0 && b < blocks_) state_[b].store(kLeft, std::memory_order_release);
  }
}

void BlockPass::wait_for(int32_t i) {
  const int32_t b = i / block_;
  for (;;) {
    const uint8_t state = state_[b].load(std::memory_order_acquire);
    if (state == kLooked) return;
    if (state == kLeft) {
      look(own_, b);
      return;
    }
    // Reading next_ before the fetch_add keeps the counter from climbing while this thread spins
    // on a block the helper still holds.
    const int32_t c = next_.load(std::memory_order_relaxed) < blocks_ ? next_.fetch_add(1) : blocks_;
    if (c < blocks_) {
      look(own_, c);
    } else {
      std::this_thread::yield();  // the helper is looking at block b
    }
  }
}

}  // namespace kex
