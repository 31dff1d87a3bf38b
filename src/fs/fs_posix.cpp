// POSIX side of the file primitives.
//
// How Windows concepts map here:
//  - A reparse point is a symbolic link: lstat is used throughout, a link is never a
//    regular file or a directory, and the tree removal never follows one.
//  - '/' is the only separator; '\\' is an ordinary file-name byte on POSIX.
//  - The read-only attribute has no POSIX equivalent that blocks unlinking. The nearest
//    meaning is a directory without owner write/search permission, which cannot be
//    emptied; the tree removal grants them back first, as Windows clears the bit.
//  - A write-through rename is rename(2) followed by fsync of the destination directory;
//    a flush to disk is fsync(2).
//  - A lock file opened without sharing is flock(LOCK_EX | LOCK_NB) on its own open file
//    description, so a second open in this process is refused as well as one in another.
//  - There are no drive roots: the free-space walk ends at "/" (or "." for a relative
//    path).
//  - Last-write times are converted to Windows file-time ticks.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/fs_fault.h"
#include "fs/utf8.h"

namespace kex {

const char kNativeSeparator = '/';

bool fs_is_separator(char c) { return c == '/'; }

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDeltaSeconds = 11644473600LL;

int64_t to_file_time(const struct timespec& ts) {
  return (static_cast<int64_t>(ts.tv_sec) + kEpochDeltaSeconds) * 10000000LL + ts.tv_nsec / 100;
}

bool valid(const char* path) { return path != nullptr && *path != '\0' && utf8_is_valid(path); }

// Test fault seam (fs_fault.h): a refused operation looks like an I/O error.
bool injected_fault() {
  if (!fs_fault_operation()) return false;
  errno = EIO;
  return true;
}

int retry_eintr_open(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct FdTraits {
  using value_type = int;
  static int invalid() { return -1; }
  static void close(int fd) { ::close(fd); }
};
using ScopedFd = ScopedGeneric<FdTraits>;

// Directory part of a path for the durability fsync after a rename.
std::string parent_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

bool sync_directory(const std::string& dir) {
  if (fs_fault_directory_sync()) return false;
  ScopedFd fd(retry_eintr_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  // Some file systems cannot sync a directory at all; the rename is as durable as
  // they make it then.
  return ::fsync(fd.get()) == 0 || errno == EINVAL;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool make_dirs_once(const std::string& path) {
  // Creates every missing component in turn; components that appear meanwhile (another
  // thread creating the same tree) are fine.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (path[i - 1] == '/') continue;
      std::string prefix = path.substr(0, i);
      if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Removes name relative to dirfd; see fs_remove_tree.
bool remove_at(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(st.st_mode)) {
    // Plain files, links (removed themselves, never their target) and anything else.
    return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
  }
  bool ok = true;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    fs_fault_repair_race();
    // The name may have become a link since the stat: the repair must change this
    // directory or nothing, never what a link points to.
    ::fchmodat(dirfd, name, (st.st_mode | S_IRWXU) & 07777, AT_SYMLINK_NOFOLLOW);
  }
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno != ENOENT) ok = false;
  } else if (DIR* d = ::fdopendir(fd)) {
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) ok = false;
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (!remove_at(::dirfd(d), e->d_name)) ok = false;
    }
    ::closedir(d);
  } else {
    ::close(fd);
    ok = false;
  }
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
  return ok;
}

}  // namespace

