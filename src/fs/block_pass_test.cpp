#include "fs/block_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace kex {
namespace {

// Every item is looked at exactly once, and what its looker wrote is there when the calling
// thread reaches it, in order: whatever the helper does, ends early or fails to do.
TEST(BlockPass, EveryItemIsLookedAtOnceAndSeenInOrder) {
  enum class Helper { kWorks, kEndedAfterTheFirstBlock, kOutOfMemory };
  struct Case {
    const char* name;
    int32_t n;
    int32_t block;
    Helper helper;
  };
  const Case cases[] = {
      {"nothing", 0, 512, Helper::kWorks},
      {"one item", 1, 512, Helper::kWorks},
      {"one full block", 512, 512, Helper::kWorks},
      {"one item past a block", 513, 512, Helper::kWorks},
      {"many small blocks", 20000, 7, Helper::kWorks},
      {"helper ended early", 20000, 7, Helper::kEndedAfterTheFirstBlock},
      {"helper out of memory", 20000, 7, Helper::kOutOfMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<size_t>(c.n);
    std::unique_ptr<std::atomic<int>[]> looks(new std::atomic<int>[n + 1]);
    for (size_t i = 0; i <= n; ++i) looks[i].store(0);
    std::vector<int64_t> values(n, -1);
    std::atomic<int> made{0};
    {
      BlockPass pass(c.n, c.block, [&]() -> BlockPass::Looker {
        // The first looker is the calling thread's, the second the helper's.
        const bool helper = made.fetch_add(1) == 1;
        return [&, helper](int32_t begin, int32_t end) {
          if (helper && c.helper == Helper::kOutOfMemory) throw std::bad_alloc();
          for (int32_t i = begin; i < end; ++i) {
            values[static_cast<size_t>(i)] = int64_t{i} * 3;
            looks[i].fetch_add(1);
          }
        };
      });
      for (int32_t i = 0; i < c.n; ++i) {
        if (i % pass.block_size() == 0) pass.wait_for(i);
        if (i == c.block && c.helper == Helper::kEndedAfterTheFirstBlock) pass.end();
        ASSERT_EQ(values[static_cast<size_t>(i)], int64_t{i} * 3) << "item " << i;
      }
    }
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(looks[i].load(), 1) << "item " << i;
  }
}

}  // namespace
}  // namespace kex
