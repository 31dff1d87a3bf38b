/*
 * Exercises the POSIX file primitives against real files in a temporary directory. Most tests
 * build a small tree with write_text and symlink, call one primitive, then check the outcome with
 * raw lstat, stat and read_text so the primitive is not judged by itself. The rules that recur are
 * these: links are never followed for writing or removal, only regular files count as files,
 * writes go through a pending sibling renamed into place, and failures leave the target as it was.
 * Two tests use the fault seam hooks to force a directory sync failure or a swap during tree
 * removal.
 */
#include "fs/fs.h"
#include "fs/fs_fault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace kex {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Uses lstat, so a dangling or planted link counts as existing.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(FsPosix, InvalidUtf8FailsEveryOperationWithoutTouchingTheDisk) {
  TempDir t;
  // Each name carries bytes the test treats as invalid UTF-8, and every primitive called here
  // rejects the path in its validity check before any system call.
  for (const char* bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    std::string p = t.sub(std::string("x") + bad);
    // Rewritten each pass, so the final check proves the copy and replace attempts left the source
    // alone.
    write_text(t.sub("ok"), "1");
    EXPECT_EQ(fs_file_size(p.c_str()), -1);
    EXPECT_EQ(fs_open(p.c_str(), "wb"), nullptr);
    EXPECT_FALSE(fs_make_dirs(p.c_str()));
    EXPECT_FALSE(fs_write_file(p.c_str(), "x", 1));
    EXPECT_FALSE(fs_copy_file(t.sub("ok").c_str(), p.c_str()));
    EXPECT_FALSE(fs_replace_file(t.sub("ok").c_str(), p.c_str()));
    EXPECT_FALSE(fs_open_lock(p.c_str()).is_valid());
    std::string out;
    EXPECT_FALSE(fs_read_file(p.c_str(), 100, &out));
    uint64_t free_bytes = 0;
    EXPECT_FALSE(fs_free_space(p.c_str(), &free_bytes));
    EXPECT_FALSE(exists(p));
    // No pending sibling either, because the refusal comes before a pending name is formed.
    EXPECT_FALSE(exists(p + ".pending"));
    EXPECT_EQ(read_text(t.sub("ok")), "1");
  }
}

TEST(FsPosix, SizeAndInfoCountOnlyRegularFiles) {
  TempDir t;
  write_text(t.sub("f"), "12345");
  ASSERT_TRUE(fs_make_dirs(t.sub("d").c_str()));
  ASSERT_EQ(::symlink(t.sub("f").c_str(), t.sub("link").c_str()), 0);
  ASSERT_EQ(::symlink(t.sub("d").c_str(), t.sub("dlink").c_str()), 0);

  EXPECT_EQ(fs_file_size(t.sub("f").c_str()), 5);
  EXPECT_TRUE(fs_size_equals(t.sub("f").c_str(), 5));
  EXPECT_FALSE(fs_size_equals(t.sub("f").c_str(), 4));
  // A directory, a link to the file, a link to the directory and a missing name all fail, because
  // the info call uses lstat and accepts only regular files.
  for (const char* name : {"d", "link", "dlink", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs_file_size(t.sub(name).c_str()), -1);
    int64_t size = 77, time = 88;
    EXPECT_FALSE(fs_file_info(t.sub(name).c_str(), &size, &time));
    // The outputs are written only on success, so the sentinels survive.
    EXPECT_EQ(size, 77);
    EXPECT_EQ(time, 88);
  }
}

TEST(FsPosix, LastWriteTimeIsInWindowsFileTimeTicks) {
  TempDir t;
  write_text(t.sub("f"), "x");
  // 2020-01-02 03:04:05.1234567 UTC
  struct timespec times[2] = {{1577934245, 123456789}, {1577934245, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.sub("f").c_str(), times, 0), 0);
  int64_t size = 0, time = 0;
  ASSERT_TRUE(fs_file_info(t.sub("f").c_str(), &size, &time));
  EXPECT_EQ(size, 1);
  // Traced through to_file_time: (1577934245 + 11644473600) * 10^7 = 132224078450000000. Add
  // 123456789 / 100 = 1234567 ticks; the integer division drops the last two nanosecond digits.
  EXPECT_EQ(time, 132224078451234567LL);
  // Either output may be left out.
  EXPECT_TRUE(fs_file_info(t.sub("f").c_str(), nullptr, nullptr));
}

