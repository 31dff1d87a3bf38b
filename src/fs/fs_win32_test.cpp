// The file primitives on Windows, run under Wine in CI. Where the emulator differs from
// Windows, the check that cannot hold there is skipped at run time, and says why.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "support/temp_dir.h"
#include "win32/win_links.h"

namespace kex {
namespace {

using test::read_text;
using test::TempDir;
using test::wide;
using test::write_text;

bool exists(const std::string& p) { return ::GetFileAttributesW(wide(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

void set_read_only(const std::string& p) {
  const DWORD a = ::GetFileAttributesW(wide(p).c_str());
  ASSERT_NE(a, INVALID_FILE_ATTRIBUTES) << p;
  ASSERT_TRUE(::SetFileAttributesW(wide(p).c_str(), a | FILE_ATTRIBUTE_READONLY)) << p;
}

TEST(FsWin32, InvalidUtf8FailsEveryOperationWithoutTouchingTheDisk) {
  TempDir t;
  write_text(t.sub("ok"), "1");
  // A lone continuation byte, an overlong '/', an encoded surrogate, past U+10FFFF.
  for (const char* bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    const std::string p = t.sub(std::string("x") + bad);
    EXPECT_EQ(fs_file_size(p.c_str()), -1);
    EXPECT_EQ(fs_open(p.c_str(), "wb"), nullptr);
    EXPECT_FALSE(fs_make_dirs(p.c_str()));
    EXPECT_FALSE(fs_write_file(p.c_str(), "x", 1));
    EXPECT_FALSE(fs_copy_file(t.sub("ok").c_str(), p.c_str()));
    EXPECT_FALSE(fs_replace_file(t.sub("ok").c_str(), p.c_str()));
    EXPECT_FALSE(fs_open_lock(p.c_str()).is_valid());
    EXPECT_FALSE(fs_write_probe(p.c_str()));
    EXPECT_EQ(fs_kind(p.c_str()), FsKind::kMissing);
    std::string out;
    EXPECT_FALSE(fs_read_file(p.c_str(), 100, &out));
    EXPECT_FALSE(fs_real_path(p.c_str(), &out));
    uint64_t free_bytes = 0;
    EXPECT_FALSE(fs_free_space(p.c_str(), &free_bytes));
    EXPECT_EQ(read_text(t.sub("ok")), "1");
  }
  std::vector<FsDirEntry> entries;
  ASSERT_TRUE(fs_list_directory(t.path().c_str(), &entries));
  EXPECT_EQ(entries.size(), 1u) << "something was created";
}

// A name without a UTF-8 form, which another program may leave in a folder, is left out
// of the listing; the other entries are still listed.
TEST(FsWin32, ListingLeavesOutNamesWithoutUtf8Form) {
  TempDir t;
  const std::wstring lone = wide(t.path()) + L"\\bad\xD800name";
  const HANDLE h = ::CreateFileW(lone.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system takes no unpaired surrogate in a name";
  ::CloseHandle(h);
  write_text(t.sub("Client.exe"), "MZ");
  ASSERT_TRUE(fs_make_dirs(t.sub("sub").c_str()));
  std::vector<FsDirEntry> entries;
  ASSERT_TRUE(fs_list_directory(t.path().c_str(), &entries));
  std::vector<std::string> names;
  for (const FsDirEntry& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Client.exe", "sub"}));
  ::DeleteFileW(lone.c_str());
}

// Names outside ASCII go through UTF-16 both ways, '/' and '\\' both separate, and a path
// past the classic 260-character limit works like a short one.
TEST(FsWin32, WholeFilesUnderNonAsciiMixedAndLongPaths) {
  TempDir t;
  std::string deep = t.path();
  while (deep.size() < 400) deep += "\\verzeichnis-\xE6\x95\xB0\xE6\x8D\xAE";
  const std::string paths[] = {
      t.path() + "/\xE5\x9C\xB0\xE5\x9B\xBE/sub\\\xC3\xA9t\xC3\xA9.bin",  // 地图/sub\été.bin
      deep + "\\file.bin",
  };
  for (const std::string& p : paths) {
    SCOPED_TRACE(p.size());
    const std::string content("a\0b\r\n", 5);
    ASSERT_TRUE(fs_write_file(p.c_str(), content.data(), content.size()));
    EXPECT_EQ(fs_file_size(p.c_str()), 5);
    std::string got;
    ASSERT_TRUE(fs_read_file(p.c_str(), 5, &got));
    EXPECT_EQ(got, content);
    EXPECT_FALSE(fs_read_file(p.c_str(), 4, &got));
    std::string pending;
    ASSERT_TRUE(fs_pending_sibling(p.c_str(), &pending));
    EXPECT_EQ(fs_kind(pending.c_str()), FsKind::kMissing);
    const std::string copy = p + ".copy";
    ASSERT_TRUE(fs_copy_file(p.c_str(), copy.c_str()));
    ASSERT_TRUE(fs_read_file(copy.c_str(), 5, &got));
    EXPECT_EQ(got, content);
  }
  std::vector<FsDirEntry> entries;
  ASSERT_TRUE(fs_list_directory((t.path() + "\\\xE5\x9C\xB0\xE5\x9B\xBE\\sub").c_str(), &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].name == "\xC3\xA9t\xC3\xA9.bin" || entries[1].name == "\xC3\xA9t\xC3\xA9.bin");
  EXPECT_EQ(entries[0].kind, FsKind::kFile);

  int64_t size = 0, time = 0;
  ASSERT_TRUE(fs_file_info(paths[0].c_str(), &size, &time));
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const int64_t now_ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  EXPECT_GT(time, now_ticks - 36000000000LL) << "not in file-time ticks of the last hour";
  EXPECT_LE(time, now_ticks + 10000000LL);

  EXPECT_TRUE(fs_remove_tree(t.sub("verzeichnis-\xE6\x95\xB0\xE6\x8D\xAE").c_str()));
  EXPECT_EQ(fs_kind(deep.c_str()), FsKind::kMissing);
}

TEST(FsWin32, MakeDirsAndParentsRefuseFilesAndCutAtEitherSeparator) {
  TempDir t;
  ASSERT_TRUE(fs_make_parent_dirs((t.path() + "\\a/b\\c/file").c_str()));
  EXPECT_EQ(fs_kind(t.sub("a\\b\\c").c_str()), FsKind::kDirectory);
  EXPECT_EQ(fs_kind(t.sub("a\\b\\c\\file").c_str()), FsKind::kMissing);
  EXPECT_TRUE(fs_make_dirs(t.sub("a").c_str()));  // already there
  write_text(t.sub("f"), "x");
  EXPECT_FALSE(fs_make_dirs(t.sub("f").c_str()));
  EXPECT_FALSE(fs_make_dirs(t.sub("f\\below").c_str()));
  EXPECT_FALSE(fs_make_parent_dirs("bare-name"));
}

// A replacing rename either happens whole or changes nothing. Windows refuses to replace
// a read-only file and one another handle holds without delete sharing; the launcher's
// own streams share delete, so a file it reads can still be replaced.
TEST(FsWin32, ReplaceHappensWholeOrNotAtAll) {
  TempDir t;
  const bool wine = test::running_under_wine();
  struct Case {
    const char* name;
    bool read_only;
    DWORD holder_share;  // share mode of a handle held on the target, or ~0u for none
    bool replaced;
  };
  const Case cases[] = {
      {"plain target", false, ~0u, true},
      {"read-only target", true, ~0u, false},
      {"target held without sharing", false, 0, false},
      {"target held with read and write sharing", false, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = t.sub("src" + std::to_string(row));
    const std::string dst = t.sub("dst" + std::to_string(row++));
    write_text(src, "new");
    write_text(dst, "old");
    if (c.read_only) set_read_only(dst);
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (c.holder_share != ~0u) {
      holder = ::CreateFileW(wide(dst).c_str(), GENERIC_READ, c.holder_share, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    }
    const bool ok = fs_replace_file(src.c_str(), dst.c_str());
    if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
    // Wine's rename replaces a read-only target that Windows keeps; whole or nothing
    // still holds there.
    if (!(c.read_only && wine)) {
      EXPECT_EQ(ok, c.replaced);
    }
    EXPECT_EQ(read_text(dst), ok ? "new" : "old");
    EXPECT_EQ(exists(src), !ok);
  }
  // The launcher's own reader shares delete: what it reads may be replaced under it
  // (Windows may also refuse while the reader lives; then nothing changed either).
  write_text(t.sub("s"), "new");
  write_text(t.sub("d"), "old");
  std::FILE* reader = fs_open(t.sub("d").c_str(), "rb");
  ASSERT_NE(reader, nullptr);
  const bool ok = fs_replace_file(t.sub("s").c_str(), t.sub("d").c_str());
  std::fclose(reader);
  EXPECT_EQ(read_text(t.sub("d")), ok ? "new" : "old");
  EXPECT_EQ(exists(t.sub("s")), !ok);
  // A failed copy or write leaves the target as it was and no pending file.
  set_read_only(t.sub("d"));
  const std::string before = read_text(t.sub("d"));
  if (!wine) {
    EXPECT_FALSE(fs_write_file(t.sub("d").c_str(), "zz", 2));
    EXPECT_FALSE(fs_copy_file(t.sub("dst0").c_str(), t.sub("d").c_str()));
    EXPECT_EQ(read_text(t.sub("d")), before);
  }
  EXPECT_FALSE(exists(t.sub("d.pending")));
}

TEST(FsWin32, LockIsRefusedToASecondOpenerUntilReleased) {
  TempDir t;
  const std::string lock_path = t.sub(".update.lock");
  FsLock first = fs_open_lock(lock_path.c_str());
  ASSERT_TRUE(first.is_valid());
  EXPECT_FALSE(fs_open_lock(lock_path.c_str()).is_valid());
  EXPECT_EQ(fs_open(lock_path.c_str(), "rb"), nullptr) << "no sharing at all";
  first.reset();
  FsLock again = fs_open_lock(lock_path.c_str());
  EXPECT_TRUE(again.is_valid());
  again.reset();
  EXPECT_EQ(fs_file_size(lock_path.c_str()), 0) << "the lock file stays, empty";
}

TEST(FsWin32, FreeSpaceWalksUpToTheNearestExistingAncestor) {
  TempDir t;
  ULARGE_INTEGER direct;
  ASSERT_TRUE(::GetDiskFreeSpaceExW(wide(t.path()).c_str(), &direct, nullptr, nullptr));
  for (const std::string& p : {t.sub("x\\y\\z"), t.path() + "/x/y/z", t.sub("missing.bin")}) {
    SCOPED_TRACE(p);
    uint64_t deep = 0;
    ASSERT_TRUE(fs_free_space(p.c_str(), &deep));
    // Other processes write meanwhile; the same volume gives nearly the same figure.
    const uint64_t d = direct.QuadPart;
    EXPECT_LT(deep > d ? deep - d : d - deep, 256ull << 20);
  }
}

TEST(FsWin32, RemovalClearsReadOnlyAndTreatsGoneAsDone) {
  TempDir t;
  write_text(t.sub("tree\\ro.txt"), "x");
  write_text(t.sub("tree\\rodir\\inner.txt"), "y");
  set_read_only(t.sub("tree\\ro.txt"));
  set_read_only(t.sub("tree\\rodir\\inner.txt"));
  set_read_only(t.sub("tree\\rodir"));
  EXPECT_TRUE(fs_remove_tree(t.sub("tree").c_str()));
  EXPECT_FALSE(exists(t.sub("tree")));
  EXPECT_TRUE(fs_remove_tree(t.sub("tree").c_str())) << "missing is success";

  write_text(t.sub("ro"), "x");
  set_read_only(t.sub("ro"));
  ASSERT_TRUE(fs_make_dirs(t.sub("dir").c_str()));
  EXPECT_FALSE(fs_remove_file(t.sub("ro").c_str())) << "a single read-only file is kept";
  EXPECT_FALSE(fs_remove_file(t.sub("dir").c_str()));
  EXPECT_TRUE(fs_remove_file(t.sub("missing").c_str()));
  EXPECT_TRUE(fs_remove_file(t.sub("no-dir\\missing").c_str()));
  EXPECT_TRUE(exists(t.sub("ro")));
}

TEST(FsWin32, WriteProbeLeavesNothingBehind) {
  TempDir t;
  const std::string probe = t.sub(".kex-launcher-write-probe.42");
  EXPECT_TRUE(fs_write_probe(probe.c_str()));
  EXPECT_FALSE(exists(probe));
  write_text(probe, "stale");
  EXPECT_TRUE(fs_write_probe(probe.c_str()));
  EXPECT_FALSE(exists(probe));
  EXPECT_FALSE(fs_write_probe(t.sub("missing-dir\\probe").c_str()));
  EXPECT_FALSE(exists(t.sub("missing-dir")));
}

// Names are compared without regard to case here: two spellings of one name are one file,
// which a case-only rename relies on to keep the file it replaces.
TEST(FsWin32, SameFileUnderAnySpellingAndNeverAcrossFiles) {
  TempDir t;
  write_text(t.sub("d/Foo.bin"), "a");
  write_text(t.sub("d/other.bin"), "a");
  ASSERT_TRUE(fs_make_dirs(t.sub("d/sub").c_str()));
  EXPECT_TRUE(fs_same_file(t.sub("d/Foo.bin").c_str(), t.sub("d/foo.BIN").c_str()));
  EXPECT_FALSE(fs_same_file(t.sub("d/Foo.bin").c_str(), t.sub("d/other.bin").c_str()));
  EXPECT_FALSE(fs_same_file(t.sub("d/Foo.bin").c_str(), t.sub("d/missing.bin").c_str()));
  EXPECT_FALSE(fs_same_file(t.sub("d/sub").c_str(), t.sub("d/SUB").c_str()));
}

TEST(FsWin32, PendingNamesAreCreatedExclusively) {
  TempDir t;
  write_text(t.sub("taken"), "mine");
  EXPECT_EQ(fs_open(t.sub("taken").c_str(), "wbx"), nullptr);
  EXPECT_EQ(read_text(t.sub("taken")), "mine");
  std::FILE* f = fs_open(t.sub("fresh").c_str(), "wbx");
  ASSERT_NE(f, nullptr);
  std::fputs("1", f);
  std::fclose(f);
  EXPECT_EQ(read_text(t.sub("fresh")), "1");
  // "wb" truncates what is there, "ab" appends to it.
  f = fs_open(t.sub("taken").c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fputs("+", f);
  std::fclose(f);
  EXPECT_EQ(read_text(t.sub("taken")), "mine+");
  f = fs_open(t.sub("taken").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(fs_file_size(t.sub("taken").c_str()), 0);
  // A stale pending file from a crash is replaced, not appended to or refused.
  write_text(t.sub("target.pending"), "stale and longer");
  ASSERT_TRUE(fs_write_file(t.sub("target").c_str(), "ok", 2));
  EXPECT_EQ(read_text(t.sub("target")), "ok");
  EXPECT_FALSE(exists(t.sub("target.pending")));
}

// A game directory with reparse points in it:
//   outside/          a real directory, holding "keep.txt"
//   game/Data      -> outside   (junction)
//   game/link.txt  -> outside/keep.txt  (file symbolic link, where allowed)
class FsWin32Links : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(t_.sub("outside\\keep.txt"), "keep");
    ASSERT_TRUE(fs_make_dirs(t_.sub("game").c_str()));
    if (!test::make_junction(t_.sub("game\\Data"), t_.sub("outside"))) {
      // Wine (8.0) has no reparse points: it refuses to set one (ERROR_NOT_SUPPORTED) and
      // shows a Unix symbolic link as the directory or file it leads to.
      GTEST_SKIP() << "junctions cannot be made here (error " << ::GetLastError() << ")";
    }
    file_link_ = test::make_file_symlink(t_.sub("game\\link.txt"), t_.sub("outside\\keep.txt"));
  }

  TempDir t_;
  bool file_link_ = false;
};

TEST_F(FsWin32Links, AReparsePointIsALinkNeverADirectoryOrFile) {
  const std::string junction = t_.sub("game\\Data");
  EXPECT_EQ(fs_kind(junction.c_str()), FsKind::kLink);
  EXPECT_EQ(fs_file_size(junction.c_str()), -1);
  EXPECT_FALSE(fs_make_dirs(junction.c_str()));
  std::vector<FsDirEntry> entries;
  EXPECT_FALSE(fs_list_directory(junction.c_str(), &entries)) << "a linked directory is not opened";
  ASSERT_TRUE(fs_list_directory(t_.sub("game").c_str(), &entries));
  for (const FsDirEntry& e : entries) EXPECT_EQ(e.kind, FsKind::kLink) << e.name;

  char out[PATH_MAX_BYTES];
  const std::string root = t_.sub("game");
  EXPECT_FALSE(path_join_under(root.c_str(), "Data/map.bin", out, sizeof out));
  EXPECT_FALSE(path_join_under(root.c_str(), "Data", out, sizeof out));
  EXPECT_TRUE(path_join_under(root.c_str(), "Map/map.bin", out, sizeof out));
  EXPECT_EQ(path_check_file_target(root.c_str(), "Data/keep.txt", nullptr), PathTarget::kLink);

  // The real path goes through the junction and keeps a missing tail.
  std::string real, outside;
  ASSERT_TRUE(fs_real_path(t_.sub("outside").c_str(), &outside));
  ASSERT_TRUE(fs_real_path((junction + "\\new\\..\\more").c_str(), &real));
  EXPECT_EQ(real, outside + "\\more");
  EXPECT_FALSE(fs_real_path("relative\\path", &real));

  if (file_link_) {
    EXPECT_EQ(fs_kind(t_.sub("game\\link.txt").c_str()), FsKind::kLink);
    EXPECT_EQ(fs_file_size(t_.sub("game\\link.txt").c_str()), -1);
  }
}

// Nothing the launcher writes or removes ever lands behind a reparse point.
TEST_F(FsWin32Links, WritesAndRemovalsNeverGoThroughALink) {
  // A junction planted where a pending or probe file goes: the write goes elsewhere or
  // fails, and the directory behind it keeps its content.
  ASSERT_TRUE(test::make_junction(t_.sub("game\\a.bin.pending"), t_.sub("outside")));
  EXPECT_TRUE(fs_write_file(t_.sub("game\\a.bin").c_str(), "new", 3));
  EXPECT_EQ(read_text(t_.sub("game\\a.bin")), "new");
  if (file_link_) {
    EXPECT_EQ(fs_open(t_.sub("game\\link.txt").c_str(), "wb"), nullptr);
    EXPECT_EQ(fs_open(t_.sub("game\\link.txt").c_str(), "ab"), nullptr);
    EXPECT_FALSE(fs_open_lock(t_.sub("game\\link.txt").c_str()).is_valid());
    ASSERT_TRUE(test::make_file_symlink(t_.sub("game\\b.bin.pending"), t_.sub("outside\\keep.txt")));
    EXPECT_TRUE(fs_copy_file(t_.sub("game\\a.bin").c_str(), t_.sub("game\\b.bin").c_str()));
    ASSERT_TRUE(test::make_file_symlink(t_.sub("game\\probe"), t_.sub("outside\\keep.txt")));
    fs_write_probe(t_.sub("game\\probe").c_str());
  }
  EXPECT_EQ(read_text(t_.sub("outside\\keep.txt")), "keep");

  EXPECT_TRUE(fs_remove_tree(t_.sub("game").c_str()));
  EXPECT_FALSE(exists(t_.sub("game")));
  EXPECT_EQ(read_text(t_.sub("outside\\keep.txt")), "keep");
}

}  // namespace
}  // namespace kex
