#include "update/checked_copy.h"

#include <algorithm>
#include <system_error>

#include "update/file_cut.h"

namespace kex {
namespace {

// A block stays in the second-level cache from its read through its hash and its write;
// four of them let the reads and writes run a few blocks ahead of the hashing.
constexpr size_t kBlockBytes = 262144;
constexpr size_t kBlockCount = 4;

}  // namespace

CheckedCopy::CheckedCopy() : blocks_(kBlockCount) {
  for (Block& b : blocks_) b.data = std::make_unique_for_overwrite<char[]>(kBlockBytes);
}

CheckedCopy::~CheckedCopy() {
  if (!threaded_) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool CheckedCopy::start_thread() {
  if (threaded_) return true;
  try {
    thread_ = std::thread([this] { hash_loop(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the calling thread hashes every block itself.
  }
  return threaded_;
}

// Hashes size bytes of the pass's stream, closing every part that ends in them.
void CheckedCopy::hash_block(const char* data, size_t size) {
  while (!bad_.load()) {
    while (left_ == 0 && part_ < count_) {
      char hex[SHA256_HEX_SIZE];
      sha256_final_hex(&ctx_, hex);
      std::array<uint8_t, 32> got;
      if (!sha256_raw_from_hex(hex, &got) || got != *parts_[part_].sha) {
        bad_.store(true);
        return;
      }
      sha256_init(&ctx_);
      if (++part_ < count_) left_ = parts_[part_].size;
    }
    if (size == 0) return;
    if (part_ >= count_) {
      bad_.store(true);  // more bytes than the parts hold
      return;
    }
    const size_t take = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
    sha256_update(&ctx_, data, take);
    left_ -= static_cast<int64_t>(take);
    data += take;
    size -= take;
  }
}

void CheckedCopy::hash_loop() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stop_ || hashed_ < submitted_; });
    if (hashed_ == submitted_) return;  // stopping, nothing left
    const Block& b = blocks_[hashed_ % blocks_.size()];
    hold.unlock();
    hash_block(b.data.get(), b.size);
    hold.lock();
    ++hashed_;
    wake_.notify_all();
  }
}

bool CheckedCopy::pass(std::FILE* in, std::FILE* out, const CheckedPart* parts, size_t count) {
  int64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].size < 0 || parts[i].sha == nullptr) return false;
    total += parts[i].size;
  }
  // A few blocks are not worth a hand-over each.
  const bool threaded = total > static_cast<int64_t>(kBlockBytes) && start_thread();
  {
    std::lock_guard<std::mutex> hold(lock_);
    submitted_ = hashed_ = 0;
    parts_ = parts;
    count_ = count;
    part_ = 0;
    left_ = count > 0 ? parts[0].size : 0;
    sha256_init(&ctx_);
    bad_.store(false);
  }
  bool good = true;
  int64_t left = total;
  for (uint64_t n = 0; good && left > 0; ++n) {
    Block& b = blocks_[n % blocks_.size()];
    if (threaded) {
      // The block is free once the hashing thread is done with it (its write is ours, done).
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [&] { return hashed_ + blocks_.size() > n; });
      if (bad_.load()) {
        good = false;
        break;
      }
    }
    b.size = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kBlockBytes)));
    if (std::fread(b.data.get(), 1, b.size, in) != b.size) {
      good = false;
      break;
    }
    if (threaded) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        ++submitted_;
      }
      wake_.notify_all();
    } else {
      hash_block(b.data.get(), b.size);
      good = !bad_.load();
    }
    if (out && std::fwrite(b.data.get(), 1, b.size, out) != b.size) good = false;
    left -= static_cast<int64_t>(b.size);
  }
  std::unique_lock<std::mutex> hold(lock_);
  if (threaded) wake_.wait(hold, [this] { return hashed_ == submitted_; });
  // Parts at the end that hold no bytes are closed here.
  if (good && !bad_.load()) hash_block(nullptr, 0);
  return good && !bad_.load() && part_ == count_;
}

}  // namespace kex
