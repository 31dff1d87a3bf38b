/*
 * Builds the strings the window shows from the session and the channel pointer, and keeps each one
 * within its byte or UTF-16 budget without cutting a UTF-8 character. format_capped and
 * append_limited both cut through whole_characters, which trims a cut back to the last complete
 * character. shown_text is the final gate, blanking any text a control could not hold. The other
 * functions pick fixed texts by flavor or fill message formats with session fields.
 */
#include "ui/window_texts.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/progress.h"
#include "fs/utf8.h"
#include "ui/ui_messages.h"

namespace kex::ui {
namespace {

// Length of the longest prefix of text[0, n) that does not end inside a multi-byte
// character.
size_t whole_characters(const char* text, size_t n) {
  // Steps back over trailing continuation bytes to the last lead byte, then keeps that character
  // only if all its bytes lie below n. For "ab字字字" with n = 7, end stops at 6 on the second 字,
  // which needs 3 bytes but has 2, so 5 is returned.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) --end;
  if (end == 0) return 0;
  unsigned char lead = static_cast<unsigned char>(text[end - 1]);
  // A stray continuation byte or an ASCII byte counts as a one-byte character and is kept.
  size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return n - (end - 1) >= need ? n : end - 1;
}

// Appends piece to out while out stays within limit bytes.
void append_limited(std::string* out, const std::string& piece, size_t limit) {
  // Once out is full, every later piece is dropped, so a cut note gets no line end and no further
  // bullet.
  if (out->size() >= limit) return;
  size_t room = limit - out->size();
  if (piece.size() <= room) {
    out->append(piece);
  } else {
    out->append(piece, 0, whole_characters(piece.data(), room));
  }
}

}  // namespace

std::string format_capped(size_t cap, const char* fmt, ...) {
  std::vector<char> buf(cap);
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buf.data(), cap, fmt, args);
  va_end(args);
  if (n < 0) return std::string();
  // n is the length the format wanted; from cap upward the buffer holds only cap - 1 bytes, which
  // are then trimmed to whole characters.
  size_t len = static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
  return std::string(buf.data(), whole_characters(buf.data(), len));
}

std::string edition_line(const char* flavor) {
  // Matching is exact and case-sensitive: "ZU" or an empty tag gets the all-channel text.
  if (std::strcmp(flavor, "zu") == 0) return kEditionZu;
  if (std::strcmp(flavor, "ky") == 0) return kEditionKy;
  return kEditionAll;
}

std::string window_title(const char* flavor) {
  if (std::strcmp(flavor, "zu") == 0) return kTitleZu;
  if (std::strcmp(flavor, "ky") == 0) return kTitleKy;
  return kTitleAll;
}

std::string release_label(const char* version, const char* revision) {
  // A revision without a version still reads as unknown.
  if (!version[0]) return kVersionUnknown;
  if (!revision[0]) return format_capped(64, "%s", version);
  return format_capped(64, "%s-%s", version, revision);
}

std::string version_label_text(const UpdateSession& s) {
  std::string local;
  if (!s.clientExeFound) {
    local = kVersionNoClient;
  } else {
    // The recorded installed version wins, then the version read from the executable; the revision
    // comes only from the installed record.
    const char* version = s.installedVersion[0] ? s.installedVersion
                          : s.clientExeVersion[0] ? s.clientExeVersion
                                                  : kVersionUnknown;
    std::string full = s.installedRevision[0] ? format_capped(64, "%s-%s", version, s.installedRevision)
                                              : format_capped(64, "%s", version);
    local = format_capped(96, kVersionLocalReady, full.c_str());
  }
  // The channel's release shows only after a completed check, even if its fields already hold
  // values.
  if (s.channel.checkCompleted) {
    std::string channel = release_label(s.channel.version, s.channel.revision);
    return format_capped(320, kVersionWithChannel, local.c_str(), channel.c_str());
  }
  return format_capped(320, kVersionLocalOnly, local.c_str());
}

std::string game_dir_text(const UpdateSession& s) { return format_capped(1024, kTextGameDirFormat, s.gameRoot); }

std::string notice_text(const ChannelPointer& c) {
  constexpr size_t kLimit = 8191;
  std::string out;
  if (c.title[0]) {
    append_limited(&out, "【", kLimit);
    append_limited(&out, c.title, kLimit);
    append_limited(&out, "】\r\n\r\n", kLimit);
  }
  for (const std::string& note : c.notes) {
    append_limited(&out, kNoticeBullet, kLimit);
    append_limited(&out, note, kLimit);
    append_limited(&out, "\r\n", kLimit);
  }
  return out;
}

std::string update_confirmation_text(const UpdateSession& s) {
  std::string size = format_bytes(s.downloadEstimate);
  return format_capped(1536, kConfirmFormat, s.clientExeFound ? kConfirmWithClient : kConfirmWithoutClient,
                       s.locateNotice, size.c_str(), kConfirmPackageKind, s.gameRoot);
}

std::string speed_text_with_limit(const std::string& speed_line, int64_t limit) {
  const size_t per_second = speed_line.find("/s");
  // A non-positive limit or a line without "/s" comes back unchanged; otherwise whatever follows
  // "/s", such as the time left, is replaced by the limit text.
  if (limit <= 0 || per_second == std::string::npos) return speed_line;
  return speed_line.substr(0, per_second + 2) + rate_limit_text(limit);
}

std::string shown_text(const std::string& text) {
  if (!utf8_is_valid(text.data(), text.size())) return std::string();
  size_t units = 0;
  // Counts UTF-16 units by lead bytes alone: continuation bytes add nothing and a four-byte lead
  // adds two.
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;  // four-byte characters become surrogate pairs
  }
  return units <= 1023 ? text : std::string();
}

}  // namespace kex::ui
