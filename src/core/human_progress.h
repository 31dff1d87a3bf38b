// The headless run as a person at a terminal reads it. The run still speaks its protocol
// (core/headless_output.h hands every line here instead of to standard output); this turns
// the lines into one line that updates in place (stage, bar, bytes, speed, time left) and
// the result on a line of its own. The protocol's informational lines are not shown; a line
// this does not know is shown as it is, so nothing the run says is lost.
//
// Not thread-safe: the caller serialises feed() and finish().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kex {

class HumanProgress {
 public:
  // limit: the download rate limit in force (bytes per second, 0 for none), shown beside
  // the speed.
  explicit HumanProgress(int64_t limit = 0) : limit_(limit) {}

  // Takes protocol text (whole lines, or a part of one: the rest waits for its newline) at
  // now_ms and returns what to write to the terminal; empty when nothing changes on screen.
  // The updating line is redrawn at most every kRedrawMs unless its stage changes.
  std::string feed(std::string_view text, int64_t now_ms);

  // Ends the updating line, if one is open, so that what follows starts on a new line.
  std::string finish();

  static constexpr int64_t kRedrawMs = 100;

 private:
  std::string line(std::string_view l, int64_t now_ms);
  std::string draw(const std::string& status, bool force, int64_t now_ms);
  std::string result(const std::string& text);

  int64_t limit_;
  std::string partial_;
  std::string pointerVersion_;
  bool failed_ = false;          // the next line is the failure's message
  bool repairing_ = false;       // SUCCESS ends a repair, not an update
  size_t shownColumns_ = 0;      // width of the updating line on screen, 0 when none
  std::string shownKey_;         // the stage of the updating line on screen
  int64_t lastDrawMs_ = 0;
};

// Columns a terminal gives UTF-8 text: two for the wide scripts (CJK, full-width forms),
// one for everything else.
size_t terminal_columns(std::string_view text);

}  // namespace kex
