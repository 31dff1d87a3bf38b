// File-system primitives on UTF-8 paths.
//
// Every file the launcher touches goes through these operations, so every path gets the
// same strict UTF-8 validation, the same failure rules and the same discipline of writing
// beside the target (the ".pending" sibling) and renaming over it.
//
// Contract shared by all operations:
//  - Paths are NUL-terminated UTF-8. Invalid UTF-8 (overlong forms, surrogates, stray
//    continuation bytes, code points past U+10FFFF) fails the operation before the disk is
//    touched.
//  - Operations that can fail return true on success; none writes a message. Callers turn
//    a failed step into their own message.
//  - A symbolic link (on Windows any reparse point) is never a regular file: sizes of links
//    are -1, directories reached as links do not count as directories, and the tree removal
//    never follows one.
//  - Times are Windows file times: 100-nanosecond ticks since 1601-01-01 UTC.
//  - All operations are reentrant and may be called from any thread. None takes a lock
//    except fs_open_lock, whose lock is the point of the call.
//
// The POSIX side lives in fs_posix.cpp, the Windows side in fs_win32.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/scoped_generic.h"

namespace kex {

// Every path buffer in the launcher holds this many bytes, so a usable path has at most
// PATH_MAX_BYTES - 1 bytes. Operations that derive a second name refuse longer paths
// instead of truncating them.
inline constexpr size_t PATH_MAX_BYTES = 2048;

// The separator of paths the launcher builds itself ('/' on POSIX, '\\' on Windows).
extern const char kNativeSeparator;

// True when c separates path components on this platform. POSIX: '/' only ('\\' is an
// ordinary file-name byte there). Windows: '/' and '\\'.
bool fs_is_separator(char c);

// Opens a buffered stream with an fopen-style mode ("rb", "wb", "ab", "r+b"...). The
// descriptor is not inherited by child processes. A mode that writes never follows a link
// at the final name; an 'x' in the mode ("wbx") creates the file and fails when anything
// already sits under the name (CREATE_NEW on Windows). nullptr on failure.
std::FILE* fs_open(const char* path, const char* mode);

// Moves a stream to offset bytes from the start of its file; offsets past 2 GiB work on
// every platform. False on failure.
bool fs_seek(std::FILE* f, int64_t offset);

// Size of the regular file at path, or -1 when there is none (missing, a directory, a
// link, anything else that is not a plain file, or invalid UTF-8).
int64_t fs_file_size(const char* path);

// Same rules as fs_file_size; on success stores the size and the last-write time into
// whichever outputs are non-null. Outputs are untouched on failure.
bool fs_file_info(const char* path, int64_t* size_out, int64_t* time_out);

// True only when fs_file_size(path) == expected.
bool fs_size_equals(const char* path, int64_t expected);

// Creates the directory and all missing parents, up to four attempts 5 ms apart.
// Success means the path is now a directory that is not a link; an existing file or
// link at the path fails at once.
bool fs_make_dirs(const char* path);

// Creates the parent directories of a file path: everything before its last separator.
// Fails for paths of PATH_MAX_BYTES or more and for paths without a separator.
bool fs_make_parent_dirs(const char* path);

// Creates one directory whose parent exists. True when path is a directory afterwards
// (created now, or one that was there already), never a link. For callers that keep their
// own set of the folders they know, so that each folder costs one call.
bool fs_make_dir(const char* path);

// Moves the directory src, with everything below it, to dst on the same volume in one
// step. dst must not exist: nothing is ever replaced. False means nothing changed. Not
// durable by itself (as fs_rename_file): a batch of moves is made durable by one
// fs_sync_volume; Windows writes it through.
bool fs_move_directory(const char* src, const char* dst);

// Removes a file, a link (never what it points to) or a directory with everything
// below it. A missing path is success. Keeps going past failures, so everything that
// can go does; the result says whether the whole tree is gone.
bool fs_remove_tree(const char* path);

// Removes one file (or link). Success when it was removed or was already gone, with or
// without its directory. A directory at the path is a failure.
bool fs_remove_file(const char* path);

// Renames src over dst in one step and makes the rename durable before returning.
// Never copies: a rename across file systems fails. The result is the rename's: false
// means nothing changed. A directory that cannot be synced afterwards does not undo a
// rename that happened, so it does not turn the result into a failure.
bool fs_replace_file(const char* src, const char* dst);

// Renames src over dst in one step like fs_replace_file, without waiting for the disk:
// for a batch of renames (an install's switch) that one fs_sync_volume makes durable
// together before anything relies on them. A directory sync per rename would cost one
// disk flush per file. Windows: written through like fs_replace_file, because an ordinary
// account cannot flush a whole volume there (see fs_sync_volume).
bool fs_rename_file(const char* src, const char* dst);

// Copies src to dst through dst's ".pending" sibling: dst holds either its previous
// content or the complete copy, never part of it. Parent directories of dst are created.
// The pending name is removed and created afresh, so nothing planted there (a link to a
// file elsewhere) is ever written through; the same holds for fs_write_file.
// The copy's bytes, and on POSIX also its name, may still be in memory when this returns;
// callers that need them on disk use fs_sync_volume.
bool fs_copy_file(const char* src, const char* dst);

// Writes count bytes as the whole new content of path, through the ".pending" sibling,
// flushed to disk before the replacing rename. Parent directories are created. On
// failure the previous file is intact and no pending sibling remains.
bool fs_write_file(const char* path, const void* data, size_t count);

// Reads the whole regular file at path when its size is at most limit bytes
// (inclusive). On success *out holds exactly the file's bytes (std::string keeps a NUL
// after them). *out is untouched on failure.
bool fs_read_file(const char* path, int64_t limit, std::string* out);

// The bytes of a whole regular file, read where they lie: on POSIX the file is mapped, so
// a document of tens of megabytes costs no copy and no fresh memory of the process (the
// pages are the file cache's). Windows reads it into memory of the view. The file must not
// be shortened while the view exists (on POSIX that ends the process), so views are for
// files in the launcher's own locked folders. No NUL follows the bytes. Move-only.
class FsFileView {
 public:
  FsFileView() = default;
  ~FsFileView() { reset(); }
  FsFileView(FsFileView&& other) noexcept { *this = std::move(other); }
  FsFileView& operator=(FsFileView&& other) noexcept;
  FsFileView(const FsFileView&) = delete;
  FsFileView& operator=(const FsFileView&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  void reset();

 private:
  friend bool fs_view_file(const char* path, int64_t limit, FsFileView* out);
  const char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;  // data_ is a mapping, else it points into copy_
  std::string copy_;
};

// fs_read_file's rules (a regular file, not a link, at most limit bytes) for a view. On
// failure *out is empty.
bool fs_view_file(const char* path, int64_t limit, FsFileView* out);

// An exclusive lock held through an open lock file. Native handle as an integer so the
// type is the same on every platform: a descriptor on POSIX, a HANDLE on Windows.
struct FsLockTraits {
  using value_type = intptr_t;
  static value_type invalid() { return -1; }
  static void close(value_type h);
};
using FsLock = ScopedGeneric<FsLockTraits>;

// Opens (creating when missing) the lock file and takes an exclusive lock on it without
// waiting. A second opener, in this process or another, gets an invalid FsLock until the
// first one is closed. The lock file stays on disk, empty, after the lock is released.
FsLock fs_open_lock(const char* path);

// Free bytes available to this user on the volume holding path. The path need not
// exist: the nearest existing ancestor is asked instead.
bool fs_free_space(const char* path, uint64_t* free_out);

// Flushes a stream opened for writing and commits its file to disk, so a rename that
// follows never publishes a file whose bytes are still only in memory.
bool fs_flush_to_disk(std::FILE* f);

// Flushes a stream opened for writing and asks the OS to start writing the bytes at
// [offset, offset + size) of its file to disk, without waiting for them: a large file
// written piece by piece then reaches the disk while the rest is being written, and its
// fs_flush_to_disk has little left to wait for. Nothing is promised about durability.
// False only when the stream's flush fails. Windows has no such request: the flush only.
bool fs_start_flush(std::FILE* f, int64_t offset, int64_t size);

// Asks the OS to start writing whatever of the regular file at path is still only in
// memory, without waiting for it: a file written earlier and only read from now on then
// reaches the disk before a later volume sync has to wait for it. Only a hint: false
// when the file cannot be opened. Windows has no such request: nothing happens there.
bool fs_start_file_flush(const char* path);

// Commits everything written to the volume holding dir to disk. Installs call it once
// after staging and backing up thousands of files, before the journal that makes the
// switch depend on them; syncing file by file would cost one disk flush each.
// Windows: flushing a volume needs administrator rights. Without them this does nothing
// and still reports success (an install must not fail for every ordinary player); what
// stays guaranteed there is that every rename is written through and the file system's
// own journal keeps its metadata consistent.
bool fs_sync_volume(const char* dir);

// Makes a regular file runnable as a program: on POSIX the execute bits matching its
// read bits are added; on Windows there is nothing to do.
bool fs_set_executable(const char* path);

// Kind of the object at path without following a final link. Used by the path rules to
// refuse links on the way to a file.
enum class FsKind { kMissing, kFile, kDirectory, kLink, kOther };
FsKind fs_kind(const char* path);

// One entry of a directory listing. kind is that of the entry itself: a link is kLink,
// whatever it points to.
struct FsDirEntry {
  std::string name;
  FsKind kind;
};

// Lists the entries of dir except "." and "..", in the order the file system gives
// them. False when dir cannot be opened or read (a link to a directory is not opened).
// On Windows a name without a UTF-8 form (an unpaired surrogate) is left out; POSIX
// names are bytes and are given as they are.
bool fs_list_directory(const char* dir, std::vector<FsDirEntry>* out);

// True when a file can be created at path: one is created there and gone again before
// this returns (Windows: opened with FILE_FLAG_DELETE_ON_CLOSE, so the system removes it
// even if the process dies in between). Whatever already sat under the name goes first;
// a link there is never written through. Tells whether a directory is writable.
bool fs_write_probe(const char* path);

// Whether two UTF-8 names are one name to the platform's file systems when letter case is
// ignored. POSIX: ASCII letters only (the rule every platform shares). Windows: every
// letter, as NTFS compares names (ordinal, case-insensitive). Any thread.
bool fs_names_equal_ignoring_case(std::string_view a, std::string_view b);

// True when a and b are both regular files and one file on disk: one name spelled two
// ways on a file system that ignores letter case, or two links to one file. False when
// either is missing, no plain file, or a different file. Reentrant; any thread.
bool fs_same_file(const char* a, const char* b);

// Builds "<path>.pending" into *out. False when the result would not fit a path buffer.
bool fs_pending_sibling(const char* path, std::string* out);

// The canonical form of an absolute path: every link on the way followed and every "."
// and ".." resolved, as far as the path exists. Components that do not exist yet (a game
// directory a first install will create) are appended to the resolved part as they are.
// False for a relative path, invalid UTF-8, or when the existing part cannot be resolved
// (a component that is not a directory, a link loop, no permission); *out is then
// untouched. Reentrant; any thread.
bool fs_real_path(const char* path, std::string* out);

}  // namespace kex
