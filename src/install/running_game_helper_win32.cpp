// Test helper run as a game client: creates the file named by its first argument once it
// runs, then waits while the file named by its second argument exists (at most a minute,
// so a test that dies never leaves it behind for long).
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  HANDLE ready = ::CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 3;
  ::CloseHandle(ready);
  for (int i = 0; i < 6000 && ::GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(10);
  return 0;
}
