// One operation's progress as the window shows it. The producers report each stage on
// its own scale (indexing counts files, the download counts bytes of the whole release,
// the install counts files again), so taken as they come the bar would fall back when a
// stage begins. Here every stage gets its share of one bar that only moves forward, and
// a download that stops receiving is told apart from one that is still connecting.
//
// Threads: the UI thread only.
#pragma once

#include <cstdint>
#include <string>

namespace kex::ui {

// Where the bar stands in one run: fed every report, it gives the fill level.
class RunBar {
 public:
  // A new operation: nothing reported yet.
  void reset() { *this = RunBar(); }
  // The level (0..10000) to show for a report, never below an earlier one of this run;
  // -1 while nothing measurable has been reported yet (the bar keeps sweeping).
  int32_t level(int32_t stage, int64_t total, double percent);

 private:
  bool preparing_ = false;  // the run began by indexing local files
  int32_t floor_ = -1;
};

// How long a download has not received anything, for the speed line.
class TransferWatch {
 public:
  void reset() { *this = TransferWatch(); }
  // The speed line for a download report at now_ms; plain_text is what the report's
  // speed alone says.
  std::string speed_text(int64_t done, int64_t total, double speed, uint64_t now_ms, const std::string& plain_text);

 private:
  bool seen_ = false;
  int64_t firstDone_ = 0;  // what the cache held when the run began
  int64_t lastDone_ = 0;
  uint64_t lastMoveMs_ = 0;
};

// A download whose bytes stand still this long is stalled, not connecting. The speed
// itself falls to 0 only after its 2.5-second window.
inline constexpr uint64_t kStallAfterMs = 3000;

}  // namespace kex::ui
