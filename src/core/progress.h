// The consumers of progress reports and the texts built from them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "net/progress_callback.h"

namespace kex {

// The headless consumer; userData must be the UpdateSession. Prints one PROGRESS line
// (stage 2) or STAGE line (other stages) per report, unthrottled, with one write to the
// unbuffered standard output. When "--stop-after-bytes" is above 0 and done reaches it,
// in any stage, it asks the session to cancel.
void headless_progress(int32_t stage, int64_t done, int64_t total, double speed, double percent,
                       int32_t chunksDone, int32_t chunksTotal, const char* text, void* userData);

// The line headless_progress prints for a report, newline included.
std::string headless_progress_line(int32_t stage, int64_t done, int64_t total, double speed, double percent,
                                   int32_t chunksDone, int32_t chunksTotal, const char* text);

// Size text used in every window text: "1023 B", "1 KB", "1.0 MB", "1.00 GB".
std::string format_bytes(int64_t n);

// The download rate limit beside a speed: "（限速 2.0 MB/s）"; empty when limit is 0.
std::string rate_limit_text(int64_t limit);

// The window's status line for a report; false when the line stays as it was.
bool progress_status_text(int32_t stage, int64_t done, int64_t total, double percent, const char* text,
                          std::string* out);

// The window's speed line for a report (empty for every stage but downloading).
std::string progress_speed_text(int32_t stage, int64_t done, int64_t total, double speed);

// Keeps the activity log readable: one line when a stage begins and, while downloading,
// at most one per 20-percent step. Not synchronised: two workers reporting at the same
// moment can at worst cause one extra or one missing line.
class ProgressLogThrottle {
 public:
  // True when a report with this stage and percent deserves a log line; records it.
  bool admit(int32_t stage, double percent);
  // Before each check, update or self-update.
  void reset() {
    lastLoggedStage_ = 0;
    lastLoggedBucket_ = -1;
  }

 private:
  int32_t lastLoggedStage_ = 0;
  int32_t lastLoggedBucket_ = -1;
};

// "[%H:%M:%S] text\r\n" in local time, cut to 1023 bytes.
std::string format_log_line(std::time_t when, const char* text);

}  // namespace kex
