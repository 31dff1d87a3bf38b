/*
 * Tests private_cache_dir_prepare on POSIX. Each case arranges what stands at a fresh path under
 * its own row directory, then checks the returned status. After every kReady, it also checks that
 * a real directory exists at the path.
 */
#include "channel/launcher_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace kex {
namespace {

// The chmod after mkdir sets the mode exactly, so bits the umask would strip, such as group or
// other write, are really there.
void mkdir_with_parent(const std::string& dir, mode_t mode) {
  std::filesystem::create_directories(dir.substr(0, dir.rfind('/')));
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
}

// The self-update runs what its cache holds: a directory that another account owns or can
// write into is refused as it is found, never repaired or used.
TEST(PrivateCacheDir, OnlyADirectoryOfThisUserAloneIsReady) {
  test::TempDir t;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
    CacheDirStatus want;
  };
  // Only the group and other write bits matter: 0755 is ready, while 0777 is refused even with the
  // sticky bit.
  const Case cases[] = {
      {"missing, parents too", [](const std::string&) {}, CacheDirStatus::kReady},
      {"own and private", [](const std::string& d) { mkdir_with_parent(d, 0700); }, CacheDirStatus::kReady},
      {"own, others may read", [](const std::string& d) { mkdir_with_parent(d, 0755); },
       CacheDirStatus::kReady},
      {"writable by all", [](const std::string& d) { mkdir_with_parent(d, 0777); },
       CacheDirStatus::kNotPrivate},
      {"writable by all, sticky", [](const std::string& d) { mkdir_with_parent(d, 01777); },
       CacheDirStatus::kNotPrivate},
      {"writable by the group", [](const std::string& d) { mkdir_with_parent(d, 0770); },
       CacheDirStatus::kNotPrivate},
      {"link to a private directory",
       [&](const std::string& d) {
         // The link's target is private, yet lstat sees the link itself, so this case is refused.
         mkdir_with_parent(t.sub("real"), 0700);
         std::filesystem::create_directories(d.substr(0, d.rfind('/')));
         ASSERT_EQ(::symlink(t.sub("real").c_str(), d.c_str()), 0);
       },
       CacheDirStatus::kNotPrivate},
      {"a file in its place", [](const std::string& d) { test::write_text(d, "x"); }, CacheDirStatus::kCannotCreate},
      {"a file in place of a parent", [](const std::string& d) { test::write_text(d.substr(0, d.rfind('/')), "x"); },
       CacheDirStatus::kCannotCreate},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row number in the path keeps each case's parents apart from the others.
    const std::string dir = t.sub("row" + std::to_string(row++) + "/cache/KexLauncher-selfupdate-cache");
    c.arrange(dir);
    // A file in place of a parent makes lstat fail with ENOTDIR rather than ENOENT, so nothing is
    // created and kCannotCreate comes back.
    EXPECT_EQ(private_cache_dir_prepare(dir), c.want);
    if (c.want == CacheDirStatus::kReady) {
      struct stat st;
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
  // Made by the launcher: this user's alone, whatever the umask.
  const mode_t old_mask = ::umask(0);
  // With the umask cleared, the directory gets exactly the mode the launcher asks for, so a result
  // of 0700 shows it asks for nothing wider.
  const std::string made = t.sub("fresh/a/b");
  EXPECT_EQ(private_cache_dir_prepare(made), CacheDirStatus::kReady);
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(PrivateCacheDir, ADirectoryOfAnotherAccountIsRefused) {
  // Handing the directory to uid 4242 gives it an owner other than the effective user, which must
  // be refused.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory away takes root";
  test::TempDir t;
  const std::string dir = t.sub("KexLauncher-selfupdate-cache");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  EXPECT_EQ(private_cache_dir_prepare(dir), CacheDirStatus::kNotPrivate);
}

}  // namespace
}  // namespace kex
