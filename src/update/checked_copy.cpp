#include "update/checked_copy.h"

#include <algorithm>
#include <system_error>

#include "fs/fs.h"
#include "update/file_cut.h"

namespace kex {
namespace {

// A block stays in the second-level cache from its read through its hash and its write;
// four of them let the reads and writes run a few blocks ahead of the hashing.
constexpr size_t kBlockBytes = 262144;
constexpr size_t kBlockCount = 4;
// Bytes written at their own offsets handed to the disk at once.
constexpr int64_t kFlushBytes = 8 * 1048576;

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

// Hashes size bytes of segment's stream, closing every part that ends in them. The first
// block of a segment closes the one before.
void CheckedCopy::hash_block(size_t segment, const char* data, size_t size) {
  if (segment != segment_) {
    close_segment();
    segment_ = segment;
    segmentBad_ = false;
    part_ = 0;
    left_ = segments_[segment].count > 0 ? segments_[segment].parts[0].size : 0;
    sha256_init(&ctx_);
  }
  const Segment& s = segments_[segment];
  while (!segmentBad_) {
    while (left_ == 0 && part_ < s.count) {
      char hex[SHA256_HEX_SIZE];
      sha256_final_hex(&ctx_, hex);
      std::array<uint8_t, 32> got;
      if (!sha256_raw_from_hex(hex, &got) || got != *s.parts[part_].sha) {
        segmentBad_ = true;
        break;
      }
      sha256_init(&ctx_);
      if (++part_ < s.count) left_ = s.parts[part_].size;
    }
    if (segmentBad_ || size == 0) break;
    if (part_ >= s.count) {
      segmentBad_ = true;  // more bytes than the parts hold
      break;
    }
    const size_t take = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
    sha256_update(&ctx_, data, take);
    left_ -= static_cast<int64_t>(take);
    data += take;
    size -= take;
  }
  if (segmentBad_) failedSegment_.store(segment + 1);
}

void CheckedCopy::close_segment() {
  if (segment_ == kNone) return;
  // Parts at the end that hold no bytes close here.
  hash_block(segment_, nullptr, 0);
  verdicts_[segment_] = !segmentBad_ && part_ == segments_[segment_].count;
  segment_ = kNone;
}

void CheckedCopy::hash_loop() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stop_ || hashed_ < submitted_; });
    if (hashed_ == submitted_) return;  // stopping, nothing left
    const Block& b = blocks_[hashed_ % blocks_.size()];
    hold.unlock();
    hash_block(b.segment, b.data.get(), b.size);
    hold.lock();
    ++hashed_;
    wake_.notify_all();
  }
}

bool CheckedCopy::stream(const Segment* segments, size_t count, std::FILE* out, bool keep_positions) {
  int64_t total = 0;
  for (size_t k = 0; k < count; ++k) {
    for (size_t i = 0; i < segments[k].count; ++i) {
      if (segments[k].parts[i].size < 0 || segments[k].parts[i].sha == nullptr) return false;
      total += segments[k].parts[i].size;
    }
  }
  // A few blocks are not worth a hand-over each.
  const bool threaded = total > static_cast<int64_t>(kBlockBytes) && start_thread();
  {
    std::lock_guard<std::mutex> hold(lock_);
    submitted_ = hashed_ = 0;
    segments_ = segments;
    segment_ = kNone;
    verdicts_.assign(count, 0);
    failedSegment_.store(0);
  }
  std::vector<char> io_failed(count, 0);
  // Segments written at their own offsets go to disk as they land, a few MiB at a time.
  int64_t flush_from = -1, flush_to = -1;
  auto written = [&](size_t k, bool last) {
    if (keep_positions || out == nullptr) return;
    if (!io_failed[k]) {
      int64_t size = 0;
      for (size_t i = 0; i < segments[k].count; ++i) size += segments[k].parts[i].size;
      if (flush_from < 0 || segments[k].at < flush_from) flush_from = segments[k].at;
      flush_to = std::max(flush_to, segments[k].at + size);
    }
    if (flush_from < 0 || (!last && flush_to - flush_from < kFlushBytes)) return;
    fs_start_flush(out, flush_from, flush_to - flush_from);
    flush_from = flush_to = -1;
  };
  uint64_t n = 0;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) written(k - 1, false);
    const Segment& seg = segments[k];
    if (!keep_positions && (!fs_seek(seg.in, seg.from) || (out && !fs_seek(out, seg.at)))) {
      io_failed[k] = 1;
      continue;
    }
    int64_t left = 0;
    for (size_t i = 0; i < seg.count; ++i) left += seg.parts[i].size;
    // A segment of empty parts still gets one (empty) block, which closes them.
    for (bool first = true; (left > 0 || first) && failedSegment_.load() != k + 1; first = false, ++n) {
      Block& b = blocks_[n % blocks_.size()];
      if (threaded) {
        // The block is free once the hashing thread is done with it (its write is ours, done).
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return hashed_ + blocks_.size() > n; });
      }
      b.size = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kBlockBytes)));
      b.segment = k;
      if (b.size > 0 && std::fread(b.data.get(), 1, b.size, seg.in) != b.size) {
        io_failed[k] = 1;
        break;
      }
      if (threaded) {
        {
          std::lock_guard<std::mutex> hold(lock_);
          ++submitted_;
        }
        wake_.notify_all();
      } else {
        hash_block(k, b.data.get(), b.size);
      }
      if (out && b.size > 0 && std::fwrite(b.data.get(), 1, b.size, out) != b.size) {
        io_failed[k] = 1;
        ++n;
        break;
      }
      left -= static_cast<int64_t>(b.size);
    }
  }
  if (count > 0) written(count - 1, true);
  std::unique_lock<std::mutex> hold(lock_);
  if (threaded) wake_.wait(hold, [this] { return hashed_ == submitted_; });
  close_segment();
  bool all = true;
  for (size_t k = 0; k < count; ++k) {
    if (io_failed[k]) verdicts_[k] = 0;
    all = all && verdicts_[k];
  }
  return all;
}

bool CheckedCopy::pass(std::FILE* in, std::FILE* out, const CheckedPart* parts, size_t count) {
  const Segment whole{in, 0, 0, parts, count};
  return stream(&whole, 1, out, true);
}

bool CheckedCopy::run(const Segment* segments, size_t count, std::FILE* out, std::vector<char>* good) {
  const bool all = stream(segments, count, out, false);
  *good = verdicts_;
  return all;
}

}  // namespace kex
