#include "launch/game_launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "launch/launch_messages.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

const NetConfig kNet{"play.test", "https://auth.test"};

// Stands in for the runner: records its arguments, working directory, the environment
// it was given, and its process and session ids, then ends.
constexpr char kRecorder[] = R"sh(#!/bin/sh
out="$0.record"
{
  for a in "$@"; do printf '%s\n' "$a"; done
  echo "cwd=$(pwd -P)"
} > "$out.tmp"
cat /proc/$$/environ > "$out.env"
cat /proc/$$/stat > "$out.stat"
mv "$out.tmp" "$out"
)sh";

using Env = std::map<std::string, std::string>;

Env parse_env(const std::string& block, char sep) {
  Env env;
  std::stringstream ss(block);
  std::string entry;
  while (std::getline(ss, entry, sep)) {
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return env;
}

class GameLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(recorder(), kRecorder);
    fs::permissions(recorder(), fs::perms::owner_all);
    write_text(client(), "MZ client");
    std::snprintf(session_.gameRoot, sizeof session_.gameRoot, "%s", root().c_str());
    setenv(kGameRunnerVariable, recorder().c_str(), 1);
  }
  void TearDown() override { unsetenv(kGameRunnerVariable); }

  std::string root() const { return dir_.sub("game"); }
  std::string client() const { return dir_.sub("game/Client.exe"); }
  std::string recorder() const { return dir_.sub("bin/runner.sh"); }
  std::string record() const { return recorder() + ".record"; }

  // Launches and waits for the recorder; the message on failure.
  std::string launch(bool* ok) {
    char msg[512] = {};
    ProcessId pid = 0;
    *ok = game_launch(&session_, GameLaunchOptions{kNet, ""}, msg, sizeof msg, &pid);
    if (*ok) {
      int code = -1;
      EXPECT_TRUE(process_wait(pid, &code));
      EXPECT_EQ(code, 0);
    }
    return msg;
  }

  Env child_env() const { return parse_env(read_text(record() + ".env"), '\0'); }

  TempDir dir_;
  UpdateSession session_;
};

