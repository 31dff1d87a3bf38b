/*
 * isatty answers 1 only for a terminal, so pipes and files report false.
 */
#include <unistd.h>

#include "core/console.h"

namespace kex {

void console_output_utf8() {}

bool console_stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace kex
