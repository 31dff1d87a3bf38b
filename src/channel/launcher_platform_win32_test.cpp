// The launcher's platform on Windows: the program paths and the self-update's private
// cache folder, run under Wine in CI.
#include "channel/launcher_platform.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/platform_paths.h"
#include "fs/fs.h"
#include "support/temp_dir.h"
#include "win32/win_links.h"

namespace kex {
namespace {

using test::wide;

TEST(PlatformPathsWin32, ExecutableCurrentAndFullPaths) {
  std::string exe, dir, cwd, full;
  ASSERT_TRUE(launcher_exe_path(&exe));
  EXPECT_GT(fs_file_size(exe.c_str()), 0);
  EXPECT_EQ(exe.substr(exe.size() - 4), ".exe");
  ASSERT_TRUE(launcher_exe_dir(&dir));
  EXPECT_EQ(exe.substr(0, dir.size() + 1), dir + "\\");
  EXPECT_EQ(launcher_process_id(), ::GetCurrentProcessId());

  ASSERT_TRUE(current_directory(&cwd));
  ASSERT_TRUE(full_path_name(".", &full));
  EXPECT_EQ(full, cwd);
  // "." and ".." folded, either separator, no trailing separator; roots keep theirs.
  ASSERT_TRUE(full_path_name("C:\\a\\.\\b/../c\\", &full));
  EXPECT_EQ(full, "C:\\a\\c");
  ASSERT_TRUE(full_path_name("C:\\", &full));
  EXPECT_EQ(full, "C:\\");
  EXPECT_FALSE(full_path_name("\xC0\xAF", &full));
  EXPECT_FALSE(full_path_name("", &full));
}

TEST(PlatformPathsWin32, CacheFolderIsTheLocalApplicationDataFolder) {
  std::string cache;
  ASSERT_TRUE(user_cache_directory(&cache));
  wchar_t env[1024];
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", env, 1024);
  ASSERT_GT(n, 0u);
  std::wstring want(env, n);
  while (!want.empty() && want.back() == L'\\') want.pop_back();
  EXPECT_EQ(wide(cache), want);
  EXPECT_NE(cache.back(), '\\');
}

// A directory with exactly the access of an SDDL string (protected: nothing inherited).
// Set after creation: Wine ignores the entries handed to CreateDirectoryW, and maps the
// ones set later onto the Unix mode bits.
void make_dir_with_acl(const std::string& dir, const wchar_t* sddl) {
  std::filesystem::create_directories(std::filesystem::u8path(dir));
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring w = wide(dir);
  const DWORD set = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr);
  ::LocalFree(sd);
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS)) << dir;
}

// The self-update runs what its cache holds: a folder that anyone else can write into is
// never used as it is found. One of this user's is made anew, empty and private; a missing
// one is made private whatever its parent passes on.
TEST(PrivateCacheDirWin32, OnlyAFolderOfThisUserAloneIsUsed) {
  test::TempDir t;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
    CacheDirStatus want;
    bool wine_differs = false;  // Wine keeps only what the Unix mode bits can say
  };
  // Owner rights for this user (OW is the creator, us), the system and administrators.
  auto shared = [](const wchar_t* sddl) {
    return [sddl](const std::string& d) {
      make_dir_with_acl(d, sddl);
      test::write_text(d + "\\planted.part", "theirs");
    };
  };
  const Case cases[] = {
      {"missing, parents too", [](const std::string&) {}, CacheDirStatus::kReady},
      {"missing, in a folder that passes write access for Authenticated Users on",
       [](const std::string& d) {
         make_dir_with_acl(d.substr(0, d.rfind('\\')),
                           L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)");
       },
       CacheDirStatus::kReady},
      {"own, with the usual entries",
       [](const std::string& d) { make_dir_with_acl(d, L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"); },
       CacheDirStatus::kReady},
      {"others may read",
       [](const std::string& d) { make_dir_with_acl(d, L"D:P(A;OICI;FA;;;OW)(A;OICI;FR;;;WD)"); },
       CacheDirStatus::kReady},
      {"Everyone may write", shared(L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;WD)"), CacheDirStatus::kReady},
      {"Users may add files", shared(L"D:P(A;OICI;FA;;;OW)(A;;0x2;;;BU)"), CacheDirStatus::kReady, true},
      {"Authenticated Users get write on what is created inside",
       shared(L"D:P(A;OICI;FA;;;OW)(A;OICIIO;GW;;;AU)"), CacheDirStatus::kReady, true},
      {"no DACL at all", shared(L"D:NO_ACCESS_CONTROL"), CacheDirStatus::kReady, true},
      {"a file in its place", [](const std::string& d) { test::write_text(d, "x"); }, CacheDirStatus::kCannotCreate},
      {"a file in place of a parent",
       [](const std::string& d) { test::write_text(d.substr(0, d.rfind('\\')), "x"); }, CacheDirStatus::kCannotCreate},
  };
  const bool wine = test::running_under_wine();
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = t.sub("row" + std::to_string(row++) + "\\cache\\KexLauncher-selfupdate-cache");
    c.arrange(dir);
    if (wine && c.wine_differs) continue;
    EXPECT_EQ(private_cache_dir_prepare(dir), c.want);
    if (c.want == CacheDirStatus::kReady) {
      EXPECT_EQ(fs_kind(dir.c_str()), FsKind::kDirectory);
      EXPECT_EQ(fs_kind((dir + "\\planted.part").c_str()), FsKind::kMissing) << "a file of others was kept";
      // What it was made into passes as it is: nothing is removed a second time.
      test::write_text(dir + "\\ours.part", "ours");
      EXPECT_EQ(private_cache_dir_prepare(dir), CacheDirStatus::kReady);
      EXPECT_EQ(test::read_text(dir + "\\ours.part"), "ours");
    }
  }
}

TEST(PrivateCacheDirWin32, AJunctionIsRefusedWhereverItLeads) {
  test::TempDir t;
  ASSERT_EQ(private_cache_dir_prepare(t.sub("real")), CacheDirStatus::kReady);
  if (!test::make_junction(t.sub("cache"), t.sub("real"))) {
    GTEST_SKIP() << "junctions cannot be made here (error " << ::GetLastError() << ")";
  }
  EXPECT_EQ(private_cache_dir_prepare(t.sub("cache")), CacheDirStatus::kNotPrivate);
}

}  // namespace
}  // namespace kex
