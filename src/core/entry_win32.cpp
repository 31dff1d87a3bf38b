// Program entry on Windows. KexLauncher.exe is a GUI-subsystem program: it has no console
// of its own, its arguments arrive as one UTF-16 command line, and its standard streams are
// only what the parent passed as standard handles (a pipe, a file, an inherited console).
// The entry splits and converts the command line to UTF-8 and binds stdout and stderr to
// those handles, or to NUL when there are none, so every write has somewhere to go.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "core/launcher_main.h"

namespace {

constexpr int kExitCommandLine = 64;

void bind_std_stream(std::FILE* stream, DWORD id) {
  HANDLE dup = nullptr;
  HANDLE h = ::GetStdHandle(id);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      dup = nullptr;
    }
  }
  // A valid stream even when nothing was passed: writes then go nowhere.
  if (!std::freopen("NUL", "w", stream)) return;
  if (dup != nullptr) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_TEXT);
    if (fd < 0) {
      ::CloseHandle(dup);
    } else {
      ::_dup2(fd, ::_fileno(stream));
      ::_close(fd);
    }
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (wargv == nullptr) return kExitCommandLine;
  char** argv = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  if (argv == nullptr) {
    ::LocalFree(wargv);
    return kExitCommandLine;
  }
  int code = kExitCommandLine;
  bool converted = true;
  for (int i = 0; i < argc && converted; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    argv[i] = n > 0 ? static_cast<char*>(std::calloc(static_cast<size_t>(n), 1)) : nullptr;
    converted = argv[i] != nullptr &&
                ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, argv[i], n, nullptr, nullptr) == n;
  }
  if (converted) {
    bind_std_stream(stdout, STD_OUTPUT_HANDLE);
    bind_std_stream(stderr, STD_ERROR_HANDLE);
    code = kex::launcher_main(argc, argv);
  }
  for (int i = 0; i < argc; ++i) std::free(argv[i]);
  std::free(argv);
  ::LocalFree(wargv);
  return code;
}
