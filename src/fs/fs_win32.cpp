// Windows side of the file primitives.
//
// Paths arrive as UTF-8 and are widened strictly for each call: the bytes are validated
// first (utf8_is_valid refuses overlong forms and encoded surrogates, which some
// conversions would let through), then MultiByteToWideChar with MB_ERR_INVALID_CHARS.
// A path that would not fit the classic MAX_PATH limit is made absolute and given the
// "\\?\" prefix, so a deep game directory is reached the same way as a shallow one;
// shorter paths go to the OS as they are ('/' and '\\' both accepted).
//
// A reparse point (symbolic link, junction, mount point) is never a regular file or a
// directory here. Streams opened for writing are opened with FILE_FLAG_OPEN_REPARSE_POINT
// and refused when the handle turns out to be one, so nothing planted at a pending or
// staging name can redirect our bytes.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/fs_fault.h"
#include "fs/utf8.h"

namespace kex {

const char kNativeSeparator = '\\';

bool fs_is_separator(char c) { return c == '\\' || c == '/'; }

namespace {

bool valid(const char* path) { return path != nullptr && *path != '\0' && utf8_is_valid(path); }

// Test fault seam (fs_fault.h): a refused operation looks like an I/O error.
bool injected_fault() {
  if (!fs_fault_operation()) return false;
  ::SetLastError(ERROR_IO_DEVICE);
  return true;
}

bool widen_raw(const char* s, std::wstring* out) {
  if (s == nullptr || !utf8_is_valid(s)) return false;
  const int n = static_cast<int>(std::strlen(s));
  out->clear();
  if (n == 0) return true;
  const int w = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, n, nullptr, 0);
  if (w <= 0) return false;
  out->resize(static_cast<size_t>(w));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, n, out->data(), w) == w;
}

bool is_wsep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Paths this long need the "\\?\" form, which the OS takes literally: it must be absolute,
// use '\\' only and have "." and ".." folded already, which GetFullPathNameW does.
constexpr size_t kLongPath = MAX_PATH - 12;  // CreateDirectoryW's own limit is the lowest

std::wstring long_form(const std::wstring& w) {
  if (w.size() < kLongPath || w.rfind(L"\\\\?\\", 0) == 0) return w;
  DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return w;
  std::wstring full(need, L'\0');
  DWORD got = ::GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return w;
  full.resize(got);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The UTF-16 form of a path for one OS call.
bool widen(const char* path, std::wstring* out) {
  if (!valid(path) || !widen_raw(path, out)) return false;
  *out = long_form(*out);
  return true;
}

bool narrow(const wchar_t* w, size_t n, std::string* out) {
  out->clear();
  if (n == 0) return true;
  const int b = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, static_cast<int>(n), nullptr, 0, nullptr,
                                      nullptr);
  if (b <= 0) return false;
  out->resize(static_cast<size_t>(b));
  return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, static_cast<int>(n), out->data(), b, nullptr,
                               nullptr) == b;
}

DWORD attributes(const std::wstring& w) { return ::GetFileAttributesW(w.c_str()); }

bool gone(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

struct HandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { ::CloseHandle(h); }
};
using ScopedHandle = ScopedGeneric<HandleTraits>;

struct FindTraits {
  using value_type = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { ::FindClose(h); }
};
using ScopedFind = ScopedGeneric<FindTraits>;

