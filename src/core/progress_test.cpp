/*
 * Table tests pin the exact texts and decisions of the progress helpers at their numeric
 * boundaries. The stop-after-bytes test stores fresh global launch options for each row, restores
 * the saved ones afterwards, and captures standard output so protocol lines stay out of the test
 * log.
 */
#include "core/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/update_session.h"

namespace kex {
namespace {

TEST(Progress, FormatBytesBoundaries) {
  // Rows sit on each unit boundary; 1048575 and 1073741823 show 1024 of the lower unit because
  // %.0f and %.1f round up.
  const std::pair<int64_t, const char*> rows[] = {
      {0, "0 B"},          {1023, "1023 B"},          {-5, "-5 B"},
      {1024, "1 KB"},      {1048575, "1024 KB"},      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5368709120LL, "5.00 GB"},
  };
  for (const auto& [n, want] : rows) EXPECT_EQ(format_bytes(n), want) << n;
}

TEST(Progress, SpeedLineOnlyWhileDownloading) {
  struct Row {
    int32_t stage;
    int64_t done, total;
    double speed;
    std::string want;
  };
  // 10239 B/s is one byte under the 10240 needed for an estimate; 1280000 bytes at 10240 B/s is
  // exactly 125 s, "2 分 05 秒".
  const Row rows[] = {
      {2, 0, 0, 0, ""},
      {2, 0, 100, 0, "正在建连…"},
      {2, 0, 10239 * 100LL, 10239, "10 KB/s"},                      // too slow for an estimate
      {2, 0, 10240 * 125LL, 10240, "10 KB/s · 约 2 分 05 秒"},
      {2, 0, 10240 * 59LL, 10240, "10 KB/s · 约 59 秒"},
      {2, 0, 10240 * 59LL + 11, 10240, "10 KB/s · 约 1 分 00 秒"},  // rounds up past 0.001 s
      {2, 100, 100, 20480, "20 KB/s"},                               // nothing left to fetch
      {3, 0, 100, 20480, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(progress_speed_text(r.stage, r.done, r.total, r.speed), r.want)
        << r.stage << " " << r.done << "/" << r.total << " @" << r.speed;
  }
}

TEST(Progress, StatusLineCases) {
  // One out string is reused; resetting it to "unchanged" checks that refused reports leave it
  // alone.
  std::string out = "unchanged";
  ASSERT_TRUE(progress_status_text(2, 1048576, 2097152, 50.0, "ignored", &out));
  EXPECT_EQ(out, "下载: 1.0 MB / 2.0 MB (50.0%)");
  ASSERT_TRUE(progress_status_text(2, 5, 0, 0.0, "正在下载", &out));
  EXPECT_EQ(out, "正在下载");
  ASSERT_TRUE(progress_status_text(5, 3, 4, 75.0, "Data/a.map", &out));
  EXPECT_EQ(out, "Data/a.map (75.0%)");
  ASSERT_TRUE(progress_status_text(6, 0, 0, 100.0, "安装完成，可以启动游戏", &out));
  EXPECT_EQ(out, "安装完成，可以启动游戏");
  out = "unchanged";
  EXPECT_FALSE(progress_status_text(3, 1, 2, 50.0, nullptr, &out));
  EXPECT_FALSE(progress_status_text(2, 1, 0, 50.0, "", &out));
  EXPECT_EQ(out, "unchanged");
}

TEST(Progress, LogThrottleOneLinePerStageAndPerTwentyPercent) {
  ProgressLogThrottle t;
  struct Step {
    int32_t stage;
    double percent;
    bool logged;
  };
  // Bucket is round(percent)/20, so 19.6 and 39.5 raise it to 1 and 2 while 20.1 and 39.4 do not;
  // stage 2 at 10 after stage 3 logs because the stage changed.
  const Step steps[] = {
      {1, 0, true},   {1, 50, false}, {2, 0, true},     {2, 19.4, false}, {2, 19.6, true},
      {2, 20.1, false}, {2, 39.4, false}, {2, 39.5, true}, {2, 100, true},  {2, 100, false},
      {3, 0, true},   {3, 100, false}, {2, 10, true},    {5, 1, true},
  };
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(t.admit(s.stage, s.percent), s.logged) << "step " << i << ": stage " << s.stage << " " << s.percent;
    ++i;
  }
  // Reset forgets the last stage, so stage 5 logs again though it was the last one logged.
  t.reset();
  EXPECT_TRUE(t.admit(5, 1));
}

TEST(Progress, HeadlessLines) {
  // Speed prints with %.0f, so 1234.4 gives 1234; a PROGRESS line ignores the text, and a STAGE
  // line with null text keeps its space before the newline.
  EXPECT_EQ(headless_progress_line(2, 512, 2048, 1234.4, 25.0, 1, 4, "x"),
            "PROGRESS 25.00% 512/2048 speed=1234 chunks=1/4\n");
  EXPECT_EQ(headless_progress_line(3, 1, 1, 0, 100.0, 1, 1, nullptr), "STAGE=3 100.00% \n");
  EXPECT_EQ(headless_progress_line(6, 0, 0, 0, 100.0, 0, 0, "安装完成，可以启动游戏"),
            "STAGE=6 100.00% 安装完成，可以启动游戏\n");
}

TEST(Progress, StopAfterBytesCancelsInAnyStage) {
  struct Row {
    int64_t limit;
    int32_t stage;
    int64_t done;
    bool cancels;
  };
  // Cancelling needs a limit above 0 and done at or past it: stage 5 cancels at 1 of 1, 99 of 100
  // does not, limits 0 and -1 never do.
  const Row rows[] = {
      {1, 5, 1, true},  {1, 2, 0, false}, {100, 2, 99, false}, {100, 2, 100, true},
      {0, 2, 1 << 30, false}, {-1, 2, 1 << 30, false},
  };
  LaunchOptions saved = launch_options();
  for (const Row& r : rows) {
    LaunchOptions o;
    o.stopAfterBytes = r.limit;
    launch_options_store(o);
    UpdateSession s;
    testing::internal::CaptureStdout();
    headless_progress(r.stage, r.done, 1000, 0, 0, 0, 0, "t", &s);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(session_cancel_requested(&s), r.cancels) << r.limit << " stage " << r.stage << " done " << r.done;
  }
  launch_options_store(saved);
}

TEST(Progress, InstallAdapterForwardsAsStageFive) {
  struct Seen {
    std::vector<std::string> lines;
  } seen;
  ProgressSink sink{[](int32_t stage, int64_t done, int64_t total, double, double percent, int32_t cd, int32_t ct,
                       const char* text, void* user) {
                      static_cast<Seen*>(user)->lines.push_back(
                          std::to_string(stage) + " " + std::to_string(done) + "/" + std::to_string(total) + " " +
                          std::to_string(static_cast<int>(percent)) + " " + std::to_string(cd) + "/" +
                          std::to_string(ct) + " " + (text ? text : "-"));
                    },
                    &seen};
  // Expects 1 of 4 to arrive as stage 5 at 25 percent with the same counts, a null name to stay
  // null, and a default ProgressSink to add no line.
  install_progress_adapter(1, 4, "Client.exe", &sink);
  install_progress_adapter(0, 0, nullptr, &sink);
  ProgressSink nobody;
  install_progress_adapter(1, 1, "x", &nobody);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"5 1/4 25 1/4 Client.exe", "5 0/0 0 0/0 -"}));
}

TEST(Progress, LogLineIsStampedAndCut) {
  std::string line = format_log_line(0, "hello");
  // Time 0 prints in the machine's time zone, so only the length and the text after the stamp are
  // compared.
  ASSERT_EQ(line.size(), std::string("[00:00:00] hello\r\n").size());
  EXPECT_EQ(line.front(), '[');
  EXPECT_EQ(line.substr(9), "] hello\r\n");
  // 5000 bytes of text are cut to the 1023 the format buffer holds.
  EXPECT_EQ(format_log_line(0, std::string(5000, 'x').c_str()).size(), 1023u);
}

}  // namespace
}  // namespace kex
