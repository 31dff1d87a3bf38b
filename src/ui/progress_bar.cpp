/*
 * Holds the bar between reports and timer ticks: the begin, reset, complete and report functions
 * set the target, the shown level and the sweep flag. bar_tick moves the shown level towards the
 * target, or the sweep along the groove, and bar_fill_span turns the state into the columns to
 * paint.
 */
#include "ui/progress_bar.h"

#include <algorithm>
#include <cmath>

namespace kex::ui {
namespace {

// Clamps in 64 bits, so a value beyond int32_t range cannot wrap: 12345 gives 10000 and -1 gives
// 0.
int32_t clamp_level(int64_t level) { return static_cast<int32_t>(std::clamp<int64_t>(level, 0, kBarFull)); }

}  // namespace

void bar_begin_busy(ProgressBarModel* m, uint64_t now_ms) {
  m->target = 0;
  m->shown = 0;
  m->indeterminate = true;
  m->sweepOffset = kSweepStart;
  m->lastTick = now_ms;
}

void bar_reset_to(ProgressBarModel* m, int32_t level) {
  m->indeterminate = false;
  m->target = clamp_level(level);
  m->shown = m->target;
}

void bar_complete(ProgressBarModel* m) {
  m->target = kBarFull;
  if (m->indeterminate) m->shown = kBarFull;
  m->indeterminate = false;
}

void bar_apply_report(ProgressBarModel* m, int64_t total, double percent) {
  if (total <= 0) {
    m->indeterminate = true;
    return;
  }
  // Percent comes from the producers; keep a wild value from overflowing the conversion.
  double scaled = std::clamp(percent * 100.0 + 0.5, -1.0, static_cast<double>(kBarFull) + 1.0);
  int32_t level = clamp_level(static_cast<int64_t>(scaled));
  // Snaps when the bar was sweeping or the new level is more than 500 below the shown one. With
  // 3000 shown, level 2000 snaps and 5700 glides.
  if (m->indeterminate || static_cast<int32_t>(m->shown - 500) > level) m->shown = level;
  m->indeterminate = false;
  m->target = level;
}

bool bar_tick(ProgressBarModel* m, uint64_t now_ms) {
  // Between 5 ms and 120 ms per step whatever the timer did, so a stalled UI thread
  // does not make the bar jump.
  double dt = now_ms >= m->lastTick ? static_cast<double>(now_ms - m->lastTick) / 1000.0 : 0.0;
  dt = std::clamp(dt, 0.005, 0.12);
  m->lastTick = now_ms;
  if (m->indeterminate) {
    m->sweepOffset += 260.0 * dt;
    if (m->sweepOffset > kBarWidth) m->sweepOffset = kSweepStart;
    return true;
  }
  double d = m->target - m->shown;
  if (std::fabs(d) < 0.5) return false;
  if (std::fabs(d) < 12) {
    m->shown = m->target;
  } else {
    // Covers 12 × dt of the gap, at most all of it: 10 ms towards a gap of 400 moves 48.
    m->shown += std::min(1.0, 12.0 * dt) * d;
  }
  return true;
}

BarSpan bar_fill_span(const ProgressBarModel& m) {
  if (m.indeterminate) {
    int p = static_cast<int>(m.sweepOffset + 0.5);
    int start = std::max(p, 0);
    // Clips the sweep to the groove. Offset -50 rounds to -49 and spans 0..61; offset 400 spans
    // 400..448.
    int end = std::min(p, kBarWidth - kSweepWidth) + kSweepWidth;
    if (start >= end) return {};
    return {start, end - start};
  }
  int v = static_cast<int>(m.shown + 0.5);
  if (v <= 0) return {};
  // A level of 1 still draws 6 columns; 5000 gives 5000 × 448 / 10000 = 224.
  int w = std::clamp(v * kBarWidth / kBarFull, 6, kBarWidth);
  return {0, w};
}

}  // namespace kex::ui
