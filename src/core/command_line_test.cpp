/*
 * Tests command_line_parse and command_line_source through a helper that prepends a program path
 * and captures both output streams in temporary files. Table rows check exit codes and exact texts
 * for informational, unknown and incomplete options. Further cases check that later occurrences
 * overwrite earlier ones, the rate and progress grammars up to their overflow bounds, the refusal
 * of values one byte over their limit, and that the source pass takes the last pair.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kex {
namespace {

struct Captured {
  int code;
  std::string out;
  std::string err;
  LaunchOptions opts;
  StartupArgs args;
};

// The rewind is needed because the parser left the position at the end of what it wrote; the
// stream is closed here, so each one is drained exactly once.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

Captured parse(std::vector<const char*> argv) {
  // The program path fills argv[0], so rows list only real arguments and savedArgv's first entry
  // can be checked.
  argv.insert(argv.begin(), "/opt/kex/KexLauncher");
  Captured c;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  c.code = command_line_parse(static_cast<int>(argv.size()), argv.data(), &c.opts, &c.args, out, err);
  c.out = drain(out);
  c.err = drain(err);
  return c;
}

TEST(CommandLine, ExitCodesAndOutputFollowTheLeftToRightScan) {
  struct Row {
    std::vector<const char*> argv;
    int code;
    std::string out;
    std::string err;
  };
  const std::string usage =
      "KexLauncher --headless --root <directory> [--check-only] [--no-self-update] [--self-update-only] "
      "[--no-relaunch] [--print-launcher-version] [--print-launcher-flavor] [--source <url>] "
      "[--stop-after-bytes <n>] [--verify] [--repair] "
      "[--limit-rate <rate>] [--progress=human|machine]\n";
  // Expected texts pin the exact message formats and usage line, so a changed message text fails
  // these rows.
  const Row rows[] = {
      {{"--print-launcher-version"}, 0, "2.4.2\n", ""},
      {{"--print-launcher-flavor"}, 0, "zu\n", ""},
      {{"--help"}, 0, usage, ""},
      // Informational options act when reached: what follows is never examined...
      {{"--print-launcher-version", "--bogus"}, 0, "2.4.2\n", ""},
      {{"--headless", "--help", "--root"}, 0, usage, ""},
      // ...while what precedes them must be valid.
      {{"--bogus", "--print-launcher-version"}, 64, "", "Unknown or incomplete option: --bogus\n"},
      {{"--root"}, 64, "", "Unknown or incomplete option: --root\n"},
      {{"--headless", "--stop-after-bytes"}, 64, "", "Unknown or incomplete option: --stop-after-bytes\n"},
      {{"--source"}, 64, "", "Unknown or incomplete option: --source\n"},
      {{"--HEADLESS"}, 64, "", "Unknown or incomplete option: --HEADLESS\n"},
      {{"--headless", "--root", "/games/kex", "--check-only"}, -1, "", ""},
      {{"--headless", "--limit-rate"}, 64, "", "Unknown or incomplete option: --limit-rate\n"},
      {{"--limit-rate", "fast", "--help"}, 64, "", "Invalid value of --limit-rate: fast\n"},
      {{"--progress=fancy"}, 64, "", "Invalid value of --progress: fancy\n"},
      {{"--progress"}, 64, "", "Unknown or incomplete option: --progress\n"},
      {{"--progress", "human"}, 64, "", "Unknown or incomplete option: --progress\n"},
      {{"--headless", "--verify", "--repair=1"}, 64, "", "Unknown or incomplete option: --repair=1\n"},
  };
  for (const Row& r : rows) {
    std::string name;
    for (const char* a : r.argv) name += std::string(a) + " ";
    // SCOPED_TRACE labels a failing row with its arguments.
    SCOPED_TRACE(name);
    Captured c = parse(r.argv);
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
}

TEST(CommandLine, ValuesAreKeptAndLaterOccurrencesWin) {
  // Exactly kRootValueMaxBytes long, the longest root accepted.
  std::string long_root(1023, 'r');
  // Two --root and two --source pairs show that later occurrences win; "12abc" shows strtoll
  // stopping at the first non-digit.
  Captured c = parse({"--headless", "--root", "/first", "--root", long_root.c_str(), "--stop-after-bytes", "12abc",
                      "--source", "https://a", "--no-self-update", "--self-update-only", "--no-relaunch",
                      "--check-only", "--source", "https://b"});
  ASSERT_EQ(c.code, -1);
  EXPECT_TRUE(c.args.headless);
  EXPECT_TRUE(c.args.noSelfUpdate);
  EXPECT_EQ(c.args.root, std::string(1023, 'r'));
  EXPECT_EQ(c.opts.stopAfterBytes, 12);
  EXPECT_TRUE(c.opts.checkOnly && c.opts.selfUpdateOnly && c.opts.noRelaunch);
  // 16 is the prepended program path plus the fifteen arguments.
  EXPECT_EQ(c.opts.savedArgc, 16);
  EXPECT_EQ(c.opts.savedArgv.front(), "/opt/kex/KexLauncher");
  // A raw argument, not a parsed value: savedArgv keeps the URL even though the parser only skips
  // it.
  EXPECT_EQ(c.opts.savedArgv.back(), "https://b");

  EXPECT_FALSE(c.opts.verify || c.opts.repair);
  Captured checks = parse({"--headless", "--repair", "--verify"});
  EXPECT_TRUE(checks.opts.verify && checks.opts.repair);

  // strtoll gives 0 for non-numeric text and accepts a leading minus.
  EXPECT_EQ(parse({"--stop-after-bytes", "lots"}).opts.stopAfterBytes, 0);
  EXPECT_EQ(parse({"--stop-after-bytes", "-5"}).opts.stopAfterBytes, -5);
}

TEST(CommandLine, RateAndProgressValues) {
  struct Row {
    std::vector<const char*> argv;
    int code;
    int64_t limitRate;
    ProgressStyle progress;
  };
  // Failing rows still list -1 and kAuto, but they are never compared. 8796093022207M is the
  // largest megabyte count under the overflow bound; one more is refused.
  const Row rows[] = {
      {{"--headless"}, -1, -1, ProgressStyle::kAuto},
      {{"--limit-rate", "0"}, -1, 0, ProgressStyle::kAuto},
      {{"--limit-rate", "1000"}, -1, 1000, ProgressStyle::kAuto},
      {{"--limit-rate", "512K"}, -1, 524288, ProgressStyle::kAuto},
      {{"--limit-rate", "512k"}, -1, 524288, ProgressStyle::kAuto},
      {{"--limit-rate", "20M"}, -1, 20971520, ProgressStyle::kAuto},
      {{"--limit-rate", "2m", "--limit-rate", "3K"}, -1, 3072, ProgressStyle::kAuto},
      {{"--limit-rate", "8796093022207M"}, -1, int64_t{8796093022207} * 1048576, ProgressStyle::kAuto},
      {{"--limit-rate", "8796093022208M"}, 64, -1, ProgressStyle::kAuto},
      {{"--limit-rate", "99999999999999999999"}, 64, -1, ProgressStyle::kAuto},
      {{"--limit-rate", ""}, 64, -1, ProgressStyle::kAuto},
      {{"--limit-rate", "K"}, 64, -1, ProgressStyle::kAuto},
      {{"--limit-rate", "-1"}, 64, -1, ProgressStyle::kAuto},
      {{"--limit-rate", "1.5M"}, 64, -1, ProgressStyle::kAuto},
      {{"--limit-rate", "1G"}, 64, -1, ProgressStyle::kAuto},
      {{"--limit-rate", "1KB"}, 64, -1, ProgressStyle::kAuto},
      {{"--limit-rate", " 5"}, 64, -1, ProgressStyle::kAuto},
      {{"--progress=human"}, -1, -1, ProgressStyle::kHuman},
      {{"--progress=machine"}, -1, -1, ProgressStyle::kMachine},
      {{"--progress=human", "--progress=machine"}, -1, -1, ProgressStyle::kMachine},
      {{"--progress="}, 64, -1, ProgressStyle::kAuto},
      {{"--progress=HUMAN"}, 64, -1, ProgressStyle::kAuto},
  };
  for (const Row& r : rows) {
    std::string name;
    for (const char* a : r.argv) name += std::string(a) + " ";
    SCOPED_TRACE(name);
    Captured c = parse(r.argv);
    EXPECT_EQ(c.code, r.code);
    // After an error the options may be partly set, so only runs that go on are compared.
    if (c.code != -1) continue;
    EXPECT_EQ(c.opts.limitRate, r.limitRate);
    EXPECT_EQ(c.opts.progress, r.progress);
  }
}

// A value one byte past what the launcher keeps would otherwise be cut: a root cut to
// its prefix names a sibling directory, a cut source another address.
TEST(CommandLine, ValuesLongerThanTheirBufferAreRefused) {
  struct Row {
    const char* option;
    size_t limit;
  };
  // The limits are kRootValueMaxBytes and kSourceValueMaxBytes.
  const Row rows[] = {{"--root", 1023}, {"--source", 255}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.option);
    // fits is exactly limit bytes ("/" plus limit-1 x's); over has one more, the shortest length
    // refused.
    const std::string fits = "/" + std::string(r.limit - 1, 'x');
    const std::string over = fits + "y";
    Captured ok = parse({"--headless", r.option, fits.c_str()});
    EXPECT_EQ(ok.code, -1);
    EXPECT_EQ(ok.err, "");
    // Also when a later occurrence would be short enough: the scan stops at the bad one.
    Captured bad = parse({"--headless", r.option, over.c_str(), r.option, "/short"});
    EXPECT_EQ(bad.code, 64);
    EXPECT_EQ(bad.out, "");
    // The message names the option and its byte limit.
    EXPECT_EQ(bad.err, std::string("Value of ") + r.option + " is longer than " + std::to_string(r.limit) +
                           " bytes\n");
  }
}

TEST(CommandLine, SourcePassTakesTheLastPair) {
  // The --headless between the pairs shows that other arguments do not stop the scan.
  std::vector<const char*> argv = {"exe", "--source", "https://one", "--headless", "--source", "https://two"};
  std::string url;
  ASSERT_TRUE(command_line_source(static_cast<int>(argv.size()), argv.data(), &url));
  EXPECT_EQ(url, "https://two");
  std::vector<const char*> none = {"exe", "--headless", "--source"};
  // A trailing --source has no value and forms no pair, so the result is false and url is not
  // written.
  EXPECT_FALSE(command_line_source(static_cast<int>(none.size()), none.data(), &url));
}

}  // namespace
}  // namespace kex
