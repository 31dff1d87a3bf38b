/*
 * Routes headless protocol text to standard output as it is, or, once a HumanProgress has been
 * installed, through it so that only its rendering reaches stdout. The printf and puts forms build
 * a line and hand it to headless_write. The global lock serialises use of the shared
 * HumanProgress, whose partial-line buffer and screen state are touched by both worker and main
 * threads.
 */
#include "core/headless_output.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/human_progress.h"
#include "net/rate_limit.h"

namespace kex {
namespace {

std::mutex g_lock;
std::unique_ptr<HumanProgress> g_human;  // null: the protocol goes out as it is

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void put(const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void headless_output_set_human(bool human) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_human = human ? std::make_unique<HumanProgress>(rate_limit_get()) : nullptr;
}

void headless_write(std::string_view text) {
  // Read without the lock: set_human runs on the main thread before any writes, so workers never
  // see the pointer change. In protocol mode each fwrite goes straight to stdout.
  if (!g_human) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }
  std::lock_guard<std::mutex> lock(g_lock);
  put(g_human->feed(text, now_ms()));
}

void headless_printf(const char* fmt, ...) {
  char small[1024];
  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  va_copy(again, args);
  // Formats into a 1024-byte stack buffer first. vsnprintf returns the full length needed, and
  // when that does not fit, the copied argument list is formatted again into a string of exactly
  // n+1 bytes.
  const int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    headless_write(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, again);
  va_end(again);
  // Drops the terminator vsnprintf needed room for, so exactly n bytes are written.
  big.pop_back();
  headless_write(big);
}

void headless_puts(const char* text) {
  std::string line(text);
  line += '\n';
  headless_write(line);
}

void headless_output_finish() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_human) put(g_human->finish());
}

}  // namespace kex
