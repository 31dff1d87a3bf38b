// A GUI-subsystem program has no console, but one started from a console window with its
// handles inherited writes into that window, which shows the console's code page.
#include <windows.h>

#include "core/console.h"

namespace kex {

void console_output_utf8() {
  if (::GetConsoleWindow() != nullptr) ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace kex