std::FILE* fs_open(const char* path, const char* mode) {
  if (!valid(path) || mode == nullptr || !utf8_is_valid(mode)) return nullptr;
  int flags = 0;
  switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  const bool update = std::strchr(mode, '+') != nullptr;
  const bool writes = mode[0] != 'r' || update;
  if (writes && injected_fault()) return nullptr;
  flags |= update ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
  if (std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  // A file opened for writing is never reached through a final link: a link planted at a
  // pending or staging name must not redirect our bytes to a file outside the tree.
  if (writes) flags |= O_NOFOLLOW;
  // Close on exec, so games and relaunched launchers inherit none of our files.
  flags |= O_CLOEXEC;
  int fd = retry_eintr_open(path, flags, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

bool fs_seek(std::FILE* f, int64_t offset) {
  return f != nullptr && offset >= 0 && ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int64_t fs_file_size(const char* path) {
  int64_t size = -1;
  return fs_file_info(path, &size, nullptr) ? size : -1;
}

bool fs_file_info(const char* path, int64_t* size_out, int64_t* time_out) {
  if (!valid(path)) return false;
  struct stat st;
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size_out) *size_out = static_cast<int64_t>(st.st_size);
  if (time_out) *time_out = to_file_time(st.st_mtim);
  return true;
}

bool fs_flush_to_disk(std::FILE* f) {
  return f != nullptr && std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
}

bool fs_start_file_flush(const char* path) {
  if (!valid(path)) return false;
  ScopedFd fd(retry_eintr_open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
#ifdef __linux__
  // Offset and size 0: the whole file, however long.
  ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return true;
}

bool fs_start_flush(std::FILE* f, int64_t offset, int64_t size) {
  if (f == nullptr || std::fflush(f) != 0) return false;
#ifdef __linux__
  // Only a hint: a file system that refuses it writes the bytes back in its own time.
  if (offset >= 0 && size > 0) ::sync_file_range(::fileno(f), offset, size, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)size;
#endif
  return true;
}

bool fs_sync_volume(const char* dir) {
  if (!valid(dir)) return false;
  ScopedFd fd(retry_eintr_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::syncfs(fd.get()) == 0;
}

bool fs_set_executable(const char* path) {
  if (!valid(path)) return false;
  struct stat st;
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Whoever may read the program may run it: r-- becomes r-x.
  mode_t mode = st.st_mode & 07777;
  mode |= (mode & 0444) >> 2;
  return ::chmod(path, mode) == 0;
}

bool fs_same_file(const char* a, const char* b) {
  if (!valid(a) || !valid(b)) return false;
  struct stat sa, sb;
  if (::lstat(a, &sa) != 0 || ::lstat(b, &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FsKind fs_kind(const char* path) {
  if (!valid(path)) return FsKind::kMissing;
  struct stat st;
  if (::lstat(path, &st) != 0) return FsKind::kMissing;
  if (S_ISLNK(st.st_mode)) return FsKind::kLink;
  if (S_ISREG(st.st_mode)) return FsKind::kFile;
  if (S_ISDIR(st.st_mode)) return FsKind::kDirectory;
  return FsKind::kOther;
}

bool fs_make_dirs(const char* path) {
  if (!valid(path)) return false;
  if (injected_fault()) return false;
  std::string p(path);
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat st;
    if (::lstat(path, &st) == 0) return S_ISDIR(st.st_mode);
    if (make_dirs_once(p) && ::lstat(path, &st) == 0) return S_ISDIR(st.st_mode);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool fs_make_dir(const char* path) {
  if (!valid(path)) return false;
  if (injected_fault()) return false;
  if (::mkdir(path, 0777) == 0) return true;
  struct stat st;
  return errno == EEXIST && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool fs_move_directory(const char* src, const char* dst) {
  if (!valid(src) || !valid(dst)) return false;
  if (injected_fault()) return false;
  struct stat st;
  if (::lstat(src, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // A file system without the no-replace flag: rename(2) would replace an empty
  // directory, so the place is looked at first.
  if (::lstat(dst, &st) == 0 || errno != ENOENT) return false;
  return ::rename(src, dst) == 0;
}

bool fs_remove_tree(const char* path) {
  if (!valid(path)) return false;
  if (injected_fault()) return false;
  std::string p(path);
  // A trailing '/' would make lstat resolve a final link; the link itself is what goes.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return remove_at(AT_FDCWD, p.c_str());
}

bool fs_remove_file(const char* path) {
  if (!valid(path)) return false;
  if (injected_fault()) return false;
  if (::unlink(path) == 0) return true;
  return errno == ENOENT || errno == ENOTDIR;
}

bool fs_replace_file(const char* src, const char* dst) {
  if (!valid(src) || !valid(dst)) return false;
  if (injected_fault()) return false;
  if (::rename(src, dst) != 0) return false;
  // The rename has happened whatever the sync says: callers read false as "nothing
  // changed", so a directory that cannot be synced must not turn this into a failure.
  // The next volume sync or the journal's own flush covers the entry.
  sync_directory(parent_of(dst));
  return true;
}

bool fs_rename_file(const char* src, const char* dst) {
  if (!valid(src) || !valid(dst)) return false;
  if (injected_fault()) return false;
  return ::rename(src, dst) == 0;
}

bool fs_copy_file(const char* src, const char* dst) {
  if (!valid(src) || !valid(dst)) return false;
  if (injected_fault()) return false;
  std::string pending;
  if (!fs_pending_sibling(dst, &pending)) return false;
  if (!fs_make_parent_dirs(dst)) return false;

  auto copy = [&]() -> bool {
    ScopedFd in(retry_eintr_open(src, O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::unlink(pending.c_str()) != 0 && errno != ENOENT) return false;
    ScopedFd out(retry_eintr_open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return false;
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t r = ::read(in.get(), buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (r == 0) break;
      if (!write_all(out.get(), buf.data(), static_cast<size_t>(r))) return false;
    }
    // Keep the permission bits: an executable (the launcher itself) must stay one.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return false;
    return ::close(out.release()) == 0;
  };

  // No flush of the folder per copy either: a thousand backups would pay a thousand
  // syncs, where their callers make them all durable with one volume sync.
  if (copy() && ::rename(pending.c_str(), dst) == 0) return true;
  ::unlink(pending.c_str());
  return false;
}

bool fs_write_file(const char* path, const void* data, size_t count) {
  if (!valid(path)) return false;
  if (injected_fault()) return false;
  std::string pending;
  if (!fs_pending_sibling(path, &pending)) return false;
  if (!fs_make_parent_dirs(path)) return false;
  // A fresh file under the pending name: whatever sits there (a stale pending, a planted
  // link) goes first, and the exclusive create refuses anything that reappears.
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) return false;
  std::FILE* f = fs_open(pending.c_str(), "wbx");
  if (!f) return false;

  bool ok = std::fwrite(data, 1, count, f) == count;
  ok = ok && std::fflush(f) == 0;
  ok = ok && ::fsync(::fileno(f)) == 0;
  int closed = std::fclose(f);
  ok = ok && closed == 0;
  ok = ok && fs_replace_file(pending.c_str(), path);
  if (!ok) ::unlink(pending.c_str());
  return ok;
}

bool fs_write_probe(const char* path) {
  if (!valid(path)) return false;
  if (injected_fault()) return false;
  // A stale probe of an earlier process with the same id goes first; a link planted
  // under the name is removed, never followed.
  if (::unlink(path) != 0 && errno != ENOENT) return false;
  ScopedFd fd(retry_eintr_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  fd.reset();
  ::unlink(path);
  return true;
}

bool fs_read_file(const char* path, int64_t limit, std::string* out) {
  int64_t size = fs_file_size(path);
  if (size < 0 || size > limit) return false;
  ScopedFile f(fs_open(path, "rb"));
  if (!f) return false;
  std::string buf(static_cast<size_t>(size), '\0');
  size_t got = size > 0 ? std::fread(buf.data(), 1, buf.size(), f.get()) : 0;
  if (got != buf.size() || std::ferror(f.get())) return false;
  *out = std::move(buf);
  return true;
}

FsFileView& FsFileView::operator=(FsFileView&& other) noexcept {
  if (this != &other) {
    reset();
    copy_ = std::move(other.copy_);
    data_ = other.mapped_ ? other.data_ : copy_.data();
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

void FsFileView::reset() {
  if (mapped_) ::munmap(const_cast<char*>(data_), size_);
  copy_.clear();
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

bool fs_view_file(const char* path, int64_t limit, FsFileView* out) {
  out->reset();
  if (!valid(path)) return false;
  ScopedFd fd(retry_eintr_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > limit) return false;
  if (st.st_size == 0) return true;
  void* base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (base == MAP_FAILED) return false;
  out->data_ = static_cast<const char*>(base);
  out->size_ = static_cast<size_t>(st.st_size);
  out->mapped_ = true;
  return true;
}

bool fs_list_directory(const char* dir, std::vector<FsDirEntry>* out) {
  if (!valid(dir)) return false;
  ScopedFd fd(retry_eintr_open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return false;
  fd.release();  // owned by d from here on
  std::vector<FsDirEntry> entries;
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    FsKind kind = FsKind::kMissing;  // vanished between readdir and the query
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      kind = S_ISLNK(st.st_mode)   ? FsKind::kLink
             : S_ISREG(st.st_mode) ? FsKind::kFile
             : S_ISDIR(st.st_mode) ? FsKind::kDirectory
                                   : FsKind::kOther;
    }
    entries.push_back({e->d_name, kind});
  }
  ::closedir(d);
  if (!ok) return false;
  *out = std::move(entries);
  return true;
}

void FsLockTraits::close(intptr_t h) { ::close(static_cast<int>(h)); }

FsLock fs_open_lock(const char* path) {
  if (!valid(path)) return FsLock();
  if (injected_fault()) return FsLock();
  int fd = retry_eintr_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return FsLock();
  FsLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return FsLock();
  return lock;
}

bool fs_free_space(const char* path, uint64_t* free_out) {
  if (!valid(path)) return false;
  if (fs_fault_free_space(free_out)) return true;
  std::string p(path);
  struct statvfs sv;
  auto query = [&](const std::string& q) { return ::statvfs(q.c_str(), &sv) == 0; };
  bool ok = query(p);
  while (!ok) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    p.resize(slash);
    ok = query(p);
  }
  if (!ok) ok = query(path[0] == '/' ? "/" : ".");
  if (!ok) return false;
  *free_out = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  return true;
}

// realpath(3) resolves only what exists; the missing tail is cut off component by
// component, the existing part resolved, and the tail put back. The tail comes from a
// caller that already folded "." and ".." (full_path_name), but is folded again here so
// the result never depends on that.
bool fs_real_path(const char* path, std::string* out) {
  if (!valid(path) || path[0] != '/') return false;
  std::string head(path);
  std::vector<std::string> tail;  // missing components, last one first
  for (;;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string result(real);
      ::free(real);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        if (*it == "..") {
          const size_t slash = result.find_last_of('/');
          result.resize(slash == 0 ? 1 : slash);
        } else if (!it->empty() && *it != ".") {
          if (result.back() != '/') result += '/';
          result += *it;
        }
      }
      *out = std::move(result);
      return true;
    }
    if (errno != ENOENT) return false;
    const size_t slash = head.find_last_of('/');
    tail.push_back(head.substr(slash + 1));
    head.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace kex

namespace kex {

// POSIX file systems tell "É" from "é"; only the ASCII rule that every platform shares
// applies.
bool fs_names_equal_ignoring_case(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

}  // namespace kex
