// Windows side of the program paths: the executable from GetModuleFileNameW, paths made
// absolute by GetFullPathNameW, the user's cache folder from the local application data
// folder (never the temporary folder, whose name other programs can guess and fill).
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "core/platform_paths.h"
#include "fs/utf8.h"

namespace kex {
namespace {

bool narrow(const wchar_t* w, size_t n, std::string* out) {
  if (n == 0) return false;
  const int b =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (b <= 0) return false;
  std::string s(static_cast<size_t>(b), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, static_cast<int>(n), s.data(), b, nullptr, nullptr) !=
      b) {
    return false;
  }
  *out = std::move(s);
  return true;
}

bool widen(const char* s, std::wstring* out) {
  if (s == nullptr || *s == '\0' || !utf8_is_valid(s)) return false;
  const int w = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, nullptr, 0);
  if (w <= 1) return false;
  out->assign(static_cast<size_t>(w), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, out->data(), w) != w) return false;
  out->resize(static_cast<size_t>(w - 1));
  return true;
}

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\" and "\\" style roots keep their separator; everything else loses a trailing one.
void drop_trailing_separators(std::wstring* p) {
  while (p->size() > 3 && is_sep(p->back())) p->pop_back();
  if (p->size() == 3 && (*p)[1] != L':' && is_sep(p->back())) p->pop_back();
}

}  // namespace

bool launcher_exe_path(std::string* out) {
  // The buffer the launcher has always used: a program deeper than this is refused
  // rather than given a truncated name.
  wchar_t buf[1024];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 1024);
  // A name that did not fit comes back cut to the buffer's length; 1023 characters and
  // the terminator fit.
  if (n == 0 || n >= 1024) return false;
  std::string s;
  if (!narrow(buf, n, &s) || s.size() + 1 > 2048) return false;
  *out = std::move(s);
  return true;
}

bool launcher_exe_dir(std::string* out) {
  std::string exe;
  if (!launcher_exe_path(&exe)) return false;
  size_t cut = exe.find_last_of('\\');
  if (cut == std::string::npos) cut = exe.find_last_of('/');
  if (cut == std::string::npos) return false;
  *out = exe.substr(0, cut == 2 ? 3 : cut);  // "C:\" stays a root
  return true;
}

bool current_directory(std::string* out) {
  const DWORD need = ::GetCurrentDirectoryW(0, nullptr);
  if (need == 0) return false;
  std::vector<wchar_t> buf(need);
  const DWORD n = ::GetCurrentDirectoryW(need, buf.data());
  if (n == 0 || n >= need) return false;
  std::wstring w(buf.data(), n);
  drop_trailing_separators(&w);
  return narrow(w.data(), w.size(), out);
}

bool full_path_name(const char* dir, std::string* out) {
  std::wstring w;
  if (!widen(dir, &w)) return false;
  const DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return false;
  std::vector<wchar_t> buf(need);
  const DWORD n = ::GetFullPathNameW(w.c_str(), need, buf.data(), nullptr);
  if (n == 0 || n >= need) return false;
  std::wstring full(buf.data(), n);
  drop_trailing_separators(&full);
  return narrow(full.data(), full.size(), out);
}

bool user_cache_directory(std::string* out) {
  std::wstring dir;
  PWSTR known = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &known)) && known) {
    dir = known;
  }
  ::CoTaskMemFree(known);
  if (dir.empty()) {
    // Without the shell's answer, the variable the profile sets for the same folder.
    wchar_t buf[2048];
    const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buf, 2048);
    if (n > 0 && n < 2048) dir.assign(buf, n);
  }
  // Only an absolute folder: a relative one would land wherever the launcher was started.
  const bool absolute = dir.size() >= 3 && ((dir[1] == L':' && is_sep(dir[2])) || (is_sep(dir[0]) && is_sep(dir[1])));
  if (!absolute) return false;
  drop_trailing_separators(&dir);
  return narrow(dir.data(), dir.size(), out);
}

}  // namespace kex
