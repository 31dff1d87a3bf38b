// Texts the window builds from the session. Pure functions, so both views and the tests
// see the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "session/update_session.h"

namespace kex::ui {

// The painted edition line and the window title for a flavor tag.
std::string edition_line(const char* flavor);
std::string window_title(const char* flavor);

// "本地状态: ..." with the installed client and, once a check completed, the channel's
// release.
std::string version_label_text(const UpdateSession& s);

// "游戏目录: <gameRoot>".
std::string game_dir_text(const UpdateSession& s);

// The notice box: the channel's title in brackets, then one bullet line per note; never
// more than 8191 bytes, cut at a whole character.
std::string notice_text(const ChannelPointer& c);

// The release label: "version-revision", the version alone without a revision, "未知"
// without a version.
std::string release_label(const char* version, const char* revision);

// The question asked before a client update.
std::string update_confirmation_text(const UpdateSession& s);

// The speed line under the download rate limit (bytes per second, 0 for none): a line that
// gives a speed keeps the speed and shows the limit beside it, "1.2 MB/s（限速 2.0 MB/s）";
// the time left gives way, the label has room for one of them. Other lines stay.
std::string speed_text_with_limit(const std::string& speed_line, int64_t limit);

// What a control, title or box may show of text: text itself when it is valid UTF-8 of at
// most 1023 UTF-16 units, else nothing. Both views show the same thing for a text too
// long for the Windows controls' conversion buffers.
std::string shown_text(const std::string& text);

// printf into a string of at most cap - 1 bytes, cut at a whole character.
std::string format_capped(size_t cap, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kex::ui
