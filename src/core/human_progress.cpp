/*
 * Turns protocol lines into what a terminal shows. feed splits incoming text at newlines, keeps
 * the unfinished tail in partial_, and hands each complete line to line. Progress and stage lines
 * go through draw, which rewrites one line in place after a carriage return and spaces out
 * redraws. Results go through result, which first closes that line with finish. shownColumns_,
 * shownKey_ and lastDrawMs_ describe the line on screen, while failed_, repairing_ and
 * pointerVersion_ carry what earlier lines said into how later ones read.
 */
#include "core/human_progress.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/progress.h"
#include "net/progress_callback.h"

namespace kex {
namespace {

// Short enough that the longest download line (a limit, gigabytes, hours left) stays within
// 80 columns: a line that wraps can no longer be redrawn in place.
constexpr int kBarCells = 10;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string bar(double percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Rounds to the nearest cell: 50% gives 5.0 + 0.5, so 5 cells; 0.5% gives 0.05 + 0.5 = 0.55,
  // which truncates to 0.
  const int filled = static_cast<int>(percent * kBarCells / 100.0 + 0.5);
  std::string out(1, '[');
  out.append(static_cast<size_t>(filled), '#');
  out.append(static_cast<size_t>(kBarCells - filled), '-');
  out += ']';
  return out;
}

std::string printf_string(const char* fmt, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a);
  return buf;
}

std::string time_left(int64_t seconds) {
  char buf[64];
  // Example: 1043334 seconds gives h=289, m=48, s=54, shown as 289:48:54. Under an hour the hours
  // field is left out.
  const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "剩余 %lld:%02lld:%02lld", h, m, s);
  } else {
    std::snprintf(buf, sizeof buf, "剩余 %lld:%02lld", m, s);
  }
  return buf;
}

const char* stage_name(int stage) {
  switch (stage) {
    case kStagePreparing:
      return "准备";
    case kStageDownloading:
      return "下载";
    case kStageAssembling:
      return "组装";
    case kStageSwitching:
      return "切换";
    case kStageInstalling:
      return "安装";
    default:
      // Any stage number not listed above falls to this last label.
      return "完成";
  }
}

// "PROGRESS 12.50% 100/800 speed=1234 chunks=1/8"
std::string download_status(std::string_view l, int64_t limit) {
  const std::string s(l);
  double percent = 0, speed = 0;
  long long done = 0, total = 0;
  // All four fields must parse. A line that does not match gives an empty status, and line then
  // falls through to its later handling.
  if (std::sscanf(s.c_str(), "PROGRESS %lf%% %lld/%lld speed=%lf", &percent, &done, &total, &speed) != 4) {
    return std::string();
  }
  std::string out = std::string(stage_name(kStageDownloading)) + " " + bar(percent) + " " +
                    printf_string("%.1f%%", percent) + " " + format_bytes(done) + "/" + format_bytes(total) + " " +
                    format_bytes(static_cast<int64_t>(speed)) + "/s" + rate_limit_text(limit);
  // Time left appears only when the speed is at least one byte per second and bytes remain. It
  // rounds up almost a whole second: 1048576 bytes left at 524288/s gives 2.0 + 0.999, truncated
  // to 2, shown as 0:02.
  if (speed >= 1 && done < total) {
    out += ' ';
    out += time_left(static_cast<int64_t>(static_cast<double>(total - done) / speed + 0.999));
  }
  return out;
}

// "STAGE=3 40.00% text"
std::string stage_status(std::string_view l, int* stage) {
  const std::string s(l);
  double percent = 0;
  int consumed = 0;
  // %n records how many characters the prefix used, including the spaces after the percent sign.
  // It does not add to the return value, so 2 means both fields parsed. The rest of the line is
  // the stage's own text.
  if (std::sscanf(s.c_str(), "STAGE=%d %lf%% %n", stage, &percent, &consumed) != 2) return std::string();
  std::string text = s.substr(static_cast<size_t>(consumed));
  if (text.empty()) text = stage_name(*stage);
  return text + " " + bar(percent) + " " + printf_string("%.1f%%", percent);
}

}  // namespace

size_t terminal_columns(std::string_view text) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte fixes the sequence length. A stray continuation byte counts as one character,
    // and a sequence cut off at the end is shortened to what remains.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) len = text.size() - i;
    unsigned cp = c;
    // Only three-byte sequences are decoded: every wide range checked below lies in that span, and
    // four-byte characters are counted as wide without decoding.
    if (len == 3) cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                       (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || len == 4;
    // Example: 下载 [#] is two wide characters and four narrow ones, 2*2 + 4 = 8 columns.
    columns += wide ? 2 : 1;
    i += len;
  }
  return columns;
}

std::string HumanProgress::feed(std::string_view text, int64_t now_ms) {
  std::string out;
  partial_.append(text);
  size_t start = 0;
  // Handles each complete line in order; start moves past its newline, and the next search begins
  // there.
  for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
    std::string_view l(partial_.data() + start, nl - start);
    // A trailing carriage return is dropped, so CRLF input reads the same as LF.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out += line(l, now_ms);
    start = nl + 1;
  }
  // What follows the last newline stays buffered. In the test, FAI and LED arrive in separate
  // calls and join into FAILED before it is matched.
  partial_.erase(0, start);
  return out;
}

