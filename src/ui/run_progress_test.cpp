#include "ui/run_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kex::ui {
namespace {

struct Report {
  int32_t stage;
  int64_t total;
  double percent;
  int32_t level;  // what the bar shows after it
};

TEST(RunBar, EveryStageHasItsShareAndTheBarNeverFallsBack) {
  struct Case {
    const char* name;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      // Most packages came from the cache: the download ends short of its share, the
      // install starts with files already staged during the download.
      {"package path, mostly cached",
       {{2, 100, 10, 800}, {2, 100, 56, 4480}, {3, 100, 56, 4480}, {4, 100, 100, 8000}, {5, 40, 15, 8300},
        {5, 40, 100, 10000}, {6, 100, 100, 10000}}},
      // Indexing first, then a download that starts after it instead of at 0.
      {"file-level path",
       {{1, 0, 0, -1}, {1, 10, 50, 500}, {1, 10, 100, 1000}, {2, 100, 0, 1000}, {2, 100, 50, 4500},
        {3, 100, 20, 4500}, {3, 100, 100, 8000}, {4, 100, 100, 8000}, {6, 100, 100, 10000}}},
      // A report without a total after measurable ones keeps the level.
      {"unknown totals", {{2, 0, 0, -1}, {2, 100, 30, 2400}, {2, 0, 0, 2400}, {4, 0, 0, 8000}}},
      {"wild percents", {{2, 100, -5, 0}, {2, 100, 250, 8000}, {5, 10, 1e9, 10000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunBar bar;
    for (size_t i = 0; i < c.reports.size(); ++i) {
      const Report& r = c.reports[i];
      EXPECT_EQ(bar.level(r.stage, r.total, r.percent), r.level) << "report " << i;
    }
  }
}

TEST(RunBar, ResetStartsTheNextRunFromTheBeginning) {
  RunBar bar;
  EXPECT_EQ(bar.level(1, 10, 100), 1000);
  EXPECT_EQ(bar.level(5, 10, 100), 10000);
  bar.reset();
  EXPECT_EQ(bar.level(2, 100, 50), 4000) << "no indexing in this run: the download starts at 0";
}

TEST(TransferWatch, ConnectingUntilBytesMoveThenAStallOnceTheyStandStill) {
  struct Step {
    int64_t done;
    double speed;
    uint64_t at_ms;
    std::string want;  // "" means the plain text passes through
  };
  const std::vector<Step> steps = {
      {4096, 0, 1000, ""},       // resumed from the cache, nothing new yet: connecting
      {4096, 0, 9000, ""},       // still nothing in this run: still connecting
      {8192, 0, 9100, ""},       // bytes came, the speed window has not caught up
      {8192, 2000, 10000, ""},
      {8192, 0, 12000, ""},      // the speed fell to 0, but only 2.9 s since the last byte
      {8192, 0, 12100, "传输停滞 3 秒"},
      {8192, 0, 75100, "传输停滞 66 秒"},
      {9000, 0, 75200, ""},      // moving again
      {9000, 500, 80000, ""},    // a speed is a speed, however long ago the last step
  };
  TransferWatch watch;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::string got = watch.speed_text(s.done, 1 << 20, s.speed, s.at_ms, "plain");
    EXPECT_EQ(got, s.want.empty() ? "plain" : s.want) << "step " << i;
  }
  EXPECT_EQ(watch.speed_text(8192, 0, 0, 99000, ""), "") << "no total, nothing to say";
}

}  // namespace
}  // namespace kex::ui
