// Stands in for the game's Client.exe in the end-to-end test of the window: records how the
// launcher started it and exits. The record goes to the file that KEX_FAKE_CLIENT_REPORT
// names (the launcher passes its environment on), UTF-8:
//   cmdline=<the command line as the program got it>
//   cwd=<the working directory>
// A GUI program, like the real client: started from the window it gets no console.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t report[MAX_PATH] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"KEX_FAKE_CLIENT_REPORT", report, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 2;
  wchar_t cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  const std::string text = "cmdline=" + utf8(::GetCommandLineW()) + "\ncwd=" + utf8(cwd) + "\n";
  // Written whole under another name and then renamed, so the test never reads half of it.
  const std::wstring partial = std::wstring(report) + L".part";
  HANDLE f = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const bool ok = ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  ::CloseHandle(f);
  if (!ok || !::MoveFileExW(partial.c_str(), report, MOVEFILE_REPLACE_EXISTING)) return 1;
  return 0;
}