std::string HumanProgress::finish() {
  // Nothing on screen means nothing to end, so a run that never drew gets an empty string.
  if (shownColumns_ == 0) return std::string();
  shownColumns_ = 0;
  shownKey_.clear();
  return "\n";
}

std::string HumanProgress::line(std::string_view l, int64_t now_ms) {
  // The line right after FAILED is the message, whatever it looks like, so this check comes before
  // every other pattern.
  if (failed_) {
    failed_ = false;
    std::string text("失败: ");
    text += l;
    return result(text);
  }
  if (l == "FAILED") {
    failed_ = true;
    return std::string();
  }
  if (starts_with(l, "POINTER_VERSION=")) {
    pointerVersion_ = std::string(l.substr(16));
    return std::string();
  }
  if (l == "UP_TO_DATE") {
    return result(pointerVersion_.empty() ? std::string("已是最新版本") : "已是最新版本 (" + pointerVersion_ + ")");
  }
  if (l == "SUCCESS") {
    const std::string done = repairing_ ? "修复完成" : "更新完成";
    return result(pointerVersion_.empty() ? done : done + " (" + pointerVersion_ + ")");
  }
  if (l == "VERIFYING") return draw("正在校验客户端文件…", true, now_ms);
  if (l == "REPAIRING") {
    repairing_ = true;
    return draw("正在修复客户端…", true, now_ms);
  }
  if (starts_with(l, "DAMAGED=")) return result("已损坏: " + std::string(l.substr(8)));
  if (l == "VERIFY_OK") return result("客户端文件完好");
  if (starts_with(l, "VERIFY_DAMAGED=")) {
    long long count = 0, bytes = 0;
    if (std::sscanf(std::string(l).c_str(), "VERIFY_DAMAGED=%lld BYTES=%lld", &count, &bytes) == 2) {
      return result(std::to_string(count) + " 个文件已损坏，修复需下载 " + format_bytes(bytes));
    }
  }
  if (l == "LAUNCHER_UP_TO_DATE") return result("启动器已是最新版本");
  if (l == "LAUNCHER_SELF_UPDATED") return result("启动器已更新");
  if (l == "CHECKING") return draw("正在检查更新…", true, now_ms);
  if (l == "UPDATING") return draw("正在更新…", true, now_ms);
  if (l == "LAUNCHER_UPDATING") return draw("正在更新启动器…", true, now_ms);
  if (starts_with(l, "PROGRESS ")) {
    std::string status = download_status(l, limit_);
    if (!status.empty()) {
      // The first download line after any other state is drawn at once; later ones are subject to
      // the redraw spacing.
      const bool first = shownKey_ != "PROGRESS";
      shownKey_ = "PROGRESS";
      return draw(status, first, now_ms);
    }
  } else if (starts_with(l, "STAGE=")) {
    int stage = 0;
    std::string status = stage_status(l, &stage);
    if (!status.empty()) {
      std::string key("STAGE=");
      key += std::to_string(stage);
      // A change of stage number forces a draw, so throttling never holds back the new stage's
      // label.
      const bool changed = shownKey_ != key;
      shownKey_ = key;
      return draw(status, changed, now_ms);
    }
  }
  // The facts a script reads (versions, flags, channel kind) say nothing a person needs.
  static constexpr std::string_view kQuiet[] = {"LAUNCHER_VERSION=", "LAUNCHER_FLAVOR=",
                                                "LAUNCHER_UPDATE_AVAILABLE=", "LAUNCHER_TARGET_VERSION=",
                                                "POINTER_REVISION=", "UPDATE_AVAILABLE=", "CHANNEL=",
                                                "LOCAL_EXE_VERSION=", "LOCAL_REVISION="};
  for (std::string_view q : kQuiet) {
    if (starts_with(l, q)) return std::string();
  }
  // Anything unmatched reaches here, including a PROGRESS or STAGE line that failed to parse, and
  // is printed as a line of its own.
  return result(std::string(l));
}

std::string HumanProgress::draw(const std::string& status, bool force, int64_t now_ms) {
  // Only a line already on screen is throttled; a forced draw or the first draw always goes out.
  // In the test, draws at 1000, 1050 and 1100 ms show 10% and 30%: 1050 is under 100 ms after
  // 1000, while 1100 is exactly 100.
  if (!force && shownColumns_ > 0 && now_ms - lastDrawMs_ < kRedrawMs) return std::string();
  lastDrawMs_ = now_ms;
  const size_t columns = terminal_columns(status);
  std::string out = "\r" + status;
  // Blanks over what the longer line before left behind.
  if (columns < shownColumns_) out.append(shownColumns_ - columns, ' ');
  shownColumns_ = columns;
  return out;
}

std::string HumanProgress::result(const std::string& text) {
  // Closing the updating line first puts each result on a line of its own instead of over the
  // progress.
  std::string out = finish();
  return out + text + "\n";
}

}  // namespace kex
