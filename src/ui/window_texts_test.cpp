/*
 * Table-driven tests that pin the exact bytes each window text produces from a filled session or
 * channel pointer, including the cuts at byte and UTF-16 budgets.
 */
#include "ui/window_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fs/utf8.h"

namespace kex::ui {
namespace {

// Truncates value to size - 1 bytes and always terminates the field.
void put(char* field, size_t size, const char* value) { std::snprintf(field, size, "%s", value); }

TEST(WindowTexts, VersionLine) {
  struct Row {
    int found;
    const char *installed, *exe, *revision;
    int checked;
    const char *channelVersion, *channelRevision, *want;
  };
  // Rows cover the fallback from installed version to executable version to unknown, and a channel
  // part that appears only when checked is set, reading unknown when its version is empty even
  // with a revision.
  const Row rows[] = {
      {0, "1.0.1", "1.0.1.0", "r1", 0, "", "", "本地状态: 未安装客户端"},
      {1, "1.0.1", "1.0.1.0", "r1", 0, "", "", "本地状态: 本地 v1.0.1-r1·已就绪"},
      {1, "", "1.0.1.0", "", 0, "", "", "本地状态: 本地 v1.0.1.0·已就绪"},
      {1, "", "", "", 0, "", "", "本地状态: 本地 v未知·已就绪"},
      {1, "1.0.1", "", "", 1, "1.0.2", "r7", "本地状态: 本地 v1.0.1·已就绪  |  最新: 正式服 v1.0.2-r7"},
      {0, "", "", "", 1, "1.0.2", "", "本地状态: 未安装客户端  |  最新: 正式服 v1.0.2"},
      {0, "", "", "", 1, "", "r7", "本地状态: 未安装客户端  |  最新: 正式服 v未知"},
  };
  for (const Row& r : rows) {
    UpdateSession s;
    s.clientExeFound = r.found;
    put(s.installedVersion, sizeof s.installedVersion, r.installed);
    put(s.clientExeVersion, sizeof s.clientExeVersion, r.exe);
    put(s.installedRevision, sizeof s.installedRevision, r.revision);
    s.channel.checkCompleted = r.checked;
    put(s.channel.version, sizeof s.channel.version, r.channelVersion);
    put(s.channel.revision, sizeof s.channel.revision, r.channelRevision);
    EXPECT_EQ(version_label_text(s), r.want);
  }
}

TEST(WindowTexts, EditionAndTitleByFlavor) {
  EXPECT_EQ(edition_line("zu"), "Kex Launcher v2.4.2 · ZU 专版");
  EXPECT_EQ(window_title("zu"), "Orvane 客户端启动器 v2.4.2 [ZU]");
  EXPECT_EQ(edition_line("ky"), "Kex Launcher v2.4.2 · KY 专版");
  EXPECT_EQ(window_title("ky"), "Orvane 客户端启动器 v2.4.2 [KY]");
  // Upper case and empty tags fall back to the all-channel texts.
  EXPECT_EQ(edition_line("ZU"), "Kex Launcher v2.4.2 · 全渠道版");
  EXPECT_EQ(window_title(""), "Orvane 客户端启动器 v2.4.2");
}

TEST(WindowTexts, NoticeWithTitleAndNotesNeverPastItsLimit) {
  ChannelPointer c;
  put(c.title, sizeof c.title, "春季版本");
  c.notes = {"新地图开放", "修复若干问题"};
  EXPECT_EQ(notice_text(c), "【春季版本】\r\n\r\n  • 新地图开放\r\n  • 修复若干问题\r\n");

  ChannelPointer untitled;
  untitled.notes = {"一"};
  EXPECT_EQ(notice_text(untitled), "  • 一\r\n");

  // Enough notes to run over: the text stops at 8191 bytes without splitting a character.
  ChannelPointer many;
  // Each note line is 44 bytes: a 6-byte bullet, 30 x's, two 3-byte characters and CR LF. 186
  // lines fill 8184 bytes, the next bullet reaches 8190 and one x ends the text at 8191.
  many.notes.assign(400, std::string(30, 'x') + "公告");
  std::string text = notice_text(many);
  EXPECT_LE(text.size(), 8191u);
  // The lower bound leaves room for a cut that lands inside a character and backs up a few bytes.
  EXPECT_GT(text.size(), 8185u);
  EXPECT_TRUE(utf8_is_valid(text.data(), text.size())) << "cut inside a character";
}

TEST(WindowTexts, UpdateConfirmation) {
  UpdateSession s;
  put(s.gameRoot, sizeof s.gameRoot, "/games/orvane/client");
  // 3 << 20 bytes shows as 3.0 MB; the 1000 below shows in bytes.
  s.downloadEstimate = 3 << 20;
  s.clientExeFound = 1;
  put(s.locateNotice, sizeof s.locateNotice, "已自动定位到子目录中的客户端: /games/orvane/client");
  EXPECT_EQ(update_confirmation_text(s),
            "发现正式服新版本，将下载完整客户端包并切换安装。\n已自动定位到子目录中的客户端: /games/orvane/client\n\n"
            "更新包大小: 3.0 MB（完整客户端）\n安装目录:\n/games/orvane/client\n\n是否立即开始？");
  s.clientExeFound = 0;
  // With an empty locate notice, its line between two newlines leaves three in a row.
  s.locateNotice[0] = 0;
  s.downloadEstimate = 1000;
  EXPECT_EQ(update_confirmation_text(s),
            "所选目录未检测到游戏，将下载并安装完整正式客户端。\n\n\n更新包大小: 1000 B（完整客户端）\n安装目录:\n"
            "/games/orvane/client\n\n是否立即开始？");
}

TEST(WindowTexts, SpeedLineShowsTheLimitBesideTheSpeed) {
  struct Row {
    const char* line;
    int64_t limit;
    const char* shown;
  };
  const Row rows[] = {
      {"1.2 MB/s · 约 3 分 05 秒", 2097152, "1.2 MB/s（限速 2.0 MB/s）"},
      {"512 KB/s", 524288, "512 KB/s（限速 512 KB/s）"},
      {"1.2 MB/s · 约 3 分 05 秒", 0, "1.2 MB/s · 约 3 分 05 秒"},
      {"正在建连…", 2097152, "正在建连…"},
      {"", 2097152, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(speed_text_with_limit(r.line, r.limit), r.shown);
  }
}

TEST(WindowTexts, TextsTooLongForTheControlsAreShownEmpty) {
  std::string cjk;
  // Three UTF-8 bytes each but one UTF-16 unit, so 1023 of them sit exactly at the limit and one
  // more blanks the text.
  for (int i = 0; i < 1023; ++i) cjk += "字";  // one UTF-16 unit each
  EXPECT_EQ(shown_text(cjk), cjk);
  EXPECT_EQ(shown_text(cjk + "字"), "");
  std::string astral;
  // 511 four-byte sequences make 1022 units; one more letter reaches 1023, two pass it.
  for (int i = 0; i < 511; ++i) astral += "\xF0\x9F\x98\x80";  // two units each
  EXPECT_EQ(shown_text(astral + "a"), astral + "a");
  EXPECT_EQ(shown_text(astral + "ab"), "");
  EXPECT_EQ(shown_text("ok\xC3"), "");  // broken UTF-8 shows nothing
  EXPECT_EQ(shown_text(""), "");
}

TEST(WindowTexts, CappedFormattingCutsAtWholeCharacters) {
  // Cap 8 leaves 7 bytes, ending two bytes into the second 字, so the cut backs up to 5 bytes.
  EXPECT_EQ(format_capped(8, "%s", "ab字字字"), "ab字");  // 7 bytes would split the second 字
  EXPECT_EQ(format_capped(64, "%s-%s", "1.0", "r2"), "1.0-r2");
}

}  // namespace
}  // namespace kex::ui
