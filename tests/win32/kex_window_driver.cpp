// Steers KexLauncher.exe's window from outside, for the end-to-end test of the window
// under Wine (tests/e2e/windows_window_e2e_test). The test on the Linux side writes one
// command a line on stdin and reads one answer a line on stdout:
//
//   window <ms>                       "ok <width> <height> <title>" once the launcher's window
//                                     is up (its client size)
//   text <id>                         "ok <text>" of the control with that id
//   enabled <id>                      "ok 1" or "ok 0"
//   wait-text <id> <ms> <text>        "ok" once the control's text is <text>
//   wait-prefix <id> <ms> <text>      "ok <text>" once the control's text starts with <text>
//   wait-enabled <id> <0|1> <ms>      "ok" once the control is (not) enabled
//   click <id>                        "ok": the button's click notification is posted
//   box <ms>                          "ok <title>\t<text>" of the message box the window opened
//   press <button id> [<ms>]          "ok" once the box answered by that button has gone
//   close                             "ok": WM_CLOSE is posted to the window
//   key <virtual key code>            "ok": a press and release of the key is posted to the
//                                     window's control with the keyboard focus (or to the
//                                     window when none has it), as the keyboard sends it
//   focus                             "ok <id>" of the control with the keyboard focus, 0 for none
//   gone <ms>                         "ok" once the window no longer exists
//   shot <path> / shot-box <path>     "ok": the window's client area / the box, as a 24-bit BMP
//   fonts                             "ok": programs started later draw the window's Chinese
//                                     font, and their message boxes' text, with the machine's
//                                     CJK font
//
// Texts are UTF-8 with '\\', CR, LF and tab written as \\ \r \n \t, so each answer is one
// line. A wait that runs out answers "timeout ..." with what it saw; anything else that goes
// wrong answers "error ...". The first line, before any command, is "ready".
//
// Clicks are posted rather than sent: the launcher may open a modal box in its handler, and
// a sent message would hold this program until the box is answered.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const wchar_t kWindowClass[] = L"KexLauncherCClass";
const wchar_t kBoxClass[] = L"#32770";
const int kBoxTextId = 0xFFFF;