TEST(FsPosix, MakeDirsCreatesParentsAndRefusesFilesAndLinks) {
  TempDir t;
  EXPECT_TRUE(fs_make_dirs(t.sub("a/b/c").c_str()));
  // The second call returns true at the first lstat, which already sees a directory.
  EXPECT_TRUE(fs_make_dirs(t.sub("a/b/c").c_str()));  // already there
  EXPECT_EQ(fs_kind(t.sub("a/b/c").c_str()), FsKind::kDirectory);

  write_text(t.sub("file"), "x");
  // A file or a link at the path fails because lstat sees something other than a directory; the
  // link is not followed to the directory it names.
  EXPECT_FALSE(fs_make_dirs(t.sub("file").c_str()));
  ASSERT_EQ(::symlink(t.sub("a").c_str(), t.sub("alink").c_str()), 0);
  EXPECT_FALSE(fs_make_dirs(t.sub("alink").c_str()));
  // Here lstat fails and mkdir of the last component fails with ENOTDIR. All four attempts, with
  // their 5 ms pauses, therefore end in false.
  EXPECT_FALSE(fs_make_dirs(t.sub("file/sub").c_str()));
  // An empty path fails the validity check.
  EXPECT_FALSE(fs_make_dirs(""));
}

TEST(FsPosix, MakeParentDirsCutsAtTheLastSeparator) {
  TempDir t;
  EXPECT_TRUE(fs_make_parent_dirs(t.sub("p/q/file.txt").c_str()));
  EXPECT_EQ(fs_kind(t.sub("p/q").c_str()), FsKind::kDirectory);
  EXPECT_FALSE(exists(t.sub("p/q/file.txt")));
  // A bare name has no separator to cut at, so there is no parent to create.
  EXPECT_FALSE(fs_make_parent_dirs("bare-name"));

  std::string too_long = t.path() + "/" + std::string(PATH_MAX_BYTES, 'n');
  // The single name after the directory is itself PATH_MAX_BYTES long, and the call is refused.
  EXPECT_FALSE(fs_make_parent_dirs(too_long.c_str()));
}

