// Leftovers of installs in the game root: put aside in one rename, removed at once when
// small and by the worker when not, never by two removers at a time, and every state a
// killed install leaves is cleared by the next one.
#include "install/leftover_removal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "install/full_install.h"
#include "install/install_journal.h"
#include "install/install_test_fixture.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// files files spread over folders of ten, two levels deep, under dir.
void fill(const std::string& dir, int files) {
  for (int i = 0; i < files; ++i) {
    write_text(dir + "/backup/d" + std::to_string(i / 100) + "/e" + std::to_string(i / 10 % 10) + "/f" +
                   std::to_string(i),
               "x");
  }
  fs::create_directories(dir + "/stage/Empty/Deeper");
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

struct LeftCase {
  const char* name;
  int files;
  // Makes the state under root that an earlier install left.
  std::function<void(const std::string& root, int files)> leave;
};

// What a kill at each point after the commit leaves, small and large: the transaction
// directory without its journal, a trash renamed aside, a trash half removed.
const LeftCase kLeft[] = {
    {"transaction directory, small", 20, [](const std::string& r, int n) { fill(r + "/.native-update", n); }},
    {"transaction directory, large", 1500, [](const std::string& r, int n) { fill(r + "/.native-update", n); }},
    {"trash", 1500, [](const std::string& r, int n) { fill(r + "/.native-update-trash-1", n); }},
    {"half-removed trashes", 700,
     [](const std::string& r, int n) {
       fill(r + "/.native-update-trash-2", n);
       fill(r + "/.native-update-trash-7", n);
       fs::remove_all(r + "/.native-update-trash-7/backup/d0");
       write_text(r + "/.native-update-trash-7/removing.lock", "");
     }},
};

TEST(LeftoverRemovalTest, WhatAKilledInstallLeftIsClearedByTheNextBegin) {
  for (const LeftCase& c : kLeft) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.sub("game");
    fs::create_directories(root);
    write_text(root + "/Client.exe", "client");
    c.leave(root, c.files);
    leftovers_collect(root);
    ASSERT_TRUE(leftovers_put_aside(root, root + "/.native-update"));
    EXPECT_FALSE(fs::exists(root + "/.native-update"));
    leftovers_wait();
    EXPECT_EQ(names_in(root), std::vector<std::string>{"Client.exe"});
  }
}

// A trash another launcher is removing (its lock held) is left to it; once that launcher
// is gone, the next look takes it.
TEST(LeftoverRemovalTest, ATrashBeingRemovedElsewhereIsLeftAlone) {
  TempDir dir;
  const std::string root = dir.sub("game");
  fill(root + "/.native-update-trash-3", 30);
  {
    FsLock other = fs_open_lock((root + "/.native-update-trash-3/removing.lock").c_str());
    ASSERT_TRUE(other);
    leftovers_collect(root);
    leftovers_wait();
    EXPECT_TRUE(fs::exists(root + "/.native-update-trash-3/backup/d0/e2/f29"));
    // A new trash takes a free name beside it.
    fill(root + "/.native-update", 30);
    ASSERT_TRUE(leftovers_put_aside(root, root + "/.native-update"));
    leftovers_wait();
    EXPECT_EQ(names_in(root), std::vector<std::string>{".native-update-trash-3"});
  }
  leftovers_collect(root);
  leftovers_wait();
  EXPECT_TRUE(names_in(root).empty());
}

// An update that replaces more files than are removed at once puts its backups aside, the
// game directory already the new release, and the worker removes all of them.
TEST(LeftoverRemovalTest, AnUpdateWithManyBackupsLeavesNoTrashBehind) {
  TempDir dir;
  test::Release release{{{}}, {{"Client.exe", "client"}}};
  for (int i = 0; i < 600; ++i) release.shared[0].emplace_back("Data/d" + std::to_string(i / 50) + "/f" + std::to_string(i), "v1");
  const std::vector<std::string> v1 = test::write_packages(dir.sub("pkgs"), "v1", release);
  for (auto& f : release.shared[0]) f.second = "v2";
  const std::vector<std::string> v2 = test::write_packages(dir.sub("pkgs"), "v2", release);
  const std::string root = dir.sub("game");
  ASSERT_TRUE(test::install(root, v1, "1.0.0", "r1").ok);
  ASSERT_TRUE(test::install(root, v2, "2.0.0", "r2").ok);
  EXPECT_FALSE(fs::exists(root + "/.native-update"));
  EXPECT_EQ(test::read_text(root + "/Data/d11/f599"), "v2");
  leftovers_wait();
  for (const std::string& name : names_in(root)) EXPECT_NE(name.rfind(kTrashDirPrefix, 0), 0u) << name;
}

// Once the wait returns no worker is left to join: a process forked then (the crash tests'
// children) starts workers of its own. A thread the child starts takes the place of the
// parent's ended worker; joining that worker's old handle in the child failed once the
// thread was joined, and the trash was dropped (had the thread still run, its own join
// would have failed instead, and the child aborted).
TEST(LeftoverRemovalTest, AProcessForkedAfterTheWaitRemovesWithWorkersOfItsOwn) {
  TempDir dir;
  const std::string root = dir.sub("game");
  fill(root + "/.native-update", 1500);
  ASSERT_TRUE(leftovers_put_aside(root, root + "/.native-update"));
  leftovers_wait();
  fill(root + "/.native-update", 1500);
  const pid_t pid = fork();
  if (pid == 0) {
    std::thread([] {}).join();
    const bool put_aside = leftovers_put_aside(root, root + "/.native-update");
    leftovers_wait();
    _exit(put_aside && names_in(root).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child left trash behind";
}

}  // namespace
}  // namespace kex
