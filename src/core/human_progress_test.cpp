#include "core/human_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kex {
namespace {

struct Feed {
  const char* text;
  int64_t at_ms;
};

std::string run(const std::vector<Feed>& feeds, int64_t limit = 0) {
  HumanProgress h(limit);
  std::string out;
  for (const Feed& f : feeds) out += h.feed(f.text, f.at_ms);
  return out + h.finish();
}

TEST(HumanProgress, RunsReadAsAPersonReadsThem) {
  struct Row {
    const char* name;
    std::vector<Feed> feeds;
    int64_t limit;
    std::string out;
  };
  const Row rows[] = {
      {"current release",
       {{"LAUNCHER_VERSION=2.4.2\nLAUNCHER_FLAVOR=zu\nCHECKING\nLAUNCHER_UPDATE_AVAILABLE=0\n", 0},
        {"POINTER_VERSION=1.2.0-7\nPOINTER_REVISION=7\nUPDATE_AVAILABLE=0\nCHANNEL=simple-full\n", 1},
        {"LOCAL_EXE_VERSION=1.2.0\nLOCAL_REVISION=7\nUP_TO_DATE\n", 2}},
       0,
       "\r正在检查更新…\n已是最新版本 (1.2.0-7)\n"},
      // The message of a failure is the line after FAILED, even when it comes in pieces.
      {"failure", {{"CHECKING\nFAI", 0}, {"LED\n无法连接", 1}, {"更新服务器\n", 2}}, 0,
       "\r正在检查更新…\n失败: 无法连接更新服务器\n"},
      {"download with a limit, then the install",
       {{"POINTER_VERSION=2.0.0\nUPDATING\n", 0},
        {"PROGRESS 50.00% 1048576/2097152 speed=524288 chunks=1/2\n", 10},
        {"STAGE=5 100.00% 正在安装\n", 20},
        {"SUCCESS\n", 30}},
       2097152,
       "\r正在更新…"
       "\r下载 [#####-----] 50.0% 1.0 MB/2.0 MB 512 KB/s（限速 2.0 MB/s） 剩余 0:02"
       "\r正在安装 [##########] 100.0%" + std::string(45, ' ') + "\n更新完成 (2.0.0)\n"},
      // The longest line there is stays within 80 columns.
      {"hours left",
       {{"PROGRESS 0.50% 5368709/1073741824 speed=1024 chunks=1/200\n", 0}},
       1024,
       "\r下载 [----------] 0.5% 5.1 MB/1.00 GB 1 KB/s（限速 1 KB/s） 剩余 289:48:54\n"},
      // Within one stage the line is redrawn at most every 100 ms; the last state before the
      // result is not lost to a newline of its own.
      {"redraws are spaced",
       {{"PROGRESS 10.00% 100/1000 speed=0 chunks=0/1\n", 1000},
        {"PROGRESS 20.00% 200/1000 speed=0 chunks=0/1\n", 1050},
        {"PROGRESS 30.00% 300/1000 speed=0 chunks=0/1\n", 1100}},
       0,
       "\r下载 [#---------] 10.0% 100 B/1000 B 0 B/s"
       "\r下载 [###-------] 30.0% 300 B/1000 B 0 B/s\n"},
      {"verify and repair",
       {{"POINTER_VERSION=1.2.0\nVERIFYING\nDAMAGED=Data/a.pak\nDAMAGED=Client.exe\n", 0},
        {"VERIFY_DAMAGED=2 BYTES=3145728\nREPAIRING\nSUCCESS\n", 1}},
       0,
       "\r正在校验客户端文件…\n已损坏: Data/a.pak\n已损坏: Client.exe\n2 个文件已损坏，修复需下载 3.0 MB\n"
       "\r正在修复客户端…\n修复完成 (1.2.0)\n"},
      {"verify finds nothing", {{"VERIFYING\nVERIFY_OK\n", 0}}, 0, "\r正在校验客户端文件…\n客户端文件完好\n"},
      // A line this does not know is shown as it is.
      {"unknown lines pass", {{"CHECKING\nSOMETHING_NEW=1\n", 0}}, 0, "\r正在检查更新…\nSOMETHING_NEW=1\n"},
      {"nothing open, nothing to end", {{"LAUNCHER_VERSION=2.4.2\n", 0}}, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run(r.feeds, r.limit), r.out);
  }
}

TEST(HumanProgress, TerminalColumnsCountWideCharactersTwice) {
  EXPECT_EQ(terminal_columns("abc"), 3u);
  EXPECT_EQ(terminal_columns("下载 [#]"), 8u);
  EXPECT_EQ(terminal_columns("（限速）"), 8u);
  EXPECT_EQ(terminal_columns("é…"), 2u);
}

}  // namespace
}  // namespace kex