// Clears the read-only bit through a handle on the object itself, never on what a
// reparse point leads to: the name may have been swapped for a link since it was looked at.
bool clear_read_only(const std::wstring& w) {
  ScopedHandle h(::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return false;
  FILE_BASIC_INFO info;
  if (!::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) return false;
  if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  if (!(info.FileAttributes & FILE_ATTRIBUTE_READONLY)) return true;
  info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  // Zero times mean "leave unchanged".
  info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0;
  info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
  return ::SetFileInformationByHandle(h.get(), FileBasicInfo, &info, sizeof info) != 0;
}

// See fs_remove_tree.
bool remove_tree_w(const std::wstring& w) {
  const DWORD attr = attributes(w);
  if (attr == INVALID_FILE_ATTRIBUTES) return gone(::GetLastError());
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The link itself goes; nothing behind it is touched.
    return (attr & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(w.c_str()) != 0 : ::DeleteFileW(w.c_str()) != 0;
  }
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    if (attr & FILE_ATTRIBUTE_READONLY) clear_read_only(w);
    return ::DeleteFileW(w.c_str()) != 0 || gone(::GetLastError());
  }
  bool ok = true;
  std::wstring pattern = w;
  if (!is_wsep(pattern.back())) pattern += L'\\';
  const size_t base_len = pattern.size();
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  ScopedFind find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
  if (!find) {
    const DWORD err = ::GetLastError();
    if (!gone(err) && err != ERROR_NO_MORE_FILES) ok = false;
  } else {
    for (;;) {
      if (std::wcscmp(fd.cFileName, L".") != 0 && std::wcscmp(fd.cFileName, L"..") != 0) {
        std::wstring child = pattern.substr(0, base_len);
        child += fd.cFileName;
        if (!remove_tree_w(child)) ok = false;
      }
      if (!::FindNextFileW(find.get(), &fd)) {
        if (::GetLastError() != ERROR_NO_MORE_FILES) ok = false;
        break;
      }
    }
  }
  find.reset();
  if (attr & FILE_ATTRIBUTE_READONLY) {
    fs_fault_repair_race();
    clear_read_only(w);
  }
  if (!::RemoveDirectoryW(w.c_str()) && !gone(::GetLastError())) ok = false;
  return ok;
}

// True when the path is now a directory that is not a reparse point.
bool is_real_directory(DWORD attr) {
  return attr != INVALID_FILE_ATTRIBUTES &&
         (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
}

// One attempt at creating the directory and its parents.
void create_directories(const std::wstring& w) {
  if (w.rfind(L"\\\\?\\", 0) != 0) {
    // The shell's creator takes absolute paths with '\\' only.
    std::wstring full = w;
    DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (need > 0) {
      full.assign(need, L'\0');
      DWORD got = ::GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
      full.resize(got < need ? got : 0);
    }
    if (!full.empty()) {
      ::SHCreateDirectoryExW(nullptr, full.c_str(), nullptr);
      return;
    }
  }
  // A long path: component by component, from the first one past the volume.
  size_t start = w.rfind(L"\\\\?\\UNC\\", 0) == 0 ? w.find(L'\\', w.find(L'\\', 8) + 1) : 7;
  for (size_t i = start; i != std::wstring::npos && i <= w.size(); ++i) {
    if (i == w.size() || w[i] == L'\\') {
      ::CreateDirectoryW(w.substr(0, i).c_str(), nullptr);
      if (i == w.size()) break;
    }
  }
}

// Clears a name for a file created afresh: a stale file goes, and so does a link planted
// there, a directory link included (removing a reparse point never touches its target).
bool clear_name(const std::wstring& w) {
  if (::DeleteFileW(w.c_str()) || gone(::GetLastError())) return true;
  const DWORD attr = attributes(w);
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT) && (attr & FILE_ATTRIBUTE_DIRECTORY)) {
    return ::RemoveDirectoryW(w.c_str()) != 0;
  }
  return false;
}

constexpr int64_t to_int64(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// An absolute path: a drive root ("C:\") or a UNC / device path ("\\server\share").
bool is_absolute(const char* p) {
  const bool drive = ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' && fs_is_separator(p[2]);
  return drive || (fs_is_separator(p[0]) && fs_is_separator(p[1]));
}

}  // namespace

