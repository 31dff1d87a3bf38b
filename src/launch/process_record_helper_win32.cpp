// Test helper: a Windows program that writes down how it was started.
//
// The record goes to the file named by KEX_TEST_RECORD, as UTF-8 items each ended by a
// NUL: "system", the arguments as the system splits the command line; "runtime", the
// arguments as the C runtime split them; "cwd", the working directory; "env", every
// environment entry in block order; "end". Then it waits while the file named by
// KEX_TEST_HOLD exists (so a test can look at it while it runs) and exits with the code
// in KEX_TEST_EXIT (default 0).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring variable(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

void item(std::string* out, const std::string& text) {
  out->append(text);
  out->push_back('\0');
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string record;
  item(&record, "system");
  int n = 0;
  if (LPWSTR* split = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) item(&record, utf8(split[i]));
    ::LocalFree(split);
  }
  item(&record, "runtime");
  for (int i = 0; i < argc; ++i) item(&record, utf8(argv[i]));
  item(&record, "cwd");
  wchar_t cwd[4096];
  const DWORD cwd_len = ::GetCurrentDirectoryW(4096, cwd);
  item(&record, cwd_len > 0 && cwd_len < 4096 ? utf8(cwd) : "?");
  item(&record, "env");
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) item(&record, utf8(p));
    ::FreeEnvironmentStringsW(block);
  }
  item(&record, "end");

  const std::wstring path = variable(L"KEX_TEST_RECORD");
  if (!path.empty()) {
    // Written under another name and renamed, so a reader never sees half a record.
    const std::wstring partial = path + L".partial";
    HANDLE f = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 90;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(f, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    ::CloseHandle(f);
    if (!ok || written != record.size()) return 91;
    if (!::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return 92;
  }

  const std::wstring hold = variable(L"KEX_TEST_HOLD");
  // Bounded, so a test that dies never leaves the helper behind for long.
  for (int i = 0; !hold.empty() && i < 6000 && ::GetFileAttributesW(hold.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) {
    ::Sleep(10);
  }
  const std::wstring code = variable(L"KEX_TEST_EXIT");
  return code.empty() ? 0 : static_cast<int>(std::wcstol(code.c_str(), nullptr, 10));
}
