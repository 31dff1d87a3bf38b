// The window's progress bar: a fill level that glides towards the reported one, or a
// sweep that slides across the groove while the amount of work is not known. The model is
// portable; the views only paint what bar_fill_span says.
//
// Threads: the UI thread only.
#pragma once

#include <cstdint>

namespace kex::ui {

// Geometry in client pixels, shared by the views and the artwork.
inline constexpr int kBarX = 434;
inline constexpr int kBarY = 472;
inline constexpr int kBarWidth = 448;
inline constexpr int kBarHeight = 10;
// The rectangle redrawn after each change (a little larger than the groove).
inline constexpr int kBarDirtyLeft = 428, kBarDirtyTop = 468, kBarDirtyRight = 888, kBarDirtyBottom = 486;
// Width of the sweeping window and where it starts, in bar pixels.
inline constexpr int kSweepWidth = 110;
inline constexpr double kSweepStart = -110.0;
// Animation period of the views' timer.
inline constexpr int kBarTickMs = 33;
// Fill levels are hundredths of a percent.
inline constexpr int32_t kBarFull = 10000;

struct ProgressBarModel {
  bool indeterminate = false;
  double sweepOffset = kSweepStart;  // left edge of the sweep, in bar pixels
  double shown = 0;                  // level on screen, 0..10000
  int32_t target = 0;                // level to approach
  uint64_t lastTick = 0;             // milliseconds of the last animation step
};

// A new operation: empty bar, sweep from the left.
void bar_begin_busy(ProgressBarModel* m, uint64_t now_ms);
// Jumps to level (clamped to 0..10000) and stops sweeping.
void bar_reset_to(ProgressBarModel* m, int32_t level);
// Aims at full; a sweeping bar fills at once.
void bar_complete(ProgressBarModel* m);
// One progress report. With a known total the level follows percent: the first report and
// large steps back snap, steps forward glide. Without a total the bar sweeps.
void bar_apply_report(ProgressBarModel* m, int64_t total, double percent);
// One animation step at now_ms; true when the bar needs to be redrawn.
bool bar_tick(ProgressBarModel* m, uint64_t now_ms);

// Columns [srcX, srcX + width) of the fill picture are drawn at kBarX + srcX. width 0
// means nothing is drawn.
struct BarSpan {
  int srcX = 0;
  int width = 0;
};
BarSpan bar_fill_span(const ProgressBarModel& m);

}  // namespace kex::ui