std::FILE* fs_open(const char* path, const char* mode) {
  std::wstring w;
  if (!valid(path) || mode == nullptr || !utf8_is_valid(mode) || !widen(path, &w)) return nullptr;
  const bool update = std::strchr(mode, '+') != nullptr;
  const bool exclusive = std::strchr(mode, 'x') != nullptr;
  DWORD access = 0;
  DWORD disposition = 0;
  int crt_flags = std::strchr(mode, 't') != nullptr ? _O_TEXT : _O_BINARY;
  switch (mode[0]) {
    case 'r':
      access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      crt_flags |= update ? _O_RDWR : _O_RDONLY;
      break;
    case 'w':
      access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
      disposition = exclusive ? CREATE_NEW : OPEN_ALWAYS;  // truncated below, once it is known to be a file
      crt_flags |= update ? _O_RDWR : _O_WRONLY;
      break;
    case 'a':
      access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
      disposition = exclusive ? CREATE_NEW : OPEN_ALWAYS;
      crt_flags |= (update ? _O_RDWR : _O_WRONLY) | _O_APPEND;
      break;
    default:
      return nullptr;
  }
  const bool writes = mode[0] != 'r' || update;
  if (writes && injected_fault()) return nullptr;
  // Others may read, write, rename and delete the file while we hold it, as on POSIX; a
  // file opened for writing is the object at the name itself, never a link's target.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (writes ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  ScopedHandle h(::CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               disposition, flags, nullptr));
  if (!h) return nullptr;
  if (writes) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) return nullptr;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    if (mode[0] == 'w' && !exclusive && !::SetEndOfFile(h.get())) return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), crt_flags);
  if (fd < 0) return nullptr;
  h.release();  // owned by fd from here on
  // The runtime knows only the plain mode letters.
  std::string crt_mode;
  for (const char* m = mode; *m; ++m) {
    if (std::strchr("rwa+bt", *m)) crt_mode += *m;
  }
  std::FILE* f = ::_fdopen(fd, crt_mode.c_str());
  if (!f) ::_close(fd);
  return f;
}

bool fs_seek(std::FILE* f, int64_t offset) {
  return f != nullptr && offset >= 0 && ::_fseeki64(f, offset, SEEK_SET) == 0;
}

int64_t fs_file_size(const char* path) {
  int64_t size = -1;
  return fs_file_info(path, &size, nullptr) ? size : -1;
}

