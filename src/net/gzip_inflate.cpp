#include "net/gzip_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace kex {
namespace {

constexpr size_t kOutBlock = 64 * 1024;
constexpr int kGzipWindow = 15 + 16;  // the largest window, gzip wrapper only

}  // namespace

struct GzipInflater::State {
  z_stream z{};
  bool ready = false;
  bool member_ended = false;  // the last byte fed ended a member
  bool started = false;       // any byte fed
  Status spent = Status::kOk;
  unsigned char out[kOutBlock];
};

GzipInflater::GzipInflater() : s_(new (std::nothrow) State) {
  if (s_ && inflateInit2(&s_->z, kGzipWindow) == Z_OK) s_->ready = true;
}

GzipInflater::~GzipInflater() {
  if (s_ && s_->ready) inflateEnd(&s_->z);
}

GzipInflater::Status GzipInflater::feed(const void* data, size_t n, Output out, void* user) {
  if (!s_ || !s_->ready) return Status::kNoMemory;
  State& s = *s_;
  if (s.spent != Status::kOk) return s.spent;
  auto spend = [&s](Status st) {
    s.spent = st;
    return st;
  };
  const unsigned char* in = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const uInt take = static_cast<uInt>(std::min<size_t>(n, UINT_MAX));
    s.z.next_in = const_cast<unsigned char*>(in);
    s.z.avail_in = take;
    s.started = true;
    // Drain everything this input yields before taking more, one output block at a time.
    while (s.z.avail_in > 0 || !s.member_ended) {
      if (s.member_ended) {
        // Another member follows the one that ended.
        if (inflateReset(&s.z) != Z_OK) return spend(Status::kCorrupt);
        s.member_ended = false;
      }
      s.z.next_out = s.out;
      s.z.avail_out = kOutBlock;
      const int rc = inflate(&s.z, Z_NO_FLUSH);
      const size_t produced = kOutBlock - s.z.avail_out;
      if (produced > 0 && !out(s.out, produced, user)) return spend(Status::kStopped);
      if (rc == Z_STREAM_END) {
        s.member_ended = true;
        continue;
      }
      if (rc == Z_MEM_ERROR) return spend(Status::kNoMemory);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return spend(Status::kCorrupt);
      // Z_BUF_ERROR or an output block not filled: all input taken, more is needed.
      if (s.z.avail_in == 0 && s.z.avail_out > 0) break;
    }
    in += take;
    n -= take;
  }
  return Status::kOk;
}

bool GzipInflater::complete() const { return s_ && s_->spent == Status::kOk && s_->started && s_->member_ended; }

}  // namespace kex
