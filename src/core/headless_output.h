// Where the headless run's protocol lines go: to standard output as they are (the default,
// what scripts read), or through HumanProgress to a person at a terminal.
//
// Any thread may write (workers report progress); each call is one write to the terminal
// or to standard output, and calls do not interleave inside a line.
#pragma once

#include <string_view>

namespace kex {

// Chooses the person's form (true) or the protocol (false, the default). Main thread,
// before the run writes anything; the rate limit in force then is the one shown.
void headless_output_set_human(bool human);

// Writes protocol text: whole lines, each ending in "\n".
void headless_write(std::string_view text);
void headless_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// text and a newline, as puts() writes it.
void headless_puts(const char* text);

// Ends the person's updating line, if one is open. Main thread, after the run.
void headless_output_finish();

}  // namespace kex
