// The launcher's command line, driven through the built program as scripts use it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fs/fs.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

const std::string kLauncher = KEX_LAUNCHER_BIN;

TEST(LauncherCli, InformationalOptionsAndOptionErrors) {
  const std::string usage =
      "KexLauncher --headless --root <directory> [--check-only] [--no-self-update] [--self-update-only] "
      "[--no-relaunch] [--print-launcher-version] [--print-launcher-flavor] [--source <url>] "
      "[--stop-after-bytes <n>]\n";
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {{"--print-launcher-version"}, 0, "2.4.2\n", ""},
      {{"--print-launcher-flavor"}, 0, "zu\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"--print-launcher-version", "--nope"}, 0, "2.4.2\n", ""},
      {{"--nope", "--print-launcher-version"}, 64, "", "Unknown or incomplete option: --nope\n"},
      {{"--headless", "--root"}, 64, "", "Unknown or incomplete option: --root\n"},
      {{"--stop-after-bytes"}, 64, "", "Unknown or incomplete option: --stop-after-bytes\n"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> argv = {kLauncher};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(testing::PrintToString(r.args));
    test::ProgramResult p = test::run_program(argv);
    EXPECT_EQ(p.exit_code, r.code);
    EXPECT_EQ(p.out, r.out);
    EXPECT_EQ(p.err, r.err);
  }
}

TEST(LauncherCli, SourceOutsideHeadlessIsRefusedAfterTheLeftoverCleanUp) {
  test::TempDir t;
  const std::string exe = t.sub("KexLauncher");
  ASSERT_TRUE(fs_copy_file(kLauncher.c_str(), exe.c_str()));
  test::write_text(exe + ".old", "previous launcher");
  test::write_text(exe + ".new", "half-written download");
  test::ProgramResult p = test::run_program({exe, "--root", t.path(), "--source", "https://127.0.0.1:1"});
  EXPECT_EQ(p.exit_code, 64);
  EXPECT_EQ(p.err, "--source is headless-test-only\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(fs_file_size((exe + ".old").c_str()), -1);
  EXPECT_EQ(fs_file_size((exe + ".new").c_str()), -1);
}

}  // namespace
}  // namespace kex
