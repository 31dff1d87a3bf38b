#include "ui/progress_bar.h"

#include <gtest/gtest.h>

namespace kex::ui {
namespace {

TEST(ProgressBar, FillSpanForLevelsAndSweepOffsets) {
  struct Row {
    bool indeterminate;
    double shown, sweep;
    int srcX, width;
  };
  const Row rows[] = {
      {false, 0, 0, 0, 0},        {false, 0.4, 0, 0, 0},      {false, 1, 0, 0, 6},  // a sliver is still visible
      {false, 5000, 0, 0, 224},   {false, 9999, 0, 0, 447},   {false, 10000, 0, 0, 448},
      {true, 0, -110, 0, 1},      {true, 0, -50, 0, 61},      {true, 0, 0, 0, 110},
      {true, 0, 338, 338, 110},   {true, 0, 400, 400, 48},    {true, 0, 448, 0, 0},
      {true, 0, -111, 0, 0},
  };
  for (const Row& r : rows) {
    ProgressBarModel m;
    m.indeterminate = r.indeterminate;
    m.shown = r.shown;
    m.sweepOffset = r.sweep;
    BarSpan span = bar_fill_span(m);
    EXPECT_EQ(span.width, r.width) << (r.indeterminate ? "sweep " : "level ") << (r.indeterminate ? r.sweep : r.shown);
    if (r.width > 0) {
      EXPECT_EQ(span.srcX, r.srcX) << r.sweep;
    }
  }
}

TEST(ProgressBar, ReportsSnapFirstAndBackwardGlideForward) {
  struct Step {
    int64_t total;
    double percent;
    bool indeterminate;
    double shown;
    int32_t target;
  };
  // One bar through a sequence of reports.
  const Step steps[] = {
      {100, 30, false, 3000, 3000},   // first report after the sweep snaps
      {100, 60, false, 3000, 6000},   // forward: glides
      {100, 57, false, 3000, 5700},   // small step back: glides too
      {100, 20, false, 2000, 2000},   // more than 5 % back snaps
      {100, 16, false, 2000, 1600},   // within 5 % back glides
      {0, 50, true, 2000, 1600},      // unknown total: sweep, level kept
      {100, 250, false, 10000, 10000}, // out-of-range percents are clamped
      {100, -5, false, 0, 0},
  };
  ProgressBarModel m;
  bar_begin_busy(&m, 0);
  int i = 0;
  for (const Step& s : steps) {
    bar_apply_report(&m, s.total, s.percent);
    EXPECT_EQ(m.indeterminate, s.indeterminate) << "step " << i;
    EXPECT_DOUBLE_EQ(m.shown, s.shown) << "step " << i;
    EXPECT_EQ(m.target, s.target) << "step " << i;
    ++i;
  }
}

TEST(ProgressBar, AnimationStepIsBoundedWhateverTheTimerDid) {
  ProgressBarModel m;
  bar_begin_busy(&m, 1000);
  ASSERT_TRUE(bar_tick(&m, 61000));  // a minute late: at most 0.12 s worth
  EXPECT_DOUBLE_EQ(m.sweepOffset, -110 + 260 * 0.12);
  ASSERT_TRUE(bar_tick(&m, 61000));  // no time at all: at least 5 ms worth
  EXPECT_DOUBLE_EQ(m.sweepOffset, -110 + 260 * 0.125);
  m.sweepOffset = 447;
  bar_tick(&m, 61033);
  EXPECT_DOUBLE_EQ(m.sweepOffset, -110);  // past the right end it starts over
  bar_tick(&m, 50000);                    // a clock going back counts as no time
  EXPECT_DOUBLE_EQ(m.sweepOffset, -110 + 260 * 0.005);

  bar_reset_to(&m, 2000);
  m.target = 8000;
  m.lastTick = 0;
  ASSERT_TRUE(bar_tick(&m, 100));  // 12 x 0.1 s is more than all of it: the whole distance
  EXPECT_DOUBLE_EQ(m.shown, 8000);
  m.target = 8400;
  ASSERT_TRUE(bar_tick(&m, 110));  // 10 ms: 12 % of the way
  EXPECT_DOUBLE_EQ(m.shown, 8000 + 0.12 * 400);
  m.target = static_cast<int32_t>(m.shown) + 11;
  ASSERT_TRUE(bar_tick(&m, 120));  // less than 12 away: lands
  EXPECT_DOUBLE_EQ(m.shown, m.target);
  EXPECT_FALSE(bar_tick(&m, 130));  // arrived: nothing to redraw
}

TEST(ProgressBar, CompleteAndResetEdgeCases) {
  ProgressBarModel m;
  bar_begin_busy(&m, 0);
  bar_complete(&m);  // a sweeping bar fills at once
  EXPECT_FALSE(m.indeterminate);
  EXPECT_DOUBLE_EQ(m.shown, 10000);

  bar_reset_to(&m, 0);
  bar_complete(&m);  // after a reset the bar stays empty until something moves it
  EXPECT_DOUBLE_EQ(m.shown, 0);
  EXPECT_EQ(m.target, 10000);
  EXPECT_EQ(bar_fill_span(m).width, 0);

  bar_reset_to(&m, 12345);
  EXPECT_EQ(m.target, 10000);
  bar_reset_to(&m, -1);
  EXPECT_DOUBLE_EQ(m.shown, 0);
}

}  // namespace
}  // namespace kex::ui