HWND g_window = nullptr;

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string window_text(HWND w) {
  // WM_GETTEXT crosses into the launcher's process; a hung launcher must not hang us.
  DWORD_PTR length = 0;
  if (!::SendMessageTimeoutW(w, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR got = 0;
  if (!::SendMessageTimeoutW(w, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 5000,
                             &got)) {
    return {};
  }
  text.resize(got < text.size() ? got : text.size() - 1);
  return utf8(text);
}

void answer(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Polls done() every 50 ms for up to ms milliseconds; true once it held.
template <typename F>
bool wait_for(long ms, F done) {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(ms < 0 ? 0 : ms);
  for (;;) {
    if (done()) return true;
    if (::GetTickCount64() >= deadline) return false;
    ::Sleep(50);
  }
}

HWND find_window() {
  if (g_window != nullptr && ::IsWindow(g_window)) return g_window;
  HWND w = ::FindWindowW(kWindowClass, nullptr);
  if (w != nullptr && ::IsWindowVisible(w)) g_window = w;
  return g_window != nullptr && ::IsWindow(g_window) ? g_window : nullptr;
}

// The visible dialog-class window owned by the launcher's window: its message box.
HWND find_box() {
  struct Search {
    HWND owner;
    HWND found;
  } search{find_window(), nullptr};
  if (search.owner == nullptr) return nullptr;
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        wchar_t cls[32] = {};
        ::GetClassNameW(w, cls, 32);
        if (std::wcscmp(cls, kBoxClass) == 0 && ::GetWindow(w, GW_OWNER) == s->owner && ::IsWindowVisible(w)) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Writes what the screen shows of rect (screen coordinates) as a bottom-up 24-bit BMP.
// From the screen rather than the window's own DC: under Wine a window of another process
// is drawn by that process, and the screen is where its pixels are for everyone else.
bool save_bmp(const RECT& rect, const std::string& path, std::string* err) {
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) {
    *err = "empty rectangle";
    return false;
  }
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = ::CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (dib != nullptr) {
    HGDIOBJ old = ::SelectObject(mem, dib);
    ok = ::BitBlt(mem, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
    ::GdiFlush();
    ::SelectObject(mem, old);
  }
  if (!ok) {
    *err = "BitBlt failed (" + std::to_string(::GetLastError()) + ")";
  } else {
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD image = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + image;
    info.bmiHeader.biSizeImage = image;
    FILE* out = ::_wfopen(wide(path).c_str(), L"wb");
    ok = out != nullptr && std::fwrite(&file, sizeof file, 1, out) == 1 &&
         std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 && std::fwrite(bits, image, 1, out) == 1;
    if (out != nullptr && std::fclose(out) != 0) ok = false;
    if (!ok) *err = "cannot write " + path;
  }
  if (dib != nullptr) ::DeleteObject(dib);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  return ok;
}

bool set_string(HKEY root, const wchar_t* key, const wchar_t* name, const wchar_t* value) {
  HKEY k = nullptr;
  if (::RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS) return false;
  const DWORD bytes = static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t));
  const bool ok = ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes) == ERROR_SUCCESS;
  ::RegCloseKey(k);
  return ok;
}

// The rest of the line after the first n space-separated words.
std::string rest_after(const std::string& line, int n) {
  size_t at = 0;
  for (int i = 0; i < n && at != std::string::npos; ++i) {
    at = line.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : line.substr(at);
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

long number(const std::vector<std::string>& w, size_t i) { return i < w.size() ? std::strtol(w[i].c_str(), nullptr, 0) : 0; }

std::string run(const std::string& line) {
  const std::vector<std::string> w = words(line);
  if (w.empty()) return "error empty command";
  const std::string& cmd = w[0];

  if (cmd == "fonts") {
    // GDI takes the replacement when it starts in a process, so this comes before the
    // launcher starts. The message boxes draw with the system's message font, Wine's own
    // Tahoma, which has no Chinese glyphs: it becomes the window's font, as on a Chinese
    // system.
    const wchar_t kFace[] = L"Microsoft YaHei UI";
    if (!set_string(HKEY_CURRENT_USER, L"Software\\Wine\\Fonts\\Replacements", kFace, L"WenQuanYi Micro Hei")) {
      return "error cannot write the font replacement";
    }
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
      return "error cannot read the system's fonts";
    }
    std::wcscpy(metrics.lfMessageFont.lfFaceName, kFace);
    metrics.lfMessageFont.lfCharSet = DEFAULT_CHARSET;
    if (!::SystemParametersInfoW(SPI_SETNONCLIENTMETRICS, sizeof metrics, &metrics, SPIF_UPDATEINIFILE)) {
      return "error cannot set the message font";
    }
    return "ok";
  }

  if (cmd == "window") {
    HWND found = nullptr;
    if (!wait_for(number(w, 1), [&] { return (found = find_window()) != nullptr; })) return "timeout no window";
    RECT client = {};
    ::GetClientRect(found, &client);
    return "ok " + std::to_string(client.right - client.left) + " " + std::to_string(client.bottom - client.top) + " " +
           escaped(window_text(found));
  }

  if (cmd == "box" || cmd == "press" || cmd == "shot-box") {
    HWND box = nullptr;
    const long ms = cmd == "box" ? number(w, 1) : 0;
    if (!wait_for(ms, [&] { return (box = find_box()) != nullptr; })) return cmd == "box" ? "timeout no box" : "error no box";
    if (cmd == "box") {
      return "ok " + escaped(window_text(box)) + "\t" + escaped(window_text(::GetDlgItem(box, kBoxTextId)));
    }
    if (cmd == "shot-box") {
      RECT r = {};
      ::GetWindowRect(box, &r);
      std::string err;
      return save_bmp(r, rest_after(line, 1), &err) ? "ok" : "error " + err;
    }
    const int id = static_cast<int>(number(w, 1));
    HWND button = ::GetDlgItem(box, id);
    if (button == nullptr) return "error the box has no button " + std::to_string(id);
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    const long wait = w.size() > 2 ? number(w, 2) : 10000;
    if (!wait_for(wait, [&] { return !::IsWindow(box) || !::IsWindowVisible(box); })) return "timeout the box is still open";
    return "ok";
  }

  if (cmd == "gone") {
    if (!wait_for(number(w, 1), [&] { return g_window == nullptr ? ::FindWindowW(kWindowClass, nullptr) == nullptr
                                                                   : !::IsWindow(g_window); })) {
      return "timeout the window is still there";
    }
    return "ok";
  }

  HWND window = find_window();
  if (window == nullptr) return "error no window";

  if (cmd == "close") {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    return "ok";
  }
  if (cmd == "key" || cmd == "focus") {
    GUITHREADINFO gui = {};
    gui.cbSize = sizeof gui;
    if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &gui)) return "error no thread input";
    HWND focus = gui.hwndFocus != nullptr && ::IsChild(window, gui.hwndFocus) ? gui.hwndFocus : nullptr;
    if (cmd == "focus") return "ok " + std::to_string(focus != nullptr ? ::GetDlgCtrlID(focus) : 0);
    HWND target = focus != nullptr ? focus : window;
    const WPARAM vk = static_cast<WPARAM>(number(w, 1));
    ::PostMessageW(target, WM_KEYDOWN, vk, 1);
    ::PostMessageW(target, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
    return "ok";
  }
  if (cmd == "shot") {
    RECT r = {};
    ::GetClientRect(window, &r);
    ::MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&r), 2);
    std::string err;
    return save_bmp(r, rest_after(line, 1), &err) ? "ok" : "error " + err;
  }

  const int id = static_cast<int>(number(w, 1));
  HWND control = ::GetDlgItem(window, id);
  if (control == nullptr) return "error no control " + std::to_string(id);

  if (cmd == "text") {
    const std::string text = escaped(window_text(control));
    // A window that went while it was asked has no text to tell, not an empty one.
    return ::IsWindow(control) ? "ok " + text : "error no window";
  }
  if (cmd == "enabled") return ::IsWindowEnabled(control) ? "ok 1" : "ok 0";
  if (cmd == "click") {
    ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
    return "ok";
  }
  if (cmd == "wait-text" || cmd == "wait-prefix") {
    const std::string want = rest_after(line, 3);
    std::string seen;
    const bool whole = cmd == "wait-text";
    if (!wait_for(number(w, 2), [&] {
          seen = escaped(window_text(control));
          return whole ? seen == want : seen.compare(0, want.size(), want) == 0;
        })) {
      return "timeout " + seen;
    }
    return whole ? "ok" : "ok " + seen;
  }
  if (cmd == "wait-enabled") {
    const bool want = number(w, 2) != 0;
    if (!wait_for(number(w, 3), [&] { return (::IsWindowEnabled(control) != FALSE) == want; })) {
      return std::string("timeout ") + (want ? "disabled" : "enabled");
    }
    return "ok";
  }
  return "error unknown command " + cmd;
}

}  // namespace

int main() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  answer("ready");
  std::string line;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    answer(run(line));
    line.clear();
  }
  return 0;
}
