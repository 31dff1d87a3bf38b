// The lowest rate a transfer may keep. A deadline on a whole transfer fails a slow but
// steady link; a stall limit alone lets a server that sends a byte now and then hold a
// transfer for ever. A floor judged over a sliding window of recent samples does neither:
// a short stall inside a steady transfer is tolerated, a trickle ends.
//
// The window only sees blocks that arrive: a transfer that delivers nothing at all is left
// to the transport's stall limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kex {

struct RateFloor {
  double bytesPerSecond = 0.0;  // the lowest rate over the window
  int64_t judgeAfterMs = 0;     // nothing is judged until this long after the start
  int64_t windowMs = 0;         // the rate is taken over at least this long
  int64_t sampleGapMs = 0;      // samples are at least this far apart; 16 are kept
};

// The resumable download's slow check: 48 KiB/s, judged after four seconds over a window of
// at least 4.5 s (the 16 samples cover about eight).
inline constexpr RateFloor RATE_FLOOR_DOWNLOAD{49152.0, 4000, 4500, 500};

// Documents (the channel pointer, the shared-files manifest) travel once per check over
// whatever link the player has: a few dozen bytes a second still finish, a server that
// dribbles a byte every few seconds does not. Judged over about half a minute, longer than
// the stall limit, so bursts of a bursty link do not read as a trickle.
inline constexpr RateFloor RATE_FLOOR_DOCUMENT{64.0, 30000, 30000, 2000};

// One transfer's samples. Not thread-safe: one per transfer, on its thread.
class RateWindow {
 public:
  explicit RateWindow(const RateFloor& floor = RATE_FLOOR_DOWNLOAD) : floor_(floor) {}

  // t0: the start, in milliseconds of a steady clock.
  void start(int64_t t0) {
    t0_ = t0;
    count_ = 0;
    head_ = 0;
    push(t0, 0);
  }

  // received: bytes of this transfer so far. True when the rate fell below the floor.
  bool too_slow(int64_t now, int64_t received) {
    if (now - newest().time > floor_.sampleGapMs - 1) push(now, received);
    if (now - t0_ <= floor_.judgeAfterMs - 1) return false;
    const Sample& oldest = samples_[head_];
    const int64_t age = now - oldest.time;
    if (age <= floor_.windowMs - 1) return false;
    const double rate = static_cast<double>(received - oldest.bytes) * 1000.0 / static_cast<double>(age);
    return rate < floor_.bytesPerSecond;
  }

 private:
  static constexpr size_t kSamples = 16;
  struct Sample {
    int64_t time;
    int64_t bytes;
  };

  const Sample& newest() const { return samples_[(head_ + count_ - 1) % kSamples]; }

  void push(int64_t time, int64_t bytes) {
    if (count_ == kSamples) {
      head_ = (head_ + 1) % kSamples;
      --count_;
    }
    samples_[(head_ + count_) % kSamples] = Sample{time, bytes};
    ++count_;
  }

  RateFloor floor_;
  std::array<Sample, kSamples> samples_{};
  size_t head_ = 0;
  size_t count_ = 0;
  int64_t t0_ = 0;
};

}  // namespace kex