TEST(FsPosix, RemoveTreeRemovesReadOnlyPartsAndNeverFollowsLinks) {
  TempDir t;
  write_text(t.sub("tree/ro.txt"), "r");
  write_text(t.sub("tree/rodir/inner.txt"), "i");
  write_text(t.sub("outside/keep.txt"), "k");
  ASSERT_EQ(::chmod(t.sub("tree/ro.txt").c_str(), 0444), 0);
  // The file's 0444 does not matter for unlinking, but the directory's 0500 lacks owner write. The
  // removal adds owner rwx to it before emptying it.
  ASSERT_EQ(::chmod(t.sub("tree/rodir").c_str(), 0500), 0);
  // Both links are seen by fstatat without following and are unlinked themselves, so
  // outside/keep.txt must survive.
  ASSERT_EQ(::symlink(t.sub("outside").c_str(), t.sub("tree/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(t.sub("outside/keep.txt").c_str(), t.sub("tree/filelink").c_str()), 0);

  EXPECT_TRUE(fs_remove_tree(t.sub("tree").c_str()));
  EXPECT_FALSE(exists(t.sub("tree")));
  EXPECT_EQ(read_text(t.sub("outside/keep.txt")), "k");

  // A missing path, and one below a missing directory, end at fstatat with ENOENT, which counts as
  // removed.
  EXPECT_TRUE(fs_remove_tree(t.sub("missing").c_str()));
  EXPECT_TRUE(fs_remove_tree(t.sub("missing/below").c_str()));

  // A link given directly, even with a trailing separator, goes itself.
  ASSERT_EQ(::symlink(t.sub("outside").c_str(), t.sub("toplink").c_str()), 0);
  // The trailing '/' is stripped before the stat, so the link itself goes rather than the
  // directory it points to.
  EXPECT_TRUE(fs_remove_tree((t.sub("toplink") + "/").c_str()));
  EXPECT_FALSE(exists(t.sub("toplink")));
  EXPECT_EQ(read_text(t.sub("outside/keep.txt")), "k");
}

TEST(FsPosix, RemoveFileTreatsGoneAsSuccessAndDirectoriesAsFailure) {
  TempDir t;
  write_text(t.sub("f"), "x");
  EXPECT_TRUE(fs_remove_file(t.sub("f").c_str()));
  EXPECT_FALSE(exists(t.sub("f")));
  EXPECT_TRUE(fs_remove_file(t.sub("f").c_str()));
  // A missing parent gives ENOENT, which counts as gone.
  EXPECT_TRUE(fs_remove_file(t.sub("nodir/f").c_str()));
  ASSERT_TRUE(fs_make_dirs(t.sub("d").c_str()));
  // unlink of a directory fails with an error other than ENOENT or ENOTDIR, so the call reports
  // failure and the directory stays.
  EXPECT_FALSE(fs_remove_file(t.sub("d").c_str()));
  EXPECT_TRUE(exists(t.sub("d")));
}

TEST(FsPosix, WriteFileReplacesWholeAndOverwritesAStalePending) {
  TempDir t;
  std::string p = t.sub("sub/dir/doc.json");
  // A leftover at the pending name is unlinked before the exclusive create, so it neither blocks
  // the write nor survives it.
  write_text(p + ".pending", "stale leftover of a crash");
  ASSERT_TRUE(fs_write_file(p.c_str(), "first", 5));
  ASSERT_TRUE(fs_write_file(p.c_str(), "2nd", 3));
  EXPECT_EQ(read_text(p), "2nd");
  EXPECT_FALSE(exists(p + ".pending"));
  // An empty write still replaces the file, because fwrite of zero bytes returns the requested
  // count of 0.
  ASSERT_TRUE(fs_write_file(p.c_str(), "", 0));
  EXPECT_EQ(fs_file_size(p.c_str()), 0);
}

TEST(FsPosix, WriteFileFailuresLeaveTargetIntactAndNoPending) {
  TempDir t;
  // The parent cannot be created: a file sits where the directory should be.
  write_text(t.sub("blocker"), "b");
  // The parent directories cannot be created, so the write stops before any pending file exists.
  EXPECT_FALSE(fs_write_file(t.sub("blocker/doc").c_str(), "x", 1));
  EXPECT_FALSE(exists(t.sub("blocker/doc.pending")));
  EXPECT_EQ(read_text(t.sub("blocker")), "b");

  // The final rename fails: the target is a non-empty directory.
  write_text(t.sub("target/inside"), "keep");
  // rename of the pending file over a non-empty directory fails, and the pending file is unlinked
  // on that failure path.
  EXPECT_FALSE(fs_write_file(t.sub("target").c_str(), "new", 3));
  EXPECT_FALSE(exists(t.sub("target.pending")));
  EXPECT_EQ(read_text(t.sub("target/inside")), "keep");

  // A target path too long for a pending sibling is refused up front.
  std::string long_name = t.path() + "/" + std::string(PATH_MAX_BYTES - t.path().size() - 5, 'n');
  // The name comes to PATH_MAX_BYTES - 4 bytes, and adding ".pending" makes PATH_MAX_BYTES + 4.
  EXPECT_FALSE(fs_write_file(long_name.c_str(), "x", 1));
}

TEST(FsPosix, CopyFileKeepsModeAndNeverLeavesAPartialTarget) {
  TempDir t;
  // 300 KiB + 7 bytes is more than the 256 KiB copy buffer, so at least two reads are needed.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  write_text(t.sub("src.bin"), big);
  // The copy's fchmod sets the source's exact bits on the pending file, which was created with
  // 0666 under the umask.
  ASSERT_EQ(::chmod(t.sub("src.bin").c_str(), 0755), 0);
  ASSERT_TRUE(fs_copy_file(t.sub("src.bin").c_str(), t.sub("out/dst.bin").c_str()));
  EXPECT_EQ(read_text(t.sub("out/dst.bin")), big);
  struct stat st;
  ASSERT_EQ(::stat(t.sub("out/dst.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  write_text(t.sub("dst2"), "old");
  // A missing source fails before any rename, so the existing target keeps its old contents.
  EXPECT_FALSE(fs_copy_file(t.sub("missing").c_str(), t.sub("dst2").c_str()));
  EXPECT_EQ(read_text(t.sub("dst2")), "old");
  EXPECT_FALSE(exists(t.sub("dst2.pending")));
}

// Whatever sits under a pending name (a link or a hard link to a file elsewhere, left by
// another program or account) is replaced, never written through.
TEST(FsPosix, WritesNeverGoThroughWhatIsPlantedAtThePendingName) {
  struct Case {
    const char* what;
    bool hard_link;
    bool copy;
  };
  const Case cases[] = {
      {"symlink, write", false, false},
      {"symlink, copy", false, true},
      {"hard link, write", true, false},
      {"hard link, copy", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    write_text(t.sub("outside.txt"), "precious");
    write_text(t.sub("src.bin"), "payload");
    const std::string target = t.sub("game/doc.json");
    ASSERT_TRUE(fs_make_dirs(t.sub("game").c_str()));
    const std::string planted = target + ".pending";
    // A hard link shares the outside file's inode, so opening it with truncation would empty that
    // file. Unlinking drops only this name and leaves the inode intact.
    if (c.hard_link) {
      ASSERT_EQ(::link(t.sub("outside.txt").c_str(), planted.c_str()), 0);
    } else {
      // A symlink would redirect the write; it is unlinked first, and O_EXCL with O_NOFOLLOW
      // refuses one that reappears.
      ASSERT_EQ(::symlink(t.sub("outside.txt").c_str(), planted.c_str()), 0);
    }
    const bool ok = c.copy ? fs_copy_file(t.sub("src.bin").c_str(), target.c_str())
                           : fs_write_file(target.c_str(), "payload", 7);
    EXPECT_TRUE(ok);
    EXPECT_EQ(read_text(t.sub("outside.txt")), "precious");
    EXPECT_EQ(read_text(target), "payload");
    // The rename moved the fresh pending file onto the target, so nothing remains under the
    // planted name.
    EXPECT_FALSE(exists(planted));
  }
}

TEST(FsPosix, OpenForWritingRefusesAFinalLinkAndExclusiveModeRefusesAnyName) {
  TempDir t;
  write_text(t.sub("outside.txt"), "precious");
  ASSERT_EQ(::symlink(t.sub("outside.txt").c_str(), t.sub("link").c_str()), 0);
  // Every writing mode adds O_NOFOLLOW, so the final link fails to open. "wbx" also fails because
  // O_EXCL refuses any existing name, a link included.
  for (const char* mode : {"wb", "ab", "r+b", "wbx"}) {
    SCOPED_TRACE(mode);
    ScopedFile f(fs_open(t.sub("link").c_str(), mode));
    EXPECT_FALSE(f);
  }
  EXPECT_EQ(read_text(t.sub("outside.txt")), "precious");
  ScopedFile reader(fs_open(t.sub("link").c_str(), "rb"));
  // Read-only opens do not add O_NOFOLLOW, so the link is followed.
  EXPECT_TRUE(reader);  // reading through a link is not writing through it

  write_text(t.sub("plain"), "old");
  // An exclusive create refuses an existing regular file and leaves it untruncated.
  EXPECT_FALSE(ScopedFile(fs_open(t.sub("plain").c_str(), "wbx")));
  EXPECT_EQ(read_text(t.sub("plain")), "old");
  {
    ScopedFile fresh(fs_open(t.sub("fresh").c_str(), "wbx"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(std::fputs("new", fresh.get()), 1);
  }
  // The ScopedFile closes at the end of the block, flushing "new" before it is read back.
  EXPECT_EQ(read_text(t.sub("fresh")), "new");
}

// Callers take a failed replace as "nothing changed"; a rename that happened must be
// reported as done even when its directory cannot be synced afterwards.
TEST(FsPosix, ReplaceReportsTheRenameEvenWhenTheDirectorySyncFails) {
  TempDir t;
  write_text(t.sub("a"), "new");
  write_text(t.sub("b"), "old");
  // Makes sync_directory return false at once on every call until cleared.
  fs_fault_set_directory_sync_failure(true);
  // The replace ignores the sync result once its rename has succeeded.
  const bool replaced = fs_replace_file(t.sub("a").c_str(), t.sub("b").c_str());
  // fs_write_file ends in fs_replace_file, so the same rule covers it.
  const bool written = fs_write_file(t.sub("doc").c_str(), "x", 1);
  // The copy moves its pending file with a plain rename and syncs no directory, so the seam does
  // not touch it.
  const bool copied = fs_copy_file(t.sub("b").c_str(), t.sub("c").c_str());
  // Cleared right after the three calls, before any check runs.
  fs_fault_set_directory_sync_failure(false);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(read_text(t.sub("b")), "new");
  EXPECT_FALSE(exists(t.sub("a")));
  EXPECT_TRUE(written);
  EXPECT_EQ(read_text(t.sub("doc")), "x");
  EXPECT_TRUE(copied);
  EXPECT_EQ(read_text(t.sub("c")), "new");
}

// The permission repair of the tree removal races with a directory being swapped for a
// link to a read-only directory elsewhere; that directory's mode must never change.
TEST(FsPosix, RemoveTreePermissionRepairNeverFollowsASwappedInLink) {
  TempDir t;
  ASSERT_TRUE(fs_make_dirs(t.sub("outside").c_str()));
  ASSERT_EQ(::chmod(t.sub("outside").c_str(), 0500), 0);
  ASSERT_TRUE(fs_make_dirs(t.sub("tree/victim").c_str()));
  // 0500 lacks owner write, so remove_at calls the repair hook and then fchmodat for this
  // directory.
  ASSERT_EQ(::chmod(t.sub("tree/victim").c_str(), 0500), 0);
  struct Swap {
    std::string victim, outside;
    bool done = false;
  } swap{t.sub("tree/victim"), t.sub("outside")};
  fs_fault_set_repair_race_hook(
      [](void* p) {
        auto* s = static_cast<Swap*>(p);
        // Only the first call swaps; later calls return at once.
        if (s->done) return;
        s->done = true;
        ::rmdir(s->victim.c_str());
        ::symlink(s->outside.c_str(), s->victim.c_str());
      },
      &swap);
  // This pass cannot finish: openat with O_NOFOLLOW refuses the swapped-in link and removing it as
  // a directory fails, so the tree stays. The result is not checked.
  fs_remove_tree(t.sub("tree").c_str());
  fs_fault_set_repair_race_hook(nullptr, nullptr);
  ASSERT_TRUE(swap.done);
  // The swapped-in link may outlive that pass; the next one takes it, never its target.
  EXPECT_TRUE(fs_remove_tree(t.sub("tree").c_str()));
  EXPECT_FALSE(exists(t.sub("tree")));
  struct stat st {};
  ASSERT_EQ(::stat(t.sub("outside").c_str(), &st), 0);
  // fchmodat ran with AT_SYMLINK_NOFOLLOW on the name that had become a link, so the outside
  // directory keeps 0500.
  EXPECT_EQ(st.st_mode & 0777, 0500u);
  ::chmod(t.sub("outside").c_str(), 0700);
}

TEST(FsPosix, ReadFileHonoursTheInclusiveLimit) {
  TempDir t;
  write_text(t.sub("f"), "0123456789");
  write_text(t.sub("empty"), "");
  std::string out = "untouched";
  // 10 bytes against a limit of 9 fails, and out is assigned only on success.
  EXPECT_FALSE(fs_read_file(t.sub("f").c_str(), 9, &out));
  EXPECT_EQ(out, "untouched");
  // The limit is inclusive: size 10 with limit 10 is read.
  ASSERT_TRUE(fs_read_file(t.sub("f").c_str(), 10, &out));
  EXPECT_EQ(out, "0123456789");
  // std::string keeps a terminating null past the ten bytes.
  EXPECT_EQ(out.c_str()[10], '\0');
  // Size 0 within limit 0 skips fread and yields an empty string.
  ASSERT_TRUE(fs_read_file(t.sub("empty").c_str(), 0, &out));
  EXPECT_EQ(out.size(), 0u);
  EXPECT_FALSE(fs_read_file(t.sub("missing").c_str(), 100, &out));
  // A directory has no regular-file size, so the read fails whatever the limit.
  EXPECT_FALSE(fs_read_file(t.path().c_str(), 1 << 20, &out));
}

// A view follows the same rules and hands over the file's bytes where they lie.
TEST(FsPosix, ViewOfAFileHasItsBytesUnderTheSameRules) {
  TempDir t;
  write_text(t.sub("f"), "0123456789");
  write_text(t.sub("empty"), "");
  ASSERT_EQ(::symlink(t.sub("f").c_str(), t.sub("link").c_str()), 0);
  FsFileView view;
  // The limit check uses fstat on the opened file and is inclusive, as for reads.
  EXPECT_FALSE(fs_view_file(t.sub("f").c_str(), 9, &view));
  ASSERT_TRUE(fs_view_file(t.sub("f").c_str(), 10, &view));
  FsFileView moved = std::move(view);
  EXPECT_EQ(view.size(), 0u);
  EXPECT_EQ(std::string(moved.data(), moved.size()), "0123456789");
  // fs_view_file resets its target first, unmapping the earlier view. It then returns true for an
  // empty file without mapping anything.
  ASSERT_TRUE(fs_view_file(t.sub("empty").c_str(), 0, &moved));
  EXPECT_EQ(moved.size(), 0u);
  // The missing name fails to open, the directory is not a regular file, and O_NOFOLLOW refuses
  // the link. The reset at the start leaves size 0 each time.
  for (const std::string& refused : {t.sub("missing"), t.path(), t.sub("link")}) {
    EXPECT_FALSE(fs_view_file(refused.c_str(), 1 << 20, &moved)) << refused;
    EXPECT_EQ(moved.size(), 0u);
  }
}

TEST(FsPosix, ReplaceFileRenamesOverTheTarget) {
  TempDir t;
  write_text(t.sub("a"), "new");
  write_text(t.sub("b"), "old");
  ASSERT_TRUE(fs_replace_file(t.sub("a").c_str(), t.sub("b").c_str()));
  EXPECT_EQ(read_text(t.sub("b")), "new");
  EXPECT_FALSE(exists(t.sub("a")));
  // The source is gone after the first rename, so rename fails with ENOENT.
  EXPECT_FALSE(fs_replace_file(t.sub("a").c_str(), t.sub("b").c_str()));
}

TEST(FsPosix, ReplaceFileNeverCopiesAcrossFileSystems) {
  TempDir t;
  // Another writable file system: /dev/shm, or /tmp when the temporary files are in /dev/shm.
  struct stat here;
  ASSERT_EQ(::stat(t.path().c_str(), &here), 0);
  std::string elsewhere;
  for (const char* dir : {"/dev/shm", "/tmp"}) {
    struct stat st;
    // Takes the first of these directories that lies on another device and is writable.
    if (::stat(dir, &st) == 0 && st.st_dev != here.st_dev && ::access(dir, W_OK) == 0) {
      elsewhere = dir;
      break;
    }
  }
  if (elsewhere.empty()) GTEST_SKIP() << "no second writable file system at /dev/shm or /tmp";
  write_text(t.sub("a"), "data");
  // The pid keeps the name apart from other test processes.
  std::string other = elsewhere + "/kex-fs-test-" + std::to_string(::getpid());
  // rename across file systems fails with EXDEV, and the replace does not fall back to copying.
  EXPECT_FALSE(fs_replace_file(t.sub("a").c_str(), other.c_str()));
  EXPECT_FALSE(exists(other));
  EXPECT_EQ(read_text(t.sub("a")), "data");
}

TEST(FsPosix, LockRefusesASecondOpenerInThisAndAnotherProcess) {
  TempDir t;
  std::string p = t.sub(".update.lock");
  FsLock first = fs_open_lock(p.c_str());
  ASSERT_TRUE(first.is_valid());
  // The second open gets its own open file description, so flock with LOCK_NB refuses it in this
  // process too.
  EXPECT_FALSE(fs_open_lock(p.c_str()).is_valid());

  pid_t child = ::fork();
  // The child exits 0 only when it is refused.
  if (child == 0) _exit(fs_open_lock(p.c_str()).is_valid() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process got the lock";

  // Closing the first descriptor releases the lock, since the child's inherited copy closed when
  // it exited.
  first.reset();
  FsLock again = fs_open_lock(p.c_str());
  EXPECT_TRUE(again.is_valid());
  // The lock file is created on open and never written.
  EXPECT_EQ(fs_file_size(p.c_str()), 0);  // the lock file stays, empty
}

TEST(FsPosix, FreeSpaceOfAMissingPathIsThatOfItsNearestAncestor) {
  TempDir t;
  uint64_t deep = 0;
  // statvfs fails for x/y/z, then for x/y and x, and succeeds for the temporary directory, whose
  // figure is returned.
  ASSERT_TRUE(fs_free_space(t.sub("x/y/z").c_str(), &deep));
  struct statvfs sv;
  ASSERT_EQ(::statvfs(t.path().c_str(), &sv), 0);
  // Same formula as the primitive: available blocks times fragment size.
  uint64_t direct = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  // Other processes write meanwhile; the same volume gives nearly the same figure.
  uint64_t diff = deep > direct ? deep - direct : direct - deep;
  // 256 << 20 gives 256 MiB of tolerance.
  EXPECT_LT(diff, 256ull << 20);
  EXPECT_GT(deep, 0u);
}

}  // namespace
}  // namespace kex

namespace kex {
namespace {

TEST(FsPosix, ListDirectoryReportsEachEntryKindWithoutFollowingLinks) {
  test::TempDir t;
  test::write_text(t.sub("d/file"), "x");
  ASSERT_TRUE(fs_make_dirs(t.sub("d/sub").c_str()));
  ASSERT_EQ(::symlink(t.sub("d/sub").c_str(), t.sub("d/link").c_str()), 0);
  std::vector<FsDirEntry> entries;
  ASSERT_TRUE(fs_list_directory(t.sub("d").c_str(), &entries));
  std::map<std::string, FsKind> got;
  // readdir order is unspecified, so the entries are compared as a map.
  for (const auto& e : entries) got[e.name] = e.kind;
  // Exactly three entries: "." and ".." are skipped, and fstatat does not follow the link, so it
  // is reported as a link.
  EXPECT_EQ(got, (std::map<std::string, FsKind>{
                     {"file", FsKind::kFile}, {"sub", FsKind::kDirectory}, {"link", FsKind::kLink}}));
  // O_NOFOLLOW refuses opening the link as the directory.
  EXPECT_FALSE(fs_list_directory(t.sub("d/link").c_str(), &entries));
  EXPECT_FALSE(fs_list_directory(t.sub("missing").c_str(), &entries));
}

}  // namespace
}  // namespace kex

namespace kex {
namespace {

TEST(FsPosix, SetExecutableFollowsTheReadBits) {
  test::TempDir t;
  test::write_text(t.sub("prog"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(t.sub("prog").c_str(), 0640), 0);
  ASSERT_TRUE(fs_set_executable(t.sub("prog").c_str()));
  struct stat st;
  ASSERT_EQ(::stat(t.sub("prog").c_str(), &st), 0);
  // 0640 & 0444 = 0440, shifted right by two gives 0110, and 0640 | 0110 = 0750. Others had no
  // read, so they gain no execute.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(fs_set_executable(t.sub("missing").c_str()));
  // A directory is not a regular file, so its mode is left as it is.
  EXPECT_FALSE(fs_set_executable(t.path().c_str()));
}

}  // namespace
}  // namespace kex

namespace kex {
namespace {

// A game directory on a linked disk resolves to where it really is, also when the
// last components do not exist yet; a path whose existing part cannot be resolved fails.
TEST(FsPosix, RealPathFollowsLinksAndKeepsTheMissingTail) {
  test::TempDir t;
  ASSERT_TRUE(fs_make_dirs(t.sub("disk/Games").c_str()));
  ASSERT_EQ(::symlink(t.sub("disk").c_str(), t.sub("home").c_str()), 0);
  ASSERT_EQ(::symlink("loop", t.sub("loop").c_str()), 0);
  test::write_text(t.sub("file"), "x");
  struct Row {
    std::string path;
    std::string expected;  // empty: fails
  };
  // For home/Games/Kex/new, realpath fails with ENOENT for the full path and for .../Kex, so "new"
  // and then "Kex" are cut off. home/Games resolves to disk/Games and the tail is appended in
  // reverse. For home/Games/Kex/.., the same walk keeps "..", which cuts the appended "Kex" back
  // off.
  const Row rows[] = {
      {t.sub("home/Games"), t.sub("disk/Games")},
      {t.sub("home/Games/Kex/new"), t.sub("disk/Games/Kex/new")},
      {t.sub("home/./Games/../Games"), t.sub("disk/Games")},
      {t.sub("home/Games/Kex/.."), t.sub("disk/Games")},
      {t.sub("disk/Games"), t.sub("disk/Games")},
      {"/", "/"},
      {t.sub("file/Kex"), ""},
      {t.sub("loop/Kex"), ""},
      {"relative/Kex", ""},
      {t.sub("bad\xC0\xAF"), ""},
  };
  for (const Row& row : rows) {
    std::string out = "unchanged";
    // file/Kex fails with ENOTDIR and the self-referring loop link with ELOOP. Neither is ENOENT,
    // so the walk stops with false; a relative path and invalid UTF-8 fail before realpath.
    const bool ok = fs_real_path(row.path.c_str(), &out);
    EXPECT_EQ(ok, !row.expected.empty()) << row.path;
    // out keeps its value on failure.
    EXPECT_EQ(out, ok ? row.expected : "unchanged") << row.path;
  }
}

}  // namespace
}  // namespace kex

namespace kex {
namespace {

TEST(FsPosix, WriteProbeLeavesNothingAndNeverFollowsALink) {
  test::TempDir t;
  const std::string probe = t.sub(".kex-launcher-write-probe.42");
  // The probe file is created and unlinked again, so nothing is left.
  EXPECT_TRUE(fs_write_probe(probe.c_str()));
  EXPECT_EQ(fs_kind(probe.c_str()), FsKind::kMissing);
  test::write_text(t.sub("keep"), "keep");
  ASSERT_EQ(::symlink(t.sub("keep").c_str(), probe.c_str()), 0);
  // The planted link is unlinked before the exclusive create, so keep is never opened.
  EXPECT_TRUE(fs_write_probe(probe.c_str()));
  EXPECT_EQ(fs_kind(probe.c_str()), FsKind::kMissing);
  EXPECT_EQ(test::read_text(t.sub("keep")), "keep");
  // The unlink's ENOENT is accepted, but the create fails under the missing parent.
  EXPECT_FALSE(fs_write_probe(t.sub("missing/probe").c_str()));
}

}  // namespace
}  // namespace kex

namespace kex {
namespace {

TEST(FsPosix, SameFileOnlyForOneRegularFileUnderTwoNames) {
  test::TempDir t;
  test::write_text(t.sub("d/Foo.bin"), "old");
  test::write_text(t.sub("d/foo.bin"), "old");
  ASSERT_EQ(::link(t.sub("d/Foo.bin").c_str(), t.sub("d/hard").c_str()), 0);
  ASSERT_EQ(::symlink(t.sub("d/Foo.bin").c_str(), t.sub("d/soft").c_str()), 0);
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"d/Foo.bin", "d/hard", true},      {"d/Foo.bin", "d/Foo.bin", true}, {"d/Foo.bin", "d/foo.bin", false},
      {"d/Foo.bin", "d/soft", false},     {"d/Foo.bin", "d/missing", false}, {"d", "d", false},
  };
  for (const auto& c : cases) {
    // Only the same name or a hard link share device and inode. The symlink fails because lstat
    // sees a link, the directory because it is not a regular file, and Foo.bin and foo.bin were
    // written as two files.
    EXPECT_EQ(fs_same_file(t.sub(c.a).c_str(), t.sub(c.b).c_str()), c.same) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace kex
