/*
 * Creates the links the Windows tests need and detects Wine. make_junction makes a new directory,
 * opens it as a reparse point and sets a hand-built mount-point buffer on it with
 * FSCTL_SET_REPARSE_POINT, removing the directory if that call fails; make_file_symlink calls
 * CreateSymbolicLinkW. Both turn their UTF-8 paths into UTF-16 through wide.
 */
#include "win32/win_links.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

namespace kex::test {

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  // The first call, given no buffer, returns the UTF-16 length; the second fills w, which already
  // has that size. An empty input returns before either call.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool make_junction(const std::string& link, const std::string& target) {
  const std::wstring wl = wide(link);
  // The link must be a new directory, since CreateDirectoryW fails on an existing name.
  if (!::CreateDirectoryW(wl.c_str(), nullptr)) return false;
  // Backup semantics lets a directory be opened at all, and the reparse-point flag opens the
  // directory itself.
  HANDLE h = ::CreateFileW(wl.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The mount-point layout of a reparse buffer: tag, data length, reserved, then the
  // offsets and lengths of the NT name and the printed name, both NUL-terminated.
  const std::wstring substitute = L"\\??\\" + wide(target);
  const std::wstring print = wide(target);
  const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<BYTE> buf(16 + names, 0);
  auto put16 = [&](size_t at, size_t v) {
    const WORD w = static_cast<WORD>(v);
    std::memcpy(buf.data() + at, &w, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  // Counts the four 16-bit name fields (8 bytes) plus the names; the reserved field at byte 6
  // stays zero from the buffer's initial fill.
  put16(4, 8 + names);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                                    0, &returned, nullptr);
  ::CloseHandle(h);
  // Only a failed set removes the directory; on success it stays as the junction.
  if (!ok) ::RemoveDirectoryW(wl.c_str());
  return ok != 0;
}

bool make_file_symlink(const std::string& link, const std::string& target) {
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
  return ::CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

}  // namespace kex::test
