#include "ui/run_progress.h"

#include <algorithm>

#include "core/progress.h"
#include "ui/progress_bar.h"
#include "ui/ui_messages.h"
#include "ui/window_texts.h"

namespace kex::ui {
namespace {

// Shares of the bar, in hundredths of a percent: indexing, then fetching and assembling,
// then staging and installing the files.
constexpr int32_t kPreparedAt = 1000;
constexpr int32_t kFetchedAt = 8000;

int32_t between(int32_t from, int32_t to, double percent) {
  double p = std::clamp(percent, 0.0, 100.0);
  return from + static_cast<int32_t>((to - from) * p / 100.0 + 0.5);
}

}  // namespace

int32_t RunBar::level(int32_t stage, int64_t total, double percent) {
  if (stage == kStagePreparing && floor_ < 0) preparing_ = true;
  int32_t at;
  if (stage >= kStageFinished) {
    at = kBarFull;
  } else if (stage == kStageSwitching) {
    at = kFetchedAt;  // staging begins; the package path reports it as 100 % of the bytes
  } else if (total <= 0) {
    return floor_;  // nothing to measure: the bar stays where it is, or sweeps
  } else if (stage == kStagePreparing) {
    at = between(0, kPreparedAt, percent);
  } else if (stage == kStageDownloading || stage == kStageAssembling) {
    at = between(preparing_ ? kPreparedAt : 0, kFetchedAt, percent);
  } else {
    at = between(kFetchedAt, kBarFull, percent);
  }
  floor_ = std::max(floor_, at);
  return floor_;
}

std::string TransferWatch::speed_text(int64_t done, int64_t total, double speed, uint64_t now_ms,
                                      const std::string& plain_text) {
  if (!seen_ || done != lastDone_) {
    if (!seen_) firstDone_ = done;
    seen_ = true;
    lastDone_ = done;
    lastMoveMs_ = now_ms;
  }
  if (speed > 0 || total <= 0) return plain_text;
  // Nothing arrived yet in this run: still connecting. Between two packages the speed
  // restarts from 0 for a moment too.
  uint64_t still = now_ms - lastMoveMs_;
  if (done == firstDone_ || still < kStallAfterMs) return plain_text;
  return format_capped(160, kSpeedStalled, static_cast<int>(still / 1000));
}

}  // namespace kex::ui
