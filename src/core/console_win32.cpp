// A GUI-subsystem program has no console, but one started from a console window with its
// handles inherited writes into that window, which shows the console's code page.
#include <windows.h>

#include "core/console.h"

namespace kex {

void console_output_utf8() {
  if (::GetConsoleWindow() != nullptr) ::SetConsoleOutputCP(CP_UTF8);
}

bool console_stdout_is_terminal() {
  // A console answers for its mode; a pipe or a file does not.
  DWORD mode = 0;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode) != FALSE;
}

}  // namespace kex