bool fs_file_info(const char* path, int64_t* size_out, int64_t* time_out) {
  std::wstring w;
  if (!widen(path, &w)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return false;
  }
  if (size_out) *size_out = to_int64(data.nFileSizeHigh, data.nFileSizeLow);
  if (time_out) *time_out = to_int64(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
  return true;
}

bool fs_flush_to_disk(std::FILE* f) {
  return f != nullptr && std::fflush(f) == 0 && ::_commit(::_fileno(f)) == 0;
}

bool fs_start_flush(std::FILE* f, int64_t, int64_t) { return f != nullptr && std::fflush(f) == 0; }

bool fs_start_file_flush(const char*) { return true; }

// Flushing a whole volume takes a handle on the volume itself, which Windows grants to
// administrators only. Without one the caller still gets true: every replacing rename
// is written through already, and an ordinary account has no other way to ask for more.
bool fs_sync_volume(const char* dir) {
  std::wstring w;
  if (!widen(dir, &w)) return false;
  wchar_t root[MAX_PATH + 1];
  if (!::GetVolumePathNameW(w.c_str(), root, MAX_PATH)) return false;
  std::wstring volume(root);
  if (!volume.empty() && volume.back() == L'\\') volume.pop_back();
  if (volume.size() == 2 && volume[1] == L':') {
    volume = L"\\\\.\\" + volume;
  } else {
    return true;  // a share or a mounted folder: nothing an ordinary handle can flush
  }
  ScopedHandle h(::CreateFileW(volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
  if (!h) return true;
  ::FlushFileBuffers(h.get());
  return true;
}

bool fs_set_executable(const char* path) {
  // Windows runs a program by its name and image; only make sure it is a plain file.
  return fs_file_size(path) >= 0;
}

namespace {
// The volume and file index of the plain file at w, the file itself when it is a link.
bool file_identity(const std::wstring& w, BY_HANDLE_FILE_INFORMATION* info) {
  ScopedHandle h(::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr));
  return h && ::GetFileInformationByHandle(h.get(), info) &&
         !(info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}
}  // namespace

bool fs_same_file(const char* a, const char* b) {
  std::wstring wa, wb;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!widen(a, &wa) || !widen(b, &wb) || !file_identity(wa, &ia) || !file_identity(wb, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

FsKind fs_kind(const char* path) {
  std::wstring w;
  if (!widen(path, &w)) return FsKind::kMissing;
  const DWORD attr = attributes(w);
  if (attr == INVALID_FILE_ATTRIBUTES) return FsKind::kMissing;
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) return FsKind::kLink;
  if (attr & FILE_ATTRIBUTE_DIRECTORY) return FsKind::kDirectory;
  if (attr & FILE_ATTRIBUTE_DEVICE) return FsKind::kOther;
  return FsKind::kFile;
}

bool fs_make_dirs(const char* path) {
  std::wstring w;
  if (!widen(path, &w)) return false;
  if (injected_fault()) return false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD attr = attributes(w);
    if (attr != INVALID_FILE_ATTRIBUTES) return is_real_directory(attr);
    create_directories(w);
    attr = attributes(w);
    if (attr != INVALID_FILE_ATTRIBUTES) return is_real_directory(attr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool fs_make_dir(const char* path) {
  std::wstring w;
  if (!widen(path, &w)) return false;
  if (injected_fault()) return false;
  if (::CreateDirectoryW(w.c_str(), nullptr)) return true;
  return ::GetLastError() == ERROR_ALREADY_EXISTS && is_real_directory(attributes(w));
}

bool fs_move_directory(const char* src, const char* dst) {
  std::wstring ws, wd;
  if (!widen(src, &ws) || !widen(dst, &wd)) return false;
  if (injected_fault()) return false;
  if (!is_real_directory(attributes(ws))) return false;
  // Without MOVEFILE_REPLACE_EXISTING an existing dst fails the move, and without
  // MOVEFILE_COPY_ALLOWED so does another volume.
  return ::MoveFileExW(ws.c_str(), wd.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

bool fs_remove_tree(const char* path) {
  std::wstring w;
  if (!widen(path, &w)) return false;
  if (injected_fault()) return false;
  // A trailing separator would make the query look through a final link.
  while (w.size() > 3 && is_wsep(w.back())) w.pop_back();
  return remove_tree_w(w);
}

bool fs_remove_file(const char* path) {
  std::wstring w;
  if (!widen(path, &w)) return false;
  if (injected_fault()) return false;
  return ::DeleteFileW(w.c_str()) != 0 || gone(::GetLastError());
}

bool fs_replace_file(const char* src, const char* dst) {
  std::wstring ws, wd;
  if (!widen(src, &ws) || !widen(dst, &wd)) return false;
  if (injected_fault()) return false;
  // No MOVEFILE_COPY_ALLOWED: a move across volumes fails instead of copying.
  return ::MoveFileExW(ws.c_str(), wd.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool fs_rename_file(const char* src, const char* dst) {
  std::wstring ws, wd;
  if (!widen(src, &ws) || !widen(dst, &wd)) return false;
  if (injected_fault()) return false;
  // Written through all the same: fs_sync_volume cannot flush the volume for an ordinary
  // account, so each rename of a batch has to be on disk by itself.
  return ::MoveFileExW(ws.c_str(), wd.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool fs_copy_file(const char* src, const char* dst) {
  std::wstring ws, wd;
  if (!widen(src, &ws) || !widen(dst, &wd)) return false;
  if (injected_fault()) return false;
  std::string pending;
  if (!fs_pending_sibling(dst, &pending)) return false;
  std::wstring wp;
  if (!widen(pending.c_str(), &wp)) return false;
  if (!fs_make_parent_dirs(dst)) return false;
  // The pending name is cleared and created afresh: copying over whatever sits there
  // would write through a link planted under that name.
  bool ok = clear_name(wp) &&
            ::CopyFileExW(ws.c_str(), wp.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS) &&
            fs_replace_file(pending.c_str(), dst);
  if (!ok) ::DeleteFileW(wp.c_str());
  return ok;
}

bool fs_write_file(const char* path, const void* data, size_t count) {
  std::wstring w;
  if (!widen(path, &w)) return false;
  if (injected_fault()) return false;
  std::string pending;
  if (!fs_pending_sibling(path, &pending)) return false;
  std::wstring wp;
  if (!widen(pending.c_str(), &wp)) return false;
  if (!fs_make_parent_dirs(path)) return false;
  if (!clear_name(wp)) return false;
  std::FILE* f = fs_open(pending.c_str(), "wbx");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, count, f) == count;
  ok = ok && std::fflush(f) == 0;
  ok = ok && ::_commit(::_fileno(f)) == 0;
  const int closed = std::fclose(f);
  ok = ok && closed == 0;
  ok = ok && fs_replace_file(pending.c_str(), path);
  if (!ok) ::DeleteFileW(wp.c_str());
  return ok;
}

bool fs_write_probe(const char* path) {
  std::wstring w;
  if (!widen(path, &w)) return false;
  if (injected_fault()) return false;
  // The system deletes the file when the handle closes, also when this process dies
  // first. The object at the name is what gets created (or superseded) and deleted,
  // never what a link planted there leads to.
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

bool fs_read_file(const char* path, int64_t limit, std::string* out) {
  const int64_t size = fs_file_size(path);
  if (size < 0 || size > limit) return false;
  ScopedFile f(fs_open(path, "rb"));
  if (!f) return false;
  std::string buf(static_cast<size_t>(size), '\0');
  const size_t got = size > 0 ? std::fread(buf.data(), 1, buf.size(), f.get()) : 0;
  if (got != buf.size() || std::ferror(f.get())) return false;
  *out = std::move(buf);
  return true;
}

FsFileView& FsFileView::operator=(FsFileView&& other) noexcept {
  if (this != &other) {
    reset();
    copy_ = std::move(other.copy_);
    data_ = copy_.data();
    size_ = copy_.size();
    other.reset();
  }
  return *this;
}

void FsFileView::reset() {
  copy_.clear();
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

bool fs_view_file(const char* path, int64_t limit, FsFileView* out) {
  out->reset();
  if (!fs_read_file(path, limit, &out->copy_)) return false;
  out->data_ = out->copy_.data();
  out->size_ = out->copy_.size();
  return true;
}

bool fs_list_directory(const char* dir, std::vector<FsDirEntry>* out) {
  std::wstring w;
  if (!widen(dir, &w)) return false;
  // A reparse point to a directory is not opened, like any link.
  if (!is_real_directory(attributes(w))) return false;
  std::wstring pattern = w;
  if (!is_wsep(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  ScopedFind find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
  if (!find) return false;
  std::vector<FsDirEntry> entries;
  for (;;) {
    if (std::wcscmp(fd.cFileName, L".") != 0 && std::wcscmp(fd.cFileName, L"..") != 0) {
      FsDirEntry e;
      // A name with no UTF-8 form (an unpaired surrogate) is one no path of ours can
      // name; it is left out rather than hiding every other entry of the folder.
      if (narrow(fd.cFileName, std::wcslen(fd.cFileName), &e.name)) {
        const DWORD a = fd.dwFileAttributes;
        e.kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? FsKind::kLink
                 : (a & FILE_ATTRIBUTE_DIRECTORY)   ? FsKind::kDirectory
                 : (a & FILE_ATTRIBUTE_DEVICE)      ? FsKind::kOther
                                                    : FsKind::kFile;
        entries.push_back(std::move(e));
      }
    }
    if (!::FindNextFileW(find.get(), &fd)) {
      if (::GetLastError() != ERROR_NO_MORE_FILES) return false;
      break;
    }
  }
  *out = std::move(entries);
  return true;
}

void FsLockTraits::close(intptr_t h) { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }

FsLock fs_open_lock(const char* path) {
  std::wstring w;
  if (!widen(path, &w)) return FsLock();
  if (injected_fault()) return FsLock();
  // No sharing at all: any second open of the file, in this process or another, fails
  // with a sharing violation while this handle lives.
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FsLock();
  FsLock lock(reinterpret_cast<intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return FsLock();
  }
  return lock;
}

bool fs_free_space(const char* path, uint64_t* free_out) {
  std::wstring w;
  if (!valid(path) || !widen_raw(path, &w)) return false;
  if (fs_fault_free_space(free_out)) return true;
  ULARGE_INTEGER avail;
  auto query = [&](const std::wstring& q) {
    return ::GetDiskFreeSpaceExW(long_form(q).c_str(), &avail, nullptr, nullptr) != 0;
  };
  // The nearest existing ancestor answers for a path that does not exist yet; at worst
  // the drive root.
  bool ok = query(w);
  while (!ok) {
    const size_t cut = w.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut <= 2) break;
    w.resize(cut);
    ok = query(w);
  }
  if (!ok) {
    if (w.size() <= 2) return false;
    ok = query(w.substr(0, 3));
  }
  if (!ok) return false;
  *free_out = avail.QuadPart;
  return true;
}

// The existing part is opened (following every link) and named by the OS; the missing
// tail is put back as it was written, "." and ".." folded.
bool fs_real_path(const char* path, std::string* out) {
  std::wstring w;
  if (!valid(path) || !is_absolute(path) || !widen_raw(path, &w)) return false;
  DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return false;
  std::wstring head(need, L'\0');
  DWORD got = ::GetFullPathNameW(w.c_str(), need, head.data(), nullptr);
  if (got == 0 || got >= need) return false;
  head.resize(got);
  std::vector<std::wstring> tail;  // missing components, last one first
  for (;;) {
    ScopedHandle h(::CreateFileW(long_form(head).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h) {
      DWORD n = ::GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return false;
      std::wstring real(n, L'\0');
      n = ::GetFinalPathNameByHandleW(h.get(), real.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0 || n >= real.size()) return false;
      real.resize(n);
      if (real.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        real = L"\\\\" + real.substr(8);
      } else if (real.rfind(L"\\\\?\\", 0) == 0) {
        real = real.substr(4);
      }
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        if (*it == L"..") {
          const size_t cut = real.find_last_of(L'\\');
          if (cut != std::wstring::npos && cut > 2) real.resize(cut);
          else if (cut != std::wstring::npos) real.resize(cut + 1);
        } else if (!it->empty() && *it != L".") {
          if (real.back() != L'\\') real += L'\\';
          real += *it;
        }
      }
      std::string result;
      if (!narrow(real.data(), real.size(), &result)) return false;
      *out = std::move(result);
      return true;
    }
    if (!gone(::GetLastError())) return false;
    const size_t cut = head.find_last_of(L'\\');
    if (cut == std::wstring::npos || head.size() <= 3) return false;  // not even the root exists
    tail.push_back(head.substr(cut + 1));
    head.resize(cut <= 2 ? 3 : cut);
  }
}

}  // namespace kex

namespace kex {

bool fs_names_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (ascii_iequals(a, b)) return true;
  const std::string sa(a), sb(b);
  std::wstring wa, wb;
  if (!widen_raw(sa.c_str(), &wa) || !widen_raw(sb.c_str(), &wb)) return false;
  // The comparison NTFS makes: ordinal, through the upper-case table, no locale.
  return ::CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace kex
