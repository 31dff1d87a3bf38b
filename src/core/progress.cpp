/*
 * Turns progress reports into the launcher's texts: headless protocol lines, the window's status
 * and speed lines, byte sizes and stamped log lines. Every text passes through one snprintf
 * helper, so none exceeds 1023 bytes. headless_progress also reads the global launch options and
 * may cancel the UpdateSession passed as userData; ProgressLogThrottle keeps the last logged stage
 * and bucket between calls.
 */
#include "core/progress.h"

#include <cstdio>
#include <string>

#include "core/command_line.h"
#include "core/headless_output.h"
#include "core/update_session.h"

namespace kex {
namespace {

// snprintf returns the length the whole text would have had, so a longer text is cut to the 1023
// bytes that fit; an encoding error gives an empty string.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

std::string headless_progress_line(int32_t stage, int64_t done, int64_t total, double speed, double percent,
                                   int32_t chunksDone, int32_t chunksTotal, const char* text) {
  if (stage == kStageDownloading) {
    return format("PROGRESS %.2f%% %lld/%lld speed=%.0f chunks=%d/%d\n", percent, static_cast<long long>(done),
                  static_cast<long long>(total), speed, chunksDone, chunksTotal);
  }
  return format("STAGE=%d %.2f%% %s\n", stage, percent, text ? text : "");
}

void headless_progress(int32_t stage, int64_t done, int64_t total, double speed, double percent,
                       int32_t chunksDone, int32_t chunksTotal, const char* text, void* userData) {
  // The cancel request comes before the write, so the report that reaches the limit is still
  // printed.
  int64_t limit = launch_options().stopAfterBytes;
  if (limit > 0 && done >= limit && userData) session_set_cancel(static_cast<UpdateSession*>(userData), true);
  std::string line = headless_progress_line(stage, done, total, speed, percent, chunksDone, chunksTotal, text);
  headless_write(line);
}

std::string format_bytes(int64_t n) {
  // 1073741823 is one byte under 1 GiB and 1048575 one under 1 MiB; negatives fall to the B case.
  // Rounding can show 1024 of the lower unit: 1048575 gives "1024 KB".
  if (n > 1073741823) return format("%.2f GB", static_cast<double>(n) / 1073741824.0);
  if (n > 1048575) return format("%.1f MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return format("%lld B", static_cast<long long>(n));
  return format("%.0f KB", static_cast<double>(n) / 1024.0);
}

std::string rate_limit_text(int64_t limit) {
  if (limit <= 0) return std::string();
  return format("（限速 %s/s）", format_bytes(limit).c_str());
}

bool progress_status_text(int32_t stage, int64_t done, int64_t total, double percent, const char* text,
                          std::string* out) {
  bool has_text = text && *text;
  std::string line;
  // A download with a known total shows byte counts and ignores text; every other report needs a
  // non-empty text, with the percent added when a total is known.
  if (stage == kStageDownloading && total > 0) {
    line = format("下载: %s / %s (%.1f%%)", format_bytes(done).c_str(), format_bytes(total).c_str(), percent);
  } else if (!has_text) {
    return false;
  } else if (stage != kStageDownloading && total > 0) {
    line = format("%s (%.1f%%)", text, percent);
  } else {
    line = format("%s", text);
  }
  if (line.size() > 319) line.resize(319);
  *out = std::move(line);
  return true;
}

std::string progress_speed_text(int32_t stage, int64_t done, int64_t total, double speed) {
  if (stage != kStageDownloading) return std::string();
  if (speed > 0) {
    std::string s = format_bytes(static_cast<int64_t>(speed));
    if (speed >= 10240 && done < total) {
      // Adding 0.999 rounds up any remainder above a thousandth of a second: 604171 bytes at 10240
      // B/s is 59.001 s, which becomes 60 and prints "1 分 00 秒".
      int seconds = static_cast<int>(static_cast<double>(total - done) / speed + 0.999);
      if (seconds > 59) return format("%s/s · 约 %d 分 %02d 秒", s.c_str(), seconds / 60, seconds % 60);
      return format("%s/s · 约 %d 秒", s.c_str(), seconds);
    }
    return format("%s/s", s.c_str());
  }
  return total > 0 ? std::string("正在建连…") : std::string();
}

bool ProgressLogThrottle::admit(int32_t stage, double percent) {
  if (stage == kStageDownloading) {
    // Percent is rounded before dividing: 19.4 lands in bucket 0, 19.6 in bucket 1. A line passes
    // only when the bucket rises or downloading follows another stage.
    int32_t bucket = static_cast<int32_t>(percent + 0.5) / 20;
    if (lastLoggedStage_ == kStageDownloading && lastLoggedBucket_ >= bucket) return false;
    lastLoggedStage_ = kStageDownloading;
    lastLoggedBucket_ = bucket;
    return true;
  }
  // Outside downloading a repeated stage gives no line, so each stage logs once on entry.
  if (stage == lastLoggedStage_) return false;
  lastLoggedStage_ = stage;
  lastLoggedBucket_ = -1;
  return true;
}

std::string format_log_line(std::time_t when, const char* text) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  return format("[%s] %s\r\n", stamp, text ? text : "");
}

}  // namespace kex
