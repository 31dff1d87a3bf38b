// A pass over many files shared by the calling thread and one helper: a release's 100,000
// attribute queries take half the time on two cores, while the calling thread goes on
// using the results in order.
//
// The items 0..n-1 are cut into blocks; whichever thread is free claims the next block and
// looks at it with its own looker (made once per thread: each keeps its own record of the
// directories it has seen). The calling thread waits for the blocks in order and, while a
// block it waits for is not done yet, looks at unclaimed blocks itself. A block the helper
// could not finish (out of memory) is looked at again by the calling thread; a helper that
// cannot be started leaves every block to the calling thread. A looker writes only the
// slots of the items of its block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace kex {

class BlockPass {
 public:
  // Looks at the items [begin, end) of one block. May throw std::bad_alloc.
  using Looker = std::function<void(int32_t begin, int32_t end)>;

  // make is called once on the calling thread (here; its std::bad_alloc goes to the
  // caller) and once on the helper. With more than one block the helper is started here.
  BlockPass(int32_t n, int32_t block, const std::function<Looker()>& make);
  // Ends and joins the helper.
  ~BlockPass();
  BlockPass(const BlockPass&) = delete;
  BlockPass& operator=(const BlockPass&) = delete;

  int32_t block_size() const { return block_; }

  // Returns once the block holding item i is looked at; what its looker wrote is then
  // visible to the calling thread. Calling thread only.
  void wait_for(int32_t i);

  // Stops the helper after its current block and joins it. Blocks not looked at by then
  // are looked at by wait_for.
  void end();

 private:
  enum State : uint8_t { kOpen = 0, kLooked = 1, kLeft = 2 };
  void look(const Looker& looker, int32_t b);
  void help(const std::function<Looker()>& make);

  int32_t n_;
  int32_t block_;
  int32_t blocks_;
  Looker own_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  std::atomic<int32_t> next_{0};
  std::atomic<bool> stop_{false};
  std::thread helper_;
};

}  // namespace kex