TEST_F(GameLaunchTest, StartsTheClientWithItsEnvironmentInItsDirectory) {
  write_text(dir_.sub("game/.update-result.json"), R"({"state":"installed","version":"2.0.1","revision":"r9"})");
  setenv("KEX_INSTALLED_VERSION", "stale", 1);
  setenv("KEX_LAUNCH_MODE", "stale", 1);
  // Everything inherited except the game's own variables, which come with their values.
  std::vector<std::string> want;
  for (const std::string& e : process_environment()) {
    if (!e.starts_with("KEX_INSTALLED_") && !e.starts_with("KEX_LAUNCH")) want.push_back(e);
  }
  for (const char* e : {"KEX_LAUNCHER_VERSION=2.4.2", "KEX_LAUNCHER_FLAVOR=zu", "KEX_LAUNCH_MODE=launcher",
                        "KEX_INSTALLED_VERSION=2.0.1", "KEX_INSTALLED_REVISION=r9"}) {
    want.push_back(e);
  }
  bool ok = false;
  const std::string msg = launch(&ok);
  unsetenv("KEX_INSTALLED_VERSION");
  unsetenv("KEX_LAUNCH_MODE");
  ASSERT_TRUE(ok) << msg;

  EXPECT_EQ(read_text(record()), client() + "\ncwd=" + root() + "\n");

  // Compared entry by entry, so a stale duplicate would show.
  std::vector<std::string> got;
  const std::string block = read_text(record() + ".env");
  for (size_t pos = 0; pos < block.size();) {
    const size_t end = block.find('\0', pos);
    got.push_back(block.substr(pos, end - pos));
    pos = end + 1;
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // Fields of /proc/<pid>/stat after the name: state, parent, process group, session.
  const std::string stat = read_text(record() + ".stat");
  const long pid = std::stol(stat);
  std::stringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long parent = 0, group = 0, sid = 0;
  rest >> state >> parent >> group >> sid;
  EXPECT_EQ(group, pid);
  EXPECT_EQ(sid, pid);

  EXPECT_EQ(read_text(dir_.sub("game/Kex2Config.ini")), net_config_template(kNet));
}

TEST_F(GameLaunchTest, InstalledReleaseFallsBackToTheSession) {
  struct Case {
    const char* name;
    const char* installed_version;
    const char* installed_revision;
    const char* exe_version;
    const char* want_version;   // null: absent
    const char* want_revision;  // null: absent
  };
  const Case cases[] = {
      {"installed release", "1.5", "r3", "1.2.3.4", "1.5", "r3"},
      {"file version when nothing was installed", "", "", "1.2.3.4", "1.2.3.4", nullptr},
      {"nothing known", "", "", "", nullptr, nullptr},
  };
  setenv("KEX_INSTALLED_REVISION", "from an earlier launch", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::snprintf(session_.installedVersion, sizeof session_.installedVersion, "%s", c.installed_version);
    std::snprintf(session_.installedRevision, sizeof session_.installedRevision, "%s", c.installed_revision);
    std::snprintf(session_.clientExeVersion, sizeof session_.clientExeVersion, "%s", c.exe_version);
    bool ok = false;
    ASSERT_TRUE(launch(&ok).empty());
    const Env env = child_env();
    for (auto [name, want] : {std::pair{"KEX_INSTALLED_VERSION", c.want_version},
                              std::pair{"KEX_INSTALLED_REVISION", c.want_revision}}) {
      auto it = env.find(name);
      if (want == nullptr) {
        EXPECT_EQ(it, env.end()) << name;
      } else {
        ASSERT_NE(it, env.end()) << name;
        EXPECT_EQ(it->second, want);
      }
    }
  }
  unsetenv("KEX_INSTALLED_REVISION");
}

TEST_F(GameLaunchTest, RefusesWithoutClientOrWithPendingTransaction) {
  write_text(dir_.sub("elsewhere/Client.exe"), "MZ client");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string root;
    const char* message;
  };
  const Case cases[] = {
      {"no client", [&] { fs::remove(client()); }, root(), kMsgClientMissing},
      {"zero-byte client", [&] { write_text(client(), ""); }, root(), kMsgClientMissing},
      {"directory as client", [&] { fs::remove(client()); fs::create_directories(client()); }, root(), kMsgClientMissing},
      {"client is a link",
       [&] { fs::remove(client()); fs::create_symlink(dir_.sub("elsewhere/Client.exe"), client()); }, root(),
       kMsgClientMissing},
      {"empty journal", [&] { write_text(dir_.sub("game/.native-update/journal.json"), ""); }, root(),
       kMsgUnfinishedUpdate},
      {"journal", [&] { write_text(dir_.sub("game/.native-update/journal.json"), R"({"changes":[]})"); }, root(),
       kMsgUnfinishedUpdate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    write_text(client(), "MZ client");
    c.arrange();
    std::snprintf(session_.gameRoot, sizeof session_.gameRoot, "%s", c.root.c_str());
    bool ok = true;
    EXPECT_EQ(launch(&ok), c.message);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(fs::exists(dir_.sub("game/Kex2Config.ini")));
  }
}

// A package may carry the program as "client.exe"; Windows would find it, and so does
// the launch, from a root reached through a link as well.
TEST_F(GameLaunchTest, FindsTheClientIgnoringLetterCase) {
  fs::rename(client(), dir_.sub("game/client.exe"));
  fs::create_directory_symlink(dir_.path(), dir_.sub("linked"));
  std::snprintf(session_.gameRoot, sizeof session_.gameRoot, "%s", dir_.sub("linked/game").c_str());
  bool ok = false;
  const std::string msg = launch(&ok);
  ASSERT_TRUE(ok) << msg;
  EXPECT_EQ(read_text(record()), dir_.sub("linked/game/client.exe") + "\ncwd=" + root() + "\n");
}

TEST_F(GameLaunchTest, RunnerThatCannotStartIsReported) {
  setenv(kGameRunnerVariable, dir_.sub("missing-runner").c_str(), 1);
  bool ok = true;
  // Linux names the runner and the system's reason, not a Windows error code.
  EXPECT_EQ(launch(&ok), "启动游戏失败（无法运行 " + dir_.sub("missing-runner") + "：No such file or directory）");
  EXPECT_FALSE(ok);
  // The configuration step comes first and stays done.
  EXPECT_EQ(read_text(dir_.sub("game/Kex2Config.ini")), net_config_template(kNet));
}

// The game directory is filled by packages: a runner named relative to it, or found
// through an empty or "." PATH entry, would be whatever a package put there. The runner
// is found from the launcher's own directory and PATH's absolute entries before the
// child enters the game directory.
TEST_F(GameLaunchTest, RunnerIsNeverTakenFromTheGameDirectory) {
  // The same recorder, planted in the game directory where the runner must not come from.
  write_text(dir_.sub("game/runner.sh"), kRecorder);
  write_text(dir_.sub("game/bin/runner.sh"), kRecorder);
  fs::permissions(dir_.sub("game/runner.sh"), fs::perms::owner_all);
  fs::permissions(dir_.sub("game/bin/runner.sh"), fs::perms::owner_all);
  const std::string planted_records[] = {dir_.sub("game/runner.sh.record"), dir_.sub("game/bin/runner.sh.record")};

  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(dir_.path());  // the launcher runs from the directory holding bin/
  struct Case {
    const char* name;
    const char* runner;
    std::string path;
    bool starts;  // the real runner in bin/ runs; otherwise nothing starts
  };
  const Case cases[] = {
      {"relative path", "bin/runner.sh", saved_path, true},
      {"empty PATH entry before the real one", "runner.sh", ":" + dir_.sub("bin") + ":" + saved_path, true},
      {"dot PATH entry before the real one", "runner.sh", ".:" + dir_.sub("bin") + ":" + saved_path, true},
      {"only a dot PATH entry", "runner.sh", ".", false},
      {"only relative PATH entries", "runner.sh", "bin:game", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record());
    setenv(kGameRunnerVariable, c.runner, 1);
    setenv("PATH", c.path.c_str(), 1);
    bool ok = false;
    const std::string msg = launch(&ok);
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(ok, c.starts) << msg;
    if (c.starts) {
      EXPECT_EQ(read_text(record()), client() + "\ncwd=" + root() + "\n");
    } else {
      EXPECT_EQ(msg, "启动游戏失败（无法运行 runner.sh：No such file or directory）");
    }
    for (const std::string& planted : planted_records) EXPECT_FALSE(fs::exists(planted)) << planted;
  }
  fs::current_path(saved_cwd);
}

TEST(GameRunnerTest, EnvironmentThenSettingThenDefault) {
  unsetenv(kGameRunnerVariable);
  EXPECT_EQ(game_runner(GameLaunchOptions{kNet, ""}), "wine");
  EXPECT_EQ(game_runner(GameLaunchOptions{kNet, "wine64"}), "wine64");
  setenv(kGameRunnerVariable, "/opt/runner", 1);
  EXPECT_EQ(game_runner(GameLaunchOptions{kNet, "wine64"}), "/opt/runner");
  setenv(kGameRunnerVariable, "", 1);
  EXPECT_EQ(game_runner(GameLaunchOptions{kNet, "wine64"}), "wine64");
  unsetenv(kGameRunnerVariable);
}

}  // namespace
}  // namespace kex
