/*
 * Tests the Linux running-game check in two ways: each table case writes a fake /proc tree from
 * FakeProcess descriptions and runs game_not_running_in on it, and a second test starts real
 * programs named "Client.exe" from the root, another directory and a runner-like copy. Fake trees
 * reach states real processes rarely show, such as an unreadable executable link or argument list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "install/install_test_fixture.h"
#include "install/running_game.h"
#include "install/running_game_linux.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// One process of a fake /proc tree.
struct FakeProcess {
  // Written with a trailing newline, as the kernel shows it; inspect strips it before comparing.
  std::string comm;
  // A plain file makes readlink fail with EINVAL rather than ENOENT, so the process counts as
  // unknown, not gone; with no link at all it counts as ended and is skipped.
  std::string exe;  // link target; "" for no link (an ended process), "<unreadable>" for a plain file
  std::vector<std::string> cmdline;
  std::string cwd;
  std::vector<std::string> environ_vars;
  bool environ_readable = true;
  // When false, cmdline is made a directory: it opens but reading fails with EISDIR, which is not
  // taken as a vanished process.
  bool cmdline_readable = true;
};

// Each argument or variable ends in a NUL, as /proc lists them.
std::string joined_with_nul(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    out += p;
    out += '\0';
  }
  return out;
}

// With "Z:" in front this gives a drive path, e.g. "Z:\tmp\t\games\Kex\Client.exe", which maps
// back through the Z: fallback to "/".
std::string windows_form(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The tree is wiped first so no process of an earlier case is left over; ids count from 100, and
// the "self" directory is skipped because its name is not all digits.
void write_fake_proc(const std::string& proc, const std::vector<FakeProcess>& processes) {
  fs::remove_all(proc);
  fs::create_directories(proc + "/self");  // not a process id: skipped
  int pid = 100;
  for (const FakeProcess& p : processes) {
    const std::string dir = proc + "/" + std::to_string(pid++);
    write_text(dir + "/comm", p.comm + "\n");
    if (p.exe == "<unreadable>") {
      write_text(dir + "/exe", "");
    } else if (!p.exe.empty()) {
      fs::create_symlink(p.exe, dir + "/exe");
    }
    if (p.cmdline_readable) {
      write_text(dir + "/cmdline", joined_with_nul(p.cmdline));
    } else {
      fs::create_directories(dir + "/cmdline");
    }
    // With no cwd link, a relative argument cannot be resolved.
    if (!p.cwd.empty()) fs::create_symlink(p.cwd, dir + "/cwd");
    if (p.environ_readable) write_text(dir + "/environ", joined_with_nul(p.environ_vars));
  }
}

TEST(RunningGameTest, DecidesFromTheProcessTable) {
  TempDir dir;
  const std::string root = dir.sub("games/Kex");
  const std::string client = root + "/Client.exe";
  const std::string other = dir.sub("other/Client.exe");
  const std::string prefix = dir.sub("prefix");
  const std::string prefix_root = prefix + "/drive_c/Games/Kex";
  fs::create_directories(root);
  fs::create_directories(prefix_root);
  fs::create_directories(prefix + "/dosdevices");
  // A relative link, resolved from dosdevices to the prefix's drive_c, as wine lays a prefix out.
  fs::create_directory_symlink("../drive_c", prefix + "/dosdevices/c:");
  const std::string wine = "/usr/lib/wine/wine64-preloader";

  struct Case {
    const char* name;
    std::string root;
    std::vector<FakeProcess> processes;
    bool not_running;
  };
  // "drive cannot be mapped" has no environ file, so D: has no prefix to look in and is not Z:,
  // which counts as running. The runner cases use HOME=/nonexistent, so no prefix mapping exists
  // and Z: falls back to "/". "C: of its prefix is elsewhere" maps to the prefix's copy, which is
  // not this root's client.
  const Case cases[] = {
      {"no processes", root, {}, true},
      {"other programs", root, {{"bash", client, {"bash"}, "", {}}}, true},
      {"this client", root, {{"Client.exe", client, {client}, root, {}}}, false},
      {"name and path in another case", root,
       {{"CLIENT.EXE", dir.sub("GAMES/kex/client.EXE"), {"x"}, "", {}}}, false},
      {"program replaced while running", root, {{"Client.exe", client + " (deleted)", {"x"}, "", {}}}, false},
      {"client of another installation", root, {{"Client.exe", other, {other}, dir.sub("other"), {}}}, true},
      {"executable cannot be read", root, {{"Client.exe", "<unreadable>", {client}, "", {}}}, false},
      {"ended process", root, {{"Client.exe", "", {}, "", {}}}, true},
      {"runner given the client on Z:", root,
       {{"Client.exe", wine, {"Z:" + windows_form(client)}, "/", {"HOME=/nonexistent"}}}, false},
      {"runner given another client on Z:", root,
       {{"Client.exe", wine, {"Z:" + windows_form(other)}, "/", {"HOME=/nonexistent"}}}, true},
      {"runner given the client on C: of its prefix", prefix_root,
       {{"Client.exe", wine, {"C:\\Games\\Kex\\Client.exe"}, "/", {"WINEPREFIX=" + prefix}}}, false},
      {"C: of its prefix is elsewhere", root,
       {{"Client.exe", wine, {"C:\\Games\\Kex\\Client.exe"}, "/", {"WINEPREFIX=" + prefix}}}, true},
      {"drive cannot be mapped", root,
       {{"Client.exe", wine, {"D:\\Games\\Client.exe"}, "/", {}, false}}, false},
      {"relative path from its working directory", root,
       {{"Client.exe", "/usr/bin/sh", {"sh", "./Client.exe"}, root, {}}}, false},
      {"relative path elsewhere", root,
       {{"Client.exe", "/usr/bin/sh", {"sh", "Client.exe"}, dir.sub("other"), {}}}, true},
      {"arguments cannot be read", root, {{"Client.exe", wine, {}, "", {}, true, false}}, false},
      {"one of many", root,
       {{"bash", "/usr/bin/bash", {"bash"}, "", {}},
        {"Client.exe", other, {other}, "", {}},
        {"client.exe", client, {"x"}, "", {}}},
       false},
  };
  const std::string proc = dir.sub("proc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_fake_proc(proc, c.processes);
    EXPECT_EQ(game_not_running_in(proc.c_str(), c.root.c_str()), c.not_running);
  }
  // A process directory that cannot be opened counts as running.
  EXPECT_FALSE(game_not_running_in(dir.sub("no-proc").c_str(), root.c_str()));
}

TEST(RunningGameTest, SeesRealProcesses) {
  TempDir dir;
  const std::string root = dir.sub("game");
  test::install_sleeper(root + "/Client.exe");
  test::install_sleeper(dir.sub("other/Client.exe"));
  // The upper-case name gives a comm that matches ignoring case while its executable lies
  // elsewhere, so only the Windows-form argv[0] can identify the client.
  test::install_sleeper(dir.sub("wine/CLIENT.EXE"));
  EXPECT_TRUE(game_not_running(root.c_str()));
  {
    test::RunningProgram client(root + "/Client.exe", {"Client.exe", "600"});
    EXPECT_FALSE(game_not_running(root.c_str()));
  }
  EXPECT_TRUE(game_not_running(root.c_str()));
  {
    test::RunningProgram elsewhere(dir.sub("other/Client.exe"), {"Client.exe", "600"});
    // Its argv[0] is relative and resolves against its own working directory, never against this
    // root.
    EXPECT_TRUE(game_not_running(root.c_str()));
  }
  {
    // As a runner shows it: its own program, and the client's Windows path for argv[0].
    test::RunningProgram runner(dir.sub("wine/CLIENT.EXE"), {"Z:" + windows_form(root) + "\\client.exe", "600"});
    EXPECT_FALSE(game_not_running(root.c_str()));
  }
  // The system shows running programs by their resolved paths; a root reached through a
  // link (a linked home) still recognises its own client.
  fs::create_directory_symlink(dir.path(), dir.sub("linked"));
  const std::string linked_root = dir.sub("linked/game");
  EXPECT_TRUE(game_not_running(linked_root.c_str()));
  {
    test::RunningProgram client(root + "/Client.exe", {"Client.exe", "600"});
    // The root is resolved before comparing, so a root reached through a link still matches the
    // resolved executable path the kernel shows.
    EXPECT_FALSE(game_not_running(linked_root.c_str()));
  }
  // A client program that is itself a link inside the root cannot be vouched for.
  fs::rename(root + "/Client.exe", dir.sub("real.exe"));
  fs::create_symlink(dir.sub("real.exe"), root + "/Client.exe");
  // The client name no longer joins under the root, so the check refuses with nothing running.
  EXPECT_FALSE(game_not_running(root.c_str()));
}

}  // namespace
}  // namespace kex
